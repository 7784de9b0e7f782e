#pragma once
// An in-memory file system behind Windows path texts, for tests.
//
// It answers like the Wine file system: names compare without regard to
// case and are kept as first written, listings come in case-insensitive
// order, links are name-surrogate reparse points that metadata() follows.
// Tests can also give a file a size without content (a 5 GiB file), make a
// non-link reparse point (a cloud placeholder), or make a listing fail
// after a number of entries.

#include <map>
#include <memory>
#include <mutex>

#include "platform/result.hpp"
#include "platform/winside/files.hpp"

namespace quorlane::platform::winside {

class FakeFileSystem final : public FileSystem {
 public:
  FakeFileSystem();
  ~FakeFileSystem() override;

  // A drive; `scannable` false makes it resolve paths without being offered
  // by drive_letters() (as Wine's Z:). Adding a path adds its drive.
  void add_drive(char letter, bool scannable = true);
  // A folder and any missing parents.
  void add_directory(std::string_view path);
  // A file (parents are created); it replaces a file of that name.
  void add_file(std::string_view path, std::string_view content = {}, std::int64_t last_write_ms = 0);
  // A symbolic link to a Windows path (which need not exist).
  void add_link(std::string_view path, std::string_view target);
  // A reparse point with a tag of its own (e.g. a cloud-file placeholder).
  void add_reparse_file(std::string_view path, std::uint32_t tag, std::uint64_t size);
  // Changes what metadata reports; the content stays.
  void set_size(std::string_view path, std::uint64_t size);
  void set_last_write(std::string_view path, std::int64_t last_write_ms);
  // The listing of `folder` gives its first `entries` entries and then
  // `error` in place of the next one.
  void fail_listing_after(std::string_view folder, std::size_t entries, std::string error);
  void remove(std::string_view path);

  [[nodiscard]] std::vector<char> drive_letters() const override;
  [[nodiscard]] Result<FileMetadata> metadata(std::string_view path) const override;
  [[nodiscard]] Result<FileMetadata> link_metadata(std::string_view path) const override;
  [[nodiscard]] Result<std::unique_ptr<DirListing>> list_directory(std::string_view path) const override;
  [[nodiscard]] Result<std::string> read_file(std::string_view path, std::uint64_t limit) const override;
  [[nodiscard]] Result<std::unique_ptr<RandomAccessFile>> open_file(std::string_view path) const override;
  [[nodiscard]] Result<std::string> final_path(std::string_view path) const override;

  struct Node;

 private:
  struct Found;
  [[nodiscard]] Result<Found> find(std::string_view path, bool follow_last, int depth) const;
  Node& make(std::string_view path, bool as_directory);
  [[nodiscard]] FileMetadata describe(const Node& node) const;

  mutable std::mutex lock_;
  std::map<char, std::unique_ptr<Node>> drives_;
  std::map<char, bool> scannable_;
};

}  // namespace quorlane::platform::winside
