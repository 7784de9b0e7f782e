/*
 * Answers queries and commands on the detection state: readiness, the last snapshot, naming an
 * unknown game, a manual rescan and a debug dump. The shared parts sit behind separate locks, and
 * the functions here take them one after another in short scopes, letting go before a process tick
 * or a rescan starts. A poisoned lock is treated as having nothing to offer, which gives false, no
 * value or a zero count instead of an error.
 */
#include "detection/commands.hpp"

#include <algorithm>
#include <array>

#include "detection/process_tick.hpp"
#include "detection/scan/text.hpp"
#include "detection/unknown_games.hpp"

namespace quorlane::detection {

bool detection_is_ready(DetectionState& state) {
  auto ready = state.ready.lock();
  return !ready.poisoned() && *ready;
}

std::optional<DetectionSnapshot> detection_snapshot(DetectionState& state) {
  auto snapshot = state.last_snapshot.lock();
  if (snapshot.poisoned() || !*snapshot) return std::nullopt;
  // Copied while the lock is held, so the running games, the primary and the counts all come from
  // the same stored snapshot.
  DetectionSnapshot copy;
  copy.running.reserve((*snapshot)->running.size());
  for (const RunningGame& game : (*snapshot)->running) copy.running.push_back(clone_running_game(game));
  if ((*snapshot)->primary) copy.primary = clone_running_game(*(*snapshot)->primary);
  copy.installed_count = (*snapshot)->installed_count;
  copy.unknown_cached_count = (*snapshot)->unknown_cached_count;
  copy.last_scan_ms = (*snapshot)->last_scan_ms;
  return copy;
}

bool detection_identify_unknown(const DetectionServices& services, const std::string& id,
                                const std::string& name) {
  DetectionState& state = *services.state;
  {
    auto games = state.unknown_games.lock();
    if (games.poisoned()) return false;
    const auto found = games->find(id);
    if (found == games->end()) return false;
    // Both names change under one lock, so nobody who takes it sees the label without the matching
    // display name.
    found->second.user_labelled_name = name;
    found->second.display_name = name;
  }
  {
    // The lock is taken afresh and held through the write. The map is saved as it stands at that
    // moment, including changes made by others since the label was set.
    auto games = state.unknown_games.lock();
    if (!games.poisoned()) write_unknown_cache(state, *games);
  }
  // Runs with neither scope's lock held, so the tick is free to take the unknown-game lock itself.
  detection_process_tick_once(services);
  return true;
}

bool detection_rescan_now(const DetectionServices& services) {
  DetectionState& state = *services.state;
  {
    auto ready = state.ready.lock();
    // Cleared before the phase event goes out, so that a listener who reacts by asking for
    // readiness does not meet the flag left from the previous catalogue.
    if (!ready.poisoned()) *ready = false;
  }
  emit_phase(services, "scanning-libraries");
  const std::uint64_t count = rescan_and_store_catalog(services);
  // The tick stands between storing the new catalogue and announcing it, so it has finished by the
  // time listeners hear that the catalogue is ready.
  detection_process_tick_once(services);
  emit_phase(services, "catalog-ready");
  emit_event(services, kReadyEvent, std::to_string(count));
  emit_event(services, kCatalogUpdatedEvent, catalog_updated_payload("manual-rescan", count, false));
  return true;
}

bool is_candidate_process_exe(std::string_view name) {
  // Compared as whole names in lower case, so new entries must be lower case, and the array size
  // must grow with them. "Steam.EXE" is refused while "steamworld.exe" passes; the substring test
  // below also refuses "WindowsTerminal.exe".
  static constexpr std::array<std::string_view, 12> kNever = {
      "dwm.exe",      "code.exe",     "steam.exe",          "chrome.exe",
      "msedge.exe",   "firefox.exe",  "discord.exe",        "conhost.exe",
      "explorer.exe", "quorlane.exe", "msedgewebview2.exe", "epicgameslauncher.exe"};
  const std::string lower = providers::to_lower_unicode(name);
  if (!lower.ends_with(".exe")) return false;
  if (lower.starts_with("svchost") || lower.starts_with("runtimebroker")) return false;
  if (lower.find("windows") != std::string::npos) return false;
  return std::ranges::find(kNever, lower) == kNever.end();
}

std::vector<CatalogSampleEntry> sample_catalog(const std::vector<providers::KnownGame>& catalog,
                                               std::size_t limit) {
  std::vector<CatalogSampleEntry> sample;
  const std::size_t count = std::min(limit, catalog.size());
  sample.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const providers::KnownGame& game = catalog[i];
    sample.push_back({game.id, game.name, game.source, game.process_names, game.confidence, game.evidence});
  }
  return sample;
}

DetectionDebugDump detection_debug_dump(const DetectionServices& services) {
  DetectionDebugDump dump;
  // The table source is optional; without it the process list and count keep their defaults and
  // the rest of the dump is still filled.
  if (services.process_tables) {
    const auto table = services.process_tables();
    table->refresh();
    std::vector<std::string> names;
    for (const platform::ProcessInfo& process : table->processes()) {
      if (is_candidate_process_exe(process.name)) names.push_back(process.name);
    }
    // `unique` removes only neighbouring duplicates, so the sort must come first, and cutting to
    // the limit comes last so that it counts distinct names. The comparison is case-sensitive:
    // "Game.exe" and "game.exe" both stay.
    std::ranges::sort(names);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.size() > kDumpListLimit) names.resize(kDumpListLimit);
    dump.candidate_processes = std::move(names);
    // Counts the whole table, including processes that the candidate filter left out.
    dump.process_count = table->processes().size();
  }

  DetectionState& state = *services.state;
  // Works on a copy, so the size and the sample agree even if a rescan stores a new catalogue
  // meanwhile. The sections after it are read under their own locks and may reflect slightly later
  // moments.
  const std::vector<providers::KnownGame> catalog = copy_catalog(state);
  dump.catalog_size = catalog.size();
  dump.final_library_count = catalog.size();
  dump.catalog_sample = sample_catalog(catalog, kDumpListLimit);
  {
    auto running = state.running_games.lock();
    dump.running_count = running.poisoned() ? 0 : running->size();
  }
  {
    auto unknown = state.unknown_games.lock();
    dump.unknown_cached = unknown.poisoned() ? 0 : unknown->size();
  }
  dump.last_snapshot = detection_snapshot(state);
  std::optional<providers::ScanReport> report;
  {
    auto stored = state.last_scan_report.lock();
    // Copied out under the lock; the moves below then empty this copy, and the stored report stays
    // whole for the next dump.
    if (!stored.poisoned()) report = *stored;
  }
  if (report) {
    dump.providers = std::move(report->providers);
    dump.drives_scanned = std::move(report->drives_scanned);
    dump.cache_hits = report->cache_hits;
    dump.cache_misses = report->cache_misses;
    dump.cross_source_merges = report->cross_source_merges;
    dump.duplicates_merged = report->duplicates_merged;
    dump.scan_duration_ms = report->scan_duration_ms;
    dump.games_from_launcher_manifests = report->games_from_launcher_manifests;
    dump.games_from_filesystem_scan = report->games_from_filesystem_scan;
    dump.games_from_running_processes = report->games_from_running_processes;
    dump.games_from_registry_fallback = report->games_from_registry_fallback;
    dump.pre_dedup_total = report->pre_dedup_total;
    dump.scan_started_at_ms = static_cast<std::int64_t>(report->scan_started_at_ms);
  }
  return dump;
}

}  // namespace quorlane::detection
