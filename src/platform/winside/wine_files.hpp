#pragma once
// The file system of a Wine prefix seen through Windows path texts.
//
// A path's drive letter picks the host folder of the drive map; each
// component is then looked up in its folder by its exact name first and,
// when that is missing, without regard to case (the first match in sorted
// order wins). "." and ".." are resolved in the text, not below the drive's
// root; verbatim paths are taken as they stand. Paths without a drive
// (relative, UNC, device) name nothing.

#include <filesystem>

#include "platform/winside/drive_map.hpp"
#include "platform/winside/files.hpp"

namespace quorlane::platform::winside {

class WineFileSystem final : public FileSystem {
 public:
  explicit WineFileSystem(DriveMap drives);

  [[nodiscard]] std::vector<char> drive_letters() const override;
  [[nodiscard]] std::expected<FileMetadata, std::string> metadata(std::string_view path) const override;
  [[nodiscard]] std::expected<FileMetadata, std::string> link_metadata(std::string_view path) const override;
  [[nodiscard]] std::expected<std::unique_ptr<DirListing>, std::string> list_directory(
      std::string_view path) const override;
  [[nodiscard]] std::expected<std::string, std::string> read_file(std::string_view path) const override;
  [[nodiscard]] std::expected<std::unique_ptr<RandomAccessFile>, std::string> open_file(
      std::string_view path) const override;
  [[nodiscard]] std::expected<std::string, std::string> final_path(std::string_view path) const override;

  // The host path that a Windows text names (the last component need not
  // exist when its folder does).
  [[nodiscard]] std::expected<std::filesystem::path, std::string> host_path(std::string_view path) const;

  [[nodiscard]] const DriveMap& drives() const { return drives_; }

 private:
  DriveMap drives_;
};

}  // namespace quorlane::platform::winside
