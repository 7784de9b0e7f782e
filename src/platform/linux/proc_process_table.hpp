#pragma once
// The process table read from /proc.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes.hpp"

namespace quorlane::platform::linux_backend {

// The fields of /proc/<pid>/stat that the table uses.
struct ProcStat {
  std::string comm;               // the kernel's name, at most 15 bytes
  char state = 'R';               // 'R', 'S', 'D', 'Z' (ended, not yet reaped), 'X' (dead), ...
  std::uint64_t cpu_ticks = 0;    // user + system time, in clock ticks
  std::uint64_t start_ticks = 0;  // start, in clock ticks after boot
  std::uint64_t rss_pages = 0;
};

[[nodiscard]] std::optional<ProcStat> parse_proc_stat(std::string_view text);

struct ProcessIdentity {
  std::string name;
  std::optional<std::string> exe_path;
};

// Name and path of a process from the target of its exe link (none when
// it cannot be read), its raw command line (NUL-separated), its comm and
// the target of its cwd link.
// A Wine loader runs the program its command line names: the first
// argument, or the second while the loader still shows itself first. That
// program names the process: a Windows path as written, a host path as
// written, a relative one (either separator) joined to the process's
// folder (no path when that cannot be read). Without a readable
// executable the name comes from the command line when that agrees with
// comm, else from comm.
[[nodiscard]] ProcessIdentity process_identity(const std::optional<std::string>& exe_link,
                                               std::string_view cmdline, std::string_view comm,
                                               const std::optional<std::string>& cwd_link = std::nullopt);

struct ProcTableOptions {
  std::filesystem::path proc_root = "/proc";
  // Monotonic time for the CPU figures; the steady clock when empty.
  std::function<std::chrono::nanoseconds()> monotonic_clock;
};

class ProcProcessTable final : public ProcessTable {
 public:
  explicit ProcProcessTable(ProcTableOptions options = {});

  void refresh() override;
  void refresh_process(std::uint32_t pid) override;
  [[nodiscard]] std::span<const ProcessInfo> processes() const override { return infos_; }
  [[nodiscard]] const ProcessInfo* find(std::uint32_t pid) const override;

 private:
  struct Sample {
    std::uint64_t start_ticks = 0;
    std::uint64_t cpu_ticks = 0;
    // The kernel's short name: it changes when the process execs another
    // program, which keeps the pid and the start time.
    std::string comm;
    // False while the command line reads empty: a process caught in the
    // middle of an exec (its new image has no arguments yet). Its name is
    // then read again at the next refresh.
    bool identity_settled = false;
    std::chrono::nanoseconds taken_at{0};
  };

  // Reads one process; `previous` is its entry from before, when the same
  // process (same start, same program) was known. False when the process
  // has ended: gone, or a zombie whose parent has not reaped it yet.
  bool read_process(std::uint32_t pid, const ProcessInfo* previous_info, const Sample* previous_sample,
                    ProcessInfo& info, Sample& sample);
  void read_boot_time();
  [[nodiscard]] std::chrono::nanoseconds now() const;
  // Clock ticks of CPU time as a duration.
  [[nodiscard]] std::chrono::nanoseconds ticks_time(std::uint64_t ticks) const;
  [[nodiscard]] std::size_t lower_bound(std::uint32_t pid) const;

  ProcTableOptions options_;
  long ticks_per_second_;
  std::uint64_t page_size_;
  std::optional<std::int64_t> boot_time_s_;
  std::vector<ProcessInfo> infos_;  // ascending pid
  std::vector<Sample> samples_;     // parallel to infos_
};

}  // namespace quorlane::platform::linux_backend
