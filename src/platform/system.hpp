#pragma once
// Machine-wide figures: CPU load, memory, free disk space.

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace quorlane::platform {

class SystemStats {
 public:
  virtual ~SystemStats() = default;

  virtual void refresh_cpu() = 0;
  virtual void refresh_memory() = 0;

  // Busy share of all CPUs between the last two readings refresh_cpu()
  // took, 0..100; 0 before the second. A source may take no reading on a
  // refresh that comes too soon after its last one.
  [[nodiscard]] virtual float cpu_usage_percent() const = 0;
  [[nodiscard]] virtual std::uint64_t total_memory_bytes() const = 0;
  [[nodiscard]] virtual std::uint64_t available_memory_bytes() const = 0;
};

class DiskSpace {
 public:
  virtual ~DiskSpace() = default;

  // Bytes available to this user on the file system that holds `path`
  // (or would hold it: a path that does not exist yet is measured at its
  // nearest existing parent).
  virtual Result<std::uint64_t> free_bytes(const std::filesystem::path& path) = 0;
};

}  // namespace quorlane::platform
