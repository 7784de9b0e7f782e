/*
 * Finds installed games by walking likely folders and scoring the executables in them. The roots
 * are gathered first; each folder below a root is then searched for engine markers and for its
 * best executable, and either becomes a game record or is walked into. One LocalScanRun carries
 * the start time, the results and the folders already taken through the whole walk, so the time
 * and result limits apply across roots. The paths are brought into the catalogue's form at the
 * end, once the walk is over.
 */
#include "detection/providers/local_scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "detection/launchers/steam.hpp"
#include "detection/providers/classifier.hpp"
#include "detection/providers/provider_table.hpp"
#include "detection/scan/exe_version.hpp"
#include "detection/scan/icon_color.hpp"
#include "detection/scan/not_a_game.hpp"
#include "detection/scan/path_form.hpp"
#include "detection/scan/read_limits.hpp"
#include "detection/scan/registry_string.hpp"
#include "detection/scan/text.hpp"
#include "detection/scan/walk.hpp"
#include "platform/clock.hpp"
#include "platform/fnv.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "platform/winside/unicode.hpp"
#include "platform/winside/win_path.hpp"
#include "wire/reader.hpp"

namespace quorlane::detection::providers {

namespace winside = platform::winside;

namespace {

// Below every drive root, in this order.
// clang-format off
constexpr std::array<std::string_view, 16> kDriveGameFolders = {
    "Games",        "GameLibrary",  "GamesLibrary", "Program Files\\Games", "SteamLibrary\\steamapps\\common",
    "Epic Games",   "XboxGames",    "GOG Games",    "EA Games",             "Origin Games",
    "Ubisoft",      "Ubisoft\\Ubisoft Game Launcher\\games",                "Riot Games",
    "Battle.net",   "Amazon Games\\Library",        "Rockstar Games",
};
// clang-format on

// Folders the walk neither tests nor enters (lower-cased names).
// clang-format off
constexpr std::array<std::string_view, 24> kWalkSkipDirs = {
    "amd",       "msi",         "boot",          "intel",       "razer",        "winsxs",
    "windows",   "realtek",     "corsair",       "perflogs",    "recovery",     "logitech",
    "microsoft", "windows nt",  "windowsapps",   "programdata", "$recycle.bin", "common files",
    "windowsdefender", "windowspowershell", "internet explorer", "nvidia corporation", "modifiablewindowsapps",
    "system volume information",
};
// clang-format on

// Folders of a game the picker does not enter.
// clang-format off
constexpr std::array<std::string_view, 23> kPickerSkipDirs = {
    "sdk",     "docs",      "temp",       ".git",         "tools",        ".vs",          "logs",
    "cache",   "redist",    "prereq",     "manual",       "extras",       "directx",      "support",
    "_backup", "vc_redist", "installer",  "installers",   "node_modules", "_commonredist", "prerequisites",
    "documentation", "unitycrashhandler",
};
// clang-format on

// Executables whose lower-cased names contain one of these are never picked.
constexpr std::array<std::string_view, 4> kPickerSkipExeWords = {"unins", "setup", "crash", "redist"};

// Depths count the starting folder: a picker depth of 3 covers the game folder and two levels
// below it, so "Foo\Binaries\Win64\Foo.exe" is still found from "Foo".
constexpr unsigned kMarkerDepth = 2;
constexpr unsigned kPickerDepth = 3;
constexpr float kEngineMarkerBonus = 0.2f;
// A root marker (0.55) with engine markers (0.2) just reaches this. Without a root marker even
// every other bonus gives 0.43 + 0.2 = 0.63, so an executable outside the classifier's known roots
// is not accepted.
constexpr float kAcceptScore = 0.75f;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  // Compares whole names, unlike the word search for executables: a folder "tools" is skipped,
  // "toolset" is not.
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Appends `path` to a list of distinct existing folders.
void add_distinct(const winside::FileSystem& files, std::vector<std::string>& list, std::string path) {
  // The first spelling added stays, and the list keeps the order of adding. Each new path is
  // compared with every entry, which suits short lists.
  if (!files.exists(path)) return;
  const bool known = std::any_of(list.begin(), list.end(),
                                 [&](const std::string& entry) { return winside::paths_equal(entry, path); });
  if (!known) list.push_back(std::move(path));
}

// The steamapps\common folders of the Steam libraries the registry's
// Steam folder names.
std::vector<std::string> steam_libraries(const winside::WindowsSide& side) {
  std::vector<std::string> libraries;
  const auto steam_path = read_registry_string(side.registry(), "Software\\Valve\\Steam", "SteamPath");
  // No Steam folder in the registry simply means no libraries from this source.
  if (!steam_path) return libraries;
  for (const std::string& library : launchers::steam_libraries(side, *steam_path))
    add_distinct(side.files(), libraries, winside::join_path(library, "common"));
  return libraries;
}

// The folders that hold the Epic Games Launcher's installs: the parents of
// the install locations in its manifests.
std::vector<std::string> epic_install_parents(const winside::WindowsSide& side) {
  std::vector<std::string> parents;
  const winside::EnvValue program_data = side.env("ProgramData");
  if (!program_data.is_set()) return parents;
  const winside::FileSystem& files = side.files();
  const auto listing =
      files.list_entry_types(winside::join_path(program_data.text, "Epic/EpicGamesLauncher/Data/Manifests"));
  if (!listing) return parents;
  // Each manifest stands alone: one that cannot be read or parsed, or lacks a text location, is
  // passed over and the rest still count.
  for (const winside::TypedEntry& entry : *listing) {
    if (winside::path_extension(entry.name) != "item") continue;
    const auto bytes = files.read_file(entry.path, kManifestFileLimit);
    if (!bytes) continue;
    const auto document = wire::parse_json(*bytes);
    if (!document || !document->is_object()) continue;
    // Only this member is looked at, so a manifest with unexpected values in its other members
    // still gives its folder.
    const wire::Json* location = document->find("InstallLocation");
    if (location == nullptr || !location->is_string()) continue;
    // "D:\Epic\Foo" and "D:\Epic\Bar" both give "D:\Epic", which is added once. The parent is
    // needed because the walk tests the folders below a root, not the root itself.
    const auto parent = winside::parent_path(location->as_string());
    if (parent) add_distinct(files, parents, std::string(*parent));
  }
  return parents;
}

// Appends each folder below `base` (when the variable is set and valid
// Unicode).
void add_below(const winside::WindowsSide& side, std::vector<std::string>& roots, std::string_view variable,
               std::initializer_list<std::string_view> folders) {
  const auto base = side.env(variable).unicode();
  if (!base) return;
  for (const std::string_view folder : folders)
    add_scan_root(side.files(), roots, winside::join_path(*base, folder));
}

// FNV-1a 64 of the text's bytes, as 16 lower-case hexadecimal digits.
std::string fnv1a_64_hex(std::string_view text) { return fmt::format("{:016x}", platform::fnv1a_64(text)); }

// The picker in one listed folder; `relative` is its path below the game
// folder.
void pick_executable(ListedFolder& folder, const std::string& relative, unsigned depth,
                     std::optional<ExeCandidate>& best, bool has_markers) {
  // Visits the folder's entries in listing order and recurses into subfolders. `best` is shared by
  // the whole recursion, so a deeper executable competes directly with those met earlier.
  if (depth == 0) return;
  const auto relative_of = [&relative](const ListedFolder::Entry& entry) {
    return winside::join_path(relative, platform::utf8_lossy(entry.name));
  };
  const auto& entries = folder.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ListedFolder::Entry& entry = entries[i];
    if (entry.directory) {
      // At depth 1 the recursive call would return at once, so the child is not even listed.
      if (listed(kPickerSkipDirs, entry.lowered) || depth == 1) continue;
      if (ListedFolder* child = folder.child(i)) {
        pick_executable(*child, relative_of(entry), depth - 1, best, has_markers);
      }
      continue;
    }
    // Applies to files alone: a folder with an invalid name was entered above, with its name
    // converted lossily in the relative path.
    if (!entry.valid_name) continue;
    const std::string& name = entry.lowered;
    if (!name.ends_with(".exe")) continue;
    if (std::any_of(kPickerSkipExeWords.begin(), kPickerSkipExeWords.end(),
                    [&](std::string_view word) { return name.find(word) != std::string::npos; })) {
      continue;
    }
    const std::string exe_path = platform::utf8_lossy(entry.path);
    // The file is opened only after the cheap name tests, which spares reading installers and
    // crash handlers.
    const std::optional<ExeVersionInfo> info = read_exe_version_info(folder.files(), entry.path);
    CandidateScore scored = score_unknown_candidate(entry.name, exe_path, info);
    // The markers were found for the whole game folder, so each executable in it gets the same
    // bonus. An excluded one gets it too, but the flag still rejects it below.
    if (has_markers) scored.score = std::min(scored.score + kEngineMarkerBonus, 1.0f);
    if (scored.excluded || scored.score < kAcceptScore) continue;
    // Only a strictly higher score replaces the best, so among equals the first one met wins.
    if (best && !(scored.score > best->score)) continue;
    best = ExeCandidate{entry.name,
                        relative_of(entry),
                        unknown_display_name(entry.name, info),
                        info ? info->company_name : std::nullopt,
                        info ? info->file_version : std::nullopt,
                        scored.score};
  }
}

}  // namespace

