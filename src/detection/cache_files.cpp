/*
 * Converts the game catalogue and the unknown-game map to JSON text and back, and carries that
 * text to and from disk. Saving builds the text in memory and hands it to an atomic write; loading
 * reads with a size limit and then parses. The two loaders treat failure differently: an unusable
 * catalogue becomes an empty list, whereas an unreadable unknown-game file is reported to the
 * caller, who can so tell it from an empty map.
 */
#include "detection/cache_files.hpp"

#include <fmt/format.h>
#include <cerrno>
#include <mutex>

#include "detection/scan/read_limits.hpp"

#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/whole_file.hpp"

namespace quorlane::detection {

namespace {

// Saves of the catalogue cache, one at a time: the start-up threads and
// every rescan may finish together.
std::mutex catalog_save_lock;

// The largest cache files read, far above what a catalogue of many
// thousand games or an unknown-game cache of a long life takes; a larger
// file counts as one that cannot be read.
constexpr std::uint64_t kCatalogCacheLimit = 256 * platform::kMiB;
constexpr std::uint64_t kUnknownCacheLimit = 64 * platform::kMiB;

// Takes the record by value, so the confidence is adjusted in a copy and the caller's map keeps
// its own. JSON has no spelling for NaN or infinity.
UnknownGame readable(UnknownGame game) {
  game.confidence = providers::finite_confidence(game.confidence);
  return game;
}

std::string catalog_text(std::uint32_t version, std::int64_t saved_at_ms,
                         const std::vector<providers::KnownGame>& games) {
  // Doubled braces are fmt's escape for a single one. With version 2, time 5 and no games the
  // result is {"version":2,"savedAtMs":5,"games":[]}. The closing text below is appended without
  // formatting, so its brace stands alone.
  std::string out = fmt::format(R"({{"version":{},"savedAtMs":{},"games":[)", version, saved_at_ms);
  bool first = true;
  for (const providers::KnownGame& game : games) {
    if (!first) out.push_back(',');
    first = false;
    providers::serialize_known_game(game, out);
  }
  out.append("]}");
  return out;
}

}  // namespace

std::string serialize_persisted_catalog(const PersistedCatalog& catalog) {
  // Writes the version held in the record, not the current constant, so a catalogue of another
  // version keeps its number; save_catalog_cache passes the constant.
  return catalog_text(catalog.version, catalog.saved_at_ms, catalog.games);
}

Result<PersistedCatalog> deserialize_persisted_catalog(std::string_view text) {
  return wire::read_text<PersistedCatalog>(text);
}

Status save_catalog_cache(const std::filesystem::path& path, const std::vector<providers::KnownGame>& games,
                          std::int64_t saved_at_ms) {
  // The text is made from the caller's list; only the write is serialised.
  const std::string text = catalog_text(kCatalogCacheVersion, saved_at_ms, games);
  const std::lock_guard<std::mutex> hold(catalog_save_lock);
  return platform::write_file_atomically(path, text);
}

std::vector<providers::KnownGame> load_catalog_cache(const std::filesystem::path& path) {
  auto bytes = platform::read_whole_file(path, kCatalogCacheLimit);
  if (!bytes) {
    // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist there
    // either; both codes count as a missing cache.
    if (bytes.error() != ENOENT && bytes.error() != ENOTDIR) {
      platform::log_line(
          fmt::format("[detection] catalog cache read failed: {}", platform::os_error_text(bytes.error())));
    }
    return {};
  }
  auto catalog = deserialize_persisted_catalog(*bytes);
  if (!catalog) {
    platform::log_line(
        fmt::format("[detection] catalog cache parse failed: {} — discarding", catalog.error()));
    return {};
  }
  // Judged only after a full parse, so a file of another version whose records no longer fit the
  // reader is logged as a parse failure, not as a mismatch.
  if (catalog->version != kCatalogCacheVersion) {
    platform::log_line(
        fmt::format("[detection] catalog cache schema mismatch (found v{}, expected v{}) — discarding",
                    catalog->version, kCatalogCacheVersion));
    return {};
  }
  // Runs before the count is logged, so that the number in the log is the number of games
  // returned.
  providers::drop_oversized_records(catalog->games);
  platform::log_line(
      fmt::format("[detection] loaded {} game(s) from persisted catalog cache", catalog->games.size()));
  // The list is a member reached through the result, which a plain return would copy; the move
  // avoids duplicating the whole catalogue.
  return std::move(catalog->games);
}

std::string unknown_cache_text(const UnknownGameMap& games) {
  std::string out;
  wire::JsonWriter writer(out, wire::Layout::pretty);
  writer.begin_object();
  for (const auto& [id, game] : games) {
    writer.key(id);
    wire::write(writer, readable(game));
  }
  writer.end_object();
  return out;
}

Result<UnknownGameMap> parse_unknown_cache(std::string_view text) {
  wire::TextReader reader(text);
  // Looks at the kind before reading, so that a top level of another type gives an error naming
  // what was expected.
  QUORLANE_TRY(kind, reader.peek());
  if (*kind != wire::Kind::object) return std::unexpected(reader.invalid_type("a map of unknown games"));
  UnknownGameMap games;
  QUORLANE_CHECK(wire::read(reader, games));
  QUORLANE_CHECK(reader.finish());
  return games;
}

Status write_json_pretty(const std::filesystem::path& path, const UnknownGameMap& games) {
  return platform::write_file_atomically(path, unknown_cache_text(games));
}

Result<UnknownGameMap> load_unknown_cache(const std::filesystem::path& path) {
  auto bytes = platform::read_whole_file(path, kUnknownCacheLimit);
  if (!bytes) {
    // A missing file is a success with an empty map. The other failures carry a "read:" or
    // "parse:" prefix that tells the caller which step failed.
    if (bytes.error() == ENOENT || bytes.error() == ENOTDIR) return UnknownGameMap{};
    return std::unexpected(fmt::format("read: {}", platform::os_error_text(bytes.error())));
  }
  auto games = parse_unknown_cache(*bytes);
  if (!games) return std::unexpected(fmt::format("parse: {}", games.error()));
  return std::move(*games);
}

}  // namespace quorlane::detection
