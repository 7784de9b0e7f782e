/*
 * Holds one row for each launcher or other source of games and serves the views that the rest of
 * detection takes from it. program_rows builds the rows, and checked_rows binds each scanner to
 * its source, checks the result once and keeps it for the whole run. Lookups, status order and the
 * launchers' own entries read those kept rows, while provider_table hands out a copy whose local
 * row has the scanner given to install_local_scan. The fingerprint functions name paths on the
 * machine, and the manifest functions turn those paths into finer watch targets.
 */
#include "detection/providers/provider_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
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
#include "platform/log.hpp"
#include "platform/winside/win_path.hpp"

namespace quorlane::detection::providers {

namespace winside = platform::winside;
using winside::RegistryHive;
using winside::RegistryView;

namespace {

// Guards installed_local_scan, which install_local_scan writes and provider_table reads. Both hold
// it just for the assignment, so no scanner runs under this lock.
std::mutex local_scan_lock;
// Empty until install_local_scan has been called. Until then the local row that provider_table
// hands out has an empty scan function, which a caller has to test before calling.
ScanFunction installed_local_scan;

using Paths = std::vector<std::string>;

// Appends base + sub when it exists.
void add_existing(const winside::WindowsSide& windows, std::string_view base, std::string_view sub,
                  Paths& out) {
  // The existence test runs on the joined path, so a base folder without this subfolder adds
  // nothing. Nothing is compared with what `out` already holds; callers that may meet the same
  // folder twice go through add_new_paths instead.
  std::string path = winside::join_path(base, sub);
  if (windows.files().exists(path)) out.push_back(std::move(path));
}

// The existing base\sub paths for one environment variable.
Paths under_variable(const winside::WindowsSide& windows, std::string_view variable,
                     std::initializer_list<std::string_view> subs) {
  // The result keeps the order of `subs`. A variable without a Unicode value gives an empty list
  // rather than an error, so a provider whose variable is missing simply has no paths here.
  Paths out;
  const auto base = windows.env(variable).unicode();
  if (!base) return out;
  for (const std::string_view sub : subs) add_existing(windows, *base, sub, out);
  return out;
}

// The final path of a file or folder, lower-cased; empty when it has none.
std::string final_key(const winside::FileSystem& files, const std::string& path) {
  // The empty string doubles as the mark for "no final path". add_new_paths therefore has to test
  // for it before comparing, or two unresolvable paths would count as the same place.
  const auto final_path = files.final_path(path);
  return final_path ? to_lower_unicode(*final_path) : std::string();
}

// Appends each of `more` that exists and is not listed in `out` yet: equal
// as a path, or the same place once links are resolved and case ignored
// (the registry's "c:/program files (x86)/steam" is the fixed path's
// folder).
void add_new_paths(const winside::FileSystem& files, std::vector<std::string> more, Paths& out) {
  // Runs beside `out`, one key for each listed path, so that the final path of a listed entry is
  // looked up once and not again for every candidate. Whatever is appended to `out` below must get
  // its key here too.
  std::vector<std::string> finals;
  for (const std::string& path : out) finals.push_back(final_key(files, path));
  for (std::string& path : more) {
    // The comparison of the spelled paths comes first because it needs no file system. A path that
    // matches here is dropped before its final path is looked up.
    if (std::any_of(out.begin(), out.end(),
                    [&](const std::string& known) { return winside::paths_equal(known, path); })) {
      continue;
    }
    std::string key = final_key(files, path);
    // An empty key means the path leads nowhere, which is how missing paths are left out. Example:
    // with C:\Program Files (x86)\Steam listed, a link D:\Steam that resolves to that folder gets
    // the same lower-cased key and is skipped.
    if (key.empty() || std::find(finals.begin(), finals.end(), key) != finals.end()) continue;
    out.push_back(std::move(path));
    // Recording the key at once also catches duplicates within `more` itself: if two of its paths
    // resolve to one folder, the first is kept and the second finds this key.
    finals.push_back(std::move(key));
  }
}

// False covers a file as well as a path whose metadata cannot be read, so a caller cannot tell a
// missing folder from something that is no folder.
bool is_folder(const winside::FileSystem& files, std::string_view path) {
  const auto metadata = files.metadata(path);
  return metadata && metadata->is_directory();
}

// The folders listed in `folder`, links to folders among them unless they
// lead back up.
std::vector<winside::TypedEntry> subfolders(const winside::FileSystem& files, std::string_view folder) {
  // A folder that cannot be listed counts as one without subfolders. The manifest functions rely
  // on this: a folder that vanishes between two looks costs its targets and does not fail the
  // whole collection.
  auto listing = files.list_entry_types(folder);
  if (!listing) return {};
  // Entries marked as loops have to go, because ea_manifest_targets calls itself for what is
  // returned here. A link leading back up would otherwise list the same folders again at each
  // deeper level until the depth or the budget ended it.
  std::erase_if(*listing, [](const winside::TypedEntry& entry) { return !entry.directory || entry.loops; });
  return std::move(*listing);
}

using Targets = std::vector<WatchTarget>;

// The uninstall words of the launchers whose scanners take uninstall
// entries (their records under the row's source): an entry belongs to the
// launcher when a publisher word is part of its lower-cased publisher, or a
// location word of its lower-cased install location.
constexpr std::string_view kEaPublishers[] = {"electronic arts", "ea games"};
// The words are lower case because they are sought in lower-cased text. The backslash on both
// sides ties a word to a whole folder name: d:\ea games\title contains \ea games\, while d:\sea
// games\title does not.
constexpr std::string_view kEaLocations[] = {"\\ea games\\", "\\origin games\\"};
// The pair of word lists is used twice in the EA row: as the argument of scan_with and through the
// row's `uninstall` pointer, from which registry_reads_of derives the keys. Both uses must name
// the same filter, and this holds for the other launchers below as well.
constexpr launchers::UninstallFilter kEaUninstall{kEaPublishers, kEaLocations};
constexpr std::string_view kUbisoftPublishers[] = {"ubisoft"};
constexpr std::string_view kUbisoftLocations[] = {"\\ubisoft\\", "\\uplay\\"};
constexpr launchers::UninstallFilter kUbisoftUninstall{kUbisoftPublishers, kUbisoftLocations};
constexpr std::string_view kBattlenetPublishers[] = {"blizzard"};
constexpr std::string_view kBattlenetLocations[] = {"\\battle.net\\", "\\blizzard\\"};
constexpr launchers::UninstallFilter kBattlenetUninstall{kBattlenetPublishers, kBattlenetLocations};
constexpr std::string_view kRiotPublishers[] = {"riot games"};
constexpr std::string_view kRiotLocations[] = {"\\riot games\\"};
constexpr launchers::UninstallFilter kRiotUninstall{kRiotPublishers, kRiotLocations};
constexpr std::string_view kGogPublishers[] = {"gog.com", "cd projekt"};
constexpr std::string_view kGogLocations[] = {"\\gog galaxy\\games\\", "\\gog games\\"};
constexpr launchers::UninstallFilter kGogUninstall{kGogPublishers, kGogLocations};
constexpr std::string_view kRockstarPublishers[] = {"rockstar"};
// Two of these words have no closing backslash, so they match the start of a folder name: \gta is
// found in d:\games\gta v and in d:\games\gtav alike, and \red dead in d:\games\red dead
// redemption 2.
constexpr std::string_view kRockstarLocations[] = {"\\rockstar games\\", "\\gta", "\\red dead"};
constexpr launchers::UninstallFilter kRockstarUninstall{kRockstarPublishers, kRockstarLocations};
// The registry fallback: no publisher words.
constexpr std::string_view kFallbackLocations[] = {"\\rockstar games\\", "\\bethesda.net launcher\\games\\",
                                                   "\\amazon games\\"};
constexpr launchers::UninstallFilter kFallbackUninstall{{}, kFallbackLocations};

// A scanner that takes its launcher's uninstall words, as a row's scan.
template <auto scanner, const launchers::UninstallFilter& words>
std::vector<KnownGame> scan_with(const ScanContext& context) {
  // The scanner and its words are template arguments, so each combination is a plain function that
  // fits a row's scan without a capture. The filter is passed by reference and therefore has to be
  // an object of static storage, as the constants above are.
  return scanner(context, words);
}

// Where the prefix's Steam says it lies (its scanner and probe read it).
constexpr std::string_view kSteamKey = "Software\\Valve\\Steam";
// The Steam row uses this value for its probe and among its registry reads, and the local row
// lists it too, so a change of the name reaches all of them from here.
constexpr std::string_view kSteamPathValue = "SteamPath";

// These paths stand beside an environment variable in the probe folders and are Windows' usual
// values for ProgramFiles, ProgramFiles(x86) and ProgramData.
constexpr std::string_view kProgramFiles = "C:\\Program Files";
constexpr std::string_view kProgramFilesX86 = "C:\\Program Files (x86)";
constexpr std::string_view kProgramData = "C:\\ProgramData";
// Paired with APPDATA and LOCALAPPDATA, whose usual values contain the user's name and so have no
// fixed spelling that could stand here.
constexpr std::string_view kDriveRoot = "C:\\";

// Steam for Linux, which the scan reads with or without a prefix.
void steam_linux_candidates(const winside::WindowsSide& side, Paths& candidates) {
  for (std::string& folder : launchers::steam_linux_folders(side)) candidates.push_back(std::move(folder));
}

// The prefix has no HOME of its own: the Linux user's home, where Heroic
// for Linux keeps its data, stands in for it.
void heroic_home_candidates(const winside::WindowsSide& side, Paths& candidates) {
  // A HOME set on the Windows side wins over the host's home folder. When neither is known, the
  // function adds nothing, since both folders below hang on it.
  auto home = side.env("HOME").unicode();
  if (!home) home = side.host_home();
  if (!home) return;
  candidates.push_back(winside::join_path(winside::join_path(*home, ".config"), "heroic"));
  // The data folder of the Flatpak package: Flatpak keeps an application's files under ~/.var/app
  // and its id. It is listed in addition to ~/.config/heroic because an installation uses one or
  // the other.
  candidates.push_back(winside::join_path(*home, ".var/app/com.heroicgameslauncher.hgl"));
}

// Wherever the scanner finds a Minecraft: the Linux user's ~/.minecraft
// and the other launchers' data folders, each not listed yet.
void minecraft_scanner_candidates(const winside::WindowsSide& side, Paths& candidates) {
  const auto add = [&candidates](std::string folder) {
    // Compares the spelling of the paths alone. Unlike add_new_paths, it neither resolves links
    // nor asks whether the folder exists, so a candidate added here may be missing on the machine.
    const bool listed = std::any_of(candidates.begin(), candidates.end(), [&](const std::string& known) {
      return winside::paths_equal(known, folder);
    });
    if (!listed) candidates.push_back(std::move(folder));
  };
  for (std::string& folder : launchers::minecraft_java_folders(side)) add(std::move(folder));
  for (const launchers::MinecraftLauncher& launcher : launchers::kMinecraftLaunchers) {
    // A launcher without a folder on this side gives none and is passed over. A folder that the
    // row's fixed probe folders or the loop above already supplied is not listed a second time.
    if (auto folder = launchers::minecraft_launcher_folder(side, launcher)) add(std::move(*folder));
  }
}

// A game of Steam for Linux only: the prefix's Steam does not have it.
bool steam_game_only_on_linux(const winside::WindowsSide& side, std::string_view app_id) {
  // Both lists come from one call, so the two answers rest on the same reading of the libraries.
  // An app in both lists gives false, and so does an app in neither; true needs a miss in the
  // prefix's libraries and a hit in the Linux ones.
  const winside::FileSystem& files = side.files();
  const launchers::SteamLibraries libraries = launchers::steam_library_list(side);
  return !launchers::steam_app_in_libraries(files, libraries.prefix, app_id) &&
         launchers::steam_app_in_libraries(files, libraries.linux_native, app_id);
}

using Status = StatusReport::Kind;
using Titles = ListRule::Titles;

// The program's rows, in scan order.
std::vector<ProviderDescriptor> program_rows() {
  return {
      {
          .id = "steam",
          .display_name = "Steam",
          .scan = launchers::scan_steam,
          .fingerprint_paths = steam_fingerprint_paths,
          .method = "Steam library manifests (appmanifest_*.acf) + libraryfolders.vdf",
          .source = "steam",
          .default_confidence = 0.98F,
          .presence = Presence::by_paths,
          .counter = ReportCounter::launcher_manifests,
          .pass = BuildPass::every_build,
          .empty_reason = kNoFingerprintPathsReason,
          .registry_reads = {{RegistryHive::current_user, RegistryView::native, kSteamKey, kSteamPathValue}},
          .status = {Status::probed, 1},
          .probe = {.registry_value = LauncherProbe::RegistryValue{kSteamKey, kSteamPathValue},
                    .folders = {{"ProgramFiles(x86)", kProgramFilesX86, "Steam"},
                                {"ProgramFiles", kProgramFiles, "Steam"}},
                    .on_every_drive = {"Steam", "SteamLibrary"},
                    .more = steam_linux_candidates},
          .list = {.listed_under = "steam", .id_keys = {"steamAppId"}},
          .launch = {.ids = LaunchIds::digits,
                     .before = "steam://run/",
                     .desktop_only = steam_game_only_on_linux},
          .own = {.what = "Steam's client, its services and the tools it installs beside games",
                  // Steamworks Common Redistributables and Steamworks SDK Redist.
                  .entry_ids = {"steam:228980", "steam:1007"},
                  .programs = {"steam.exe", "steamservice.exe"},
                  .libraries = {{"steamapps"}, {"common", "steamapps"}, {"steamlibrary"}}},
      },
      {
          .id = "epic",
          .display_name = "Epic Games Launcher",
          .scan = launchers::scan_epic,
          .fingerprint_paths = epic_fingerprint_paths,
          .method = "Epic install manifests (*.item)",
          .source = "epic",
          .default_confidence = 0.98F,
          .presence = Presence::by_paths,
          .counter = ReportCounter::launcher_manifests,
          .pass = BuildPass::every_build,
          .empty_reason = kNoFingerprintPathsReason,
          .status = {Status::probed, 2},
          .probe = {.folders = {{"ProgramFiles(x86)", kProgramFilesX86, "Epic Games\\Launcher"},
                                {"ProgramFiles", kProgramFiles, "Epic Games\\Launcher"},
                                {"ProgramData", kProgramData, "Epic\\EpicGamesLauncher"}}},
          .list = {.listed_under = "epic", .id_keys = {"epicCatalogItemId"}},
          .launch = {.ids = LaunchIds::plain,
                     .before = "com.epicgames.launcher://apps/",
                     .after = "?action=launch&silent=true"},
          .own = {.what = "the Epic Games Launcher and Epic Online Services",
                  .folder_names = {"epic online services"},
                  .programs = {"epicgameslauncher.exe", "epicwebhelper.exe", "epiconlineserviceshost.exe",
                               "epiconlineservices.exe"},
                  .libraries = {{"epic games"}}},
      },
      {
          .id = "xbox",
          .display_name = "Xbox / Microsoft Store",
          .scan = launchers::scan_xbox,
          .fingerprint_paths = no_fingerprint_paths,
          .method = "AppxManifest via PowerShell / registry",
          .source = "xbox",
          .default_confidence = 0.98F,
          .presence = Presence::by_games,
          .counter = ReportCounter::launcher_manifests,
          .pass = BuildPass::every_build,
          .empty_reason = "No Xbox / Microsoft Store packages returned by AppxManifest probe (launcher not "
                          "installed, no games installed, or PowerShell blocked).",
          .status = {Status::always_installed, 3},
          .list = {.listed_under = "xbox", .id_keys = {"packageFamilyName", "xboxTitle"}},
          .launch = {.ids = LaunchIds::plain, .before = "ms-xbl-launch://game?PFN="},
          .own = {.what = "the Xbox app's services",
                  .unscored_programs = {"xboxappservices.exe", "gamingservices.exe", "gameinputsvc.exe"},
                  .libraries = {{"xboxgames"}}},
      },
      {
          .id = "ea",
          .display_name = "EA App",
          .scan = scan_with<launchers::scan_ea, kEaUninstall>,
          .fingerprint_paths = ea_fingerprint_paths,
          .method = "EA Desktop registry + install cache",
          .manifest_targets = ea_manifest_targets,
          .source = "ea",
          .default_confidence = 0.95F,
          .presence = Presence::by_paths,
          .counter = ReportCounter::launcher_manifests,
          .pass = BuildPass::every_build,
          .empty_reason = kNoFingerprintPathsReason,
          .uninstall = &kEaUninstall,
          .status = {Status::probed, 4},
          .probe = {.folders = {{"ProgramFiles", kProgramFiles, "Electronic Arts\\EA Desktop"},
                                {"ProgramFiles(x86)", kProgramFilesX86, "Electronic Arts\\EA Desktop"},
                                {"ProgramFiles(x86)", kProgramFilesX86, "Origin"},
                                {"ProgramData", kProgramData, "EA Desktop"}}},
          .list = {.listed_under = "ea"},
          .launch = {.ids = LaunchIds::plain_colon, .before = "origin2://library/open/"},
          .own = {.what = "the EA app and Origin",
                  .folder_names = {"ea desktop"},
                  .programs = {"eadesktop.exe", "eabackgroundservice.exe", "origin.exe", "ealocalhostsvc.exe",
                               "activationui.exe"},
                  .unscored_programs = {"eaapp.exe", "easteamproxy.exe"},
                  .libraries = {{"ea games"}, {"origin games"}}},
      },
      {
          .id = "ubisoft",
          .display_name = "Ubisoft Connect",
          .scan = scan_with<launchers::scan_ubisoft, kUbisoftUninstall>,
          .fingerprint_paths = ubisoft_fingerprint_paths,
          .method = "Ubisoft Connect registry + launcher cache",
          .source = "ubisoft",
          .default_confidence = 0.95F,
          .presence = Presence::by_paths,
          .counter = ReportCounter::launcher_manifests,
          .pass = BuildPass::every_build,
          .empty_reason = kNoFingerprintPathsReason,
          .uninstall = &kUbisoftUninstall,
          .registry_reads = {{RegistryHive::local_machine, RegistryView::wow64_32,
                              launchers::kUbisoftInstallsKey}},
          .status = {Status::probed, 5},
          .probe = {.folders = {{"ProgramFiles(x86)", kProgramFilesX86, "Ubisoft\\Ubisoft Game Launcher"},
                                {"ProgramFiles", kProgramFiles, "Ubisoft\\Ubisoft Game Launcher"},
                                {"LOCALAPPDATA", kDriveRoot, "Ubisoft Game Launcher"}}},
          .list = {.listed_under = "ubisoft"},
          .launch = {.ids = LaunchIds::plain, .before = "uplay://launch/", .after = "/0"},
          .own = {.what = "Ubisoft Connect",
                  .folder_names = {"ubisoft game launcher"},
                  .programs = {"upc.exe", "ubisoftconnect.exe", "uplaywebcore.exe", "uplayservice.exe"},
                  .unscored_programs = {"uplay.exe", "ubisoft game launcher.exe"},
                  .libraries = {{"ubisoft"}}},
      },
      {
          .id = "battlenet",
          .display_name = "Battle.net",
          .scan = scan_with<launchers::scan_battlenet, kBattlenetUninstall>,
          .fingerprint_paths = battlenet_fingerprint_paths,
          .method = "Battle.net product database",
          .manifest_targets = battlenet_manifest_targets,
          .source = "battlenet",
          .default_confidence = 0.95F,
          .presence = Presence::by_paths,
          .counter = ReportCounter::launcher_manifests,
          .pass = BuildPass::every_build,
          .empty_reason = kNoFingerprintPathsReason,
          .uninstall = &kBattlenetUninstall,
          .status = {Status::probed, 6},
          .probe = {.folders = {{"ProgramFiles(x86)", kProgramFilesX86, "Battle.net"},
                                {"ProgramFiles", kProgramFiles, "Battle.net"},
                                {"ProgramData", kProgramData, "Battle.net"}}},
          .list = {.listed_under = "battlenet"},
          .launch = {.ids = LaunchIds::plain, .before = "battlenet://"},
          .own = {.what = "Battle.net's own client and agent",
                  .entry_ids = {"battlenet:agent", "battlenet:battle.net"},
                  .folder_names = {"battle.net"},
                  .programs = {"battle.net.exe", "battle.net launcher.exe"},
                  .programs_in_folder = {{"agent.exe", "battle.net"}},
                  .unscored_programs = {"agent.exe"}},
      },
      {
          .id = "riot",
          .display_name = "Riot Client",
          .scan = scan_with<launchers::scan_riot, kRiotUninstall>,
          .fingerprint_paths = riot_fingerprint_paths,
          .method = "Riot Client installs.json",
          .manifest_targets = riot_manifest_targets,
          .source = "riot",
          .default_confidence = 0.95F,
          .presence = Presence::by_paths,
          .counter = ReportCounter::launcher_manifests,
          .pass = BuildPass::every_build,
          .empty_reason = kNoFingerprintPathsReason,
          .uninstall = &kRiotUninstall,
          .status = {Status::probed, 7},
          .probe = {.folders = {{"ProgramFiles(x86)", kProgramFilesX86, "Riot Vanguard"},
                                {"ProgramFiles", kProgramFiles, "Riot Games"},
                                {"ProgramFiles(x86)", kProgramFilesX86, "Riot Games"},
                                {"ProgramData", kProgramData, "Riot Games"}}},
          .list = {.listed_under = "riot"},
          .launch = {.ids = LaunchIds::plain, .before = "riotclient://open?product="},
          .own = {.what = "the Riot Client and Riot Vanguard, Riot's anti-cheat service",
                  .entry_ids = {"riot:riot_client", "riot:keystone"},
                  .folder_names = {"riot vanguard", "riot client", "riotclientelectron"},
                  .programs = {"riotclientservices.exe", "riotclientux.exe", "riotclientuxrender.exe",
                               "riot client.exe", "vgc.exe", "vgtray.exe"},
                  .libraries = {{"riot games"}}},
      },
      {
          .id = "gog",
          .display_name = "GOG Galaxy",
          .scan = scan_with<launchers::scan_gog, kGogUninstall>,
          .fingerprint_paths = gog_fingerprint_paths,
          .method = "GOG Galaxy SQLite catalog + registry",
          .source = "gog",
          .default_confidence = 0.95F,
          .presence = Presence::by_paths,
          .counter = ReportCounter::launcher_manifests,
          .pass = BuildPass::every_build,
          .empty_reason = kNoFingerprintPathsReason,
          .uninstall = &kGogUninstall,
          .registry_reads = {{RegistryHive::local_machine, RegistryView::wow64_32, launchers::kGogGamesKey}},
          .status = {Status::probed, 8},
          .probe = {.folders = {{"ProgramFiles(x86)", kProgramFilesX86, "GOG Galaxy"},
                                {"ProgramFiles", kProgramFiles, "GOG Galaxy"},
                                {"ProgramData", kProgramData, "GOG.com\\Galaxy"}}},
          .list = {.listed_under = "gog"},
          .launch = {.ids = LaunchIds::no_launch},
          .own = {.what = "GOG Galaxy",
                  .folder_names = {"gog galaxy"},
                  .programs = {"galaxyclient.exe", "galaxyclient helper.exe", "galaxycommunication.exe"},
                  .unscored_programs = {"goggalaxy.exe", "goggalaxynotifications.exe", "goggalaxyclient.exe"},
                  .libraries = {{"gog games"}}},
      },
      {
          .id = "minecraft",
          .display_name = "Minecraft Launchers",
          .scan = launchers::scan_minecraft,
          .fingerprint_paths = no_fingerprint_paths,
          .method = "Minecraft launcher profiles / registry",
          .source = "minecraft",
          .default_confidence = 0.85F,
          .presence = Presence::by_games,
          .counter = ReportCounter::launcher_manifests,
          .pass = BuildPass::every_build,
          .empty_reason = "No Minecraft launcher profiles or registry entries found on this machine.",
          .status = {Status::probed, 10},
          // The game folders (.minecraft) are no launcher's own.
          .probe = {.folders = {{"APPDATA", kDriveRoot, ".minecraft"},
                                {"ProgramFiles(x86)", kProgramFilesX86, "Minecraft Launcher"},
                                {"ProgramFiles", kProgramFiles, "Minecraft Launcher"},
                                {"LOCALAPPDATA", kDriveRoot, "Programs\\MinecraftLauncher"},
                                {"LOCALAPPDATA", kDriveRoot,
                                 "Packages\\Microsoft.MinecraftUWP_8wekyb3d8bbwe"}},
                    .more = minecraft_scanner_candidates,
                    .own_folders = false},
          .list = {.listed_under = "minecraft",
                   .titles = Titles::with_word_while_installed,
                   .word = "minecraft"},
          .launch = {.ids = LaunchIds::not_taken, .before = "minecraft://"},
      },
      {
          .id = "itch",
          .display_name = "itch.io",
          .scan = launchers::scan_itch,
          .fingerprint_paths = itch_fingerprint_paths,
          .method = "itch app receipts",
          .manifest_targets = itch_manifest_targets,
          .source = "itch",
          .default_confidence = 0.85F,
          .presence = Presence::by_paths,
          .counter = ReportCounter::launcher_manifests,
          .pass = BuildPass::every_build,
          .empty_reason = kNoFingerprintPathsReason,
          .status = {Status::probed, 9},
          // The last directly in the profile folder; left out without a profile.
          .probe = {.folders = {{"APPDATA", kDriveRoot, "itch"},
                                {"APPDATA", kDriveRoot, "itch\\apps"},
                                {"LOCALAPPDATA", kDriveRoot, "itch"},
                                {"USERPROFILE", std::nullopt, "itch\\apps"}}},
          .list = {.listed_under = "itch", .id_keys = {"itchCaveId", "itchSlug"}},
          .launch = {.ids = LaunchIds::cave,
                     .before = "itch://caves/",
                     .after = "/launch",
                     .catalog_key = "itchCaveId"},
          .own = {.what = "the itch app", .programs = {"itch.exe"}, .libraries = {{"apps", "itch"}}},
      },
      {
          .id = "amazon",
          .display_name = "Amazon Games",
          .scan = launchers::scan_amazon,
          .fingerprint_paths = amazon_fingerprint_paths,
          .method = "fuel.json manifests in Amazon library",
          .manifest_targets = amazon_manifest_targets,
          .source = "amazon",
          .default_confidence = 0.95F,
          .presence = Presence::by_paths,
          .counter = ReportCounter::launcher_manifests,
          .pass = BuildPass::every_build,
          .empty_reason = kNoFingerprintPathsReason,
          // Where the Amazon Games app lies, which names its library folders.
          .registry_reads = {{RegistryHive::current_user, RegistryView::native, launchers::kAmazonLauncherKey,
                              "InstallLocation"}},
          .status = {Status::probed, 11},
          .probe = {.folders = {{"LOCALAPPDATA", kDriveRoot, "Amazon Games"},
                                {"ProgramFiles", kProgramFiles, "Amazon Games"}},
                    .on_every_drive = {"Amazon Games"}},
          // The Amazon scanner keeps the product id as amazonAsin.
          .list = {.listed_under = "amazon", .id_keys = {"amazonProductId", "amazonAsin"}},
          .launch = {.ids = LaunchIds::plain, .before = "amazon-games://play/"},
          .own = {.what = "the Amazon Games app",
                  .programs = {"amazon games.exe", "amazon games ui.exe"},
                  .libraries = {{"library", "amazon games"}}},
      },
      {
          .id = "playnite",
          .display_name = "Playnite Library",
          .scan = launchers::scan_playnite,
          .fingerprint_paths = playnite_fingerprint_paths,
          .method = "Playnite user library JSON",
          .source = "playnite",
          .default_confidence = 0.90F,
          .presence = Presence::by_paths,
          .counter = ReportCounter::launcher_manifests,
          .pass = BuildPass::every_build,
          .empty_reason = kNoFingerprintPathsReason,
          .status = {Status::probed, 12},
          .probe = {.folders = {{"APPDATA", kDriveRoot, "Playnite"},
                                {"LOCALAPPDATA", kDriveRoot, "Playnite"},
                                {"ProgramFiles", kProgramFiles, "Playnite"}}},
          .list = {.listed_under = "playnite", .id_keys = {"playniteGameId"}},
          .launch = {.ids = LaunchIds::plain, .before = "playnite://playnite/start/"},
          .own = {.what = "Playnite", .programs = {"playnite.desktopapp.exe", "playnite.fullscreenapp.exe"}},
      },
      {
          .id = "heroic",
          .display_name = "Heroic Games Launcher",
          .scan = launchers::scan_heroic,
          .fingerprint_paths = heroic_fingerprint_paths,
          .method = "Heroic GamesConfig + store cache",
          .source = "heroic",
          .default_confidence = 0.90F,
          .presence = Presence::by_paths,
          .counter = ReportCounter::launcher_manifests,
          .pass = BuildPass::every_build,
          .empty_reason = kNoFingerprintPathsReason,
          .status = {Status::probed, 13},
          .probe = {.folders = {{"APPDATA", kDriveRoot, "heroic"},
                                {"LOCALAPPDATA", kDriveRoot, "Programs\\heroic"},
                                {"ProgramFiles", kProgramFiles, "Heroic Games Launcher"}},
                    .more = heroic_home_candidates},
          .list = {.listed_under = "heroic", .id_keys = {"heroicAppName"}},
          .launch = {.ids = LaunchIds::plain, .before = "heroic://launch/"},
          .own = {.what = "the Heroic Games Launcher",
                  .programs = {"heroic.exe"},
                  .libraries = {{"heroic", "games"}}},
      },
      {
          .id = "rockstar",
          .display_name = "Rockstar Games Launcher",
          .scan = scan_with<launchers::scan_rockstar, kRockstarUninstall>,
          .fingerprint_paths = no_fingerprint_paths,
          .method = "Rockstar Launcher registry",
          .source = "rockstar",
          .default_confidence = 0.95F,
          .presence = Presence::by_games,
          .counter = ReportCounter::launcher_manifests,
          .pass = BuildPass::every_build,
          .empty_reason = "Rockstar Games Launcher registry keys not present.",
          .uninstall = &kRockstarUninstall,
          .status = {Status::probed, 14},
          .probe = {.folders = {{"ProgramFiles", kProgramFiles, "Rockstar Games\\Launcher"},
                                {"ProgramFiles(x86)", kProgramFilesX86, "Rockstar Games\\Launcher"}}},
          .list = {.listed_under = "rockstar", .id_keys = {"rockstarTitleId"}},
          .launch = {.ids = LaunchIds::plain, .before = "rockstar://launch/"},
          .own = {.what = "the Rockstar Games Launcher",
                  .programs = {"rockstarservice.exe"},
                  .programs_in_folder = {{"launcher.exe", "rockstar games"}},
                  .unscored_programs = {"rockstargameslauncher.exe"},
                  .libraries = {{"rockstar games"}}},
      },
      {
          .id = "local",
          .display_name = "Local Executables",
          .scan = {},
          .fingerprint_paths = no_fingerprint_paths,
          .method = "Filesystem scan of common install roots",
          .installed_scan = true,
          .source = "local",
          .yields_to_covering = true,
          .default_confidence = 0.70F,
          .presence = Presence::by_games,
          .counter = ReportCounter::filesystem_scan,
          .pass = BuildPass::full_build_only,
          .empty_reason =
              "Filesystem heuristic scan found no plausible game executables in common install roots.",
          // Where the prefix's Steam lies, whose libraries are scan roots.
          .registry_reads = {{RegistryHive::current_user, RegistryView::native, kSteamKey, kSteamPathValue}},
          .status = {Status::always_installed, 15},
          // The Minecraft titles are the Minecraft launchers'.
          .list = {.listed_under = "local", .titles = Titles::without_word, .word = "minecraft"},
          .launch = {.ids = LaunchIds::no_launch},
      },
      {
          .id = "legacy",
          .display_name = "Registry Fallback (Bethesda/Amazon)",
          .scan = scan_with<launchers::scan_legacy_registry, kFallbackUninstall>,
          .fingerprint_paths = no_fingerprint_paths,
          .method = "Uninstall registry keys",
          .source = "launcher",
          .default_confidence = 0.60F,
          .presence = Presence::by_games,
          .counter = ReportCounter::registry_fallback,
          .pass = BuildPass::every_build,
          .empty_reason = "No matching entries in Windows Uninstall registry.",
          .uninstall = &kFallbackUninstall,
          .status = {Status::not_reported},
          .list = {.listed_under = "local"},
          .launch = {.ids = LaunchIds::no_launch},
      },
      {
          .id = "wellknown",
          .display_name = "Well-Known Process Aliases",
          .scan = scan_wellknown,
          .fingerprint_paths = no_fingerprint_paths,
          .method = "Running process \u2192 known game alias",
          .source = "wellknown",
          .default_confidence = 0.55F,
          .presence = Presence::by_games,
          .counter = ReportCounter::running_processes,
          .pass = BuildPass::every_build,
          .empty_reason = "No running processes matched a known game alias.",
          .status = {Status::not_reported},
          .list = {.listed_under = "local"},
          .launch = {.ids = LaunchIds::no_launch},
      },
  };
}

// A row's scan: its scanner, handed the row's source in its context.
ScanFunction under_source(ScanFunction scan, std::string_view source) {
  // An empty function has to stay empty. A wrapper around it would look callable, would hide the
  // missing scanner from provider_row_gaps, and would throw std::bad_function_call when run.
  if (!scan) return scan;
  // `source` is captured as a view, so the text it points to must outlive the returned function.
  // The scanner itself is moved into the closure.
  return [scan = std::move(scan), source](const ScanContext& context) {
    // The context is copied so that setting the source does not change the caller's, which may be
    // handed to the next row's scan.
    ScanContext own = context;
    own.source = source;
    return scan(own);
  };
}

// The table's own check, run once as it is first built: a fault is a
// fault of the program, so it does not start.
const std::vector<ProviderDescriptor>& checked_rows() {
  // A static local is initialised once even when several threads arrive together; the others wait
  // until the check is through. Nothing called inside the initialiser may come back to
  // checked_rows, because entering it again during its own initialisation is undefined. That is
  // why provider_row_gaps takes the rows as an argument.
  static const std::vector<ProviderDescriptor> rows = [] {
    std::vector<ProviderDescriptor> built = program_rows();
    // Binding comes before the check, which still works because under_source leaves an empty scan
    // empty. The local row has none at this point and passes through its installed_scan mark.
    for (ProviderDescriptor& row : built) row.scan = under_source(std::move(row.scan), row.source);
    const std::vector<std::string> gaps = provider_row_gaps(built);
    if (!gaps.empty()) {
      // The check gathers its findings over the whole table, so one start logs every gap at once
      // instead of revealing them one by one.
      for (const std::string& gap : gaps) platform::log_line("[detection] provider table: " + gap);
      std::abort();
    }
    return built;
  }();
  return rows;
}

// Adds `fault` for `row` to `gaps` when `bad`.
void gap_if(bool bad, const ProviderDescriptor& row, std::string_view fault, std::vector<std::string>& gaps) {
  // The row's id opens the message, for example "steam: no source". A row without an id still gets
  // a readable line through the placeholder.
  if (bad) gaps.push_back(fmt::format("{}: {}", row.id.empty() ? "(no id)" : row.id, fault));
}

// Digits, hyphens and capitals are refused, and so is an empty id. The comparison with 'a' and 'z'
// does not depend on the locale, as std::islower would.
bool lower_ascii_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

// The span points into rows that last as long as the program. In these rows the local scan is
// empty even after install_local_scan; whoever wants to run the scans takes provider_table.
std::span<const ProviderDescriptor> provider_rows() { return checked_rows(); }

// The id is compared exactly, case included, and an unknown one gives null. The pointer stays
// valid for the whole run, but the local row found this way has an empty scan function.
const ProviderDescriptor* find_provider(std::string_view provider_id) {
  for (const ProviderDescriptor& row : checked_rows()) {
    if (row.id == provider_id) return &row;
  }
  return nullptr;
}

// Source and id are the same word in the rows above except for the registry fallback, whose id is
// "legacy" and whose source is "launcher". Looking up "launcher" therefore succeeds here and gives
// null in find_provider. The first match is enough, because the table check refuses a source that
// is given twice.
const ProviderDescriptor* find_provider_by_source(std::string_view source) {
  for (const ProviderDescriptor& row : checked_rows()) {
    if (row.source == source) return &row;
  }
  return nullptr;
}

// Works on the rows handed in and never on the kept table, so it can run while that table is still
// being built. An empty result means that no rule was broken; the checks of single rows come
// first, followed by those that compare rows.
std::vector<std::string> provider_row_gaps(std::span<const ProviderDescriptor> rows) {
  std::vector<std::string> gaps;
  for (const ProviderDescriptor& row : rows) {
    gap_if(!lower_ascii_id(row.id), row, "the id is not lower-case ASCII letters", gaps);
    gap_if(row.display_name.empty(), row, "no display name", gaps);
    gap_if(row.method.empty(), row, "no method", gaps);
    gap_if(!row.fingerprint_paths, row, "no fingerprint-paths function", gaps);
    // One of the two is enough: a scanner of its own, or the mark that the scanner is installed
    // later, as in the local row.
    gap_if(!row.scan && !row.installed_scan, row, "no scan function", gaps);
    gap_if(row.source.empty(), row, "no source", gaps);
    // Written as a negated range so that a NaN fails as well: both comparisons are false for it,
    // and the negation reports the row. Zero is refused and 1 is allowed.
    gap_if(!(row.default_confidence > 0.0F && row.default_confidence <= 1.0F), row,
           "no default confidence in (0, 1]", gaps);
    gap_if(row.presence == Presence::unstated, row, "no presence rule", gaps);
    gap_if(row.counter == ReportCounter::unstated, row, "no report counter", gaps);
    gap_if(row.pass == BuildPass::unstated, row, "no build pass", gaps);
    gap_if(row.empty_reason.empty(), row, "no empty reason", gaps);
    // A filter without publisher words is accepted, as the registry fallback has, but one without
    // location words is not.
    gap_if(row.uninstall != nullptr && row.uninstall->location_words.empty(), row,
           "uninstall entries without location words", gaps);
    gap_if(std::any_of(row.registry_reads.begin(), row.registry_reads.end(),
                       [](const RegistryRead& read) { return read.key.empty(); }),
           row, "a registry read without its key", gaps);
    gap_if(row.status.kind == Status::unstated, row, "no status rule", gaps);
    // Place 0 is reserved for rows that are not reported. A probed row with place 0 and an
    // unreported row with place 3 both make the two sides differ and are named. An unstated kind
    // is left to the check before this one, so that it yields one message and not two.
    gap_if(row.status.kind != Status::unstated &&
               (row.status.kind == Status::not_reported) != (row.status.order == 0),
           row, "a status place without a status, or a status without its place", gaps);
    // A row whose candidates come from `more` alone does not pass: the probe needs at least one
    // fixed folder or one folder sought on every drive.
    gap_if(row.status.kind == Status::probed && row.probe.folders.empty() && row.probe.on_every_drive.empty(),
           row, "probed without folders to probe", gaps);
    gap_if(row.list.listed_under.empty(), row, "no list it is listed under", gaps);
    // Both directions are covered: Titles::any must have no word, and the rules that filter by a
    // word must have one.
    gap_if((row.list.titles == Titles::any) != row.list.word.empty(), row, "a title rule without its word",
           gaps);
    gap_if(row.launch.ids == LaunchIds::unstated, row, "no launch rule", gaps);
    gap_if(row.launch.ids != LaunchIds::unstated &&
               (row.launch.ids == LaunchIds::no_launch) != row.launch.before.empty(),
           row, "a launch rule without its URL, or a URL without its rule", gaps);
  }
  // Each row is compared with the ones before it, so a pair is seen once and the fault is reported
  // for the later row. If three rows shared an id, the third would be named twice, once for each
  // earlier one.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ProviderDescriptor& row = rows[i];
    for (std::size_t j = 0; j < i; ++j) {
      gap_if(rows[j].id == row.id, row, "the id is given twice", gaps);
      gap_if(rows[j].source == row.source, row, "the source is given twice", gaps);
      // Place 0 is left out of the comparison, since the unreported rows share it.
      gap_if(row.status.order != 0 && rows[j].status.order == row.status.order, row,
             "the status place is given twice", gaps);
    }
    // Several rows may share a list: the registry fallback and the process aliases are both listed
    // under "local". The search covers the whole table, so a row may name itself or one that comes
    // later.
    const bool list_known = std::any_of(rows.begin(), rows.end(), [&](const ProviderDescriptor& other) {
      return other.id == row.list.listed_under;
    });
    gap_if(!list_known, row, "listed under a provider the table does not hold", gaps);
  }
  return gaps;
}

std::vector<RegistryRead> registry_reads_of(const ProviderDescriptor& row) {
  // Works on a copy, so the row stays as it is. The row's own reads come first, followed by one
  // read of the uninstall key for each root, and those are added just for a row that has an
  // uninstall filter.
  std::vector<RegistryRead> reads = row.registry_reads;
  if (row.uninstall != nullptr) {
    for (const launchers::UninstallRoot& root : launchers::kUninstallRoots)
      reads.push_back({root.hive, root.view, launchers::kUninstallKeyPath});
  }
  return reads;
}

std::vector<std::string_view> status_provider_ids() {
  std::vector<const ProviderDescriptor*> reported;
  for (const ProviderDescriptor& row : checked_rows()) {
    if (row.status.kind != Status::not_reported) reported.push_back(&row);
  }
  // The places are unique and not zero among the reported rows, as the table check ensures, so the
  // order has no ties and an unstable sort is enough. Example: the Minecraft row stands before the
  // itch row in the table, but place 9 puts itch ahead of Minecraft with place 10.
  std::sort(reported.begin(), reported.end(), [](const ProviderDescriptor* a, const ProviderDescriptor* b) {
    return a->status.order < b->status.order;
  });
  std::vector<std::string_view> ids;
  ids.reserve(reported.size());
  // The ids are views, which is possible because the rows behind them live until the program ends.
  // The same views taken from a provider_table copy would not have that guarantee.
  for (const ProviderDescriptor* row : reported) ids.push_back(row->id);
  return ids;
}

std::span<const NotAGameRow> launcher_not_a_game_rows() {
  using Match = NotAGameRow::Match;
  // Built on the first call and kept, from the checked rows. Rows without entries of their own,
  // such as the local one, contribute nothing.
  static const std::vector<NotAGameRow> rows = [] {
    std::vector<NotAGameRow> out;
    for (const ProviderDescriptor& provider : checked_rows()) {
      const OwnEntries& own = provider.own;
      // Within a provider, the kinds follow one another in a fixed order. One program may appear
      // under two kinds: agent.exe is listed for Battle.net once bound to the folder "battle.net"
      // and once as an unscored program without a folder.
      for (const std::string_view text : own.entry_ids) out.push_back({Match::entry_id, text, own.what});
      for (const std::string_view text : own.folder_names)
        out.push_back({Match::folder_name, text, own.what});
      for (const std::string_view text : own.programs) out.push_back({Match::program, text, own.what});
      for (const OwnEntries::InFolder& in : own.programs_in_folder)
        out.push_back({Match::program_in_folder, in.program, own.what, in.folder});
      for (const std::string_view text : own.unscored_programs)
        out.push_back({Match::unscored_program, text, own.what});
      for (const OwnEntries::Library& library : own.libraries)
        out.push_back({Match::library_folder, library.name, own.what, library.in});
    }
    return out;
  }();
  return rows;
}

std::vector<ProviderDescriptor> provider_table() {
  ScanFunction local;
  {
    // The function is copied out in a block of its own, so the lock is released before the table
    // is copied.
    const std::lock_guard<std::mutex> hold(local_scan_lock);
    local = installed_local_scan;
  }
  // A full copy of the rows, which the caller owns. A scanner installed later does not reach
  // copies already handed out; the caller has to fetch a new table for that.
  std::vector<ProviderDescriptor> table = checked_rows();
  for (ProviderDescriptor& row : table) {
    // The installed scanner gets the same wrapping as the others in checked_rows, so it too sees
    // its row's source in the context. When none has been installed, the row's scan remains empty.
    if (row.installed_scan) row.scan = under_source(local, row.source);
  }
  return table;
}

void install_local_scan(ScanFunction scan) {
  // A later call replaces the earlier scanner, and an empty function removes it. Tables fetched
  // before keep the scanner they were given.
  const std::lock_guard<std::mutex> hold(local_scan_lock);
  installed_local_scan = std::move(scan);
}

// Every row handed in must have a fingerprint_paths function, because it is called without a test;
// provider_row_gaps holds the program's own rows to that. The result keeps the order of the rows
// and, within a row, the order of its paths.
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
  // The temporary table lives until the call returns, and the results hold their own copy of each
  // id, so nothing in them points back into it.
  return collect_watch_paths(windows, provider_table());
}

