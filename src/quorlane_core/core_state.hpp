#pragma once
// The managed state behind the core status: the instant the process started
// and one system-information object behind a lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/poisonable.hpp"

namespace quorlane::quorlane_core {

struct CoreClock {
  CoreClock() : start(std::chrono::steady_clock::now()) {}
  explicit CoreClock(std::chrono::steady_clock::time_point at) : start(at) {}

  // Whole seconds of the elapsed time times 1000 plus the elapsed
  // nanoseconds divided by 1,000,000 (remainder dropped).
  [[nodiscard]] std::uint64_t uptime_ms(std::chrono::steady_clock::time_point now) const;

  std::chrono::steady_clock::time_point start;
};

// CPU and memory figures read from the kernel's /proc files. Refreshes keep
// the previous CPU counters, so the usage is that of the interval between
// two refreshes (0 before the second one).
class SystemInfo {
 public:
  // `proc_root` is "/proc" on a real system; tests point it at a folder.
  explicit SystemInfo(std::filesystem::path proc_root = "/proc");

  void refresh_cpu_usage();
  void refresh_cpu_frequency();
  void refresh_memory();

  // Share of the CPU time that was busy, in percent (0 to 100).
  [[nodiscard]] float global_cpu_usage() const { return cpu_usage_; }
  // Per logical CPU, in MHz, as /proc/cpuinfo reports it.
  [[nodiscard]] const std::vector<std::uint64_t>& cpu_frequencies_mhz() const { return frequencies_; }
  [[nodiscard]] std::uint64_t total_memory() const { return total_memory_; }
  [[nodiscard]] std::uint64_t used_memory() const { return used_memory_; }
  [[nodiscard]] std::uint64_t total_swap() const { return total_swap_; }
  [[nodiscard]] std::uint64_t used_swap() const { return used_swap_; }

 private:
  std::filesystem::path proc_root_;
  std::uint64_t last_busy_ = 0;
  std::uint64_t last_total_ = 0;
  bool have_counters_ = false;
  float cpu_usage_ = 0;
  std::vector<std::uint64_t> frequencies_;
  std::uint64_t total_memory_ = 0;
  std::uint64_t used_memory_ = 0;
  std::uint64_t total_swap_ = 0;
  std::uint64_t used_swap_ = 0;
};

struct CoreSysinfo {
  // Created with CPU (usage and frequency) and memory (RAM and swap) loaded.
  CoreSysinfo();
  explicit CoreSysinfo(std::filesystem::path proc_root);

  platform::Poisonable<SystemInfo> sys;
};

}  // namespace quorlane::quorlane_core
