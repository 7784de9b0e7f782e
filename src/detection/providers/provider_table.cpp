#include "detection/providers/provider_table.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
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
#include "detection/scan/text.hpp"
#include "detection/scan/walk.hpp"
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

// The final path of a file or folder, lower-cased; empty when it has none.
std::string final_key(const winside::FileSystem& files, const std::string& path) {
  const auto final_path = files.final_path(path);
  return final_path ? to_lower_unicode(*final_path) : std::string();
}

// Appends each of `more` that exists and is not listed in `out` yet: equal
// as a path, or the same place once links are resolved and case ignored
// (the registry's "c:/program files (x86)/steam" is the fixed path's
// folder).
void add_new_paths(const winside::FileSystem& files, std::vector<std::string> more, Paths& out) {
  std::vector<std::string> finals;
  for (const std::string& path : out) finals.push_back(final_key(files, path));
  for (std::string& path : more) {
    if (std::any_of(out.begin(), out.end(),
                    [&](const std::string& known) { return winside::paths_equal(known, path); })) {
      continue;
    }
    std::string key = final_key(files, path);
    if (key.empty() || std::find(finals.begin(), finals.end(), key) != finals.end()) continue;
    out.push_back(std::move(path));
    finals.push_back(std::move(key));
  }
}

bool is_folder(const winside::FileSystem& files, std::string_view path) {
  const auto metadata = files.metadata(path);
  return metadata && metadata->is_directory();
}

// The folders listed in `folder`, links to folders among them unless they
// lead back up.
std::vector<winside::TypedEntry> subfolders(const winside::FileSystem& files, std::string_view folder) {
  auto listing = files.list_entry_types(folder);
  if (!listing) return {};
  std::erase_if(*listing, [](const winside::TypedEntry& entry) { return !entry.directory || entry.loops; });
  return std::move(*listing);
}

using Targets = std::vector<WatchTarget>;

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
      {"ea", "EA App", launchers::scan_ea, ea_fingerprint_paths, "EA Desktop registry + install cache",
       ea_manifest_targets},
      {"ubisoft", "Ubisoft Connect", launchers::scan_ubisoft, ubisoft_fingerprint_paths,
       "Ubisoft Connect registry + launcher cache"},
      {"battlenet", "Battle.net", launchers::scan_battlenet, battlenet_fingerprint_paths,
       "Battle.net product database", battlenet_manifest_targets},
      {"riot", "Riot Client", launchers::scan_riot, riot_fingerprint_paths, "Riot Client installs.json",
       riot_manifest_targets},
      {"gog", "GOG Galaxy", launchers::scan_gog, gog_fingerprint_paths,
       "GOG Galaxy SQLite catalog + registry"},
      {"minecraft", "Minecraft Launchers", launchers::scan_minecraft, no_fingerprint_paths,
       "Minecraft launcher profiles / registry"},
      {"itch", "itch.io", launchers::scan_itch, itch_fingerprint_paths, "itch app receipts",
       itch_manifest_targets},
      {"amazon", "Amazon Games", launchers::scan_amazon, amazon_fingerprint_paths,
       "fuel.json manifests in Amazon library", amazon_manifest_targets},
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

std::vector<ProviderWatchTarget> collect_watch_targets(const winside::WindowsSide& windows,
                                                       std::span<const ProviderDescriptor> providers) {
  std::vector<ProviderWatchTarget> targets;
  std::vector<ProviderWatchTarget> manifests;
  for (const ProviderDescriptor& row : providers) {
    const Paths paths = row.fingerprint_paths ? row.fingerprint_paths(windows) : Paths{};
    const std::string id(row.id);
    for (const std::string& path : paths) {
      const auto kind =
          is_folder(windows.files(), path) ? WatchTarget::Kind::folder : WatchTarget::Kind::entry;
      targets.push_back({id, {path, kind}, true});
    }
    if (!row.manifest_targets || paths.empty()) continue;
    for (WatchTarget& target : row.manifest_targets(windows, paths))
      manifests.push_back({id, std::move(target), false});
  }
  std::move(manifests.begin(), manifests.end(), std::back_inserter(targets));
  return targets;
}

Paths steam_fingerprint_paths(const winside::WindowsSide& windows) {
  Paths out;
  add_existing(windows, "", R"(C:\Program Files (x86)\Steam\steamapps)", out);
  // Every library of the prefix's Steam, as its scanner finds them.
  const std::string folder = launchers::steam_folder(windows);
  if (windows.files().exists(folder))
    add_new_paths(windows.files(), launchers::steam_libraries(windows, folder), out);
  // Steam for Linux's libraries, where its manifests come and go.
  for (std::string& library : launchers::steam_linux_libraries(windows, out))
    out.push_back(std::move(library));
  return out;
}

