/*
 * Computes the uptime and loads the system figures once before they go behind their lock.
 */
#include "quorlane_core/core_state.hpp"

namespace quorlane::quorlane_core {

std::uint64_t CoreClock::uptime_ms(std::chrono::steady_clock::time_point now) const {
  // A negative span would wrap to a huge number in the unsigned casts below.
  if (now <= start) return 0;
  const auto elapsed = now - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  // 2.3456789 s gives 2 * 1000 + 345 = 2345.
  return static_cast<std::uint64_t>(secs.count()) * 1000 +
         static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

namespace {
std::unique_ptr<platform::SystemStats> loaded(std::unique_ptr<platform::SystemStats> stats) {
  // A null object is passed on as it is; quorlane_core_status() tests for it.
  if (stats) {
    stats->refresh_cpu();
    stats->refresh_memory();
  }
  return stats;
}
}  // namespace

CoreSysinfo::CoreSysinfo(std::unique_ptr<platform::SystemStats> stats) : sys(loaded(std::move(stats))) {}

}  // namespace quorlane::quorlane_core
