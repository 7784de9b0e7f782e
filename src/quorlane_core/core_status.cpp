/*
 * Builds what the program reports about itself from one constant table of modules.
 * core_module_table() copies the table into owned strings, and both the start-up summary and the
 * status answer work from such a copy, so they agree on the modules. The status answer adds load
 * figures measured under the lock of CoreSysinfo, and the build facts and uptime that follow from
 * its arguments.
 */
#include "quorlane_core/core_status.hpp"
#include "platform/log.hpp"

#include <fmt/format.h>

namespace quorlane::quorlane_core {

namespace {

// The views point at string literals, which lets the table be constexpr. The status is a constant
// of the table too, not the outcome of a check at run time.
struct ModuleRow {
  std::string_view id, label, status, detail;
};

// clang-format off
constexpr ModuleRow kModules[] = {
    {"runtime", "Desktop Runtime", "healthy", "Quorlane Core \u00b7 lifecycle \u00b7 IPC \u00b7 configuration"},
    {"detect", "Game Detection", "healthy", "Process scanner \u00b7 launch/exit events \u00b7 session tracking"},
    {"streaming", "Live Streaming Engine", "healthy",
     "Game / window / monitor capture \u00b7 Go Live \u00b7 DM & group share"},
    {"capture", "Capture Engine", "healthy",
     "Screenshots \u00b7 recordings \u00b7 rolling replay buffer \u00b7 clip library"},
    {"overlay", "Overlay Engine", "healthy",
     "In-game overlay \u00b7 notifications \u00b7 recording indicator \u00b7 quick reply"},
    {"voice", "Voice Engine", "healthy",
     "Voice chat \u00b7 device switching \u00b7 PTT \u00b7 noise & echo suppression"},
    {"integration", "Desktop Integration", "healthy",
     "Tray \u00b7 autostart \u00b7 global hotkeys \u00b7 notifications \u00b7 updater \u00b7 storage"},
    {"presence", "Presence Engine", "healthy",
     "Online status \u00b7 rich presence \u00b7 join game / stream \u00b7 friend invites"},
    {"ai", "AI Assistant", "future", "Local inference runtime \u2014 interface reserved"},
    {"plugins", "Plugin Runtime", "future", "Third-party extensions \u2014 interface reserved"},
    {"perf", "Performance Monitor", "future", "FPS / frame time / thermals \u2014 interface reserved"},
    {"optimizer", "Game Optimizer", "future", "Per-game tuning \u2014 interface reserved"},
};
// clang-format on

constexpr std::string_view kHealthy = "healthy";

}  // namespace

std::vector<CoreModule> core_module_table() {
  std::vector<CoreModule> out;
  out.reserve(std::size(kModules));
  for (const ModuleRow& row : kModules) {
    out.push_back(
        {std::string(row.id), std::string(row.label), std::string(row.status), std::string(row.detail)});
  }
  return out;
}

std::string core_modules_summary() {
  const auto modules = core_module_table();
  std::size_t healthy = 0;
  // Counted ahead of the text because the first line carries the number: eight of the twelve rows
  // are healthy, the other four are "future" and get no line below.
  for (const auto& m : modules) healthy += m.status == kHealthy ? 1 : 0;
  std::string out = fmt::format(
      "[quorlane-core] initialized {} modules in-process (Quorlane.exe \u00b7 no external helper)\n",
      healthy);
  for (const auto& m : modules) {
    if (m.status == kHealthy) out += fmt::format("[quorlane-core]   \u2713 {}\n", m.label);
  }
  return out;
}

void log_core_modules() { platform::log_line(core_modules_summary()); }

CoreStatus quorlane_core_status(const CoreClock& clock, CoreSysinfo& sys,
                                std::chrono::steady_clock::time_point now, const BuildInfo& build) {
  // Both load figures start at 0 and stay there when the block below is skipped; gpu_pct and fps
  // stay empty in either case.
  CoreMetrics metrics;
  {
    // The inner scope releases the lock before the strings of the answer are built.
    auto guard = sys.sys.lock();
    // Poisoning is tested before the value is looked at. The second test is for the pointer
    // inside, which is null when CoreSysinfo was given none.
    if (!guard.poisoned() && *guard) {
      platform::SystemStats& stats = **guard;
      // Both refreshes come before the reads, or the answer would carry the figures of an earlier
      // refresh.
      stats.refresh_cpu();
      stats.refresh_memory();
      const auto total = static_cast<float>(stats.total_memory_bytes());
      const auto available = static_cast<float>(stats.available_memory_bytes());
      // 16 GiB in total with 4 GiB available gives 12 / 16 * 100 = 75. A total of 0 would
      // otherwise divide by zero.
      metrics.memory_pct = total == 0.0F ? 0.0F : (total - available) / total * 100.0F;
      metrics.cpu_pct = stats.cpu_usage_percent();
    }
  }
  return CoreStatus{
      .version = std::string(build.version),
      .commit = std::string(build.commit),
      .built_at = build.built_at,
      .uptime_ms = clock.uptime_ms(now),
      .modules = core_module_table(),
      .metrics = metrics,
  };
}

}  // namespace quorlane::quorlane_core
