#pragma once
// The catalogue build: every provider of the table in order on the calling
// thread, each from the scan cache or its scan, start confidences replaced
// by the provider's default, counted, explained when empty, logged and
// reported as "detection://provider-progress" events; then the merge and
// the totals. The quick build passes over the rows of the full build only
// (the local scan) entirely.
// Neither build can fail: a provider's trouble shows as fewer games, a
// reason and a log line.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detection/providers/provider_table.hpp"
#include "detection/providers/scan_cache.hpp"
#include "detection/providers/scan_report.hpp"
#include "detection/scan/known_game.hpp"
#include "detection/scan/scan_context.hpp"
#include "platform/event_sink.hpp"

namespace quorlane::detection::providers {

// The reason of a provider whose scanner is not built into the program.
inline constexpr std::string_view kScannerNotBuiltReason =
    "Scanner for this provider is not built yet; nothing was scanned.";

// What a build runs on.
struct CatalogSources {
  ScanContext scan;                               // the Windows side and the clocks
  std::span<const ProviderDescriptor> providers;  // in scan order
  ProviderScanCache* cache = &process_scan_cache();
};

struct CatalogBuild {
  // Merged; in no order callers may rely on. Never null; shared with the
  // cache, which keeps the last catalogue, and never changed.
  SharedGames games = std::make_shared<const std::vector<KnownGame>>();
  ScanReport report;
};

// The confidence of a provider's entries that bring none of their own: its
// row's; 0.60 for an id the table does not know.
[[nodiscard]] float default_confidence(std::string_view provider_id);

// An entry's confidence after the build: a value that is not finite is
// clamped first (finite_confidence); then a value not above 0, or within
// one single-precision epsilon of the start value 0.6, becomes the
// provider's default.
[[nodiscard]] float settled_confidence(float confidence, float provider_default);

// The full build, over every row.
[[nodiscard]] CatalogBuild build_catalog(const CatalogSources& sources, platform::EventSink* events);
// The quick build, over every row but those of the full build only.
[[nodiscard]] CatalogBuild build_catalog_fast(const CatalogSources& sources, platform::EventSink* events);

// The rows of `sources` with registry reads whose content differs now from
// what the last build over the cache read (every such row before a build
// has read it), in table order. Reads the registry as it is now; changes
// nothing but the cache's kept hashes.
[[nodiscard]] std::vector<std::string> registry_changes(const CatalogSources& sources);

// Both over the program's provider table and the process cache.
[[nodiscard]] CatalogBuild build_catalog(const ScanContext& scan, platform::EventSink* events);
[[nodiscard]] CatalogBuild build_catalog_fast(const ScanContext& scan, platform::EventSink* events);

}  // namespace quorlane::detection::providers
