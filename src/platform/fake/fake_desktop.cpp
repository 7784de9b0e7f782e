/*
 * Records what the opener and the notifier were asked to show, so that a test can read it back as
 * copies. Each fake has its own mutex and its own error text. A call made while that text is set
 * returns it and records nothing.
 */
#include "platform/fake/fake_desktop.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::fake {

void FakeOpener::fail_with(std::optional<std::string> error) {
  std::lock_guard hold(mutex_);
  // An empty optional makes later calls succeed again; what was recorded before stays.
  error_ = std::move(error);
}

Status FakeOpener::open_url(std::string_view url) {
  std::lock_guard hold(mutex_);
  if (error_) return std::unexpected(*error_);
  urls_.emplace_back(url);
  return {};
}

Status FakeOpener::open_path(const std::filesystem::path& path) {
  std::lock_guard hold(mutex_);
  if (error_) return std::unexpected(*error_);
  paths_.push_back(path);
  return {};
}

std::vector<std::string> FakeOpener::opened_urls() const {
  std::lock_guard hold(mutex_);
  return urls_;
}

std::vector<std::filesystem::path> FakeOpener::opened_paths() const {
  std::lock_guard hold(mutex_);
  return paths_;
}

void FakeNotifier::fail_with(std::optional<std::string> error) {
  std::lock_guard hold(mutex_);
  error_ = std::move(error);
}

Status FakeNotifier::notify(std::string_view title, std::string_view body) {
  std::lock_guard hold(mutex_);
  if (error_) return std::unexpected(*error_);
  shown_.push_back({std::string(title), std::string(body)});
  return {};
}

std::vector<ShownNotification> FakeNotifier::shown() const {
  std::lock_guard hold(mutex_);
  return shown_;
}

}  // namespace quorlane::platform::fake