std::vector<ProviderWatchTarget> collect_watch_targets(const winside::WindowsSide& windows,
                                                       std::span<const ProviderDescriptor> providers) {
  std::vector<ProviderWatchTarget> targets;
  // Kept apart while the rows are walked, so that the fingerprint paths of all rows come before
  // the first manifest target in the result.
  std::vector<ProviderWatchTarget> manifests;
  for (const ProviderDescriptor& row : providers) {
    // The paths are collected once and used twice, for the targets right below and as the starting
    // points of the row's manifest targets. A row without the function counts as one without
    // paths.
    const Paths paths = row.fingerprint_paths ? row.fingerprint_paths(windows) : Paths{};
    const std::string id(row.id);
    for (const std::string& path : paths) {
      // The kind records what the path is at this moment. A file, and also a path that has
      // vanished since it was listed, is taken as an entry.
      const auto kind =
          is_folder(windows.files(), path) ? WatchTarget::Kind::folder : WatchTarget::Kind::entry;
      // The last value sets the two sorts of target apart: true for a fingerprint path, false for
      // a manifest target.
      targets.push_back({id, {path, kind}, true});
    }
    // Manifest targets are derived from the fingerprint paths, so without any path the function is
    // not called at all.
    if (!row.manifest_targets || paths.empty()) continue;
    for (WatchTarget& target : row.manifest_targets(windows, paths))
      manifests.push_back({id, std::move(target), false});
  }
  std::move(manifests.begin(), manifests.end(), std::back_inserter(targets));
  return targets;
}

