/*
 * Serves two stored times under one mutex; advance() moves both by the same step, while set_wall()
 * shifts the wall clock alone.
 */
#include "platform/fake/fake_clock.hpp"

namespace quorlane::platform::fake {

std::chrono::steady_clock::time_point FakeClock::monotonic_now() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return monotonic_;
}

std::chrono::system_clock::time_point FakeClock::wall_now() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return wall_;
}

void FakeClock::advance(std::chrono::nanoseconds by) {
  const std::lock_guard<std::mutex> hold(mutex_);
  monotonic_ += by;
  // The system clock's tick may be coarser than a nanosecond; the cast drops the remainder.
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
}

void FakeClock::set_wall(std::chrono::system_clock::time_point at) {
  const std::lock_guard<std::mutex> hold(mutex_);
  wall_ = at;
}

}  // namespace quorlane::platform::fake
