/*
 * Finds installed games by reading the fuel.json manifest in each subfolder of the library roots.
 * scan_amazon drives the work: it takes the roots, repairs and parses each manifest, and turns
 * each usable one into a record. The manifest text goes through fuel_text_as_json first, because
 * the strict reader would refuse its trailing commas. Paths are put in form and executables
 * settled only at the end, over the whole list. Nothing is kept between scans.
 */
#include "detection/launchers/amazon.hpp"

#include "detection/launchers/shared.hpp"
#include "detection/scan/path_form.hpp"
#include "detection/scan/read_limits.hpp"
#include "detection/scan/registry_string.hpp"
#include "detection/scan/walk.hpp"
#include "platform/result.hpp"
#include "platform/winside/unicode.hpp"
#include "platform/winside/win_path.hpp"

namespace quorlane::detection::launchers {

namespace winside = platform::winside;
using providers::KnownGame;

namespace {

bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string fuel_text_as_json(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  std::string out;
  out.reserve(bytes.size());
  bool in_string = false;
  // Still '\0' until something is written, so a comma that opens the text is kept and the reader
  // refuses it.
  char last = '\0';  // the last character written outside white space ('"' after a string)
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    const char c = bytes[at];
    if (in_string) {
      out.push_back(c);
      // The escaped character is copied along with its backslash, so \" does not end the string
      // and a comma after it still counts as text.
      if (c == '\\' && at + 1 < bytes.size()) {
        out.push_back(bytes[++at]);
      } else if (c == '"') {
        in_string = false;
        last = '"';
      }
      continue;
    }
    // A comma after a value and before the end of its object or array.
    if (c == ',' && last != '{' && last != '[' && last != ',' && last != '\0') {
      std::size_t next = at + 1;
      while (next < bytes.size() && is_json_white_space(bytes[next])) ++next;
      // In [1,] the comma follows '1' and precedes ']', so it is dropped. In [1,,] the first comma
      // is followed by another comma and the second follows one, so both stay and parsing fails.
      if (next < bytes.size() && (bytes[next] == '}' || bytes[next] == ']')) continue;
    }
    if (!is_json_white_space(c)) last = c;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

Result<FuelManifest> parse_fuel_manifest(std::string_view bytes) {
  return wire::read_text<FuelManifest>(fuel_text_as_json(bytes));
}

std::vector<std::string> amazon_library_roots(const winside::WindowsSide& windows) {
  std::vector<std::string> roots;
  const auto location =
      providers::read_registry_string(windows.registry(), kAmazonLauncherKey, "InstallLocation");
  // A missing registry value only loses this root; the drive folders are still tried.
  if (location) {
    std::string library = winside::join_path(*location, "Library");
    if (windows.files().exists(library)) roots.push_back(std::move(library));
  }
  append_drive_folders(windows.files(), kAmazonDriveLibraries, roots);
  return roots;
}

std::optional<KnownGame> amazon_game_record(const FuelManifest& manifest, std::string_view folder,
                                            std::string_view folder_name, std::string_view source) {
  // Without a command there is no executable to name or match, so an absent or empty one gives no
  // record.
  if (!manifest.main || !manifest.main->command || manifest.main->command->empty()) return std::nullopt;
  const std::string& command = *manifest.main->command;
  const std::string fallback = winside::is_valid_utf8(folder_name) ? std::string(folder_name) : "Amazon Game";
  const std::optional<FuelMetadata>& metadata = manifest.metadata;
  // Only a missing id falls back to the folder's name; an id that is present but empty is used as
  // it stands. The title below follows the same rule.
  const std::string key = metadata && metadata->id ? *metadata->id : fallback;
  const auto file_name = winside::last_named_component(command);

  KnownGame game = launcher_record(source, key);
  game.name = metadata && metadata->title ? *metadata->title : fallback;
  // A running process is known by its file name alone, so the command's folders are left out; a
  // command with no named last component is used whole.
  game.process_names = {file_name ? std::string(*file_name) : command};
  game.install_dir = std::string(folder);
  game.executable_path = join_install_path(folder, command);
  game.external_ids["amazonAsin"] = key;
  game.launch_command = "amazon-games://play/" + key;
  return game;
}

std::vector<KnownGame> scan_amazon(const providers::ScanContext& context) {
  const winside::FileSystem& files = context.windows.files();
  std::vector<KnownGame> games;
  for (const std::string& root : amazon_library_roots(context.windows)) {
    const auto listing = files.list_entry_types(root);
    // Each failure from here on skips just one root or one folder, so a damaged manifest does not
    // hide the other games.
    if (!listing) continue;
    for (const winside::TypedEntry& entry : *listing) {
      if (!entry.directory) continue;
      const std::string manifest_path = winside::join_path(entry.path, "fuel.json");
      if (!files.exists(manifest_path)) continue;
      const auto bytes = files.read_file(manifest_path, providers::kManifestFileLimit);
      if (!bytes) continue;
      const auto manifest = parse_fuel_manifest(*bytes);
      if (!manifest) continue;
      if (auto game = amazon_game_record(*manifest, path_text(entry.path), entry.name, context.source))
        games.push_back(std::move(*game));
    }
  }
  providers::put_paths_in_form(context.windows, games);
  // Runs after the paths are in form, so it works on the paths that the records will keep.
  settle_executable_paths(files, games, providers::kGameExeRules);
  return games;
}

}  // namespace quorlane::detection::launchers
