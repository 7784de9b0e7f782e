#pragma once
// The EA app and the older Origin client: one record per manifest (*.mfst)
// below their two manifest roots in ProgramData, the title from the game's
// install data file, then the EA entries of the uninstall registry.
//
// A manifest is form-encoded text ("?id=...&dipinstallpath=..."), read by
// its own small rule: white space trimmed, leading '?' removed, pairs at
// '&', key and value at the first '=', keys lower-cased, the later pair
// winning. The install data file is searched for its first gameTitle
// element as text, without an XML parser.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/launchers/uninstall_registry.hpp"
#include "detection/scan/known_game.hpp"
#include "detection/scan/scan_context.hpp"
#include "detection/scan/walk.hpp"
#include "platform/winside/windows_side.hpp"

namespace quorlane::detection::launchers {

inline constexpr std::array<std::string_view, 5> kEaSkipFolders = {"tools", "redist", "support",
                                                                   "__installer", "_commonredist"};
inline constexpr std::array<std::string_view, 4> kEaSkipWords = {"crash", "unins", "setup", "touchup"};
inline constexpr providers::ExeSearchRules kEaExeRules{kEaSkipFolders, kEaSkipWords};

// What a manifest gives: the offer id (never empty, as written) and the
// value of "dipinstallpath" as written, when there is one.
struct EaManifest {
  std::string offer_id;
  std::optional<std::string> install_path;
};

// Nothing when the text is no UTF-8 or has no non-empty "id".
[[nodiscard]] std::optional<EaManifest> parse_ea_manifest(std::string_view text);

// "+" as a blank, "%XX" as its byte, a '%' with fewer than two bytes after
// it kept; nothing when a '%' is followed by a non-hexadecimal digit or the
// result is no UTF-8.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view value);

// The text of the first gameTitle element ("<gameTitle" followed by the
// end of the tag's name, then up to its '>', to the next "</gameTitle>"),
// trimmed; nothing when there is none or it is blank. Entities stay as
// written.
[[nodiscard]] std::optional<std::string> ea_install_title(std::string_view install_data);

// The paths, in order, that exist as a file or a folder (links followed);
// duplicates stay.
[[nodiscard]] std::vector<std::string> keep_existing_paths(const platform::winside::FileSystem& files,
                                                           std::vector<std::string> paths);

// The executable finder of EA install folders.
void find_ea_executables(const platform::winside::FileSystem& files, std::string_view folder, unsigned depth,
                         std::vector<std::string>& names);

// The record of one manifest file (by its Windows path), under `source`.
[[nodiscard]] std::optional<providers::KnownGame> ea_manifest_record(
    const platform::winside::FileSystem& files, std::string_view manifest_path, std::string_view source);

// How deep the manifest walk goes: the root's own entries and seven levels
// of folders below it (the apps keep a folder per game, one level down).
inline constexpr unsigned kEaManifestDepth = 8;

// Appends the records of every manifest below `folder`, depth first in
// listing order, links to folders followed, within kEaManifestDepth and
// providers::kWalkEntryLimit entries. A link to a folder that holds the
// one listed (one the walk is inside of, or the host's root) is not
// entered; every manifest reachable within those bounds without going
// round such a loop is read.
void ea_list_games(const platform::winside::FileSystem& files, std::string_view folder,
                   std::string_view source, std::vector<providers::KnownGame>& games);

// The manifest roots below ProgramData: the EA app's, then Origin's.
[[nodiscard]] std::vector<std::string> ea_manifest_roots(const platform::winside::WindowsSide& windows);

// The provider EA: the manifests of the existing roots in order, then the
// uninstall records of `uninstall` (its provider row's) whose id is not
// listed yet.
[[nodiscard]] std::vector<providers::KnownGame> scan_ea(const providers::ScanContext& context,
                                                        const UninstallFilter& uninstall);

}  // namespace quorlane::detection::launchers
