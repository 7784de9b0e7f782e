#pragma once
// An owned file descriptor, writing bytes to one in full, and its sync to
// the disk.

#include <string>
#include <string_view>
#include <utility>

#include "platform/result.hpp"

namespace quorlane::platform {

// Owns one descriptor (or none, -1) and closes it when it goes; moving
// hands it on. A close is never repeated: Linux frees the descriptor even
// when close is interrupted, and a second close could take one that
// another thread opened meanwhile.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // The descriptor, now the caller's to close.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held and takes `fd` in its place.
  void reset(int fd = -1);
  // Closes now; false when the close failed, which for a file written to
  // means its data may not have been written.
  bool close();

 private:
  int fd_ = -1;
};

// Flushes what was written to `fd` to the disk (fsync; an interrupted one
// is repeated): 0, or the errno value. A sync waits for the device, which
// can take seconds on a busy disk, so it says so first (about_to_wait in
// platform/wait_check.hpp): the event loop and the task workers never
// sync.
[[nodiscard]] int sync_to_disk(int fd);

// Writes all of `bytes` to `fd`, write after write until every byte is
// taken; an interrupted write is repeated. "failed to write whole buffer"
// when the system takes no byte, the OS error text for any other failure.
[[nodiscard]] Status write_all(int fd, std::string_view bytes);

}  // namespace quorlane::platform