Paths epic_fingerprint_paths(const winside::WindowsSide& windows) {
  return under_variable(windows, "ProgramData", {"Epic/EpicGamesLauncher/Data/Manifests"});
}

Paths ea_fingerprint_paths(const winside::WindowsSide& windows) {
  Paths out = under_variable(windows, "ProgramData", {"EA Desktop", "Electronic Arts/EA Desktop"});
  add_new_paths(windows.files(), launchers::ea_manifest_roots(windows), out);
  return out;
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
  Paths out = under_variable(windows, "APPDATA", {"itch/apps"});
  add_new_paths(windows.files(), launchers::itch_apps_folders(windows), out);
  return out;
}

Paths amazon_fingerprint_paths(const winside::WindowsSide& windows) {
  Paths out;
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    add_existing(windows, "", std::string(1, letter) + R"(:\Amazon Games\Library)", out);
  }
  add_new_paths(windows.files(), launchers::amazon_library_roots(windows), out);
  return out;
}

Paths playnite_fingerprint_paths(const winside::WindowsSide& windows) {
  return launchers::playnite_library_roots(windows);
}

Paths heroic_fingerprint_paths(const winside::WindowsSide& windows) {
  return launchers::heroic_data_paths(windows);
}

Paths no_fingerprint_paths(const winside::WindowsSide& /*windows*/) { return {}; }

Targets battlenet_manifest_targets(const winside::WindowsSide& windows, std::span<const std::string> paths) {
  Targets out;
  for (const std::string& path : paths) {
    const std::string agent = winside::join_path(path, "Agent");
    if (is_folder(windows.files(), agent)) {
      out.push_back({winside::join_path(agent, "product.db"), WatchTarget::Kind::entry});
    }
  }
  return out;
}

Targets riot_manifest_targets(const winside::WindowsSide& windows, std::span<const std::string> paths) {
  Targets out;
  for (const std::string& path : paths) {
    const std::string metadata = winside::join_path(path, "Metadata");
    if (!is_folder(windows.files(), metadata)) continue;
    out.push_back({metadata, WatchTarget::Kind::folder});
    for (winside::TypedEntry& product : subfolders(windows.files(), metadata))
      out.push_back({std::move(product.path), WatchTarget::Kind::folder});
  }
  return out;
}

Targets ea_manifest_targets(const winside::WindowsSide& windows, std::span<const std::string> paths) {
  const winside::FileSystem& files = windows.files();
  const Paths roots = launchers::ea_manifest_roots(windows);
  Targets out;
  // The folders whose entries the manifest walk reads: seven levels below
  // each root, within the walks' entry budget.
  std::size_t budget = kWalkEntryLimit;
  const std::function<void(std::string_view, unsigned)> below = [&](std::string_view folder, unsigned level) {
    for (winside::TypedEntry& entry : subfolders(files, folder)) {
      if (budget == 0) return;
      --budget;
      out.push_back({entry.path, WatchTarget::Kind::folder});
      if (level + 1 < launchers::kEaManifestDepth) below(out.back().path, level + 1);
    }
  };
  for (const std::string& path : paths) {
    const bool root = std::any_of(roots.begin(), roots.end(), [&](const std::string& known) {
      return winside::paths_equal(known, path);
    });
    if (root) below(path, 1);
  }
  return out;
}

Targets itch_manifest_targets(const winside::WindowsSide& windows, std::span<const std::string> paths) {
  Targets out;
  for (const std::string& apps : paths) {
    for (const winside::TypedEntry& game : subfolders(windows.files(), apps)) {
      std::string receipts = winside::join_path(game.path, ".itch");
      const auto kind =
          is_folder(windows.files(), receipts) ? WatchTarget::Kind::folder : WatchTarget::Kind::entry;
      out.push_back({std::move(receipts), kind});
    }
  }
  return out;
}

Targets amazon_manifest_targets(const winside::WindowsSide& windows, std::span<const std::string> paths) {
  Targets out;
  for (const std::string& library : paths) {
    for (const winside::TypedEntry& game : subfolders(windows.files(), library))
      out.push_back({winside::join_path(game.path, "fuel.json"), WatchTarget::Kind::entry});
  }
  return out;
}

}  // namespace quorlane::detection::providers
