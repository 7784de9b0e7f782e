/*
 * Closes descriptors, syncs them and writes to them in full, reporting failure through return
 * values.
 */
#include "platform/fd.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/wait_check.hpp"

namespace quorlane::platform {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool Fd::close() {
  // Giving up the descriptor first means the destructor will not close it again, even if this
  // close fails.
  const int fd = release();
  return fd >= 0 && ::close(fd) == 0;
}

int sync_to_disk(int fd) {
  about_to_wait("a disk sync");
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error_text());
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    // If 4 of 10 bytes were taken, the next write starts at the fifth.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace quorlane::platform
