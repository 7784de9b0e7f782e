#pragma once
// The records of the detection service: a running game process, an
// executable outside the catalogue that looks like a game, and the outcome
// of one process tick. Plain values; every holder owns its copy.
//
// JSON forms: every key always written, in declared order, an absent
// optional value as null, a 32-bit float as its shortest text (1 as 1.0;
// null when not finite). RunningGame and DetectionSnapshot are written
// compact (event payloads, command answers) and never read back;
// UnknownGame is written indented into the unknown-game cache file and
// read back from it: object form (any order, unknown keys skipped, a known
// key twice fails, the eight required keys checked in the order id,
// displayName, exeName, exePath, iconColor, confidence, firstSeenAt,
// lastSeenAt) or positional form (exactly the 13 values; optional ones may
// be null). Its times take only integers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "wire/record.hpp"

namespace quorlane::detection {

struct RunningGame {
  std::string id;  // the catalogue id, or "unknown:" and 16 hex digits
  std::string name;
  std::string exe_name;
  std::optional<std::string> exe_path;
  std::uint32_t pid = 0;
  std::int64_t started_at = 0;  // ms since the Unix epoch: the game's earliest start
  std::optional<std::string> icon_url;
  std::optional<std::string> cover_url;
  std::string icon_color;
  std::string source;
  bool known = false;
  float confidence = 0.0f;
  // The start of the one process this entry follows (ms since the epoch),
  // so that a process id taken over by another process is told apart. Not
  // part of the JSON form.
  std::int64_t process_started_at = 0;

  bool operator==(const RunningGame&) const = default;
};

inline auto wire_record(wire::Tag<RunningGame>) {
  using R = RunningGame;
  using wire::optional;
  using wire::required;
  return wire::record<R>("RunningGame", required("id", &R::id), required("name", &R::name),
                         required("exeName", &R::exe_name), optional("exePath", &R::exe_path),
                         required("pid", &R::pid), required("startedAt", &R::started_at),
                         optional("iconUrl", &R::icon_url), optional("coverUrl", &R::cover_url),
                         required("iconColor", &R::icon_color), required("source", &R::source),
                         required("known", &R::known), required("confidence", &R::confidence));
}

struct UnknownGame {
  std::string id;
  std::string display_name;
  std::string exe_name;
  std::string exe_path;
  std::optional<std::string> product_name;
  std::optional<std::string> company;
  std::optional<std::string> file_description;
  std::optional<bool> is_signed;
  std::string icon_color;
  float confidence = 0.0f;
  std::int64_t first_seen_at = 0;
  std::int64_t last_seen_at = 0;
  std::optional<std::string> user_labelled_name;

  bool operator==(const UnknownGame&) const = default;
};

inline auto wire_record(wire::Tag<UnknownGame>) {
  using U = UnknownGame;
  using wire::optional;
  using wire::required;
  return wire::record<U>("UnknownGame", required("id", &U::id), required("displayName", &U::display_name),
                         required("exeName", &U::exe_name), required("exePath", &U::exe_path),
                         optional("productName", &U::product_name), optional("company", &U::company),
                         optional("fileDescription", &U::file_description), optional("signed", &U::is_signed),
                         required("iconColor", &U::icon_color), required("confidence", &U::confidence),
                         required("firstSeenAt", &U::first_seen_at), required("lastSeenAt", &U::last_seen_at),
                         optional("userLabelledName", &U::user_labelled_name));
}

// The unknown games met so far, by id.
using UnknownGameMap = std::unordered_map<std::string, UnknownGame>;

struct DetectionSnapshot {
  std::vector<RunningGame> running;  // the running table's order, not sorted
  std::optional<RunningGame> primary;
  std::uint64_t installed_count = 0;
  std::uint64_t unknown_cached_count = 0;
  std::int64_t last_scan_ms = 0;

  bool operator==(const DetectionSnapshot&) const = default;
};

inline auto wire_record(wire::Tag<DetectionSnapshot>) {
  using S = DetectionSnapshot;
  using wire::optional;
  using wire::required;
  return wire::record<S>("DetectionSnapshot", required("running", &S::running),
                         optional("primary", &S::primary), required("installedCount", &S::installed_count),
                         required("unknownCachedCount", &S::unknown_cached_count),
                         required("lastScanMs", &S::last_scan_ms));
}

// An independent copy of the record, every text duplicated.
[[nodiscard]] RunningGame clone_running_game(const RunningGame& game);

// Sorts into the primary order, stably: the later `started_at` first, then
// catalogue games before unknown ones, then the higher confidence (values
// that do not compare, such as NaN, tie). Up to 20 entries by insertion,
// more by a stable merge; both give the same order.
void sort_primary_candidates(std::vector<std::reference_wrapper<const RunningGame>>& games);

// The compact JSON text of a running game and of a snapshot.
[[nodiscard]] std::string running_game_json(const RunningGame& game);
[[nodiscard]] std::string snapshot_json(const DetectionSnapshot& snapshot);

}  // namespace quorlane::detection
