#pragma once
// What a provider scan works with. Every scan function takes a ScanContext
// and returns the games it found, possibly none, in the order it built
// them. A scan has no error result: what it cannot read it leaves out. It
// may throw; the catalogue build turns that into an empty contribution.
// Scans run on the thread of the build that calls them, possibly on two
// builds at once, so they keep no state between calls.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/scan/known_game.hpp"
#include "platform/clock.hpp"
#include "platform/winside/windows_side.hpp"

namespace quorlane::detection::providers {

// What the scans of one build work out once and share: the launchers' own
// install folders, which every scan's records are checked against, found
// by the first scan that needs them. A build's own; never shared between
// builds.
struct BuildFacts {
  std::optional<std::vector<std::string>> launcher_folders;
};

struct ScanContext {
  platform::winside::WindowsSide windows = platform::winside::WindowsSide::empty();
  const platform::Clock* clock = &platform::system_clock();
  // The source of the records the scan makes, the start of their ids: its
  // provider row's, which the row puts in before its scanner runs.
  std::string_view source = {};
  // The build's facts, or none where a scan runs outside a build (each
  // scan then works them out for itself).
  BuildFacts* facts = nullptr;
};

using ScanFunction = std::function<std::vector<KnownGame>(const ScanContext&)>;

// Whether the most recent run of the local file-system scan stopped at its
// budget (500 results or 120,000 ms). The local scan overwrites it at the
// end of every run and is its only writer; every catalogue build copies it
// into its report after the provider pass. False until the first run.
extern std::atomic<bool> local_scan_budget_hit;

}  // namespace quorlane::detection::providers
