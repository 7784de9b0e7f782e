#pragma once
// What the host says about itself: the table of its in-process engine
// modules, the start-up summary of that table on standard error, and the
// core status answer (version, build, uptime, modules, load).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorlane_core/core_state.hpp"
#include "wire/record.hpp"

namespace quorlane::quorlane_core {

struct CoreModule {
  std::string id;
  std::string label;
  std::string status;  // "healthy" or "future"
  std::string detail;
  friend bool operator==(const CoreModule&, const CoreModule&) = default;
};

inline auto wire_record(wire::Tag<CoreModule>) {
  return wire::record<CoreModule>(
      "CoreModule", wire::required("id", &CoreModule::id), wire::required("label", &CoreModule::label),
      wire::required("status", &CoreModule::status), wire::required("detail", &CoreModule::detail));
}

struct CoreMetrics {
  float cpu_pct = 0.0F;
  float memory_pct = 0.0F;
  std::optional<float> gpu_pct;      // never measured
  std::optional<std::uint32_t> fps;  // never measured
};

inline auto wire_record(wire::Tag<CoreMetrics>) {
  return wire::record<CoreMetrics>("CoreMetrics", wire::required("cpu_pct", &CoreMetrics::cpu_pct),
                                   wire::required("memory_pct", &CoreMetrics::memory_pct),
                                   wire::optional("gpu_pct", &CoreMetrics::gpu_pct),
                                   wire::optional("fps", &CoreMetrics::fps));
}

struct CoreStatus {
  std::string version;
  std::string commit;
  std::uint64_t built_at = 0;  // seconds since the Unix epoch
  wire::u128 uptime_ms = 0;
  std::vector<CoreModule> modules;
  CoreMetrics metrics;
};

inline auto wire_record(wire::Tag<CoreStatus>) {
  return wire::record<CoreStatus>(
      "CoreStatus", wire::required("version", &CoreStatus::version),
      wire::required("commit", &CoreStatus::commit), wire::required("built_at", &CoreStatus::built_at),
      wire::required("uptime_ms", &CoreStatus::uptime_ms), wire::required("modules", &CoreStatus::modules),
      wire::required("metrics", &CoreStatus::metrics));
}

// The build this program is: its version text, the 12-digit id of the
// source revision and the build time in seconds, fixed when it is built.
struct BuildInfo {
  std::string_view version;
  std::string_view commit;
  std::uint64_t built_at = 0;
};
[[nodiscard]] BuildInfo build_info();

// The twelve modules, in their fixed order; a new list on each call.
[[nodiscard]] std::vector<CoreModule> core_module_table();

// The start-up summary: one line with the number of healthy modules, then
// one line per healthy module, "[quorlane-core]" first on each.
[[nodiscard]] std::string core_modules_summary();
// Writes the summary to the log.
void log_core_modules();

// The core status: uptime from the clock, load from the system figures
// (refreshed under their lock; a poisoned lock gives 0 for both).
[[nodiscard]] CoreStatus quorlane_core_status(const CoreClock& clock, CoreSysinfo& sys,
                                              std::chrono::steady_clock::time_point now,
                                              const BuildInfo& build = build_info());

}  // namespace quorlane::quorlane_core
