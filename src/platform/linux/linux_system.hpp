#pragma once
// Machine-wide figures from /proc and statvfs.

#include <filesystem>
#include <optional>

#include "platform/result.hpp"
#include "platform/system.hpp"

namespace quorlane::platform::linux_backend {

// CPU load from the "cpu" line of /proc/stat, memory from /proc/meminfo
// (MemTotal, MemAvailable).
class ProcSystemStats final : public SystemStats {
 public:
  explicit ProcSystemStats(std::filesystem::path proc_root = "/proc");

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
  std::optional<CpuTimes> last_cpu_;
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
