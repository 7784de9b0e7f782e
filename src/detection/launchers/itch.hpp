#pragma once
// itch: every folder below APPDATA\itch\apps and USERPROFILE\itch\apps is
// one installed game; its install receipt (.itch/receipt.json, else
// .itch/receipt.json.txt, else the gzip-packed .itch/receipt.json.gz the
// itch app writes) names the game, its cave, version, size and executable.
// Two layouts are read: one with the game below "cave" and the files as
// objects with "name" and "size", and the itch app's own, with "game" at
// the top, the files as their relative paths and no cave. The receipt's
// first executable that is no helper is the record's executable when the
// folder holds it, else the one the finder chooses; a folder in which
// neither finds an executable gives no record.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/scan/known_game.hpp"
#include "detection/scan/scan_context.hpp"
#include "detection/scan/walk.hpp"

namespace quorlane::detection::launchers {

// What one receipt gives; all absent without a receipt that parses.
struct ItchReceipt {
  std::optional<std::string> title;
  std::optional<std::string> cave_id;
  std::optional<std::string> version;
  std::optional<std::string> executable;
  std::optional<std::uint64_t> total_size;  // absent when the sizes add up to 0

  bool operator==(const ItchReceipt&) const = default;
};

// The itch finder: ".itch" (the receipt's folder), "redist" and
// "_commonredist" are not entered.
inline constexpr std::array<std::string_view, 3> kItchSkipFolders = {"_commonredist", "redist", ".itch"};
inline constexpr std::array<std::string_view, 3> kItchSkipWords = {"unins", "setup", "crash"};
inline constexpr providers::ExeSearchRules kItchExeRules{kItchSkipFolders, kItchSkipWords};

void find_itch_executables(const platform::winside::FileSystem& files, std::string_view folder,
                           unsigned depth, std::vector<std::string>& names);

// The receipt of a game folder: the first candidate that parses as JSON,
// whatever it holds.
[[nodiscard]] ItchReceipt read_itch_receipt(const platform::winside::FileSystem& files,
                                            std::string_view game_folder);

// The title of a folder name: the pieces between '-' and '_', each with its
// first character upper-cased, joined by one space.
[[nodiscard]] std::string itch_folder_title(std::string_view folder_name);

// The apps folders that exist: APPDATA's, then USERPROFILE's.
[[nodiscard]] std::vector<std::string> itch_apps_folders(const platform::winside::WindowsSide& windows);

// The provider `itch`.
[[nodiscard]] std::vector<providers::KnownGame> scan_itch(const providers::ScanContext& context);

}  // namespace quorlane::detection::launchers
