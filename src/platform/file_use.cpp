#include "platform/file_use.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace quorlane::platform {

namespace {

bool all_digits(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// The access mode of an open descriptor, from /proc/<pid>/fdinfo/<fd>:
// the octal "flags:" line.
bool open_for_writing(const std::string& fdinfo) {
  const int fd = ::open(fdinfo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  const std::string_view info(text, static_cast<std::size_t>(n));
  const auto at = info.find("flags:");
  if (at == std::string_view::npos) return false;
  const unsigned long flags = std::strtoul(text + at + 6, nullptr, 8);
  return (flags & O_ACCMODE) != O_RDONLY;
}

bool writer_in(const std::string& process, dev_t device, ino_t inode) {
  const std::string fds = process + "/fd";
  DIR* folder = ::opendir(fds.c_str());
  if (folder == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(folder)) {
    if (!all_digits(entry->d_name)) continue;
    struct stat info {};
    if (::fstatat(::dirfd(folder), entry->d_name, &info, 0) != 0) continue;
    if (info.st_dev != device || info.st_ino != inode) continue;
    if (open_for_writing(process + "/fdinfo/" + entry->d_name)) {
      found = true;
      break;
    }
  }
  ::closedir(folder);
  return found;
}

}  // namespace

bool file_open_for_writing_by_a_process(const std::filesystem::path& file) {
  struct stat target {};
  if (::stat(file.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return false;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    if (!all_digits(entry->d_name)) continue;
    if (writer_in(std::string("/proc/") + entry->d_name, target.st_dev, target.st_ino)) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

bool file_held_for_writing(const std::filesystem::path& file) {
  // Non-blocking: an open that would have to break another holder's lease
  // fails at once instead of waiting for it; that holder may write.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) return true;
    if (error == ENOENT || error == ENOTDIR || error == ELOOP) return false;
    return file_open_for_writing_by_a_process(file);
  }
  // An open for writing by somebody else while the lease is held would be
  // signalled to this process; SIGURG, ignored unless someone asks for it,
  // instead of SIGIO, which would end it. The lease is let go at once, so
  // such an open waits no longer than that. Opens for reading do not break
  // a read lease at all.
  (void)::fcntl(fd, F_SETSIG, SIGURG);
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    ::close(fd);
    return false;
  }
  const int error = errno;
  ::close(fd);
  if (error == EAGAIN) return true;
  return file_open_for_writing_by_a_process(file);
}

}  // namespace quorlane::platform
