#pragma once
// The detection service's managed state: what it knows at any moment, each
// member behind a lock of its own (no lock covers two members). A lock that
// a failing holder left poisoned stays so; its users treat the member as
// holding no data (readers) or as not to be changed (writers).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "detection/providers/scan_report.hpp"
#include "detection/records.hpp"
#include "detection/scan/known_game.hpp"
#include "platform/poisonable.hpp"

namespace quorlane::detection {

struct DetectionState {
  // The published catalogue, replaced whole by every build.
  platform::Poisonable<std::vector<providers::KnownGame>> catalog;
  // Unknown-game id -> the game.
  platform::Poisonable<UnknownGameMap> unknown_games;
  // Process id -> the game process seen by the last tick.
  platform::Poisonable<std::unordered_map<std::uint32_t, RunningGame>> running_games;
  platform::Poisonable<std::optional<DetectionSnapshot>> last_snapshot;
  platform::Poisonable<std::optional<std::filesystem::path>> unknown_cache_path;
  platform::Poisonable<std::optional<std::filesystem::path>> catalog_cache_path;
  platform::Poisonable<std::optional<providers::ScanReport>> last_scan_report;
  // Held by a process tick for the whole tick; no data of its own.
  platform::Poisonable<std::monostate> tick_lock;
  platform::Poisonable<bool> started{false};
  platform::Poisonable<bool> ready{false};
};

// A new state: every member empty, unset or false. Reads nothing, starts
// nothing, cannot fail.
[[nodiscard]] std::unique_ptr<DetectionState> new_detection_state();

// A copy of the whole catalogue, taken under its lock and released before
// the caller works on it; the empty list when the lock is poisoned.
[[nodiscard]] std::vector<providers::KnownGame> copy_catalog(DetectionState& state);

}  // namespace quorlane::detection
