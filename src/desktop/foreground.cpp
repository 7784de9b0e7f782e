#include "desktop/foreground.hpp"

#include <cmath>

#include "platform/utf8.hpp"

namespace quorlane::desktop {

std::unique_ptr<platform::ProcessTable> process_snapshot(const platform::ProcessTableFactory& factory) {
  auto table = factory();
  table->refresh();
  table->refresh();
  return table;
}

ActiveWindowInfo active_window_info(platform::WindowQueries& windows,
                                    const platform::ProcessTableFactory& factory) {
  ActiveWindowInfo info;
  const auto window = windows.foreground_window();
  if (!window) return info;
  const std::uint32_t pid = windows.window_pid(*window).value_or(0);
  if (auto title = windows.window_title(*window); title && !title->empty()) {
    info.title = platform::utf8_lossy(*title);
  }
  const auto table = process_snapshot(factory);
  if (const platform::ProcessInfo* owner = table->find(pid))
    info.processName = platform::utf8_lossy(owner->name);
  if (pid != 0) info.pid = pid;
  return info;
}

std::vector<RunningProcess> list_running_processes(const platform::ProcessTableFactory& factory) {
  const auto table = process_snapshot(factory);
  std::vector<RunningProcess> out;
  out.reserve(table->processes().size());
  for (const platform::ProcessInfo& p : table->processes()) {
    RunningProcess r;
    r.pid = p.pid;
    r.name = platform::utf8_lossy(p.name);
    r.startedAt = p.start_time_s * 1000;
    if (std::isfinite(p.cpu_percent)) r.cpuPct = p.cpu_percent;
    r.memMb = p.memory_bytes >> 20;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace quorlane::desktop
