#pragma once
// Playnite: every ".json" file of a library folder is one game; the games
// marked installed become records launched through Playnite's URL scheme.
// The library folders are APPDATA\Playnite\library\games, then
// "Playnite\library\games" and "Program Files\Playnite\library\games" on
// each drive C to Z, each path once; they are also the provider's
// fingerprint paths.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/scan/known_game.hpp"
#include "detection/scan/scan_context.hpp"
#include "platform/result.hpp"
#include "wire/record.hpp"

namespace quorlane::detection::launchers {

struct PlayniteAction {
  std::optional<std::string> path;
  std::optional<bool> is_play_action;
  std::optional<wire::Json> type;  // any value but null, kept as it stands

  bool operator==(const PlayniteAction&) const = default;
};

struct PlayniteGame {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> install_directory;
  std::optional<bool> is_installed;
  std::optional<std::vector<PlayniteAction>> game_actions;
  std::optional<std::string> cover_image;
  std::optional<std::string> icon;
  std::optional<std::string> version;
  std::optional<std::string> plugin_id;

  bool operator==(const PlayniteGame&) const = default;
};

// Every member may be missing or null; an array fills them in order and
// may stop early.
inline auto wire_record(wire::Tag<PlayniteAction>) {
  return wire::record<PlayniteAction>("PlayniteAction",  //
                                      wire::defaulted("Path", &PlayniteAction::path),
                                      wire::defaulted("IsPlayAction", &PlayniteAction::is_play_action),
                                      wire::defaulted("Type", &PlayniteAction::type));
}

inline auto wire_record(wire::Tag<PlayniteGame>) {
  return wire::record<PlayniteGame>(
      "PlayniteGame",  //
      wire::defaulted("Id", &PlayniteGame::id), wire::defaulted("Name", &PlayniteGame::name),
      wire::defaulted("InstallDirectory", &PlayniteGame::install_directory),
      wire::defaulted("IsInstalled", &PlayniteGame::is_installed),
      wire::defaulted("GameActions", &PlayniteGame::game_actions),
      wire::defaulted("CoverImage", &PlayniteGame::cover_image), wire::defaulted("Icon", &PlayniteGame::icon),
      wire::defaulted("Version", &PlayniteGame::version),
      wire::defaulted("PluginId", &PlayniteGame::plugin_id));
}

// The whole content of one game file, read strictly; the reader's error
// otherwise. The elements of GameActions are read by the PlayniteAction
// record above ("struct PlayniteAction" when one is of another kind).
[[nodiscard]] Result<PlayniteGame> deserialize_playnite_game(std::string_view bytes);

inline constexpr std::array<std::string_view, 2> kPlayniteDriveLibraries = {
    R"(Playnite\library\games)", R"(Program Files\Playnite\library\games)"};

// The library folders that exist, in order.
[[nodiscard]] std::vector<std::string> playnite_library_roots(const platform::winside::WindowsSide& windows);

// The record of one game file; none unless it is marked installed and its
// play action (the first marked so, else the first) names a path. The key
// is Id, else the name ("Playnite Game" without one); its id and source
// are `source`'s.
[[nodiscard]] std::optional<providers::KnownGame> playnite_game_record(const PlayniteGame& game,
                                                                       std::string_view source);

// The provider `playnite`: the records in root and listing order.
[[nodiscard]] std::vector<providers::KnownGame> scan_playnite(const providers::ScanContext& context);

}  // namespace quorlane::detection::launchers
