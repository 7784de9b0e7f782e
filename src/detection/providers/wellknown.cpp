/*
 * Supplies the fixed table of well-known games and turns its rows into catalogue records.
 * scan_wellknown passes the table and the scan's source to build_known_game_records, which starts
 * each record from the common default and fills in what the row knows. No process or file is
 * looked at, so the result depends only on the table, the source and the default record.
 */
#include "detection/providers/wellknown.hpp"

#include <algorithm>

#include "detection/scan/icon_color.hpp"

namespace quorlane::detection::providers {

// The key becomes part of the record's id, so changing one gives the game a new identity, and two
// rows with one key would share an id. The size is written out: a row too many does not compile,
// while a row too few leaves an empty one at the end that would still become a record.
const std::array<WellKnownGame, 32> kWellKnownGames = {{
    {"fortnite", "Fortnite", {"FortniteClient-Win64-Shipping.exe"}, "#22d3ee"},
    {"valorant", "Valorant", {"VALORANT-Win64-Shipping.exe"}, "#ef4444"},
    {"league", "League of Legends", {"League of Legends.exe"}, "#c89b3c"},
    {"cs2", "Counter-Strike 2", {"cs2.exe"}, "#f97316"},
    {"dota2", "Dota 2", {"dota2.exe"}, "#a855f7"},
    {"apex", "Apex Legends", {"r5apex.exe", "r5apex_dx12.exe"}, "#dc2626"},
    {"overwatch", "Overwatch 2", {"Overwatch.exe"}, "#f59e0b"},
    {"cod", "Call of Duty", {"cod.exe", "ModernWarfare.exe", "BlackOpsColdWar.exe"}, "#65a30d"},
    {"pubg", "PUBG: Battlegrounds", {"TslGame.exe"}, "#eab308"},
    {"rocket", "Rocket League", {"RocketLeague.exe"}, "#3b82f6"},
    {"gta5", "Grand Theft Auto V", {"GTA5.exe", "GTA5_Enhanced.exe", "PlayGTAV.exe"}, "#22c55e"},
    {"minecraft", "Minecraft (Java)", {"javaw.exe"}, "#84cc16"},
    {"roblox", "Roblox", {"RobloxPlayerBeta.exe"}, "#ec4899"},
    {"elden", "Elden Ring", {"eldenring.exe", "start_protected_game.exe"}, "#facc15"},
    {"destiny2", "Destiny 2", {"destiny2.exe"}, "#8b5cf6"},
    {"warframe", "Warframe", {"Warframe.x64.exe"}, "#38bdf8"},
    {"rust", "Rust", {"RustClient.exe"}, "#f97316"},
    {"tarkov", "Escape from Tarkov", {"EscapeFromTarkov.exe"}, "#78716c"},
    {"marvel", "Marvel Rivals", {"MarvelGame.exe", "Marvel-Win64-Shipping.exe"}, "#f43f5e"},
    {"helldivers", "Helldivers 2", {"helldivers2.exe"}, "#fbbf24"},
    {"ark-sa", "ARK: Survival Ascended", {"ArkAscended.exe", "ArkAscended_BE.exe"}, "#7c3aed"},
    {"ark-se", "ARK: Survival Evolved", {"ShooterGame.exe"}, "#7c3aed"},
    {"palworld", "Palworld", {"Palworld-Win64-Shipping.exe", "Palworld.exe"}, "#22d3ee"},
    {"dayz", "DayZ", {"DayZ_x64.exe"}, "#65a30d"},
    {"sot", "Sea of Thieves", {"SoTGame.exe", "Athena.exe"}, "#0891b2"},
    {"dbd", "Dead by Daylight", {"DeadByDaylight-Win64-Shipping.exe"}, "#7f1d1d"},
    {"r6", "Rainbow Six Siege", {"RainbowSix.exe"}, "#525252"},
    {"wow", "World of Warcraft", {"Wow.exe", "WowClassic.exe"}, "#eab308"},
    {"ffxiv", "Final Fantasy XIV", {"ffxiv_dx11.exe", "ffxiv.exe"}, "#8b5cf6"},
    {"diablo4", "Diablo IV", {"Diablo IV.exe"}, "#991b1b"},
    {"the-finals", "The Finals", {"Discovery.exe", "Discovery-Win64-Shipping.exe"}, "#ec4899"},
    {"arc", "Arc Raiders", {"ArcRaiders.exe"}, "#fb923c"},
}};

std::span<const std::string_view> WellKnownGame::executable_names() const {
  // The names end at the first empty place: apex fills two of three and yields a span of 2, cod
  // fills all three and yields 3. A name placed after an empty one would not be seen. The span
  // points into the row, which must outlive it.
  const auto end = std::find(executables.begin(), executables.end(), std::string_view{});
  return {executables.begin(), end};
}

std::vector<KnownGame> build_known_game_records(std::span<const WellKnownGame> rows,
                                                std::string_view source) {
  std::vector<KnownGame> records;
  records.reserve(rows.size());
  for (const WellKnownGame& row : rows) {
    // Fields not set below keep the values of the default record.
    KnownGame& game = records.emplace_back(known_game_default());
    game.id = std::string(source) + ":" + std::string(row.key);
    game.name = row.name;
    for (const std::string_view executable : row.executable_names())
      game.process_names.emplace_back(executable);
    // The id must be set by now, because the fallback colour is derived from it.
    game.icon_color = row.color.empty() ? icon_color_for(game.id) : std::string(row.color);
    game.source = std::string(source);
  }
  return records;
}

std::vector<KnownGame> scan_wellknown(const ScanContext& context) {
  return build_known_game_records(kWellKnownGames, context.source);
}

}  // namespace quorlane::detection::providers
