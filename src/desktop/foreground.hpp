#pragma once
// What the user is doing right now: the foreground window with its owner,
// and every running process with its start, CPU and memory. Each call
// takes a fresh snapshot of its own; nothing is cached.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/processes.hpp"
#include "platform/window_queries.hpp"
#include "wire/record.hpp"

namespace quorlane::desktop {

struct ActiveWindowInfo {
  std::optional<std::string> processName;
  std::optional<std::string> title;
  std::optional<std::uint32_t> pid;
  std::string platform = "windows";
  bool supported = true;
  friend bool operator==(const ActiveWindowInfo&, const ActiveWindowInfo&) = default;
};

inline auto wire_record(wire::Tag<ActiveWindowInfo>) {
  using A = ActiveWindowInfo;
  return wire::record<A>("ActiveWindowInfo", wire::optional("processName", &A::processName),
                         wire::optional("title", &A::title), wire::optional("pid", &A::pid),
                         wire::required("platform", &A::platform),
                         wire::required("supported", &A::supported));
}

struct RunningProcess {
  std::uint32_t pid = 0;
  std::string name;
  std::int64_t startedAt = 0;          // ms, always whole seconds
  std::optional<float> cpuPct;         // none for a figure that is not finite
  std::optional<std::uint64_t> memMb;  // resident MiB, rounded down
  friend bool operator==(const RunningProcess&, const RunningProcess&) = default;
};

inline auto wire_record(wire::Tag<RunningProcess>) {
  using R = RunningProcess;
  return wire::record<R>("RunningProcess", wire::required("pid", &R::pid), wire::required("name", &R::name),
                         wire::required("startedAt", &R::startedAt), wire::optional("cpuPct", &R::cpuPct),
                         wire::optional("memMb", &R::memMb));
}

// A fresh table read twice in a row (the second read gives the CPU figures
// and drops what ended in between).
[[nodiscard]] std::unique_ptr<platform::ProcessTable> process_snapshot(
    const platform::ProcessTableFactory& factory);

[[nodiscard]] ActiveWindowInfo active_window_info(platform::WindowQueries& windows,
                                                  const platform::ProcessTableFactory& factory);

[[nodiscard]] std::vector<RunningProcess> list_running_processes(
    const platform::ProcessTableFactory& factory);

}  // namespace quorlane::desktop
