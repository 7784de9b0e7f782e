#include "detection/providers/wellknown.hpp"

#include <algorithm>

#include "detection/scan/icon_color.hpp"

namespace quorlane::detection::providers {

const std::array<WellKnownGame, 32> kWellKnownGames = {{
    {"wellknown:fortnite", "Fortnite", {"FortniteClient-Win64-Shipping.exe"}, "#22d3ee"},
    {"wellknown:valorant", "Valorant", {"VALORANT-Win64-Shipping.exe"}, "#ef4444"},
    {"wellknown:league", "League of Legends", {"League of Legends.exe"}, "#c89b3c"},
    {"wellknown:cs2", "Counter-Strike 2", {"cs2.exe"}, "#f97316"},
    {"wellknown:dota2", "Dota 2", {"dota2.exe"}, "#a855f7"},
    {"wellknown:apex", "Apex Legends", {"r5apex.exe", "r5apex_dx12.exe"}, "#dc2626"},
    {"wellknown:overwatch", "Overwatch 2", {"Overwatch.exe"}, "#f59e0b"},
    {"wellknown:cod", "Call of Duty", {"cod.exe", "ModernWarfare.exe", "BlackOpsColdWar.exe"}, "#65a30d"},
    {"wellknown:pubg", "PUBG: Battlegrounds", {"TslGame.exe"}, "#eab308"},
    {"wellknown:rocket", "Rocket League", {"RocketLeague.exe"}, "#3b82f6"},
    {"wellknown:gta5", "Grand Theft Auto V", {"GTA5.exe", "GTA5_Enhanced.exe", "PlayGTAV.exe"}, "#22c55e"},
    {"wellknown:minecraft", "Minecraft (Java)", {"javaw.exe"}, "#84cc16"},
    {"wellknown:roblox", "Roblox", {"RobloxPlayerBeta.exe"}, "#ec4899"},
    {"wellknown:elden", "Elden Ring", {"eldenring.exe", "start_protected_game.exe"}, "#facc15"},
    {"wellknown:destiny2", "Destiny 2", {"destiny2.exe"}, "#8b5cf6"},
    {"wellknown:warframe", "Warframe", {"Warframe.x64.exe"}, "#38bdf8"},
    {"wellknown:rust", "Rust", {"RustClient.exe"}, "#f97316"},
    {"wellknown:tarkov", "Escape from Tarkov", {"EscapeFromTarkov.exe"}, "#78716c"},
    {"wellknown:marvel", "Marvel Rivals", {"MarvelGame.exe", "Marvel-Win64-Shipping.exe"}, "#f43f5e"},
    {"wellknown:helldivers", "Helldivers 2", {"helldivers2.exe"}, "#fbbf24"},
    {"wellknown:ark-sa", "ARK: Survival Ascended", {"ArkAscended.exe", "ArkAscended_BE.exe"}, "#7c3aed"},
    {"wellknown:ark-se", "ARK: Survival Evolved", {"ShooterGame.exe"}, "#7c3aed"},
    {"wellknown:palworld", "Palworld", {"Palworld-Win64-Shipping.exe", "Palworld.exe"}, "#22d3ee"},
    {"wellknown:dayz", "DayZ", {"DayZ_x64.exe"}, "#65a30d"},
    {"wellknown:sot", "Sea of Thieves", {"SoTGame.exe", "Athena.exe"}, "#0891b2"},
    {"wellknown:dbd", "Dead by Daylight", {"DeadByDaylight-Win64-Shipping.exe"}, "#7f1d1d"},
    {"wellknown:r6", "Rainbow Six Siege", {"RainbowSix.exe"}, "#525252"},
    {"wellknown:wow", "World of Warcraft", {"Wow.exe", "WowClassic.exe"}, "#eab308"},
    {"wellknown:ffxiv", "Final Fantasy XIV", {"ffxiv_dx11.exe", "ffxiv.exe"}, "#8b5cf6"},
    {"wellknown:diablo4", "Diablo IV", {"Diablo IV.exe"}, "#991b1b"},
    {"wellknown:the-finals", "The Finals", {"Discovery.exe", "Discovery-Win64-Shipping.exe"}, "#ec4899"},
    {"wellknown:arc", "Arc Raiders", {"ArcRaiders.exe"}, "#fb923c"},
}};

std::span<const std::string_view> WellKnownGame::executable_names() const {
  const auto end = std::find(executables.begin(), executables.end(), std::string_view{});
  return {executables.begin(), end};
}

std::vector<KnownGame> build_known_game_records(std::span<const WellKnownGame> rows) {
  std::vector<KnownGame> records;
  records.reserve(rows.size());
  for (const WellKnownGame& row : rows) {
    KnownGame& game = records.emplace_back(known_game_default());
    game.id = row.id;
    game.name = row.name;
    for (const std::string_view executable : row.executable_names())
      game.process_names.emplace_back(executable);
    game.icon_color = row.color.empty() ? icon_color_for(row.id) : std::string(row.color);
    game.source = row.source;
  }
  return records;
}

std::vector<KnownGame> scan_wellknown(const ScanContext& /*context*/) {
  return build_known_game_records(kWellKnownGames);
}

}  // namespace quorlane::detection::providers
