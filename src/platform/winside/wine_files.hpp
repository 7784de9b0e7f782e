#pragma once
// The file system of a Wine prefix seen through Windows path texts.
//
// A path's drive letter picks the host folder of the drive map; each
// component is then looked up in its folder by its exact name first and,
// when that is missing, without regard to case (the first match in sorted
// order wins). "." and ".." are resolved in the text, not below the drive's
// root; verbatim paths are taken as they stand. Paths without a drive
// (relative, UNC, device) name nothing.
//
// Most paths are spelled as stored, so every call first tries the whole
// path as written in one step and looks at single components only when
// that fails. The name that a case-insensitive lookup found in a folder is
// remembered; it is checked to still be there before it is used again, and
// a name that matched nothing is looked up afresh every time (a file made
// since is found). A view for one build (for_one_build) instead lists each
// folder it looks a name up in once and finds every later name of that
// folder in a table, whatever the folder's size, and answers a path's
// metadata as it was when the build first asked for it.
//
// Files are read only when they are regular files (see
// platform::open_readable_file): a FIFO, a device or a socket in a file's
// place is refused as missing and logged once (once per build in a
// build's view). A build's view opens a file its typed listing showed as a
// regular file at once (platform::open_listed_file). A listing gives at most kListingEntryLimit entries, then
// an error step. A link that leads into /proc, /sys or /dev (or a file
// system mounted below them) is no folder to the listings, so that no walk
// enters them through a link; one that leads to a folder holding the listed
// one (a link to / holds every folder) is marked as a loop in the typed
// listing.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/result.hpp"
#include "platform/whole_file.hpp"
#include "platform/winside/drive_map.hpp"
#include "platform/winside/files.hpp"

namespace quorlane::platform::winside {

// The most entries one listing gives.
inline constexpr std::size_t kListingEntryLimit = std::size_t{1} << 18;

class WineFileSystem final : public FileSystem {
 public:
  explicit WineFileSystem(DriveMap drives);

  [[nodiscard]] std::vector<char> drive_letters() const override;
  [[nodiscard]] bool has_drive(char letter) const override;
  [[nodiscard]] Result<FileMetadata> metadata(std::string_view path) const override;
  [[nodiscard]] Result<FileMetadata> link_metadata(std::string_view path) const override;
  [[nodiscard]] Result<std::unique_ptr<DirListing>> list_directory(std::string_view path) const override;
  [[nodiscard]] Result<std::vector<NamedLink>> list_names(std::string_view path) const override;
  [[nodiscard]] bool lists_same_names(std::string_view path,
                                      const Result<std::vector<NamedLink>>& names) const override;
  [[nodiscard]] Result<std::vector<TypedEntry>> list_entry_types(std::string_view path) const override;
  [[nodiscard]] Result<std::uint64_t> count_entries(std::string_view path) const override;
  [[nodiscard]] Result<std::string> read_file(std::string_view path, std::uint64_t limit) const override;
  [[nodiscard]] Result<std::unique_ptr<RandomAccessFile>> open_file(std::string_view path) const override;
  [[nodiscard]] Result<std::string> final_path(std::string_view path) const override;
  [[nodiscard]] std::shared_ptr<const FileSystem> for_one_build(
      std::shared_ptr<const FileSystem> self) const override;

  // The host path that a Windows text names (the last component need not
  // exist when its folder does).
  [[nodiscard]] Result<std::filesystem::path> host_path(std::string_view path) const;

  [[nodiscard]] const DriveMap& drives() const { return drives_; }

 private:
  struct HostNames;
  [[nodiscard]] Result<HostNames> host_names(std::string_view path) const;
  // `as_written_tried`: the caller has just tried the whole path as
  // written, so it is not tried again in one step.
  [[nodiscard]] Result<std::string> resolve(const HostNames& names, bool as_written_tried) const;
  // `op` on the host path: first on the path as written, then, when that
  // fails, on the path that the case-insensitive resolution gives.
  template <class Op>
  auto on_host(std::string_view path, const Op& op) const -> decltype(op(std::string()));
  // 0 when `path` is there (lstat), else the error; a build's view takes a
  // name it has once walked through to stay there for the build.
  [[nodiscard]] int look_at(const std::string& path) const;
  [[nodiscard]] std::optional<std::string> find_name_cached(const std::string& folder,
                                                            std::string_view wanted) const;

  struct BuildMemory;
  WineFileSystem(DriveMap drives, std::shared_ptr<BuildMemory> build);
  [[nodiscard]] RefusedFiles& refused() const;
  [[nodiscard]] Result<ReadableFile> open_regular(std::string_view path) const;

  DriveMap drives_;
  // Folder host path and name key -> the name found without regard to case.
  mutable std::mutex found_lock_;
  mutable std::unordered_map<std::string, std::string> found_names_;
  // A build's view: its folders' names and its refused files.
  std::shared_ptr<BuildMemory> build_;
};

}  // namespace quorlane::platform::winside