// Starts with the fixed default library, goes on with the libraries that the prefix's Steam names,
// and ends with those of Steam for Linux. The default comes first so that the later steps can
// recognise it as listed and do not repeat it.
Paths steam_fingerprint_paths(const winside::WindowsSide& windows) {
  Paths out;
  add_existing(windows, "", R"(C:\Program Files (x86)\Steam\steamapps)", out);
  // Every library of the prefix's Steam, as its scanner finds them.
  const std::string folder = launchers::steam_folder(windows);
  // Libraries are asked for just when the Steam folder is there. add_new_paths then drops those
  // that are missing or that are the default library under another spelling or through a link.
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

// Looks at the two known data folders first and then adds the scanner's manifest roots. A root
// that is one of the two folders is kept once, and ea_manifest_targets later recognises it again
// by comparing paths.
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

// The folder under APPDATA leads, and the app folders that the scanner knows follow without
// repeating it, even when they reach it by another spelling.
Paths itch_fingerprint_paths(const winside::WindowsSide& windows) {
  Paths out = under_variable(windows, "APPDATA", {"itch/apps"});
  add_new_paths(windows.files(), launchers::itch_apps_folders(windows), out);
  return out;
}

Paths amazon_fingerprint_paths(const winside::WindowsSide& windows) {
  Paths out;
  // Starts at C, so the letters A and B are never asked. For D the path tried is D:\Amazon
  // Games\Library, and a letter without a drive is passed over before any path is built.
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    if (!windows.files().has_drive(letter)) continue;
    add_existing(windows, "", std::string(1, letter) + R"(:\Amazon Games\Library)", out);
  }
  // Adds the libraries found by the scanner's own means, which may lie under other folder names.
  // One that the drive loop already found is not listed twice.
  add_new_paths(windows.files(), launchers::amazon_library_roots(windows), out);
  return out;
}

