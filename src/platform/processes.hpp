#pragma once
// The running processes, as a table that is refreshed in place.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace quorlane::platform {

struct ProcessInfo {
  std::uint32_t pid = 0;
  // The name as Windows reports it: the executable's file name with its
  // extension ("Racer-Win64-Shipping.exe", "bash"), never a truncated
  // kernel name where a longer one can be found.
  std::string name;
  // The executable: for a program running under Wine the path its command
  // line gives, a Windows path text ("C:\Games\Racer\Racer-Win64-Shipping.exe")
  // or, when it was started by a host path or a relative one, that host
  // path (never the Wine loader's); a host path otherwise.
  // Absent when it cannot be read (another user's process, kernel threads).
  std::optional<std::string> exe_path;
  std::int64_t start_time_s = 0;  // seconds since the Unix epoch
  // CPU time used between the last two refreshes of this process, in
  // percent of one CPU (a busy process on two cores shows 200). 0 on the
  // first refresh that sees the process.
  float cpu_percent = 0.0F;
  std::uint64_t memory_bytes = 0;  // resident set
  // CPU time (user and system) used since the process started.
  std::chrono::nanoseconds cpu_time{0};
};

// CPU time `used` over the wall time `elapsed`, in percent of one CPU; 0
// for no elapsed time.
[[nodiscard]] inline float cpu_share_percent(std::chrono::nanoseconds used,
                                             std::chrono::nanoseconds elapsed) {
  if (elapsed.count() <= 0 || used.count() <= 0) return 0.0F;
  return static_cast<float>(static_cast<double>(used.count()) / static_cast<double>(elapsed.count()) * 100.0);
}

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // Every process: new ones added, ended ones dropped, figures of the
  // others updated. A process id taken over by a new process is a new entry.
  virtual void refresh() = 0;

  // The one process `pid`: added or updated, or dropped when it has ended.
  // Other entries stay as they are.
  virtual void refresh_process(std::uint32_t pid) = 0;

  // The table, in ascending process id.
  [[nodiscard]] virtual std::span<const ProcessInfo> processes() const = 0;

  [[nodiscard]] virtual const ProcessInfo* find(std::uint32_t pid) const = 0;
};

// Makes a new, empty table; for callers that need a fresh snapshot per use.
using ProcessTableFactory = std::function<std::unique_ptr<ProcessTable>()>;

}  // namespace quorlane::platform
