#pragma once
// The host's read-only reports (status, health, resources, log tail) and
// the health watch that turns a running runtime whose emulator is gone into
// "needs-repair". None of the reports fails: a poisoned lock gives fixed
// fallback values.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mobile/host/mobile_host.hpp"
#include "wire/record.hpp"

namespace quorlane::mobile {

struct RuntimeStatus {
  std::string state;
  std::optional<std::string> version;
  std::optional<std::string> detail;

  bool operator==(const RuntimeStatus&) const = default;
};

inline auto wire_record(wire::Tag<RuntimeStatus>) {
  return wire::record<RuntimeStatus>("RuntimeStatus",  //
                                     wire::required("state", &RuntimeStatus::state),
                                     wire::optional("version", &RuntimeStatus::version),
                                     wire::optional("detail", &RuntimeStatus::detail));
}

struct RuntimeHealth {
  std::string level;  // "healthy", "degraded", "needs-repair"
  std::optional<std::string> reason;
  std::int64_t last_check_at = 0;

  bool operator==(const RuntimeHealth&) const = default;
};

inline auto wire_record(wire::Tag<RuntimeHealth>) {
  return wire::record<RuntimeHealth>("RuntimeHealth",  //
                                     wire::required("level", &RuntimeHealth::level),
                                     wire::optional("reason", &RuntimeHealth::reason),
                                     wire::required("lastCheckAt", &RuntimeHealth::last_check_at));
}

struct RuntimeResources {
  std::uint32_t ram_mb_allocated = 0;
  std::uint32_t ram_mb_used = 0;
  float cpu_percent = 0.0F;
  std::string gpu_mode;
  std::uint64_t storage_mb_used = 0;

  bool operator==(const RuntimeResources&) const = default;
};

inline auto wire_record(wire::Tag<RuntimeResources>) {
  return wire::record<RuntimeResources>("RuntimeResources",  //
                                        wire::required("ramMbAllocated", &RuntimeResources::ram_mb_allocated),
                                        wire::required("ramMbUsed", &RuntimeResources::ram_mb_used),
                                        wire::required("cpuPercent", &RuntimeResources::cpu_percent),
                                        wire::required("gpuMode", &RuntimeResources::gpu_mode),
                                        wire::required("storageMbUsed", &RuntimeResources::storage_mb_used));
}

[[nodiscard]] RuntimeStatus read_runtime_status(MobileHost& host);

// The level and reason of the first row that applies: components missing;
// poisoned lock; not installed; installed or stopping; running with our
// emulator gone; running and adb or the serial unknown; running and the
// device answers its boot property within the health bound (or not:
// "degraded"); the other states "degraded". lastCheckAt is the wall clock
// when the check ends.
[[nodiscard]] RuntimeHealth check_runtime_health(MobileHost& host);

// Memory and CPU of our emulator alone (zero without one), from a fresh
// reading of its process: the CPU share is measured from the host's last
// reading of it (the start's, or an earlier report's at least
// `cpu_window` before) to this one, in percent of one CPU.
[[nodiscard]] RuntimeResources read_runtime_resources(MobileHost& host);

// The newest min(n, held) entries, oldest first; none on a poisoned lock.
[[nodiscard]] std::vector<RuntimeLogEntry> tail_runtime_logs(MobileHost& host, std::uint32_t n);

// Bytes of every file under `folder`, links neither counted nor followed;
// what cannot be read counts 0.
[[nodiscard]] std::uint64_t directory_size(const std::filesystem::path& folder);

// One pass of the health watch: QEMU's standard error file trimmed, the
// check, the time of the pass, and, when the runtime still runs (tested
// again under the lock) and the check says "needs-repair", that state with
// the reason and "health.changed".
// Answers whether it changed the state.
bool runtime_health_pass(MobileHost& host);

}  // namespace quorlane::mobile
