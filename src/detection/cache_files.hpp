#pragma once
// The detection service's two files in the per-user data directory:
//   detection-catalog-cache.json  the last catalogue built, so that the next
//       start publishes games before any provider is scanned; one compact
//       PersistedCatalog {"version":2,"savedAtMs":..,"games":[..]}.
//   detection-unknown-cache.json  every unknown game met so far with the
//       names the user gave; one object from unknown id to UnknownGame,
//       two-space indented.
// Both are written whole through a temporary file in the same folder,
// flushed and renamed over the old one, so that a reader (or the next
// start after a kill) finds the old file or the new one, never a part.
// Saves of the catalogue cache are serialised; the unknown-game cache is
// written only under the unknown-game map's lock.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "detection/records.hpp"
#include "detection/scan/known_game.hpp"
#include "platform/result.hpp"
#include "wire/record.hpp"

namespace quorlane::detection {

inline constexpr std::string_view kCatalogCacheFile = "detection-catalog-cache.json";
inline constexpr std::string_view kUnknownCacheFile = "detection-unknown-cache.json";
inline constexpr std::uint32_t kCatalogCacheVersion = 2;

struct PersistedCatalog {
  std::uint32_t version = kCatalogCacheVersion;
  std::int64_t saved_at_ms = 0;  // read, not used
  std::vector<providers::KnownGame> games;

  bool operator==(const PersistedCatalog&) const = default;
};

inline auto wire_record(wire::Tag<PersistedCatalog>) {
  using P = PersistedCatalog;
  return wire::record<P>("PersistedCatalog", wire::required("version", &P::version),
                         wire::required("savedAtMs", &P::saved_at_ms), wire::required("games", &P::games));
}

// The compact text of the catalogue cache: keys version, savedAtMs, games;
// every game as serialize_known_game writes it.
[[nodiscard]] std::string serialize_persisted_catalog(const PersistedCatalog& catalog);

// The whole file's text as a PersistedCatalog (object or three-value array
// form, nothing but whitespace around it), or the reader's error naming the
// cause and its line and column. Any version reads; the loader judges it.
[[nodiscard]] Result<PersistedCatalog> deserialize_persisted_catalog(std::string_view text);

// Writes the catalogue with version 2 and `saved_at_ms`. Answers the failing
// step and the OS error; logs nothing.
[[nodiscard]] Status save_catalog_cache(const std::filesystem::path& path,
                                        const std::vector<providers::KnownGame>& games,
                                        std::int64_t saved_at_ms);

// The cached games; empty when the file is missing (silently), cannot be
// read, cannot be parsed or has another version (each logged as
// "[detection] catalog cache ..."). Otherwise logs the count.
[[nodiscard]] std::vector<providers::KnownGame> load_catalog_cache(const std::filesystem::path& path);

// The unknown-game cache's layout of the map (members in the map's order).
// A confidence that is not finite is written clamped (finite_confidence),
// so that the file always reads back.
[[nodiscard]] std::string unknown_cache_text(const UnknownGameMap& games);

// The file's text as a map: one object whose member names become the keys
// (a name given twice keeps the later record); the first failure fails it.
[[nodiscard]] Result<UnknownGameMap> parse_unknown_cache(std::string_view text);

// Writes the whole map; answers the failing step and the OS error.
[[nodiscard]] Status write_json_pretty(const std::filesystem::path& path, const UnknownGameMap& games);

// The cached unknown games: empty when the file is missing; an error (the
// reason) when it exists but cannot be read or parsed. Logs nothing.
[[nodiscard]] Result<UnknownGameMap> load_unknown_cache(const std::filesystem::path& path);

}  // namespace quorlane::detection
