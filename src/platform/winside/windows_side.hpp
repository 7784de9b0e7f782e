#pragma once
// The Windows side of this machine: what Windows launchers left behind, as
// a Windows program would see it.
//
// On Linux that is one Wine prefix: WINEPREFIX, else ~/.wine. It offers the
// registry (HKLM from system.reg, HKCU from user.reg, both views), the
// files of its drives through Windows path texts, and the Windows
// environment derived from the prefix. Without a prefix the side holds the
// host alone, as Wine's Z: drive shows it (from_environment, host_only): no
// keys, no Windows folders, no drive to scan, but the Linux user's folders
// by their Z: paths, where launchers for Linux keep their data; that is
// never an error. An empty side holds nothing at all.
// A WindowsSide is a cheap value to copy and may be used from any thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/winside/app_packages.hpp"
#include "platform/winside/drive_map.hpp"
#include "platform/winside/environment.hpp"
#include "platform/winside/files.hpp"
#include "platform/winside/registry.hpp"

namespace quorlane::platform::winside {

// The Linux user running the program: the host folders of its home and of
// its configuration home. Windows launchers inside the prefix never see
// them (the prefix's HOME is unset), but launchers that run natively keep
// their data there.
struct HostUser {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> config_home;

  // $HOME when it is an absolute path; $XDG_CONFIG_HOME when it is one,
  // else $HOME/.config.
  [[nodiscard]] static HostUser from_environment();
};

class WindowsSide {
 public:
  // Any backends, e.g. the fakes; without app packages the side has none
  // (WineAppPackages).
  WindowsSide(std::shared_ptr<const Registry> registry, std::shared_ptr<const FileSystem> files,
              std::shared_ptr<const Environment> environment,
              std::shared_ptr<const AppPackages> packages = nullptr);

  // No prefix: only PATH and the QUORLANE_ variables of the real
  // environment.
  [[nodiscard]] static WindowsSide empty();

  // No prefix, but the host through a Z: drive (its root, never scanned)
  // and the Linux user's folders named on it, as a prefix would name them.
  [[nodiscard]] static WindowsSide host_only(const HostUser& user);

  // The prefix in that folder; an empty side when it is no folder or holds
  // nothing of a prefix (no hives, no dosdevices/, no drive_c/). `user` is
  // the Linux user whose folders the side names (none by default).
  [[nodiscard]] static WindowsSide from_prefix(const std::filesystem::path& prefix,
                                               const HostUser& user = {});

  // The prefix named by WINEPREFIX, else ~/.wine, for the user running the
  // program (HostUser::from_environment); host_only for that user when
  // there is no prefix.
  [[nodiscard]] static WindowsSide from_environment();

  // The folder WINEPREFIX (else ~/.wine) names, when it is a folder.
  [[nodiscard]] static std::optional<std::filesystem::path> prefix_from_environment();
  // The path WINEPREFIX (when set and not empty, else ~/.wine) names,
  // whatever lies there; none without either variable.
  [[nodiscard]] static std::optional<std::filesystem::path> prefix_named_by_environment();

  [[nodiscard]] const Registry& registry() const { return *registry_; }
  [[nodiscard]] const FileSystem& files() const { return *files_; }
  [[nodiscard]] const Environment& environment() const { return *environment_; }
  [[nodiscard]] const AppPackages& app_packages() const { return *packages_; }
  // The same side for one catalogue build: its files are
  // FileSystem::for_one_build's view, and its registry the registry's
  // content as it is now (Registry::snapshot), when it can fix one.
  [[nodiscard]] WindowsSide for_one_build() const;
  // The same side with another package source (a test's).
  [[nodiscard]] WindowsSide with_app_packages(std::shared_ptr<const AppPackages> packages) const;
  // The same side with another registry (a test's).
  [[nodiscard]] WindowsSide with_registry(std::shared_ptr<const Registry> registry) const;

  [[nodiscard]] EnvValue env(std::string_view name) const { return environment_->get(name); }
  // The drives a scan may walk, upper case, in order.
  [[nodiscard]] std::vector<char> drive_letters() const { return files_->drive_letters(); }
  // The prefix this side was read from, if any.
  [[nodiscard]] const std::optional<std::filesystem::path>& prefix() const { return prefix_; }

  // The drives of the side; none for an empty side.
  [[nodiscard]] const DriveMap* drive_map() const { return drives_.get(); }

  // The Windows text of an absolute host path through the prefix's drives
  // (Wine's Z: holds every path: "/home/ann" gives "Z:\home\ann"); nothing
  // for a side without drives or a path that no drive holds.
  [[nodiscard]] std::optional<std::string> windows_path_of(const std::filesystem::path& host) const;
  // The Windows texts of the Linux user's home and configuration home, when
  // the side names them.
  [[nodiscard]] const std::optional<std::string>& host_home() const { return host_home_; }
  [[nodiscard]] const std::optional<std::string>& host_config_home() const { return host_config_home_; }

 private:
  std::shared_ptr<const Registry> registry_;
  std::shared_ptr<const FileSystem> files_;
  std::shared_ptr<const Environment> environment_;
  std::shared_ptr<const AppPackages> packages_;
  std::optional<std::filesystem::path> prefix_;
  std::shared_ptr<const DriveMap> drives_;
  std::optional<std::string> host_home_;
  std::optional<std::string> host_config_home_;
};

}  // namespace quorlane::platform::winside
