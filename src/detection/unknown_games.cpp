/*
 * Classifies a process by its executable path. A path already in the unknown-game map is answered
 * from its entry; another is scored and, if it reaches the threshold, becomes a new entry that is
 * also written to the cache file. The id derived from the path links the two routes. The map's
 * lock is taken for short stretches, so reading version data and scoring happen without it.
 */
#include "detection/unknown_games.hpp"

#include <fmt/format.h>

#include "detection/cache_files.hpp"
#include "detection/launchers/steam.hpp"
#include "detection/providers/classifier.hpp"
#include "detection/scan/exe_version.hpp"
#include "detection/scan/icon_color.hpp"
#include "detection/scan/text.hpp"
#include "platform/fnv.hpp"

namespace quorlane::detection {

namespace {

// Name, path and process data come from the caller, while id, colour and confidence come from the
// entry. The name is separate because a user's label may replace the display name.
RunningGame running_unknown(const UnknownGame& game, std::string name, std::string_view exe_name,
                            const std::optional<std::string>& exe_path, std::uint32_t pid,
                            std::int64_t started_ms) {
  RunningGame running;
  running.id = game.id;
  running.name = std::move(name);
  running.exe_name = std::string(exe_name);
  running.exe_path = exe_path;
  running.pid = pid;
  running.started_at = started_ms;
  running.process_started_at = started_ms;
  running.icon_color = game.icon_color;
  running.source = "unknown";
  running.known = false;
  running.confidence = game.confidence;
  return running;
}

}  // namespace

std::string unknown_game_id(std::string_view exe_path) {
  // Case is folded before hashing, so "C:\Games\A.exe" and "c:\games\a.exe" share an id, but
  // separators are not unified. The hash is padded to 16 digits: 255 would give
  // "unknown:00000000000000ff". Ids are looked up in the map loaded from the cache, so a change to
  // this formula would orphan saved entries.
  return fmt::format("unknown:{:016x}", platform::fnv1a_64(providers::to_lower_unicode(exe_path)));
}

void write_unknown_cache(DetectionState& state, const UnknownGameMap& games) {
  std::optional<std::filesystem::path> path;
  {
    // classify_unknown_process calls this with unknown_games locked, so the order is unknown_games
    // first, then unknown_cache_path. Taking them the other way round elsewhere could deadlock.
    auto held = state.unknown_cache_path.lock();
    if (!held.poisoned()) path = *held;
  }
  // The result is dropped on purpose: after a failed write the entry is still in memory, and the
  // next new game writes the whole map again.
  if (path) (void)write_json_pretty(*path, games);
}

std::optional<ClassifiedProcess> classify_unknown_process(const DetectionServices& services,
                                                          std::string_view exe_name,
                                                          const std::optional<std::string>& exe_path,
                                                          std::uint32_t pid, std::int64_t started_ms,
                                                          std::int64_t now_ms) {
  // Without a path nothing is looked up, and the name alone never scores
  // as high as a probable game.
  if (!exe_path) return std::nullopt;
  // Proton's and the Steam Linux Runtime's own programs run beside every
  // game of Steam for Linux; they are tools, not games.
  if (launchers::in_steam_tool_folder(services.scan.windows.files(), *exe_path)) return std::nullopt;
  DetectionState& state = *services.state;
  const std::string id = unknown_game_id(*exe_path);
  std::optional<UnknownGame> cached;
  {
    auto games = state.unknown_games.lock();
    if (!games.poisoned()) {
      // Copied out, because the entry may change or go once the lock is released.
      if (const auto found = games->find(id); found != games->end()) cached = found->second;
    }
  }
  if (cached) {
    {
      // Only the time moves, on the entry the map holds now (a name given
      // meanwhile stays); the file is not written for it.
      auto games = state.unknown_games.lock();
      // Looked up again since the lock was released in between; find, unlike operator[], does not
      // bring back an entry removed meanwhile.
      if (!games.poisoned()) {
        if (const auto found = games->find(id); found != games->end()) found->second.last_seen_at = now_ms;
      }
    }
    std::string name = cached->user_labelled_name.value_or(cached->display_name);
    // The score is 0 because nothing was scored this time; the earlier score is carried in the
    // confidence field.
    return ClassifiedProcess{running_unknown(*cached, std::move(name), exe_name, exe_path, pid, started_ms),
                             ClassifiedProcess::Kind::cached, 0.0F};
  }
  const auto version = providers::read_exe_version_info(services.scan.windows.files(), *exe_path);
  const providers::CandidateScore scored =
      providers::score_unknown_candidate(exe_name, std::string_view(*exe_path), version);
  // An exclusion wins over any score, and a score equal to the threshold is accepted.
  if (scored.excluded || scored.score < kUnknownGameThreshold) return std::nullopt;

  UnknownGame game;
  game.id = id;
  game.display_name = providers::unknown_display_name(exe_name, version);
  game.exe_name = std::string(exe_name);
  game.exe_path = *exe_path;
  if (version) {
    game.product_name = version->product_name;
    game.company = version->company_name;
    game.file_description = version->file_description;
    game.is_signed = version->is_signed;
  }
  game.icon_color = providers::icon_color_for(id);
  game.confidence = scored.score;
  game.first_seen_at = now_ms;
  game.last_seen_at = now_ms;
  {
    auto games = state.unknown_games.lock();
    if (!games.poisoned()) {
      // Another call may have added the same id while this one was scoring; the later entry then
      // replaces it.
      games->insert_or_assign(id, game);
      // Written under the lock, so the file matches the map and an older snapshot cannot land
      // after a newer one.
      write_unknown_cache(state, *games);
    }
  }
  std::string name = game.display_name;
  return ClassifiedProcess{running_unknown(game, std::move(name), exe_name, exe_path, pid, started_ms),
                           ClassifiedProcess::Kind::created, scored.score};
}

}  // namespace quorlane::detection
