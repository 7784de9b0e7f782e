#pragma once
// The Windows side of this machine: what Windows launchers left behind, as
// a Windows program would see it.
//
// On Linux that is one Wine prefix: WINEPREFIX, else ~/.wine. It offers the
// registry (HKLM from system.reg, HKCU from user.reg, both views), the
// files of its drives through Windows path texts, and the Windows
// environment derived from the prefix. Without a prefix the side is empty:
// no keys, no drives, no Windows folders; that is never an error.
// A WindowsSide is a cheap value to copy and may be used from any thread.

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/winside/environment.hpp"
#include "platform/winside/files.hpp"
#include "platform/winside/registry.hpp"

namespace quorlane::platform::winside {

class WindowsSide {
 public:
  // Any backends, e.g. the fakes.
  WindowsSide(std::shared_ptr<const Registry> registry, std::shared_ptr<const FileSystem> files,
              std::shared_ptr<const Environment> environment);

  // No prefix: only PATH and the QUORLANE_ variables of the real
  // environment.
  [[nodiscard]] static WindowsSide empty();

  // The prefix in that folder; an empty side when it is no folder or holds
  // nothing of a prefix (no hives, no dosdevices/, no drive_c/).
  [[nodiscard]] static WindowsSide from_prefix(const std::filesystem::path& prefix);

  // The prefix named by WINEPREFIX, else ~/.wine.
  [[nodiscard]] static WindowsSide from_environment();

  // The folder WINEPREFIX (else ~/.wine) names, when it is a folder.
  [[nodiscard]] static std::optional<std::filesystem::path> prefix_from_environment();

  [[nodiscard]] const Registry& registry() const { return *registry_; }
  [[nodiscard]] const FileSystem& files() const { return *files_; }
  [[nodiscard]] const Environment& environment() const { return *environment_; }

  [[nodiscard]] EnvValue env(std::string_view name) const { return environment_->get(name); }
  // The drives a scan may walk, upper case, in order.
  [[nodiscard]] std::vector<char> drive_letters() const { return files_->drive_letters(); }
  // The prefix this side was read from, if any.
  [[nodiscard]] const std::optional<std::filesystem::path>& prefix() const { return prefix_; }

 private:
  std::shared_ptr<const Registry> registry_;
  std::shared_ptr<const FileSystem> files_;
  std::shared_ptr<const Environment> environment_;
  std::optional<std::filesystem::path> prefix_;
};

}  // namespace quorlane::platform::winside