void add_scan_root(const winside::FileSystem& files, std::vector<std::string>& roots, std::string path) {
  add_distinct(files, roots, std::move(path));
}

// The order matters, since the walk takes the roots in turn and may run out of budget before the
// last. Roots may lie inside one another, such as "C:\" and "C:\Games"; the walk sorts out games
// reached twice.
std::vector<std::string> gather_scan_roots(const winside::WindowsSide& side) {
  const winside::FileSystem& files = side.files();
  std::vector<std::string> roots;
  for (const std::string_view variable : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
    // These variables can name the same folder, which then becomes a single root.
    if (auto value = side.env(variable).unicode()) add_scan_root(files, roots, std::move(*value));
  }
  add_below(side, roots, "USERPROFILE", {"Games", "Desktop\\Games", "Documents\\Games"});
  // The drives C: to Z: that the Windows side offers for scanning (Wine's
  // Z:, the whole host, is not among them).
  for (const char letter : side.drive_letters()) {
    if (letter < 'C' || letter > 'Z') continue;
    const std::string drive_root = fmt::format("{}:\\", letter);
    add_scan_root(files, roots, drive_root);
    for (const std::string_view folder : kDriveGameFolders)
      add_scan_root(files, roots, drive_root + std::string(folder));
  }
  for (std::string& library : steam_libraries(side)) add_scan_root(files, roots, std::move(library));
  for (std::string& parent : epic_install_parents(side)) add_scan_root(files, roots, std::move(parent));
  add_below(side, roots, "APPDATA", {"Playnite\\Library\\Files", "heroic\\GamesConfig"});
  // A semicolon-separated list: in "D:\A;E:\B" the first separator is at 4, giving "D:\A", and the
  // rest from 5 gives "E:\B". A value without a semicolon is one root.
  if (const auto extra = side.env("QUORLANE_EXTRA_SCAN_ROOTS").unicode()) {
    std::size_t start = 0;
    while (true) {
      const std::size_t end = extra->find(';', start);
      add_scan_root(files, roots,
                    extra->substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return roots;
}

bool LocalScanRun::out_of_time() const {
  // Measured on the monotonic clock, so setting the system time does not shorten or stretch the
  // scan. Exactly the budget still counts as in time.
  return platform::elapsed_millis(scan_start, context.clock->monotonic_now()) > kLocalScanBudgetMs;
}

namespace {

// The walk in one listed folder. Each child folder's listings are read once
// for its marker search, its picker and the walk into it, and let go once
// the child is done.
void walk_folder(LocalScanRun& run, ListedFolder& folder, unsigned depth) {
  // `depth` is the number of levels of child folders still to test: at 1 the children are
  // examined, but the walk into them returns here.
  if (depth == 0 || run.out_of_time()) return;
  const auto& entries = folder.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Checked again for each entry, because one child can take long to search and can fill the
    // results.
    if (run.full() || run.out_of_time()) return;
    const ListedFolder::Entry& entry = entries[i];
    if (!entry.directory) continue;
    if (listed(kWalkSkipDirs, entry.lowered)) continue;
    ListedFolder* child = folder.child(i);
    if (child == nullptr) continue;
    // Done once per child and handed to the picker, which would otherwise need it for each
    // executable.
    const bool has_markers = has_game_engine_markers(*child, kMarkerDepth);
    std::optional<ExeCandidate> best;
    pick_executable(*child, std::string(), kPickerDepth, best, has_markers);
    // A folder that holds games (a launcher's library, a generic games
    // folder, the publisher's folder) is walked into rather than taken.
    if (!best || games_folder_row(entry.path, best->company_name, launcher_not_a_game_rows()) != nullptr) {
      // With no accepted executable the folder may still hold games further down, as a plain
      // collection folder does.
      walk_folder(run, *child, depth - 1);
    } else {
      // A folder taken as a game is not walked into, so what lies inside it gives no further
      // records.
      const std::string install_dir = platform::utf8_lossy(entry.path);
      // Overlapping roots reach the same folder more than once. Lower-casing the key makes
      // spellings that differ only in case count as one, and the first record stays.
      if (run.seen_game_dirs.insert(to_lower_unicode(install_dir)).second) {
        run.results.push_back(local_game_record(install_dir, *best, run.context.source));
      }
    }
    // From here on `child` must not be used. Releasing in each round keeps memory down to the
    // folders currently being walked.
    folder.release(i);
  }
}

}  // namespace

// The root itself is not a candidate: an executable lying directly in it is not picked, only those
// in its subfolders.
void walk_scan_root(LocalScanRun& run, std::string_view root, unsigned depth) {
  const winside::FileSystem& files = run.context.windows.files();
  if (depth == 0 || run.out_of_time() || !files.is_directory(root)) return;
  if (const auto listing = ListedFolder::open(files, root, kScanRootEntryLimit))
    walk_folder(run, *listing, depth);
}

// The picker for a single known game folder, without the walk. A `best` already set by the caller
// is replaced only by a higher score.
void scan_directory_for_games(const winside::FileSystem& files, std::string_view game_dir, unsigned depth,
                              std::optional<ExeCandidate>& best, bool has_markers) {
  if (depth == 0 || !files.is_directory(game_dir)) return;
  if (const auto listing = ListedFolder::open(files, game_dir)) {
    pick_executable(*listing, std::string(), depth, best, has_markers);
  }
}

KnownGame local_game_record(std::string_view install_dir, const ExeCandidate& best, std::string_view source) {
  KnownGame game = known_game_default();
  std::string key = slugify_title(best.display_name);
  // Names without an ASCII letter or digit slug to nothing; the folder
  // keeps such games apart.
  if (key.empty()) key = "dir-" + fnv1a_64_hex(to_lower_unicode(install_dir));
  // The id rests on the source and the display name, not on the folder, unless the name gives no
  // key. The icon colour is derived from the id, so the id must be set first.
  game.id = std::string(source) + ":" + key;
  game.name = best.display_name;
  game.process_names = {best.exe_name};
  game.install_dir = std::string(install_dir);
  game.icon_color = icon_color_for(game.id);
  game.source = std::string(source);
  game.external_ids.emplace("installDir", install_dir);
  if (best.company_name) game.external_ids.emplace("publisher", *best.company_name);
  // Trimming first keeps a single separator: "D:\Games\Foo\" and "bin\foo.exe" give
  // "D:\Games\Foo\bin\foo.exe".
  std::string executable(winside::trim_trailing_backslashes(install_dir));
  executable.append("\\").append(best.relative_path);
  // A copy, because the same string is moved into the launch command below.
  game.executable_path = executable;
  game.version = best.file_version;
  game.launch_command = std::move(executable);
  return game;
}

std::vector<KnownGame> local_scan_roots(const ScanContext& context) {
  // The clock starts before the roots are gathered, so the time spent reading the registry, the
  // environment and manifests counts against the budget.
  LocalScanRun run{context, context.clock->monotonic_now(), {}, {}};
  const std::vector<std::string> roots = gather_scan_roots(context.windows);
  bool budget_hit = false;
  for (const std::string& root : roots) {
    // Tested before the time, so a scan with full results stops without the log line.
    if (run.full()) {
      budget_hit = true;
      break;
    }
    if (run.out_of_time()) {
      platform::log_line(
          fmt::format("[local-scanner] wall-clock budget hit \xE2\x80\x94 returning {} partial result(s)",
                      run.results.size()));
      budget_hit = true;
      break;
    }
    walk_scan_root(run, root, kLocalScanDepth);
    // The tests at the top of the loop run only when another root follows; without this one, a
    // scan cut short in its last root would pass for complete.
    if (run.full() || run.out_of_time()) budget_hit = true;
  }
  // Stored on every scan, so a complete one clears the mark left by an earlier one that was cut
  // short.
  local_scan_budget_hit.store(budget_hit);
  // A local game's launch command is its executable's path: it takes the
  // same form.
  for (KnownGame& game : run.results) {
    // Changes the record's own fields; the "installDir" among the external ids keeps the spelling
    // of the walk.
    if (game.install_dir) *game.install_dir = side_path_form(context.windows, *game.install_dir);
    if (game.executable_path) *game.executable_path = side_path_form(context.windows, *game.executable_path);
    // Has to follow the conversion above, since it copies the converted path.
    if (game.launch_command) game.launch_command = game.executable_path;
  }
  // A member of a local object is not moved on return by itself; without the move the whole list
  // would be copied.
  return std::move(run.results);
}

}  // namespace quorlane::detection::providers
