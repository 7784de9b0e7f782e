#pragma once
// The clocks of code that measures durations or stamps points in time: a
// monotonic reading for durations, the wall clock for times that records
// carry. Domain code takes a Clock, so that tests step time by hand.

#include <chrono>
#include <cstdint>

namespace quorlane::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  [[nodiscard]] virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

// The machine's clocks.
[[nodiscard]] const Clock& system_clock();

// Whole milliseconds between two monotonic readings, truncated; 0 when
// `to` lies before `from`.
[[nodiscard]] std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point from,
                                           std::chrono::steady_clock::time_point to);

}  // namespace quorlane::platform
