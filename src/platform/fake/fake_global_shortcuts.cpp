/*
 * Accelerator texts are parsed into key combinations and refusals are kept by combination, so
 * spellings that parse alike share one refusal. Text that does not parse is ignored, or counts as
 * not grabbed. One mutex guards the refusals and the log; it is not held while press() or
 * holders() runs.
 */
#include "platform/fake/fake_global_shortcuts.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::fake {

void FakeGlobalShortcuts::refuse(std::string_view accelerator, std::string text) {
  const auto combo = parse_accelerator(accelerator);
  if (!combo) return;
  std::lock_guard hold(fake_mutex_);
  refused_[*combo] = std::move(text);
}

void FakeGlobalShortcuts::press_accelerator(std::string_view accelerator) {
  if (const auto combo = parse_accelerator(accelerator)) press(*combo);
}

bool FakeGlobalShortcuts::grabbed(std::string_view accelerator) const {
  const auto combo = parse_accelerator(accelerator);
  return combo && holders(*combo) > 0;
}

std::vector<std::string> FakeGlobalShortcuts::log() const {
  std::lock_guard hold(fake_mutex_);
  return log_;
}

Status FakeGlobalShortcuts::grab(const KeyCombo& combo) {
  std::lock_guard hold(fake_mutex_);
  // A refused grab returns here, before the log is touched.
  if (const auto it = refused_.find(combo); it != refused_.end()) return std::unexpected(it->second);
  log_.push_back("grab " + describe_combo(combo));
  return {};
}

void FakeGlobalShortcuts::release(const KeyCombo& combo) {
  std::lock_guard hold(fake_mutex_);
  log_.push_back("release " + describe_combo(combo));
}

}  // namespace quorlane::platform::fake
