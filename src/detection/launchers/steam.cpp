#include "detection/launchers/steam.hpp"

#include <algorithm>

#include "detection/launchers/shared.hpp"
#include "detection/providers/registry_string.hpp"
#include "detection/providers/text.hpp"
#include "platform/winside/unicode.hpp"
#include "platform/winside/win_path.hpp"

namespace quorlane::detection::launchers {

namespace winside = platform::winside;
using providers::KnownGame;

namespace {

std::optional<std::string> value_of(const std::map<std::string, std::string>& manifest, const char* key) {
  const auto found = manifest.find(key);
  if (found == manifest.end()) return std::nullopt;
  return found->second;
}

// Seconds since the epoch as milliseconds; nothing when the product does
// not fit.
std::optional<std::int64_t> seconds_to_millis(std::int64_t seconds) {
  std::int64_t millis = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &millis)) return std::nullopt;
  return millis;
}

// A Steam file's text when it can be read and is UTF-8.
std::optional<std::string> read_text(const winside::FileSystem& files, std::string_view path) {
  auto text = files.read_file(path);
  if (!text || !winside::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::string_view steam_artwork_host() { return QUORLANE_STEAM_ARTWORK_HOST; }

std::vector<std::string_view> steam_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(providers::trim_unicode_white_space(line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string_view> steam_quoted_pieces(std::string_view line) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t end = line.find('"', start);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view piece = line.substr(start, end - start);
    if (!providers::trim_unicode_white_space(piece).empty()) pieces.push_back(piece);
    start = end + 1;
  }
  return pieces;
}

std::vector<std::string> steam_library_folders(std::string_view vdf_text) {
  std::vector<std::string> folders;
  for (const std::string_view line : steam_lines(vdf_text)) {
    if (!providers::to_lower_unicode(line).starts_with("\"path\"")) continue;
    const auto pieces = steam_quoted_pieces(line);
    if (pieces.size() >= 2) folders.emplace_back(pieces[1]);
  }
  return folders;
}

std::map<std::string, std::string> read_steam_manifest(std::string_view text) {
  std::map<std::string, std::string> manifest;
  for (const std::string_view line : steam_lines(text)) {
    if (!line.starts_with('"')) continue;
    const auto pieces = steam_quoted_pieces(line);
    if (pieces.size() < 2) continue;
    manifest.insert_or_assign(providers::to_lower_unicode(pieces[0]), std::string(pieces[1]));
  }
  return manifest;
}

void find_steam_executables(const winside::FileSystem& files, std::string_view folder, unsigned depth,
                            std::vector<std::string>& names) {
  providers::find_executables(files, folder, depth, kSteamExeRules, names);
}

std::string steam_folder(const winside::WindowsSide& windows) {
  auto folder = providers::read_registry_string(windows.registry(), R"(Software\Valve\Steam)", "SteamPath");
  return folder ? std::move(*folder) : std::string(kSteamDefaultFolder);
}

std::vector<std::string> steam_libraries(const winside::WindowsSide& windows, std::string_view steam_folder) {
  const winside::FileSystem& files = windows.files();
  std::vector<std::string> libraries;
  std::string own = winside::join_path(steam_folder, "steamapps");
  if (!files.exists(own)) return libraries;
  const auto vdf = read_text(files, winside::join_path(own, "libraryfolders.vdf"));
  libraries.push_back(std::move(own));
  if (!vdf) return libraries;
  for (const std::string& folder : steam_library_folders(*vdf)) {
    std::string library = winside::join_path(folder, "steamapps");
    const bool listed = std::any_of(libraries.begin(), libraries.end(),
                                    [&](const std::string& known) { return winside::paths_equal(known, library); });
    if (!listed && files.exists(library)) libraries.push_back(std::move(library));
  }
  return libraries;
}

std::optional<KnownGame> steam_manifest_record(const winside::FileSystem& files, std::string_view install_root,
                                               std::string_view manifest_text) {
  const auto manifest = read_steam_manifest(manifest_text);
  const auto app_id = value_of(manifest, "appid");
  const auto install_name = value_of(manifest, "installdir");
  if (!app_id || !install_name) return std::nullopt;

  KnownGame game = launcher_record("steam", *app_id);
  game.name = value_of(manifest, "name").value_or("Steam App " + *app_id);
  const std::string install_dir = winside::join_path(install_root, *install_name);
  providers::find_executables(files, install_dir, kInstallSearchDepth, kSteamExeRules, game.process_names,
                              kSteamProcessNames);
  if (!game.process_names.empty()) game.executable_path = install_dir + "\\" + game.process_names.front();
  game.install_dir = install_dir;
  const std::string art = "https://" + std::string(steam_artwork_host()) + "/steam/apps/" + *app_id;
  game.icon_url = art + "/capsule_184x69.jpg";
  game.cover_url = art + "/library_600x900.jpg";
  game.external_ids["steamAppId"] = *app_id;
  if (const auto size = value_of(manifest, "sizeondisk")) game.install_size_bytes = parse_unsigned_decimal(*size);
  game.version = value_of(manifest, "buildid");
  game.launch_command = "steam://run/" + *app_id;
  game.uninstall_command = "steam://uninstall/" + *app_id;
  game.repair_command = "steam://validate/" + *app_id;
  if (const auto played = value_of(manifest, "lastplayed")) {
    if (const auto seconds = parse_signed_decimal(*played)) game.last_played_at = seconds_to_millis(*seconds);
  }
  return game;
}

std::vector<KnownGame> scan_steam(const providers::ScanContext& context) {
  const winside::WindowsSide& windows = context.windows;
  const winside::FileSystem& files = windows.files();
  std::vector<KnownGame> games;
  const std::string folder = steam_folder(windows);
  if (!files.exists(folder)) return games;
  for (const std::string& library : steam_libraries(windows, folder)) {
    const std::string install_root = winside::join_path(library, "common");
    const auto listing = files.list_entry_types(library);
    if (!listing) continue;
    for (const winside::TypedEntry& entry : *listing) {
      if (!entry.name.starts_with("appmanifest_") || !entry.name.ends_with(".acf")) continue;
      const auto text = read_text(files, entry.path);
      if (!text) continue;
      if (auto game = steam_manifest_record(files, install_root, *text)) games.push_back(std::move(*game));
    }
  }
  return games;
}

}  // namespace quorlane::detection::launchers