// Takes the scanner's own list as it is, with no existence test or removal of duplicates at this
// point.
Paths playnite_fingerprint_paths(const winside::WindowsSide& windows) {
  return launchers::playnite_library_roots(windows);
}

// Like Playnite's, this list comes straight from the launcher's module, so a change in where the
// scanner looks changes the fingerprint paths with it.
Paths heroic_fingerprint_paths(const winside::WindowsSide& windows) {
  return launchers::heroic_data_paths(windows);
}

// A row without paths needs this function rather than an empty one, because the table check
// refuses a missing function. The rows that use it all have Presence::by_games, so they do not
// depend on a path.
Paths no_fingerprint_paths(const winside::WindowsSide& /*windows*/) { return {}; }

Targets battlenet_manifest_targets(const winside::WindowsSide& windows, std::span<const std::string> paths) {
  Targets out;
  for (const std::string& path : paths) {
    // For C:\ProgramData\Battle.net this leads to C:\ProgramData\Battle.net\Agent\product.db. The
    // Agent folder has to exist, but the database need not: it is named as an entry without a look
    // at the file.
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
    // The Metadata folder is a target beside its product folders, since a product folder that does
    // not exist yet cannot be listed and would show up as a change in Metadata alone.
    out.push_back({metadata, WatchTarget::Kind::folder});
    for (winside::TypedEntry& product : subfolders(windows.files(), metadata))
      out.push_back({std::move(product.path), WatchTarget::Kind::folder});
  }
  return out;
}

