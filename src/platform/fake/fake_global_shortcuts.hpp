#pragma once
// Global shortcuts that a test presses; the same bookkeeping as the real
// backend, with grabs that succeed unless the test refuses a combination.

#include <set>
#include <string>
#include <vector>

#include "platform/global_shortcuts.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::fake {

class FakeGlobalShortcuts final : public ShortcutRegistry {
 public:
  // Grabs of this combination fail with `text` (as if another program had it).
  void refuse(std::string_view accelerator, std::string text);
  // The system reports a press of the accelerator's combination.
  void press_accelerator(std::string_view accelerator);

  [[nodiscard]] bool grabbed(std::string_view accelerator) const;
  // Every grab and release, in order: "grab Ctrl+K", "release Ctrl+K".
  [[nodiscard]] std::vector<std::string> log() const;

 protected:
  Status grab(const KeyCombo& combo) override;
  void release(const KeyCombo& combo) override;

 private:
  mutable std::mutex fake_mutex_;
  std::map<KeyCombo, std::string> refused_;
  std::vector<std::string> log_;
};

}  // namespace quorlane::platform::fake
