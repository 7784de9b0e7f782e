#pragma once
// File access through Windows path texts.
//
// Paths are Windows texts ("C:\Games\Racer\Racer.exe"); names compare
// without regard to case, as on Windows. A name that the file system holds
// in a form that is not valid Unicode reaches the caller as its raw bytes
// (check with is_valid_utf8); such a path still names its file.
// Errors are texts in the program's one form, "<message> (os error N)".

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace quorlane::platform::winside {

inline constexpr std::uint32_t file_attribute_directory = 0x10;
inline constexpr std::uint32_t file_attribute_normal = 0x80;
inline constexpr std::uint32_t file_attribute_reparse_point = 0x400;
inline constexpr std::uint32_t io_reparse_tag_symlink = 0xA000000C;
// Bit 29 of a reparse tag: the entry is a name surrogate (a symbolic link,
// a junction or a mount point) rather than data of its own.
inline constexpr std::uint32_t reparse_tag_name_surrogate = 0x20000000;

struct FileMetadata {
  std::uint32_t attributes = file_attribute_normal;
  std::uint32_t reparse_tag = 0;  // meaningful with file_attribute_reparse_point
  std::uint64_t size = 0;
  // Milliseconds since the Unix epoch, negative before it.
  std::int64_t last_write_ms = 0;

  [[nodiscard]] bool is_name_surrogate() const {
    return (attributes & file_attribute_reparse_point) != 0 &&
           (reparse_tag & reparse_tag_name_surrogate) != 0;
  }
  // A folder that is not itself a link.
  [[nodiscard]] bool is_directory() const {
    return (attributes & file_attribute_directory) != 0 && !is_name_surrogate();
  }
};

// One entry of a folder listing, with what the listing itself reports
// about it (links are not followed: a link is a name-surrogate reparse
// point, with the directory flag when it points to a folder).
struct DirEntry {
  std::string name;  // as stored
  std::string path;  // the listed folder's path joined with the name
  FileMetadata metadata;
};

// An entry as a folder listing types it, without sizes or times.
struct TypedEntry {
  std::string name;  // as stored
  std::string path;  // the listed folder's path joined with the name
  // A folder, links followed: a link to a folder is one, a broken link or
  // a link to a file is not.
  bool directory = false;
  // A link (a name-surrogate reparse point on the Windows side).
  bool link = false;
  // A link to the listed folder itself or to a folder that holds it: a
  // walk that entered it would come round to where it is.
  bool loops = false;
};

// A name in a folder and whether it is a link.
struct NamedLink {
  std::string name;  // as stored
  bool link = false;

  bool operator==(const NamedLink&) const = default;
};

class DirListing {
 public:
  virtual ~DirListing() = default;
  // The next entry in case-insensitive order of the names, an error for an
  // entry or a step that failed (the listing is over after it), or nothing
  // once the listing is over. "." and ".." are never entries.
  virtual std::optional<Result<DirEntry>> next() = 0;
};

// A listing over entries gathered beforehand; an error entry ends it.
class EntryListing final : public DirListing {
 public:
  explicit EntryListing(std::vector<Result<DirEntry>> entries) : entries_(std::move(entries)) {}
  std::optional<Result<DirEntry>> next() override;

 private:
  std::vector<Result<DirEntry>> entries_;
  std::size_t index_ = 0;
};

class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  [[nodiscard]] virtual std::uint64_t size() const = 0;
  // One read of up to buffer.size() bytes at `offset`; fewer bytes come
  // back at the end of the file.
  [[nodiscard]] virtual Result<std::size_t> read_at(std::uint64_t offset,
                                                    std::span<std::uint8_t> buffer) const = 0;
};

// A RandomAccessFile over bytes in memory.
class MemoryFile final : public RandomAccessFile {
 public:
  explicit MemoryFile(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  [[nodiscard]] std::uint64_t size() const override { return bytes_.size(); }
  [[nodiscard]] Result<std::size_t> read_at(std::uint64_t offset,
                                            std::span<std::uint8_t> buffer) const override;

 private:
  std::span<const std::uint8_t> bytes_;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The drive letters (upper case, in order) whose folders a scan may walk.
  // A drive that stands for the whole host (Wine's Z:) resolves paths that
  // name it but is not among them.
  [[nodiscard]] virtual std::vector<char> drive_letters() const = 0;

  // Whether paths on the drive letter can name anything at all (Z: among
  // them); a view that cannot tell says they can.
  [[nodiscard]] virtual bool has_drive(char letter) const {
    (void)letter;
    return true;
  }

  // Metadata with links followed.
  [[nodiscard]] virtual Result<FileMetadata> metadata(std::string_view path) const = 0;

  // Metadata of the entry itself: a link is a name-surrogate reparse point.
  [[nodiscard]] virtual Result<FileMetadata> link_metadata(std::string_view path) const = 0;

  [[nodiscard]] virtual Result<std::unique_ptr<DirListing>> list_directory(std::string_view path) const = 0;

  // The entries of list_directory in its order, each with only whether it
  // is a folder (links followed) and whether it is a link, for walks that
  // need no sizes or times. A step that fails ends the entries; the ones
  // before it stand.
  [[nodiscard]] virtual Result<std::vector<TypedEntry>> list_entry_types(std::string_view path) const;

  // The names of list_directory in no particular order, each with whether
  // it is a link, for lookups by name (no paths, no order). A step that
  // fails ends the names; the ones before it stand.
  [[nodiscard]] virtual Result<std::vector<NamedLink>> list_names(std::string_view path) const;

  // Whether list_names answers `names` now, in the same order: a folder
  // read again to tell whether it changed, without a copy of its names.
  [[nodiscard]] virtual bool lists_same_names(std::string_view path,
                                              const Result<std::vector<NamedLink>>& names) const;

  // The number of entries list_directory gives, in no order; a step that
  // fails counts as one entry and ends the count.
  [[nodiscard]] virtual Result<std::uint64_t> count_entries(std::string_view path) const;

  // The whole file, when it is a regular file of at most `limit` bytes
  // ("File too large (os error 27)" past it). What is no regular file (a
  // FIFO, a device, a socket) is refused as missing, without being opened.
  [[nodiscard]] virtual Result<std::string> read_file(std::string_view path, std::uint64_t limit) const = 0;

  // A regular file for reading in place; refused like read_file.
  [[nodiscard]] virtual Result<std::unique_ptr<RandomAccessFile>> open_file(std::string_view path) const = 0;

  // The final path of the file or folder, links resolved and names spelled
  // as stored, in the extended-length form ("\\?\C:\Games\Racer").
  [[nodiscard]] virtual Result<std::string> final_path(std::string_view path) const = 0;

  // The same files for one piece of work that reads many of them (a
  // catalogue build): a view that lists a folder once to look names up in
  // it without regard to case and logs each refused file once, whose
  // memory ends with the view. `self` is this file system; a file system
  // without such memory answers it.
  [[nodiscard]] virtual std::shared_ptr<const FileSystem> for_one_build(
      std::shared_ptr<const FileSystem> self) const {
    return self;
  }

  // Exists (a file or a folder, links followed); any error counts as absent.
  [[nodiscard]] bool exists(std::string_view path) const { return metadata(path).has_value(); }

  // A folder, links followed; any error counts as no folder.
  [[nodiscard]] bool is_directory(std::string_view path) const {
    const auto found = metadata(path);
    return found && found->is_directory();
  }
};

// The error text of a path that names no place on the Windows side.
[[nodiscard]] std::string path_not_found_text();

}  // namespace quorlane::platform::winside
