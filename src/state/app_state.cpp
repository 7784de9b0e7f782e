#include "state/app_state.hpp"

namespace quorlane::state {

AppState::AppState() : last_pong(std::chrono::steady_clock::now()) {}

void record_watchdog_pong(AppState& state, MonotonicInstant now) {
  auto guard = state.last_pong.lock();
  if (guard.poisoned()) return;
  *guard = now;
}

}  // namespace quorlane::state
