/*
 * Turns the JSON files of Playnite's library folders into game records. A scan parses the files of
 * each existing root one by one and hands every parsed game to playnite_game_record; a file that
 * fails to parse, or a game that gives no record, is dropped without stopping the scan. Once all
 * roots are read, the collected records have their paths put in form and then settled against the
 * disk.
 */
#include "detection/launchers/playnite.hpp"

#include <algorithm>

#include "detection/launchers/shared.hpp"
#include "detection/scan/path_form.hpp"
#include "detection/scan/text.hpp"
#include "platform/result.hpp"
#include "platform/winside/win_path.hpp"

namespace quorlane::detection::launchers {

namespace winside = platform::winside;
using providers::KnownGame;

Result<PlayniteGame> deserialize_playnite_game(std::string_view bytes) {
  return wire::read_text<PlayniteGame>(bytes);
}

std::vector<std::string> playnite_library_roots(const winside::WindowsSide& windows) {
  std::vector<std::string> roots;
  if (const auto appdata = windows.env("APPDATA").unicode()) {
    std::string library = winside::join_path(*appdata, R"(Playnite\library\games)");
    if (windows.files().exists(library)) roots.push_back(std::move(library));
  }
  // The roots found so far go in too, so a drive folder equal to the APPDATA one is not listed
  // twice.
  append_drive_folders(windows.files(), kPlayniteDriveLibraries, roots);
  return roots;
}

std::optional<KnownGame> playnite_game_record(const PlayniteGame& file, std::string_view source) {
  // A missing flag counts as not installed: an empty optional never equals true.
  if (file.is_installed != true) return std::nullopt;
  std::string play_path;
  if (file.game_actions && !file.game_actions->empty()) {
    const auto& actions = *file.game_actions;
    const auto play = std::find_if(actions.begin(), actions.end(), [](const PlayniteAction& action) {
      return action.is_play_action == true;
    });
    // front() relies on the emptiness check above.
    const PlayniteAction& chosen = play != actions.end() ? *play : actions.front();
    play_path = chosen.path.value_or("");
  }
  // A path without a named last component serves whole as the process name; only an empty one ends
  // in no record.
  const auto file_name = winside::last_named_component(play_path);
  std::string process = file_name ? std::string(*file_name) : play_path;
  if (process.empty()) return std::nullopt;

  const std::string name = file.name.value_or("Playnite Game");
  const std::string key = file.id ? *file.id : name;
  KnownGame game = launcher_record(source, key);
  game.name = name;
  game.process_names = {std::move(process)};
  game.install_dir = file.install_directory;
  // Playnite writes paths below the install folder as "{InstallDir}\...".
  constexpr std::string_view kInstallDirVariable = "{installdir}";
  // The prefix is 12 characters and its case is ignored, so "{INSTALLDIR}" matches too. Without an
  // install directory the variable cannot be resolved and executable_path stays unset.
  if (providers::to_lower_unicode(play_path.substr(0, kInstallDirVariable.size())) == kInstallDirVariable) {
    if (file.install_directory) {
      game.executable_path =
          join_install_path(*file.install_directory, play_path.substr(kInstallDirVariable.size()));
    }
  } else {
    game.executable_path = std::move(play_path);
  }
  game.icon_url = file.icon;
  game.cover_url = file.cover_image;
  if (file.plugin_id) game.external_ids["playnitePluginId"] = *file.plugin_id;
  game.version = file.version;
  game.launch_command = "playnite://playnite/start/" + key;
  return game;
}

std::vector<KnownGame> scan_playnite(const providers::ScanContext& context) {
  const winside::FileSystem& files = context.windows.files();
  std::vector<KnownGame> games;
  for (const std::string& root : playnite_library_roots(context.windows)) {
    visit_files_with_extension(files, root, "json", providers::kManifestFileLimit,
                               [&](const std::string&, std::string_view, const std::string& bytes) {
                                 const auto file = deserialize_playnite_game(bytes);
                                 if (!file) return;
                                 if (auto game = playnite_game_record(*file, context.source))
                                   games.push_back(std::move(*game));
                               });
  }
  // Settling looks the paths up on disk, so their form comes first. It leaves records without an
  // install folder as they are.
  providers::put_paths_in_form(context.windows, games);
  settle_executable_paths(files, games, providers::kGameExeRules);
  return games;
}

}  // namespace quorlane::detection::launchers
