#pragma once
// The managed state behind the core status: the instant the process started
// and one system-information object behind a lock.

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/poisonable.hpp"
#include "platform/system.hpp"

namespace quorlane::quorlane_core {

struct CoreClock {
  CoreClock() : start(std::chrono::steady_clock::now()) {}
  explicit CoreClock(std::chrono::steady_clock::time_point at) : start(at) {}

  // Whole seconds of the elapsed time times 1000 plus the elapsed
  // nanoseconds divided by 1,000,000 (remainder dropped).
  [[nodiscard]] std::uint64_t uptime_ms(std::chrono::steady_clock::time_point now) const;

  std::chrono::steady_clock::time_point start;
};

struct CoreSysinfo {
  // Takes the system's figures with CPU and memory loaded once.
  explicit CoreSysinfo(std::unique_ptr<platform::SystemStats> stats);

  platform::Poisonable<std::unique_ptr<platform::SystemStats>> sys;
};

}  // namespace quorlane::quorlane_core
