#pragma once
// Clocks that move only when the test moves them.

#include <chrono>
#include <mutex>

#include "platform/clock.hpp"

namespace quorlane::platform::fake {

class FakeClock final : public Clock {
 public:
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override;
  [[nodiscard]] std::chrono::system_clock::time_point wall_now() const override;

  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds by);
  // Sets the wall clock (also to a time before the epoch).
  void set_wall(std::chrono::system_clock::time_point at);

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point monotonic_{std::chrono::hours(1)};
  std::chrono::system_clock::time_point wall_{std::chrono::milliseconds(1'700'000'000'000)};
};

}  // namespace quorlane::platform::fake
