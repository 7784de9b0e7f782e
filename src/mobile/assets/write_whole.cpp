/*
 * Calls write until the buffer is used up, since one call may take only a part of it.
 */
#include "mobile/assets/write_whole.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace quorlane::mobile::assets {

std::expected<void, std::string> write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::last_os_error_text());
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    // If 4096 of 10000 bytes were taken, the next call offers the remaining 5904.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace quorlane::mobile::assets
