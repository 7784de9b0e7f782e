#include "platform/fake/fake_autostart.hpp"

namespace quorlane::platform::fake {

void FakeAutostart::fail_with(std::optional<std::string> error) {
  std::lock_guard hold(mutex_);
  error_ = std::move(error);
}

void FakeAutostart::set_enabled(bool enabled) {
  std::lock_guard hold(mutex_);
  enabled_ = enabled;
}

std::expected<void, std::string> FakeAutostart::enable() {
  std::lock_guard hold(mutex_);
  if (error_) return std::unexpected(*error_);
  enabled_ = true;
  return {};
}

std::expected<void, std::string> FakeAutostart::disable() {
  std::lock_guard hold(mutex_);
  if (error_) return std::unexpected(*error_);
  enabled_ = false;
  return {};
}

std::expected<bool, std::string> FakeAutostart::is_enabled() {
  std::lock_guard hold(mutex_);
  if (error_) return std::unexpected(*error_);
  return enabled_;
}

}  // namespace quorlane::platform::fake