Targets ea_manifest_targets(const winside::WindowsSide& windows, std::span<const std::string> paths) {
  const winside::FileSystem& files = windows.files();
  // Asked for again because `paths` also holds folders that are not manifest roots. The comparison
  // further down uses this list to pick out the ones to descend into.
  const Paths roots = launchers::ea_manifest_roots(windows);
  Targets out;
  // The folders whose entries the manifest walk reads: seven levels below
  // each root, within the walks' entry budget.
  std::size_t budget = kWalkEntryLimit;
  // Goes depth first: the folders below the first subfolder are listed before the second
  // subfolder. It is a std::function because the body calls itself by name, and it shares `out`
  // and `budget` by reference over all levels and roots.
  const std::function<void(std::string_view, unsigned)> below = [&](std::string_view folder, unsigned level) {
    for (winside::TypedEntry& entry : subfolders(files, folder)) {
      // The budget is one sum for all roots, so a large first root can leave nothing for the next.
      // With a budget of 3 and a root of five empty subfolders, the first three become targets and
      // the rest are left out. The levels above meet the same zero and return as well.
      if (budget == 0) return;
      --budget;
      out.push_back({entry.path, WatchTarget::Kind::folder});
      // The view of the new element's path stays usable although the call appends to `out`: the
      // callee reads it once, to list the folder, before it adds anything. The children of a root
      // are level 1, and the deepest level listed is kEaManifestDepth - 1.
      if (level + 1 < launchers::kEaManifestDepth) below(out.back().path, level + 1);
    }
  };
  for (const std::string& path : paths) {
    const bool root = std::any_of(roots.begin(), roots.end(), [&](const std::string& known) {
      return winside::paths_equal(known, path);
    });
    // The root itself is not added here, because collect_watch_targets already lists it as a
    // fingerprint path. A path that is no manifest root gets no targets below it.
    if (root) below(path, 1);
  }
  return out;
}

Targets itch_manifest_targets(const winside::WindowsSide& windows, std::span<const std::string> paths) {
  Targets out;
  for (const std::string& apps : paths) {
    for (const winside::TypedEntry& game : subfolders(windows.files(), apps)) {
      std::string receipts = winside::join_path(game.path, ".itch");
      // A game folder without a .itch folder still gives a target, of kind entry, so the place
      // where its receipts would appear is named before they exist.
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
    // One target for each game folder, whether or not its fuel.json is there already. Files that
    // lie directly in the library are no subfolders and give none.
    for (const winside::TypedEntry& game : subfolders(windows.files(), library))
      out.push_back({winside::join_path(game.path, "fuel.json"), WatchTarget::Kind::entry});
  }
  return out;
}

}  // namespace quorlane::detection::providers
