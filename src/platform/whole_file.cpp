#include "platform/whole_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <utility>

#include "platform/fd.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"

namespace quorlane::platform {
namespace {

std::string temporary_prefix(std::string_view name) { return fmt::format(".{}.tmp-", name); }

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

Fd open_folder(const std::filesystem::path& folder) {
  return Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A temporary file that nobody holds locked and that has not changed for
// this long is stale whoever its writer was (its process id may belong to
// another process by now, or to this one in an earlier life).
constexpr std::time_t kQuietSeconds = 2;

int flock_retrying(int fd, int operation) {
  int result = 0;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

void RefusedFiles::note(std::string_view path, std::string_view kind) {
  {
    const std::lock_guard hold(lock_);
    if (logged_.size() >= remembered_ || !logged_.emplace(path).second) return;
  }
  log_line(fmt::format("[files] {} is {}, not a regular file; it is not read", echo_text(path), kind));
}

RefusedFiles& own_refused_files() {
  static RefusedFiles files;
  return files;
}

Result<std::size_t, int> ReadableFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  while (true) {
    const ssize_t got = ::pread(fd_.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

Result<std::string, int> ReadableFile::read_all(std::uint64_t limit) const {
  if (size_ > limit) return std::unexpected(EFBIG);
  // One byte more than the limit tells a file that grew past it; one byte
  // more than the size lets a file of that size end on its first short
  // read. A file that reports no size (a pseudo file) is read in steps.
  constexpr std::uint64_t kStep = 65536;
  const std::uint64_t most = limit == UINT64_MAX ? limit : limit + 1;
  std::string content;
  content.resize(static_cast<std::size_t>(std::min(size_ > 0 ? size_ + 1 : kStep, most)));
  std::size_t offset = 0;
  while (true) {
    if (offset == content.size()) {
      if (content.size() >= most) return std::unexpected(EFBIG);
      content.resize(static_cast<std::size_t>(std::min<std::uint64_t>(content.size() + kStep, most)));
    }
    const std::size_t wanted = content.size() - offset;
    QUORLANE_TRY(got, read_at(offset, {reinterpret_cast<std::uint8_t*>(content.data() + offset), wanted}));
    if (*got == 0) break;
    offset += *got;
    if (size_ > 0 && *got < wanted && offset >= size_) break;
  }
  content.resize(offset);
  return content;
}

namespace {

std::string_view kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

// 0 for a regular file; else EISDIR for a folder, or ENOENT for what is
// refused (noted in `refused`).
int refusal(const struct stat& found, const char* path, RefusedFiles& refused, std::string_view shown) {
  if (S_ISDIR(found.st_mode)) return EISDIR;
  if (S_ISREG(found.st_mode)) return 0;
  refused.note(shown.empty() ? std::string_view(path) : shown, kind_of(found.st_mode));
  return ENOENT;
}

}  // namespace

Result<ReadableFile, int> open_listed_file(const char* path, RefusedFiles& refused, std::string_view shown) {
  Fd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) return open_readable_file(path, refused, shown);  // a link now
    return std::unexpected(errno);
  }
  struct stat found {};
  if (::fstat(fd.get(), &found) != 0) return std::unexpected(errno);
  if (const int error = refusal(found, path, refused, shown); error != 0) return std::unexpected(error);
  return ReadableFile(fd.release(), static_cast<std::uint64_t>(found.st_size));
}

Result<ReadableFile, int> open_readable_file(const char* path, RefusedFiles& refused,
                                             std::string_view shown) {
  // A path-only descriptor opens nothing: no FIFO waits for a writer, no
  // device wakes up.
  Fd at(::open(path, O_PATH | O_CLOEXEC));
  if (at.get() < 0) return std::unexpected(errno);
  struct stat found {};
  if (::fstat(at.get(), &found) != 0) return std::unexpected(errno);
  if (const int error = refusal(found, path, refused, shown); error != 0) return std::unexpected(error);
  // The file found, opened for reading through its descriptor, which is
  // that very file; where /proc is missing, the path again, which must
  // still name that file.
  std::array<char, 32> through{};
  (void)fmt::format_to_n(through.data(), through.size() - 1, "/proc/self/fd/{}", at.get());
  int fd = ::open(through.data(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) return ReadableFile(fd, static_cast<std::uint64_t>(found.st_size));
  if (errno != ENOENT) return std::unexpected(errno);
  fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  ReadableFile file(fd, static_cast<std::uint64_t>(found.st_size));
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return std::unexpected(errno);
  if (opened.st_dev != found.st_dev || opened.st_ino != found.st_ino) return std::unexpected(ENOENT);
  return file;
}

Result<ReadableFile, int> open_for_reading(const std::filesystem::path& path) {
  return open_readable_file(path.c_str(), own_refused_files());
}

Result<std::string, int> read_whole_file(const std::filesystem::path& path, std::uint64_t limit) {
  QUORLANE_TRY(file, open_readable_file(path.c_str(), own_refused_files()));
  return file->read_all(limit);
}

Result<void, int> copy_file_contents(const std::filesystem::path& from, const std::filesystem::path& to,
                                     unsigned mode) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!in.valid()) return std::unexpected(errno);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                static_cast<mode_t>(mode)));
  if (!out.valid()) return std::unexpected(errno);
  // The kernel copies where it can; else bytes are read and written here.
  bool by_kernel = true;
  while (by_kernel) {
    const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, std::size_t{1} << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      return std::unexpected(errno);
    by_kernel = false;
  }
  if (!by_kernel) {
    std::array<char, 256 * 1024> buffer{};
    while (true) {
      const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected(errno);
      if (got == 0) break;
      for (ssize_t done = 0; done < got;) {
        const ssize_t put = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(got - done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return std::unexpected(errno);
        if (put == 0) return std::unexpected(EIO);
        done += put;
      }
    }
  }
  if (const int error = sync_to_disk(out.get()); error != 0) return std::unexpected(error);
  if (!out.close()) return std::unexpected(errno);
  return {};
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  const Fd dir = open_folder(folder_of(path));
  if (!dir.valid()) {
    return std::unexpected(
        fmt::format("create a temporary file for {}: {}", path.string(), last_os_error_text()));
  }
  return write_file_atomically_at(dir.get(), path.filename().string(), path.string(), bytes, mode);
}

Status write_file_atomically_at(int folder, const std::string& name, std::string_view shown,
                                std::string_view bytes, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  // One name per process and write, so that writers never share a temporary.
  const std::string temp = fmt::format("{}{}-{}", temporary_prefix(name), ::getpid(), counter.fetch_add(1));
  const auto fail = [&](std::string_view step, std::string_view reason) {
    std::string text = fmt::format("{} {}: {}", step, shown, reason);
    ::unlinkat(folder, temp.c_str(), 0);
    return std::unexpected(std::move(text));
  };

  Fd fd(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 static_cast<mode_t>(mode)));
  if (fd.get() < 0) {
    return std::unexpected(fmt::format("create a temporary file for {}: {}", shown, last_os_error_text()));
  }
  // Locked until it is renamed, so that remove_stale_temporaries tells a
  // write at work from one whose writer died. (Where the file system has no
  // locks, the cleaner cannot lock either and leaves the file alone.)
  Fd lock(::openat(folder, temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (lock.get() >= 0) (void)flock_retrying(lock.get(), LOCK_EX);
  if (auto written = write_all(fd.get(), bytes); !written) return fail("write", written.error());
  if (const int error = sync_to_disk(fd.get()); error != 0) return fail("flush", os_error_text(error));
  if (!fd.close()) return fail("close", last_os_error_text());
  if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0)
    return fail("replace", last_os_error_text());
  // The rename itself reaches the disk with the folder.
  (void)sync_to_disk(folder);
  return {};
}

Result<Fd, int> open_subfolder(int folder, const std::string& name, bool make) {
  for (int attempt = 0;; ++attempt) {
    Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) return fd;
    const int error = errno;
    struct stat found {};
    if (::fstatat(folder, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(found.st_mode)) return std::unexpected(ELOOP);
      if (!S_ISDIR(found.st_mode)) return std::unexpected(ENOTDIR);
    }
    if (error != ENOENT || !make || attempt > 0) return std::unexpected(error);
    if (::mkdirat(folder, name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  }
}

Result<ReadableFile, int> open_readable_file_at(int folder, const std::string& name, RefusedFiles& refused,
                                                std::string_view shown) {
  // What the name is, looked at first, so that nothing but a regular file
  // is ever opened.
  struct stat found {};
  if (::fstatat(folder, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  if (S_ISLNK(found.st_mode)) return std::unexpected(ELOOP);
  if (const int error = refusal(found, name.c_str(), refused, shown); error != 0)
    return std::unexpected(error);
  Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  // Something else may stand there by now: it is looked at again.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(errno);
  if (const int error = refusal(opened, name.c_str(), refused, shown); error != 0)
    return std::unexpected(error);
  return ReadableFile(fd.release(), static_cast<std::uint64_t>(opened.st_size));
}

namespace {

// The writer's process id of one of our temporary names, or 0 when the name
// is not of that pattern.
pid_t temporary_writer(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return 0;
  name.remove_prefix(prefix.size());
  const auto dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return 0;
  const auto digits = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(name.substr(0, dash)) || !digits(name.substr(dash + 1)) || dash > 9) return 0;
  pid_t pid = 0;
  for (const char c : name.substr(0, dash)) pid = pid * 10 + (c - '0');
  return pid;
}

bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Removes one temporary file of `writer` when it is stale: a regular file
// that nobody holds locked (its writer is not at work on it) and whose
// writer is gone or that has been quiet for a while. The lock is held
// across the removal, so that no writer takes the file up meanwhile.
bool remove_if_stale(int folder, const char* name, pid_t writer) {
  Fd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (flock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Unlocked: its writer died, or made it a moment ago and locks it next.
  const bool writer_gone = writer != ::getpid() && process_is_gone(writer);
  const bool quiet = std::time(nullptr) - st.st_mtime >= kQuietSeconds;
  if (!writer_gone && !quiet) return false;
  return ::unlinkat(folder, name, 0) == 0;
}

// The writer of a temporary name of any file of the folder
// (".<name>.tmp-<pid>-<n>" with a name of its own), or 0.
pid_t any_temporary_writer(std::string_view name) {
  const auto tmp = name.rfind(".tmp-");
  if (!name.starts_with('.') || tmp == std::string_view::npos || tmp < 2) return 0;
  return temporary_writer(name, name.substr(0, tmp + 5));
}

template <class Writer>
std::size_t remove_stale_in(int folder, Writer writer_of) {
  // The listing reads a descriptor of its own, which closedir closes.
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return 0;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return 0;
  }
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t writer = writer_of(std::string_view(entry->d_name));
    if (writer > 0 && remove_if_stale(folder, entry->d_name, writer)) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace

std::size_t remove_stale_temporaries(const std::filesystem::path& path) {
  const Fd folder = open_folder(folder_of(path));
  if (!folder.valid()) return 0;
  return remove_stale_temporaries_at(folder.get(), path.filename().string());
}

std::size_t remove_stale_temporaries_at(int folder, std::string_view name) {
  const std::string prefix = temporary_prefix(name);
  return remove_stale_in(folder, [&](std::string_view entry) { return temporary_writer(entry, prefix); });
}

std::size_t remove_stale_temporaries_in(const std::filesystem::path& folder) {
  const Fd open = open_folder(folder);
  if (!open.valid()) return 0;
  return remove_stale_in(open.get(), any_temporary_writer);
}

Result<std::filesystem::path> set_aside_damaged_file(const std::filesystem::path& path,
                                                     std::int64_t now_millis) {
  const std::string base = fmt::format("{}.damaged-{}", path.filename().string(), now_millis);
  const std::filesystem::path folder = folder_of(path);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::filesystem::path aside = folder / (attempt == 0 ? base : fmt::format("{}-{}", base, attempt));
    // A link keeps an existing name from being replaced.
    if (::link(path.c_str(), aside.c_str()) == 0) {
      if (::unlink(path.c_str()) != 0) {
        std::string text = fmt::format("set aside {}: {}", path.string(), last_os_error_text());
        ::unlink(aside.c_str());
        return std::unexpected(std::move(text));
      }
      return aside;
    }
    if (errno != EEXIST) break;
  }
  return std::unexpected(fmt::format("set aside {}: {}", path.string(), last_os_error_text()));
}

}  // namespace quorlane::platform
