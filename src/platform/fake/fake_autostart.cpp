/*
 * Stores one flag and one optional error under a mutex; while the error is set, the three
 * interface calls return it and leave the flag alone.
 */
#include "platform/fake/fake_autostart.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::fake {

void FakeAutostart::fail_with(std::optional<std::string> error) {
  std::lock_guard hold(mutex_);
  error_ = std::move(error);
}

void FakeAutostart::set_enabled(bool enabled) {
  // No error check here, so a test can change the flag while calls fail.
  std::lock_guard hold(mutex_);
  enabled_ = enabled;
}

Status FakeAutostart::enable() {
  std::lock_guard hold(mutex_);
  if (error_) return std::unexpected(*error_);
  enabled_ = true;
  return {};
}

Status FakeAutostart::disable() {
  std::lock_guard hold(mutex_);
  if (error_) return std::unexpected(*error_);
  enabled_ = false;
  return {};
}

Result<bool> FakeAutostart::is_enabled() {
  std::lock_guard hold(mutex_);
  if (error_) return std::unexpected(*error_);
  return enabled_;
}

}  // namespace quorlane::platform::fake
