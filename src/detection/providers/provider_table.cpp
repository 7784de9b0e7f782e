#include "detection/providers/provider_table.hpp"

#include <mutex>
#include <optional>

#include "detection/launchers/amazon.hpp"
#include "detection/launchers/battlenet.hpp"
#include "detection/launchers/ea.hpp"
#include "detection/launchers/epic.hpp"
#include "detection/launchers/gog.hpp"
#include "detection/launchers/heroic.hpp"
#include "detection/launchers/itch.hpp"
#include "detection/launchers/legacy.hpp"
#include "detection/launchers/minecraft.hpp"
#include "detection/launchers/playnite.hpp"
#include "detection/launchers/riot.hpp"
#include "detection/launchers/rockstar.hpp"
#include "detection/launchers/steam.hpp"
#include "detection/launchers/ubisoft.hpp"
#include "detection/launchers/xbox.hpp"
#include "detection/providers/wellknown.hpp"
#include "platform/winside/win_path.hpp"

namespace quorlane::detection::providers {

namespace winside = platform::winside;

namespace {

std::mutex local_scan_lock;
ScanFunction installed_local_scan;

using Paths = std::vector<std::string>;

// Appends base + sub when it exists.
void add_existing(const winside::WindowsSide& windows, std::string_view base, std::string_view sub,
                  Paths& out) {
  std::string path = winside::join_path(base, sub);
  if (windows.files().exists(path)) out.push_back(std::move(path));
}

// The existing base\sub paths for one environment variable.
Paths under_variable(const winside::WindowsSide& windows, std::string_view variable,
                     std::initializer_list<std::string_view> subs) {
  Paths out;
  const auto base = windows.env(variable).unicode();
  if (!base) return out;
  for (const std::string_view sub : subs) add_existing(windows, *base, sub, out);
  return out;
}

}  // namespace

std::vector<ProviderDescriptor> provider_table() {
  ScanFunction local;
  {
    const std::lock_guard<std::mutex> hold(local_scan_lock);
    local = installed_local_scan;
  }
  return {
      {"steam", "Steam", launchers::scan_steam, steam_fingerprint_paths,
       "Steam library manifests (appmanifest_*.acf) + libraryfolders.vdf"},
      {"epic", "Epic Games Launcher", launchers::scan_epic, epic_fingerprint_paths,
       "Epic install manifests (*.item)"},
      {"xbox", "Xbox / Microsoft Store", launchers::scan_xbox, no_fingerprint_paths,
       "AppxManifest via PowerShell / registry"},
      {"ea", "EA App", launchers::scan_ea, ea_fingerprint_paths, "EA Desktop registry + install cache"},
      {"ubisoft", "Ubisoft Connect", launchers::scan_ubisoft, ubisoft_fingerprint_paths,
       "Ubisoft Connect registry + launcher cache"},
      {"battlenet", "Battle.net", launchers::scan_battlenet, battlenet_fingerprint_paths,
       "Battle.net product database"},
      {"riot", "Riot Client", launchers::scan_riot, riot_fingerprint_paths, "Riot Client installs.json"},
      {"gog", "GOG Galaxy", launchers::scan_gog, gog_fingerprint_paths,
       "GOG Galaxy SQLite catalog + registry"},
      {"minecraft", "Minecraft Launchers", launchers::scan_minecraft, no_fingerprint_paths,
       "Minecraft launcher profiles / registry"},
      {"itch", "itch.io", launchers::scan_itch, itch_fingerprint_paths, "itch app receipts"},
      {"amazon", "Amazon Games", launchers::scan_amazon, amazon_fingerprint_paths,
       "fuel.json manifests in Amazon library"},
      {"playnite", "Playnite Library", launchers::scan_playnite, playnite_fingerprint_paths,
       "Playnite user library JSON"},
      {"heroic", "Heroic Games Launcher", launchers::scan_heroic, heroic_fingerprint_paths,
       "Heroic GamesConfig + store cache"},
      {"rockstar", "Rockstar Games Launcher", launchers::scan_rockstar, no_fingerprint_paths,
       "Rockstar Launcher registry"},
      {"local", "Local Executables", std::move(local), no_fingerprint_paths,
       "Filesystem scan of common install roots"},
      {"legacy", "Registry Fallback (Bethesda/Amazon)", launchers::scan_legacy_registry, no_fingerprint_paths,
       "Uninstall registry keys"},
      {"wellknown", "Well-Known Process Aliases", scan_wellknown, no_fingerprint_paths,
       "Running process \u2192 known game alias"},
  };
}

void install_local_scan(ScanFunction scan) {
  const std::lock_guard<std::mutex> hold(local_scan_lock);
  installed_local_scan = std::move(scan);
}

std::vector<WatchPath> collect_watch_paths(const winside::WindowsSide& windows,
                                           std::span<const ProviderDescriptor> providers) {
  std::vector<WatchPath> watched;
  for (const ProviderDescriptor& row : providers) {
    for (std::string& path : row.fingerprint_paths(windows))
      watched.push_back({std::string(row.id), std::move(path)});
  }
  return watched;
}

std::vector<WatchPath> collect_watch_paths(const winside::WindowsSide& windows) {
  return collect_watch_paths(windows, provider_table());
}

Paths steam_fingerprint_paths(const winside::WindowsSide& windows) {
  Paths out;
  add_existing(windows, "", R"(C:\Program Files (x86)\Steam\steamapps)", out);
  // Steam for Linux's libraries, where its manifests come and go.
  for (std::string& library : launchers::steam_linux_libraries(windows, out))
    out.push_back(std::move(library));
  return out;
}

Paths epic_fingerprint_paths(const winside::WindowsSide& windows) {
  return under_variable(windows, "ProgramData", {"Epic/EpicGamesLauncher/Data/Manifests"});
}

Paths ea_fingerprint_paths(const winside::WindowsSide& windows) {
  return under_variable(windows, "ProgramData", {"EA Desktop", "Electronic Arts/EA Desktop"});
}

Paths ubisoft_fingerprint_paths(const winside::WindowsSide& windows) {
  return under_variable(windows, "LOCALAPPDATA", {"Ubisoft Game Launcher"});
}

Paths battlenet_fingerprint_paths(const winside::WindowsSide& windows) {
  return under_variable(windows, "ProgramData", {"Battle.net"});
}

Paths riot_fingerprint_paths(const winside::WindowsSide& windows) {
  return under_variable(windows, "ProgramData", {"Riot Games"});
}

Paths gog_fingerprint_paths(const winside::WindowsSide& windows) {
  return under_variable(windows, "ProgramData", {"GOG.com/Galaxy"});
}

Paths itch_fingerprint_paths(const winside::WindowsSide& windows) {
  return under_variable(windows, "APPDATA", {"itch/apps"});
}

Paths amazon_fingerprint_paths(const winside::WindowsSide& windows) {
  Paths out;
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    add_existing(windows, "", std::string(1, letter) + R"(:\Amazon Games\Library)", out);
  }
  return out;
}

Paths playnite_fingerprint_paths(const winside::WindowsSide& windows) {
  return launchers::playnite_library_roots(windows);
}

Paths heroic_fingerprint_paths(const winside::WindowsSide& windows) {
  return launchers::heroic_data_paths(windows);
}

Paths no_fingerprint_paths(const winside::WindowsSide& /*windows*/) { return {}; }

}  // namespace quorlane::detection::providers
