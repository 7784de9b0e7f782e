/*
 * Builds records from the Riot Client's metadata folders and adds those of the uninstall registry.
 * For each product folder the name gives product id and patchline, the settings file gives the
 * install folder, and the one client executable, looked up once beforehand, carries the launch,
 * uninstall and repair commands. Without ProgramData, the metadata folder or that executable, the
 * Riot Client part is empty and only uninstall records can remain.
 */
#include "detection/launchers/riot.hpp"

#include <algorithm>

#include "detection/launchers/shared.hpp"
#include "detection/launchers/uninstall_registry.hpp"
#include "detection/scan/read_limits.hpp"
#include "detection/scan/text.hpp"
#include "detection/scan/walk.hpp"
#include "platform/winside/unicode.hpp"
#include "platform/winside/win_path.hpp"
#include "wire/reader.hpp"

namespace quorlane::detection::launchers {

namespace winside = platform::winside;
using providers::KnownGame;

namespace {

constexpr std::string_view kInstallKey = "product_install_full_path:";

// Removes every repetition of c at both ends, paired or not; text made only of c becomes empty.
std::string_view strip_both_ends(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// Bytes that are not valid UTF-8 count as an unreadable file, so callers handle a single failure
// case.
std::optional<std::string> read_utf8(const winside::FileSystem& files, std::string_view path) {
  auto text = files.read_file(path, providers::kManifestFileLimit);
  if (!text || !winside::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

KnownGame riot_record(std::string_view source, const RiotFolderName& folder,
                      std::optional<std::string> install_dir, const std::string& client_services) {
  const RiotProductNames names = riot_product_names(folder.product_id);
  KnownGame game = launcher_record(source, folder.product_id);
  game.name = names.name;
  game.process_names = {names.executable};
  // The path must be built before install_dir is moved into the record below. Without an install
  // folder it stays unset.
  if (install_dir) game.executable_path = join_install_path(*install_dir, names.executable);
  game.install_dir = std::move(install_dir);
  game.external_ids["riotProduct"] = folder.product_id;
  game.external_ids["riotPatchline"] = folder.patchline;
  // The quotes keep a path with spaces, such as one below "Riot Games", a single argument. For the
  // folder "valorant.live" the launch command ends in --launch-product=valorant
  // --launch-patchline=live.
  const std::string quoted = "\"" + client_services + "\"";
  game.launch_command =
      quoted + " --launch-product=" + folder.product_id + " --launch-patchline=" + folder.patchline;
  game.uninstall_command =
      quoted + " --uninstall-product=" + folder.product_id + " --uninstall-patchline=" + folder.patchline;
  // Extends the launch command, which therefore has to be set by now.
  game.repair_command = *game.launch_command + " --allow-multiple-clients=true";
  return game;
}

}  // namespace

RiotProductNames riot_product_names(std::string_view product_id) {
  const auto row =
      std::find_if(kRiotProducts.begin(), kRiotProducts.end(),
                   [product_id](const RiotProduct& product) { return product.id == product_id; });
  if (row != kRiotProducts.end()) return {std::string(row->name), std::string(row->executable)};
  return {"Riot \u2014 " + std::string(product_id), "RiotClientServices.exe"};
}

RiotFolderName split_riot_folder_name(std::string_view name) {
  // Only the first dot splits: "bacon.live.x" gives "bacon" and "live.x". A name starting with a
  // dot gives an empty product id, which read_riot_installs skips.
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return {std::string(name), "live"};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::optional<std::string> riot_install_folder(const winside::FileSystem& files,
                                               std::string_view settings_text) {
  while (true) {
    // On the last line end is npos and substr takes all that is left. The trim also drops the '\r'
    // of Windows line ends and any indentation before the key.
    const std::size_t end = settings_text.find('\n');
    const std::string_view line = providers::trim_unicode_white_space(settings_text.substr(0, end));
    if (line.starts_with(kInstallKey)) {
      std::string_view value = providers::trim_unicode_white_space(line.substr(kInstallKey.size()));
      // The order matters for nested quotes: "'C:\X'" is reduced to C:\X, while '"C:\X"' keeps its
      // double quotes, because they are not outermost when they are looked for.
      value = strip_both_ends(strip_both_ends(value, '"'), '\'');
      // A value that is empty or names nothing on disk does not end the search; a later line may
      // still match.
      if (!value.empty() && files.exists(value)) return std::string(value);
    }
    if (end == std::string_view::npos) return std::nullopt;
    settings_text.remove_prefix(end + 1);
  }
}

std::optional<std::string> riot_client_services(const winside::WindowsSide& windows,
                                                std::string_view program_data) {
  const winside::FileSystem& files = windows.files();
  const std::string riot_games = winside::join_path(program_data, "Riot Games");
  // A file that is missing, not UTF-8, not JSON or not an object leads to the default location
  // below, as does one whose members name no existing path.
  if (const auto text = read_utf8(files, winside::join_path(riot_games, "RiotClientInstalls.json"))) {
    const auto document = wire::parse_json(*text);
    if (document && document->is_object()) {
      for (const char* member : {"rc_default", "rc_live"}) {
        const wire::Json* found = document->find(member);
        if (found == nullptr || !found->is_string()) continue;
        const std::string path(found->as_string());
        if (files.exists(path)) return path;
      }
    }
  }
  std::string fallback =
      winside::join_path(winside::join_path(riot_games, "Riot Client"), "RiotClientServices.exe");
  if (files.exists(fallback)) return fallback;
  return std::nullopt;
}

std::vector<KnownGame> read_riot_installs(const winside::WindowsSide& windows, std::string_view source) {
  std::vector<KnownGame> games;
  const auto program_data = windows.env("ProgramData").unicode();
  if (!program_data) return games;
  const winside::FileSystem& files = windows.files();
  const std::string metadata =
      winside::join_path(winside::join_path(*program_data, "Riot Games"), "Metadata");
  if (!files.exists(metadata)) return games;
  const auto client_services = riot_client_services(windows, *program_data);
  // All three commands of a record start with this executable, so without it no product is listed.
  if (!client_services) return games;
  const auto listing = files.list_entry_types(metadata);
  if (!listing) return games;
  for (const winside::TypedEntry& entry : *listing) {
    if (!entry.directory) continue;
    // An invalid name turns into an empty one, whose empty product id makes the loop skip the
    // folder.
    const std::string name = winside::is_valid_utf8(entry.name) ? entry.name : std::string();
    const RiotFolderName folder = split_riot_folder_name(name);
    if (folder.product_id.empty()) continue;
    // An unreadable settings file does not cost the record; it only lacks the install folder and
    // executable path.
    const auto settings = read_utf8(files, winside::join_path(entry.path, name + ".product_settings.yaml"));
    games.push_back(riot_record(
        source, folder, settings ? riot_install_folder(files, *settings) : std::nullopt, *client_services));
  }
  return games;
}

std::vector<KnownGame> scan_riot(const providers::ScanContext& context, const UninstallFilter& uninstall) {
  return with_uninstall_records(context, read_riot_installs(context.windows, context.source), uninstall);
}

}  // namespace quorlane::detection::launchers
