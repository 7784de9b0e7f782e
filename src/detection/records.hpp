#pragma once
// The records of the detection service: a running game process, an
// executable outside the catalogue that looks like a game, and the outcome
// of one process tick. Plain values; every holder owns its copy. Their
// JSON forms come with the detection service that writes them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorlane::detection {

struct RunningGame {
  std::string id;  // the catalogue id, or "unknown:" and 16 hex digits
  std::string name;
  std::string exe_name;
  std::optional<std::string> exe_path;
  std::uint32_t pid = 0;
  std::int64_t started_at = 0;  // ms since the Unix epoch
  std::optional<std::string> icon_url;
  std::optional<std::string> cover_url;
  std::string icon_color;
  std::string source;
  bool known = false;
  float confidence = 0.0f;

  bool operator==(const RunningGame&) const = default;
};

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

struct DetectionSnapshot {
  std::vector<RunningGame> running;
  std::optional<RunningGame> primary;
  std::uint64_t installed_count = 0;
  std::uint64_t unknown_cached_count = 0;
  std::int64_t last_scan_ms = 0;

  bool operator==(const DetectionSnapshot&) const = default;
};

}  // namespace quorlane::detection
