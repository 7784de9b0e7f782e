#pragma once
// Machine-wide figures from /proc and statvfs.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/result.hpp"
#include "platform/system.hpp"

namespace quorlane::platform::linux_backend {

// CPU load from the "cpu" line of /proc/stat, memory from /proc/meminfo
// (MemTotal, MemAvailable).
class ProcSystemStats final : public SystemStats {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The kernel counts CPU time in ticks of 10 ms per CPU, so a share
  // measured over a shorter time says next to nothing: a refresh sooner
  // than this after the reading the figure started from keeps the figure.
  static constexpr std::chrono::milliseconds kCpuWindow{200};

  explicit ProcSystemStats(std::filesystem::path proc_root = "/proc",
                           Clock now = &std::chrono::steady_clock::now);

  void refresh_cpu() override;
  void refresh_memory() override;
  [[nodiscard]] float cpu_usage_percent() const override { return cpu_percent_; }
  [[nodiscard]] std::uint64_t total_memory_bytes() const override { return total_memory_; }
  [[nodiscard]] std::uint64_t available_memory_bytes() const override { return available_memory_; }

 private:
  struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
  };

  std::filesystem::path proc_root_;
  Clock now_;
  std::optional<CpuTimes> last_cpu_;
  std::chrono::steady_clock::time_point last_cpu_at_{};
  float cpu_percent_ = 0.0F;
  std::uint64_t total_memory_ = 0;
  std::uint64_t available_memory_ = 0;
};

// statvfs of the path's file system: the blocks available to unprivileged
// users.
class StatvfsDiskSpace final : public DiskSpace {
 public:
  Result<std::uint64_t> free_bytes(const std::filesystem::path& path) override;
};

}  // namespace quorlane::platform::linux_backend
