#pragma once
// How much of a launcher's files the catalogue takes: the largest file of
// each kind that a scanner reads whole, and the longest text a record's
// field may hold. Each is far above what a launcher writes. A file past
// its limit is passed over like one that cannot be read, a record with a
// longer field is left out, and the scan goes on with the rest.

#include <cstddef>
#include <cstdint>

#include "detection/scan/known_game.hpp"
#include "platform/whole_file.hpp"

namespace quorlane::detection::providers {

// A file about one game: Steam's appmanifest_*.acf, EA's .mfst and
// installerdata.xml, Epic's .item, Amazon's fuel.json, itch's receipts,
// Riot's installs and product settings, Playnite's and Heroic's per-game
// files, Xbox package manifests, Minecraft's launcher profiles.
inline constexpr std::uint64_t kManifestFileLimit = 8 * platform::kMiB;
// A file that lists a launcher's libraries or many games at once:
// libraryfolders.vdf, Heroic's library caches and installed lists,
// Battle.net's product.db.
inline constexpr std::uint64_t kLibraryFileLimit = 64 * platform::kMiB;

// Paths and URLs (install folders, executables, artwork).
inline constexpr std::size_t kPathTextLimit = 32 * 1024;
// Launch, uninstall and repair commands.
inline constexpr std::size_t kCommandTextLimit = 32 * 1024;
// Ids, names, process names, versions.
inline constexpr std::size_t kNameTextLimit = 4 * 1024;

// Whether every text of the record is within its limit: `id`, `name`,
// `source`, `version`, each process name and external id key within
// kNameTextLimit; the install folder, the executable, the artwork URLs,
// each external id value and each evidence line within kPathTextLimit;
// the three commands within kCommandTextLimit.
[[nodiscard]] bool within_text_limits(const KnownGame& game);

// Removes the records that are not within_text_limits, keeping the order
// of the others.
void drop_oversized_records(std::vector<KnownGame>& games);

}  // namespace quorlane::detection::providers
