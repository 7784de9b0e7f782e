#pragma once
// The registry of a Wine prefix: system.reg is HKEY_LOCAL_MACHINE and
// user.reg HKEY_CURRENT_USER. Wine writes the hives when its server exits,
// so each open checks whether a hive file changed and reads it again when
// it did; an open key keeps answering from the hives it was opened on.
// A missing hive is an empty one; a hive that cannot be read is empty too,
// and the reason is kept in problems().

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "platform/winside/registry_tree.hpp"

namespace quorlane::platform::winside {

class WineRegistry final : public Registry {
 public:
  explicit WineRegistry(std::filesystem::path prefix);

  [[nodiscard]] Result<std::unique_ptr<RegistryKey>, RegStatus> open_key(RegistryHive hive,
                                                                         std::u16string_view path,
                                                                         RegistryView view) const override;

  // The hives as loaded now (read again first when a file changed); each
  // load has a generation of its own.
  [[nodiscard]] std::optional<Snapshot> snapshot() const override;

  // system.reg and user.reg in the prefix folder.
  [[nodiscard]] std::vector<std::filesystem::path> source_files() const override;

  // A 64-bit prefix ("#arch=win64", or a Software\Wow6432Node key when the
  // hive does not say).
  [[nodiscard]] bool wow64() const;

  // What could not be read in the hives as last loaded.
  [[nodiscard]] std::vector<std::string> problems() const;

 private:
  struct Stamp {
    bool exists = false;
    std::uintmax_t size = 0;
    std::int64_t modified_ns = 0;
    std::uint64_t inode = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Loaded {
    std::uint64_t generation = 0;
    std::shared_ptr<const MemoryRegistry> registry;
    std::vector<std::string> problems;
  };
  [[nodiscard]] Stamp stamp_of(const std::filesystem::path& file) const;
  [[nodiscard]] std::shared_ptr<const Loaded> current() const;
  [[nodiscard]] std::shared_ptr<const Loaded> load() const;

  std::filesystem::path prefix_;
  mutable std::mutex lock_;
  mutable std::shared_ptr<const Loaded> loaded_;
  mutable Stamp system_stamp_;
  mutable Stamp user_stamp_;
};

}  // namespace quorlane::platform::winside
