#pragma once
// The host's own mutable state, one lock per member (no lock over the whole
// object, and nobody holds two of them at once). Nothing of it is saved:
// every start begins from the values below.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/poisonable.hpp"
#include "platform/result.hpp"

namespace quorlane::state {

using MonotonicInstant = std::chrono::steady_clock::time_point;

// The answer of a command that finds the state it changes poisoned.
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

struct AppState {
  AppState();

  // Global hotkey bindings: binding id -> accelerator text.
  platform::Poisonable<std::unordered_map<std::string, std::string>> hotkeys;
  // When the renderer last answered the watchdog; starts at creation so the
  // first check measures the silence from start-up.
  platform::Poisonable<MonotonicInstant> last_pong;
  // When the watchdog last reloaded the main window; none until it does.
  platform::Poisonable<std::optional<MonotonicInstant>> last_reload;
  platform::Poisonable<bool> replay_buffer_active{false};
  platform::Poisonable<bool> recording_active{false};
  platform::Poisonable<bool> close_to_tray{true};
};

// The body of the `watchdog_pong` command: records the renderer's answer.
// A poisoned lock stores nothing; the command answers null either way.
void record_watchdog_pong(AppState& state, MonotonicInstant now);

// The body of `set_close_to_tray`; a poisoned lock fails and changes nothing.
Status set_close_to_tray(AppState& state, bool enabled);

// Whether closing the main window only hides it; a poisoned lock reads as
// true (the window is kept).
[[nodiscard]] bool close_to_tray(AppState& state);

}  // namespace quorlane::state
