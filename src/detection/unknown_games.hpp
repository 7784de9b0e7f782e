#pragma once
// Unknown executables: a running process that matches no catalogue game is
// looked up among the unknown games already met (by the id of its path),
// else its version resource is read and scored; one that scores as a
// probable game becomes an UnknownGame, kept in the unknown-game map and
// written to the unknown-game cache file. Nothing is remembered of a
// rejection: the process is read and scored again at its next tick.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "detection/records.hpp"
#include "detection/service.hpp"

namespace quorlane::detection {

// Scores from this value up make a probable game.
inline constexpr float kUnknownGameThreshold = 0.55F;

// "unknown:" and the 16 lower-case hex digits of the FNV-1a 64 hash of the
// path's UTF-8 bytes after full Unicode lower-casing.
[[nodiscard]] std::string unknown_game_id(std::string_view exe_path);

struct ClassifiedProcess {
  enum class Kind { cached, created };
  RunningGame game;  // `started_at` is the process's own start
  Kind kind = Kind::cached;
  float score = 0.0F;  // the new game's score (created only)
};

// One new process that matched no catalogue game: `exe_path` is its
// Windows path (none when the table gives none), `started_ms` its start
// and `now_ms` the tick's time. Logs nothing.
[[nodiscard]] std::optional<ClassifiedProcess> classify_unknown_process(
    const DetectionServices& services, std::string_view exe_name, const std::optional<std::string>& exe_path,
    std::uint32_t pid, std::int64_t started_ms, std::int64_t now_ms);

// Writes the whole map to the unknown-game cache path, when one is set;
// the caller holds the map's lock. A failed write is dropped.
void write_unknown_cache(DetectionState& state, const UnknownGameMap& games);

}  // namespace quorlane::detection
