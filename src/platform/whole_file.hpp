#pragma once
// Files read whole, and written whole without ever leaving a half-written
// file behind.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace quorlane::platform {

inline constexpr std::uint64_t kKiB = 1024;
inline constexpr std::uint64_t kMiB = 1024 * kKiB;
inline constexpr std::uint64_t kGiB = 1024 * kMiB;

// Where the files that a reader refused are noted: each is logged once,
// "[files] <path> is <a FIFO, a character device, ...>, not a regular file;
// it is not read", however often it is asked for. A fixed number of paths
// is remembered; past it, refusals are no longer logged.
class RefusedFiles {
 public:
  explicit RefusedFiles(std::size_t remembered = 4096) : remembered_(remembered) {}
  void note(std::string_view path, std::string_view kind);

 private:
  std::size_t remembered_;
  std::mutex lock_;
  std::unordered_set<std::string> logged_;
};

// The log of the program's own files (stores, caches, settings).
[[nodiscard]] RefusedFiles& own_refused_files();

// A regular file open for reading (links followed). Opening never waits
// and never opens anything else: the path is looked at through a path-only
// descriptor first, and what is no regular file there (a FIFO, a device, a
// socket) is refused without being opened. The descriptor stays
// non-blocking, which regular files of disk file systems ignore and which
// keeps a pseudo file that would wait for data (/proc/kmsg) from waiting.
class ReadableFile {
 public:
  ReadableFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ReadableFile(ReadableFile&& other) noexcept = default;
  ReadableFile& operator=(ReadableFile&&) = delete;

  [[nodiscard]] int fd() const { return fd_.get(); }
  // The descriptor, now the caller's to close.
  [[nodiscard]] int release() { return fd_.release(); }
  // The size fstat gave when the file was opened (0 for most pseudo files).
  [[nodiscard]] std::uint64_t size() const { return size_; }

  // One read of up to buffer.size() bytes at `offset`, or the errno value.
  [[nodiscard]] Result<std::size_t, int> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
  // The bytes from the start to the end, or EFBIG when there are more than
  // `limit` (a size above it is refused before anything is read).
  [[nodiscard]] Result<std::string, int> read_all(std::uint64_t limit) const;

 private:
  Fd fd_;
  std::uint64_t size_;
};

// Opens `path` for reading when it is a regular file. Answers the errno
// value of what failed; a path that is there but no regular file and no
// folder is noted in `refused` (shown as `shown`, the path itself when
// empty) and answers ENOENT, as a missing file does; a folder answers
// EISDIR.
[[nodiscard]] Result<ReadableFile, int> open_readable_file(const char* path, RefusedFiles& refused,
                                                           std::string_view shown = {});

// As open_readable_file, for a path whose last name a listing has just
// shown to be a regular file, not a link: opened at once (non-blocking, not
// following a link), then checked. What was put in its place since is
// opened only if it is no link: a FIFO (which does not wait when opened
// non-blocking) or a device node of that folder; a link there is opened as
// open_readable_file opens it.
[[nodiscard]] Result<ReadableFile, int> open_listed_file(const char* path, RefusedFiles& refused,
                                                         std::string_view shown = {});

// The file opened for reading when it is a regular file (as
// open_readable_file, refusals noted in own_refused_files()), or the errno
// value of the failed open.
[[nodiscard]] Result<ReadableFile, int> open_for_reading(const std::filesystem::path& path);

// The file's bytes, or the errno value of the failed open or read (ENOENT:
// no such file, or no regular file there; EFBIG: more than `limit` bytes),
// so that callers tell a missing file from a broken one. Refused files are
// noted in own_refused_files().
[[nodiscard]] Result<std::string, int> read_whole_file(const std::filesystem::path& path,
                                                       std::uint64_t limit);

// Writes `bytes` to a fresh temporary file in the target's folder
// (".<name>.tmp-<pid>-<n>", locked with flock until it is renamed), flushes
// it to the disk, then renames it over `path` (and flushes the folder), so
// that readers see either the old content or the new one, never a part.
// The folder must exist. The new file gets `mode` less the umask (by
// default only the user may read and write it: the program's files are
// its user's). A
// failure leaves the old file as it was and no temporary file behind; its
// text names the failing step and the OS error.
[[nodiscard]] Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                           unsigned mode = 0600);

// The same for the file `name` of the open folder `folder` (a descriptor),
// whatever path leads there now; `shown` is how texts name the file.
[[nodiscard]] Status write_file_atomically_at(int folder, const std::string& name, std::string_view shown,
                                              std::string_view bytes, unsigned mode = 0600);

// The folder `name` of the open folder `folder`, opened without following a
// link: a link there answers ELOOP, anything else that is no folder
// ENOTDIR. With `make`, a missing folder is made first, one only its user
// may enter (0700).
[[nodiscard]] Result<Fd, int> open_subfolder(int folder, const std::string& name, bool make);

// As open_readable_file, for the file `name` of the open folder `folder`,
// never through a link: a link there answers ELOOP. Only a regular file is
// ever opened.
[[nodiscard]] Result<ReadableFile, int> open_readable_file_at(int folder, const std::string& name,
                                                              RefusedFiles& refused, std::string_view shown);

// Copies the bytes of the file `from` into `to` (made with `mode` when
// missing, else cut to nothing first) and flushes them to the disk. The
// errno value of what failed (ENOSPC on a full disk, EFBIG past a
// file-size limit): what a failed copy wrote stays at `to`, for the caller
// to remove.
[[nodiscard]] Result<void, int> copy_file_contents(const std::filesystem::path& from,
                                                   const std::filesystem::path& to, unsigned mode = 0600);

// Removes the temporary files that write_file_atomically left beside `path`
// when its writer died in the middle of a write: regular files named
// ".<name>.tmp-<pid>-<n>" that no writer holds locked and whose process is
// gone, or that have not changed for two seconds (the id may have been
// reused, also by this very process in a sandbox). A writer at work holds
// its file locked, so its file is never touched; nor is anything else.
// Every atomic writer calls it when it opens its file. Answers how many
// files were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);
// The same for the file `name` of the open folder `folder`.
std::size_t remove_stale_temporaries_at(int folder, std::string_view name);

// The same for every file of `folder`, for writers that write each file
// under a fresh name once (screenshots): call it where the folder is
// written to.
std::size_t remove_stale_temporaries_in(const std::filesystem::path& folder);

// Moves a file that exists but cannot be used out of the way, to
// "<name>.damaged-<millis>" in the same folder (a number is appended when
// that name is taken), so that what it held is kept for the user while a
// fresh file takes its place. Answers the new path, or the failing step and
// the OS error.
[[nodiscard]] Result<std::filesystem::path> set_aside_damaged_file(const std::filesystem::path& path,
                                                                   std::int64_t now_millis);

}  // namespace quorlane::platform
