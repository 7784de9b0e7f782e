#pragma once
// Scan fixtures: a Windows side over a test prefix whose file system lets a
// test act at the moment a folder is listed or a file read (for example to
// move a fake clock while a scan runs), and the fixture executables.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/winside/test_prefix.hpp"
#include "platform/winside/windows_side.hpp"
#include "platform/winside/wine_environment.hpp"
#include "platform/winside/wine_files.hpp"
#include "platform/winside/wine_registry.hpp"

namespace quorlane::testing {

// The Wine file system of a prefix, with a hook before every listing and
// every whole-file read (given the Windows path text).
class HookedFiles final : public platform::winside::FileSystem {
 public:
  using Hook = std::function<void(std::string_view path)>;

  explicit HookedFiles(const std::filesystem::path& prefix)
      : inner_(platform::winside::DriveMap::from_prefix(prefix)) {}

  void on_list(Hook hook) { on_list_ = std::move(hook); }
  void on_read(Hook hook) { on_read_ = std::move(hook); }

  [[nodiscard]] std::vector<char> drive_letters() const override { return inner_.drive_letters(); }
  [[nodiscard]] bool has_drive(char letter) const override { return inner_.has_drive(letter); }
  [[nodiscard]] std::expected<platform::winside::FileMetadata, std::string> metadata(
      std::string_view path) const override {
    return inner_.metadata(path);
  }
  [[nodiscard]] std::expected<platform::winside::FileMetadata, std::string> link_metadata(
      std::string_view path) const override {
    return inner_.link_metadata(path);
  }
  [[nodiscard]] std::expected<std::unique_ptr<platform::winside::DirListing>, std::string> list_directory(
      std::string_view path) const override {
    if (on_list_) on_list_(path);
    return inner_.list_directory(path);
  }
  [[nodiscard]] std::expected<std::string, std::string> read_file(std::string_view path,
                                                                  std::uint64_t limit) const override {
    if (on_read_) on_read_(path);
    return inner_.read_file(path, limit);
  }
  [[nodiscard]] std::expected<std::unique_ptr<platform::winside::RandomAccessFile>, std::string> open_file(
      std::string_view path) const override {
    return inner_.open_file(path);
  }
  [[nodiscard]] std::expected<std::string, std::string> final_path(std::string_view path) const override {
    return inner_.final_path(path);
  }

 private:
  platform::winside::WineFileSystem inner_;
  Hook on_list_;
  Hook on_read_;
};

// The Windows side of the prefix (its hives, drives and folders) over
// `files`.
inline platform::winside::WindowsSide side_over(const std::filesystem::path& prefix,
                                                std::shared_ptr<const platform::winside::FileSystem> files) {
  auto registry = std::make_shared<platform::winside::WineRegistry>(prefix);
  auto environment =
      std::make_shared<platform::winside::WineEnvironment>(*registry, *files, registry->wow64());
  return platform::winside::WindowsSide(std::move(registry), std::move(files), std::move(environment));
}

// Makes `letter`: a further drive of the prefix, backed by `host`.
inline void add_drive(const TestPrefix& prefix, char letter, const std::filesystem::path& host) {
  std::filesystem::create_directories(host);
  const char lower = static_cast<char>(letter - 'A' + 'a');
  std::filesystem::create_directory_symlink(host,
                                            prefix.root() / "dosdevices" / (std::string(1, lower) + ":"));
}

// A fixture executable (tests/fixtures/winside/pe) copied to `to` below the
// prefix folder.
inline void put_exe(const TestPrefix& prefix, const std::filesystem::path& to, std::string_view fixture) {
  prefix.write(to, winside_fixture(std::filesystem::path("pe") / fixture));
}

}  // namespace quorlane::testing
