#pragma once
// The bodies of the five detection commands. None answers an error: a lock
// that an earlier failure left poisoned reads as no data (false, null, 0,
// empty) and a store behind one is skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/detection_state.hpp"
#include "detection/providers/scan_report.hpp"
#include "detection/records.hpp"
#include "detection/service.hpp"
#include "wire/record.hpp"

namespace quorlane::detection {

// Whether a catalogue has been published (false while detection_rescan_now
// builds).
[[nodiscard]] bool detection_is_ready(DetectionState& state);

// A copy of the last tick's snapshot; none before the first tick.
[[nodiscard]] std::optional<DetectionSnapshot> detection_snapshot(DetectionState& state);

// Names the unknown game `id` (exact match): both its display name and
// its user label become `name`, exactly as given; the map is written to
// the unknown-game cache and one tick runs. False, with nothing changed,
// when no such unknown game exists.
[[nodiscard]] bool detection_identify_unknown(const DetectionServices& services, const std::string& id,
                                              const std::string& name);

// A full rescan with its phase, ready and catalogue events around one tick
// on a fresh process table. Always true.
[[nodiscard]] bool detection_rescan_now(const DetectionServices& services);

struct CatalogSampleEntry {
  std::string id;
  std::string name;
  std::string source;
  std::vector<std::string> process_names;
  float confidence = 0.0F;
  std::vector<std::string> evidence;

  bool operator==(const CatalogSampleEntry&) const = default;
};

inline auto wire_record(wire::Tag<CatalogSampleEntry>) {
  using C = CatalogSampleEntry;
  using wire::required;
  return wire::record<C>("CatalogSampleEntry", required("id", &C::id), required("name", &C::name),
                         required("source", &C::source), required("processNames", &C::process_names),
                         required("confidence", &C::confidence), required("evidence", &C::evidence));
}

struct DetectionDebugDump {
  std::uint64_t catalog_size = 0;
  std::uint64_t unknown_cached = 0;
  std::uint64_t running_count = 0;
  std::uint64_t process_count = 0;
  std::optional<DetectionSnapshot> last_snapshot;
  std::vector<std::string> candidate_processes;
  std::vector<CatalogSampleEntry> catalog_sample;
  std::vector<providers::ProviderScanReport> providers;
  std::vector<std::string> drives_scanned;
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  std::uint64_t cross_source_merges = 0;
  std::uint64_t duplicates_merged = 0;
  std::uint64_t scan_duration_ms = 0;
  std::uint64_t games_from_launcher_manifests = 0;
  std::uint64_t games_from_filesystem_scan = 0;
  std::uint64_t games_from_running_processes = 0;
  std::uint64_t games_from_registry_fallback = 0;
  std::uint64_t pre_dedup_total = 0;
  std::uint64_t final_library_count = 0;  // always catalog_size
  std::int64_t scan_started_at_ms = 0;

  bool operator==(const DetectionDebugDump&) const = default;
};

inline auto wire_record(wire::Tag<DetectionDebugDump>) {
  using D = DetectionDebugDump;
  using wire::optional;
  using wire::required;
  return wire::record<D>(
      "DetectionDebugDump", required("catalogSize", &D::catalog_size),
      required("unknownCached", &D::unknown_cached), required("runningCount", &D::running_count),
      required("processCount", &D::process_count), optional("lastSnapshot", &D::last_snapshot),
      required("candidateProcesses", &D::candidate_processes), required("catalogSample", &D::catalog_sample),
      required("providers", &D::providers), required("drivesScanned", &D::drives_scanned),
      required("cacheHits", &D::cache_hits), required("cacheMisses", &D::cache_misses),
      required("crossSourceMerges", &D::cross_source_merges),
      required("duplicatesMerged", &D::duplicates_merged), required("scanDurationMs", &D::scan_duration_ms),
      required("gamesFromLauncherManifests", &D::games_from_launcher_manifests),
      required("gamesFromFilesystemScan", &D::games_from_filesystem_scan),
      required("gamesFromRunningProcesses", &D::games_from_running_processes),
      required("gamesFromRegistryFallback", &D::games_from_registry_fallback),
      required("preDedupTotal", &D::pre_dedup_total), required("finalLibraryCount", &D::final_library_count),
      required("scanStartedAtMs", &D::scan_started_at_ms));
}

// Whether a process name could be a game's executable: it ends in ".exe"
// (after full Unicode lower-casing), does not begin with "svchost" or
// "runtimebroker", holds no "windows", and is none of the system's,
// browsers', editors', launchers', chat programs' or this program's own
// names.
[[nodiscard]] bool is_candidate_process_exe(std::string_view name);

// The first `limit` entries in catalogue order, in short form.
[[nodiscard]] std::vector<CatalogSampleEntry> sample_catalog(const std::vector<providers::KnownGame>& catalog,
                                                             std::size_t limit);

inline constexpr std::size_t kDumpListLimit = 50;

// The service's picture: a fresh process table (read before any lock is
// taken), then the stores one lock at a time.
[[nodiscard]] DetectionDebugDump detection_debug_dump(const DetectionServices& services);

}  // namespace quorlane::detection
