#pragma once
// What one catalogue build reports: the build's statistics (ScanReport),
// one ProviderScanReport per provider it visited, one PathCheck per
// fingerprint path of that provider, and the payloads of the progress
// event "detection://provider-progress".
//
// Path texts are the paths in UTF-8, ill-formed parts as U+FFFD, nothing
// else changed. The records are written compact with their members in
// declared order; the payloads are dynamic objects, written with their
// members in byte order of the keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_sink.hpp"
#include "wire/record.hpp"

namespace quorlane::detection::providers {

inline constexpr std::string_view kProviderProgressEvent = "detection://provider-progress";

struct PathCheck {
  std::string path;
  bool exists = false;  // metadata could be read, links followed

  bool operator==(const PathCheck&) const = default;
};

inline auto wire_record(wire::Tag<PathCheck>) {
  return wire::record<PathCheck>("PathCheck", wire::required("path", &PathCheck::path),
                                 wire::required("exists", &PathCheck::exists));
}

struct ProviderScanReport {
  std::string id;
  std::string display_name;
  std::uint64_t games_found = 0;  // from the cache on a hit, else from the scan
  // The visit's time after its "scanning" payload until its games were
  // settled (paths, checks, fingerprint, cache or scan, confidences).
  std::uint64_t duration_ms = 0;
  std::vector<std::string> failures;    // always empty
  std::uint64_t duplicates_merged = 0;  // always 0: merges count in ScanReport
  bool launcher_present = false;
  bool cached = false;
  std::vector<std::string> searched_paths;
  std::vector<PathCheck> paths_checked;
  std::optional<std::string> reason;  // why nothing was found; absent when games were
  std::string method;

  bool operator==(const ProviderScanReport&) const = default;
};

inline auto wire_record(wire::Tag<ProviderScanReport>) {
  using R = ProviderScanReport;
  using wire::optional;
  using wire::required;
  return wire::record<R>(
      "ProviderScanReport", required("id", &R::id), required("displayName", &R::display_name),
      required("gamesFound", &R::games_found), required("durationMs", &R::duration_ms),
      required("failures", &R::failures), required("duplicatesMerged", &R::duplicates_merged),
      required("launcherPresent", &R::launcher_present), required("cached", &R::cached),
      required("searchedPaths", &R::searched_paths), required("pathsChecked", &R::paths_checked),
      optional("reason", &R::reason), required("method", &R::method));
}

// The statistics of one build. It has no JSON form of its own.
struct ScanReport {
  std::uint64_t scan_duration_ms = 0;         // first step to the end of merging
  std::vector<ProviderScanReport> providers;  // in table order
  std::vector<std::string> drives_scanned;    // distinct "X:" prefixes of the paths, byte order
  std::uint64_t final_library_count = 0;
  std::uint64_t duplicates_merged = 0;
  std::uint64_t scan_started_at_ms = 0;  // wall clock at the start, 0 before the epoch
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  std::uint64_t cross_source_merges = 0;
  std::uint64_t games_from_launcher_manifests = 0;  // every provider but local, legacy, wellknown
  std::uint64_t games_from_filesystem_scan = 0;     // local
  std::uint64_t games_from_running_processes = 0;   // wellknown
  std::uint64_t games_from_registry_fallback = 0;   // legacy
  std::uint64_t pre_dedup_total = 0;
  bool local_scan_budget_hit = false;  // copy of local_scan_budget_hit after the provider pass

  bool operator==(const ScanReport&) const = default;
};

// Sent before a provider's visit.
[[nodiscard]] wire::Json provider_scanning_payload(std::string_view id, std::string_view display_name);
// Sent after a provider's visit and its log line.
[[nodiscard]] wire::Json provider_done_payload(const ProviderScanReport& report);
// Sent before merging.
[[nodiscard]] wire::Json merge_payload();
// Sent last, with the totals.
[[nodiscard]] wire::Json totals_payload(const ScanReport& report);

// Sends one payload as "detection://provider-progress" when there is a
// sink. An emit that fails is dropped and the build goes on.
void emit_progress(platform::EventSink* events, const wire::Json& payload);

}  // namespace quorlane::detection::providers
