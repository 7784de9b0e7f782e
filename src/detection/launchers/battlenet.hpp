#pragma once
// Battle.net: one record per install entry of the Agent's product database
// (ProgramData\Battle.net\Agent\product.db, battlenet_db.hpp), named from
// a fixed table of product uids, then the Blizzard entries of the uninstall
// registry whose ids are new.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "detection/launchers/battlenet_db.hpp"
#include "detection/launchers/uninstall_registry.hpp"
#include "detection/scan/known_game.hpp"
#include "detection/scan/scan_context.hpp"

namespace quorlane::detection::launchers {

struct BattlenetTitle {
  std::string_view uid;
  std::string_view title;
};

inline constexpr std::array<BattlenetTitle, 29> kBattlenetTitles = {{
    {"s1", "StarCraft II"},
    {"s2", "StarCraft II"},
    {"starcraft", "StarCraft: Remastered"},
    {"s1_classic", "StarCraft: Remastered"},
    {"w3", "Warcraft III: Reforged"},
    {"war3", "Warcraft III: Reforged"},
    {"wow", "World of Warcraft"},
    {"wow_classic", "World of Warcraft Classic"},
    {"wowc", "World of Warcraft Classic Era"},
    {"wow_classic_era", "World of Warcraft Classic Era"},
    {"d2", "Diablo II"},
    {"d2r", "Diablo II: Resurrected"},
    {"osi", "Diablo II: Resurrected"},
    {"d3", "Diablo III"},
    {"d4", "Diablo IV"},
    {"fenris", "Diablo IV"},
    {"hs", "Hearthstone"},
    {"hsb", "Hearthstone"},
    {"hero", "Heroes of the Storm"},
    {"heroes", "Heroes of the Storm"},
    {"pro", "Overwatch 2"},
    {"overwatch", "Overwatch 2"},
    {"prometheus", "Overwatch 2"},
    {"viper", "Call of Duty: Modern Warfare"},
    {"odin", "Call of Duty: Modern Warfare II"},
    {"lazr", "Call of Duty: Modern Warfare III"},
    {"zeus", "Call of Duty: Black Ops 6"},
    {"spot", "Call of Duty: Vanguard"},
    {"wlby", "Call of Duty: Warzone"},
}};

// The title of a uid (exact, case-sensitive), else of the product code
// (ASCII letters without regard to case: the Agent writes "Pro" and "WoW"),
// else "Blizzard — <uid>". A uid carries a region the title table does not
// ("wow_enus"); its product code names the game.
[[nodiscard]] std::string battlenet_title(std::string_view uid,
                                          std::optional<std::string_view> product_code = std::nullopt);

// The record of one install entry: its titled name, its first six
// executables, the game's main program first (the install folder and its
// direct subfolders, collect_game_executables' rules), the version, the
// battlenet:// commands.
[[nodiscard]] providers::KnownGame battlenet_record(const platform::winside::FileSystem& files,
                                                    const BattlenetInstall& install, std::string_view source);

// The install entries of ProgramData's product.db; none without the
// variable or the file.
[[nodiscard]] std::vector<BattlenetInstall> read_battlenet_database(
    const platform::winside::WindowsSide& windows);

// The provider Battle.net: the database's records in file order, then the
// uninstall records of `uninstall` (its provider row's) whose id is not
// listed yet.
[[nodiscard]] std::vector<providers::KnownGame> scan_battlenet(const providers::ScanContext& context,
                                                               const UninstallFilter& uninstall);

}  // namespace quorlane::detection::launchers
