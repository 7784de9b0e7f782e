/*
 * Answers questions about the runtime: status, health, resources and recent log lines. What is
 * needed is copied out of the state under its lock, and the slow work, such as asking adb, reading
 * the process table or walking the folder, happens after the lock is released. Most of it only
 * reports; runtime_health_pass also acts on the verdict, moving a running runtime to needs-repair
 * and sending an event.
 */
#include "mobile/host/reports.hpp"

#include <system_error>

#include "mobile/host/lifecycle.hpp"
#include "mobile/host/start.hpp"
#include "mobile/host/tools.hpp"

namespace quorlane::mobile {

namespace fs = std::filesystem;

RuntimeStatus read_runtime_status(MobileHost& host) {
  auto held = host.state.lock();
  // The state behind a poisoned lock may be half written, so not even the version is taken from
  // it.
  if (held.poisoned()) return {"needs-repair", std::nullopt, "state lock poisoned"};
  return {std::string(runtime_state_name(held->runtime_state)), held->version, held->detail};
}

namespace {

struct Verdict {
  std::string level;
  std::optional<std::string> reason;
};

Verdict judge_health(MobileHost& host) {
  const auto missing = missing_runtime_components(host);
  // This outranks the state: a running emulator is also judged needs-repair when a component no
  // longer resolves.
  if (!missing.empty()) return {"needs-repair", missing_detail(missing)};
  RuntimeState state{};
  std::shared_ptr<platform::DetachedChild> emulator;
  std::optional<std::string> serial;
  {
    auto held = host.state.lock();
    if (held.poisoned()) return {"needs-repair", "state lock poisoned"};
    state = held->runtime_state;
    // The shared pointer keeps the child usable below even if a stop clears it from the state
    // meanwhile.
    emulator = held->emulator;
    serial = held->serial;
  }
  switch (state) {
    case RuntimeState::uninstalled:
    case RuntimeState::needs_repair:
      return {"needs-repair", "runtime not installed"};
    case RuntimeState::installed:
    case RuntimeState::stopping:
      return {"healthy", std::nullopt};
    case RuntimeState::running: {
      if (!runtime_process_alive(emulator)) return {"needs-repair", "runtime process exited"};
      const auto adb = resolve_adb_path(host);
      // With no adb or no serial the device cannot be asked, so a living process is enough.
      if (!adb || !serial) return {"healthy", std::nullopt};
      AdbTool tool = adb_tool(host, *adb);
      tool.limit = host.services.timings.health_adb_limit;
      if (adb_boot_completed(tool, *serial)) return {"healthy", std::nullopt};
      return {"degraded", "device bridge not responding"};
    }
    // Takes in the states not named above, suspended among them, and gives no reason.
    default:
      return {"degraded", std::nullopt};
  }
}

}  // namespace

RuntimeHealth check_runtime_health(MobileHost& host) {
  Verdict verdict = judge_health(host);
  return {std::move(verdict.level), std::move(verdict.reason), host.now_ms()};
}

// Adds up file sizes through all subfolders. A folder that cannot be opened counts as zero, and so
// does an entry whose kind or size cannot be read, so the total may be too low but no such error
// reaches the caller. A hard link such as base.img counts in full.
std::uint64_t directory_size(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return 0;
  for (const fs::directory_entry& entry : entries) {
    std::error_code kind_error;
    const auto status = entry.symlink_status(kind_error);
    // Following links could count files outside the folder, or recurse without end through a link
    // to a parent.
    if (kind_error || fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      total += directory_size(entry.path());
      continue;
    }
    std::error_code size_error;
    const auto size = entry.file_size(size_error);
    if (!size_error) total += size;
  }
  return total;
}

namespace {

// Our emulator's CPU share since the last reading, `used` its CPU time now;
// this reading starts the next window once the last one is long enough.
float emulator_cpu_percent(MobileHost& host, const std::shared_ptr<platform::DetachedChild>& emulator,
                           std::chrono::nanoseconds used) {
  const auto now = host.clock().monotonic_now();
  auto reading = host.cpu_reading.lock();
  if (reading.poisoned()) {
    reading.clear_poison();
    *reading = {};
  }
  // Another emulator's CPU time cannot be compared with this one's, so its first reading only
  // opens a window and answers 0.
  if (reading->emulator != emulator) {
    *reading = {emulator, used, now, 0.0F};
    return 0.0F;
  }
  const auto elapsed = now - reading->at;
  // With a window of 1000 ms, a report 400 ms after the last reading repeats the old share and
  // leaves the window open; one at 1200 ms measures over the full 1200 ms and starts the next
  // window. This also keeps the elapsed time from being close to zero in the division.
  if (elapsed < host.services.timings.cpu_window) return reading->percent;
  reading->percent = platform::cpu_share_percent(used - reading->cpu_time, elapsed);
  reading->cpu_time = used;
  reading->at = now;
  return reading->percent;
}

}  // namespace

RuntimeResources read_runtime_resources(MobileHost& host) {
  RuntimeResources out;
  std::shared_ptr<platform::DetachedChild> emulator;
  bool poisoned = false;
  {
    auto held = host.state.lock();
    poisoned = held.poisoned();
    if (!poisoned) {
      out.ram_mb_allocated = held->ram_mb;
      out.gpu_mode = held->gpu_mode;
      emulator = held->emulator;
    }
  }
  if (poisoned) out.gpu_mode = "none";
  // Only our own emulator is measured, never a process that took its id.
  if (runtime_process_alive(emulator) && host.services.processes) {
    auto table = host.services.processes();
    table->refresh_process(emulator->pid());
    if (const platform::ProcessInfo* found = table->find(emulator->pid())) {
      // Shifting by 20 turns bytes into whole MiB, rounded down: 536870912 bytes give 512.
      out.ram_mb_used = static_cast<std::uint32_t>(found->memory_bytes >> 20);
      out.cpu_percent = emulator_cpu_percent(host, emulator, found->cpu_time);
    }
  }
  out.storage_mb_used = directory_size(host.paths.instance_dir) >> 20;
  return out;
}

std::vector<RuntimeLogEntry> tail_runtime_logs(MobileHost& host, std::uint32_t n) {
  auto held = host.state.lock();
  if (held.poisoned()) return {};
  return held->logs.newest(n);
}

bool runtime_health_pass(MobileHost& host) {
  // Done before the verdict and the lock, so the log is trimmed even in a pass that ends early on
  // a poisoned lock.
  trim_qemu_log(host.paths.log_file);
  const RuntimeHealth health = check_runtime_health(host);
  const auto now = host.clock().monotonic_now();
  bool changed = false;
  {
    auto held = host.state.lock();
    if (held.poisoned()) return false;
    held->last_health_at = now;
    // The check ran without the lock, so the state is looked at again: a stop begun meanwhile has
    // set "stopping", which must not be overwritten. Once the state is needs-repair the test
    // fails, so later passes do not repeat the event.
    if (held->runtime_state == RuntimeState::running && health.level == "needs-repair") {
      held->runtime_state = RuntimeState::needs_repair;
      held->detail = health.reason;
      changed = true;
    }
  }
  if (changed) {
    // Sent after the lock is released; the reason travels as a JSON string, or as null when there
    // is none.
    emit_runtime_event(host, "health.changed", "warn", health.reason ? json_text(*health.reason) : "null");
  }
  return changed;
}

}  // namespace quorlane::mobile
