/*
 * Reads the standard library's clocks through one shared object and measures the time between two
 * steady readings.
 */
#include "platform/clock.hpp"

#include <cstdint>

namespace quorlane::platform {

namespace {

class SystemClock final : public Clock {
 public:
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::now();
  }
  [[nodiscard]] std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

const Clock& system_clock() {
  // Built on the first call, even when threads race for it.
  static const SystemClock clock;
  return clock;
}

std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point from,
                             std::chrono::steady_clock::time_point to) {
  // A negative count would turn into a huge unsigned number.
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace quorlane::platform
