/*
 * Reads the launcher's ".item" manifests and turns each usable one into a game record. scan_epic
 * visits the files of the manifest folder; deserialize_epic_manifest parses the bytes of each and
 * epic_manifest_record builds the record. A file that fails either step is left out and the others
 * are still read. Once all records are gathered, their paths are put in form and then their
 * executable paths are settled.
 */
#include "detection/launchers/epic.hpp"

#include "detection/launchers/shared.hpp"
#include "detection/scan/path_form.hpp"
#include "platform/result.hpp"
#include "platform/winside/win_path.hpp"

namespace quorlane::detection::launchers {

namespace winside = platform::winside;
using providers::KnownGame;

Result<EpicManifest> deserialize_epic_manifest(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return wire::read_text<EpicManifest>(bytes);
}

std::optional<KnownGame> epic_manifest_record(const EpicManifest& manifest, std::string_view source) {
  // Checked first, because this text supplies the process name and is the last resort for the key.
  if (!manifest.launch_executable || manifest.launch_executable->empty()) return std::nullopt;
  const std::string& launch = *manifest.launch_executable;
  // Both separators count; a name that ends in ".." or is only a root or a
  // drive has no file name of its own.
  const auto file_name = winside::last_named_component(launch);
  // "Binaries/Win64/Game.exe" gives "Game.exe"; a text without a file name of its own is used
  // whole.
  const std::string executable = file_name ? std::string(*file_name) : launch;
  const std::string key = manifest.catalog_item_id ? *manifest.catalog_item_id
                          : manifest.app_name      ? *manifest.app_name
                                                   : executable;

  KnownGame game = launcher_record(source, key);
  game.name = manifest.display_name.value_or("Epic Game");
  game.process_names = {executable};
  // Without an install folder a relative executable cannot be placed, so both paths stay unset and
  // only the process name is known.
  if (manifest.install_location) {
    game.install_dir = *manifest.install_location;
    game.executable_path = join_install_path(*manifest.install_location, launch);
  }
  // Holds whichever value became the key, so the stored id and both commands name the same thing.
  game.external_ids["epicCatalogItemId"] = key;
  game.launch_command = "com.epicgames.launcher://apps/" + key + "?action=launch&silent=true";
  game.uninstall_command = "com.epicgames.launcher://apps/" + key + "?action=uninstall";
  return game;
}

std::vector<KnownGame> scan_epic(const providers::ScanContext& context) {
  std::vector<KnownGame> games;
  // A value that is not valid Unicode names no folder this side can reach.
  const auto program_data = context.windows.env("ProgramData").unicode();
  if (!program_data) return games;
  const winside::FileSystem& files = context.windows.files();
  const std::string folder = winside::join_path(*program_data, kEpicManifestsPath);
  if (!files.exists(folder)) return games;
  visit_files_with_extension(files, folder, "item", providers::kManifestFileLimit,
                             [&](const std::string&, std::string_view, const std::string& bytes) {
                               const auto manifest = deserialize_epic_manifest(bytes);
                               // Leaves only this file's callback; the records gathered so far
                               // stay.
                               if (!manifest) return;
                               if (auto game = epic_manifest_record(*manifest, context.source))
                                 games.push_back(std::move(*game));
                             });
  // Works on the finished list, and before the next step, which then sees the paths in their final
  // form.
  providers::put_paths_in_form(context.windows, games);
  settle_executable_paths(files, games, providers::kGameExeRules);
  return games;
}

}  // namespace quorlane::detection::launchers
