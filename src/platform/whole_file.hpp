#pragma once
// Files read whole, and written whole without ever leaving a half-written
// file behind.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorlane::platform {

// A file open for reading, closed with the object unless its descriptor is
// handed on with release(). Its bytes are read from the file itself, at
// the time they are read.
class OpenedFile {
 public:
  explicit OpenedFile(int fd) : fd_(fd) {}
  OpenedFile(OpenedFile&& other) noexcept : fd_(other.release()) {}
  OpenedFile& operator=(OpenedFile&& other) noexcept;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile();

  [[nodiscard]] int fd() const { return fd_; }
  // The descriptor, now the caller's to close.
  [[nodiscard]] int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // The bytes from the current position to the end (a file that grows
  // meanwhile is read to its end), or the errno value of the failed read.
  [[nodiscard]] std::expected<std::string, int> read_rest();

 private:
  int fd_;
};

// The file opened for reading, or the errno value of the failed open.
[[nodiscard]] std::expected<OpenedFile, int> open_for_reading(const std::filesystem::path& path);

// The file's bytes, or the errno value of the failed open or read (ENOENT:
// no such file), so that callers tell a missing file from a broken one.
[[nodiscard]] std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

// Writes `bytes` to a fresh temporary file in the target's folder
// (".<name>.tmp-<pid>-<n>", locked with flock until it is renamed), flushes
// it to the disk, then renames it over `path` (and flushes the folder), so
// that readers see either the old content or the new one, never a part.
// The folder must exist. The new file gets `mode` less the umask. A
// failure leaves the old file as it was and no temporary file behind; its
// text names the failing step and the OS error.
[[nodiscard]] std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                                     std::string_view bytes, unsigned mode = 0666);

// Removes the temporary files that write_file_atomically left beside `path`
// when its writer died in the middle of a write: regular files named
// ".<name>.tmp-<pid>-<n>" that no writer holds locked and whose process is
// gone, or that have not changed for two seconds (the id may have been
// reused, also by this very process in a sandbox). A writer at work holds
// its file locked, so its file is never touched; nor is anything else.
// Every atomic writer calls it when it opens its file. Answers how many
// files were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);

// The same for every file of `folder`, for writers that write each file
// under a fresh name once (screenshots): call it where the folder is
// written to.
std::size_t remove_stale_temporaries_in(const std::filesystem::path& folder);

// Moves a file that exists but cannot be used out of the way, to
// "<name>.damaged-<millis>" in the same folder (a number is appended when
// that name is taken), so that what it held is kept for the user while a
// fresh file takes its place. Answers the new path, or the failing step and
// the OS error.
[[nodiscard]] std::expected<std::filesystem::path, std::string> set_aside_damaged_file(
    const std::filesystem::path& path, std::int64_t now_millis);

}  // namespace quorlane::platform
