/*
 * Sets and reads the host's shared state, one member's lock at a time, testing each lock for
 * poison before its value is used.
 */
#include "state/app_state.hpp"
#include "platform/result.hpp"

namespace quorlane::state {

AppState::AppState() : last_pong(std::chrono::steady_clock::now()) {}

void record_watchdog_pong(AppState& state, MonotonicInstant now) {
  auto guard = state.last_pong.lock();
  if (guard.poisoned()) return;
  *guard = now;
}

Status set_close_to_tray(AppState& state, bool enabled) {
  auto guard = state.close_to_tray.lock();
  if (guard.poisoned()) return std::unexpected(std::string(kPoisonedLockText));
  *guard = enabled;
  return {};
}

bool close_to_tray(AppState& state) {
  auto guard = state.close_to_tray.lock();
  // The short circuit keeps a poisoned value from being read.
  return guard.poisoned() || *guard;
}

}  // namespace quorlane::state
