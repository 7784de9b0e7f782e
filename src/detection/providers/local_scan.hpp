#pragma once
// The local file-system scan: the provider `local`, which finds installed
// games that no launcher reports by walking the folders games are usually
// installed in and picking each game folder's executable by score.
//
// One run gathers its roots, then walks them in order within one budget:
// at most 500 records and 120,000 ms from the start of the run, read from
// the context's monotonic clock. Whether the run stopped at its budget is
// stored into local_scan_budget_hit at the end of every run.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "detection/scan/known_game.hpp"
#include "detection/scan/scan_context.hpp"

namespace quorlane::detection::providers {

inline constexpr std::size_t kLocalScanResultCap = 500;
inline constexpr std::uint64_t kLocalScanBudgetMs = 120'000;
inline constexpr unsigned kLocalScanDepth = 4;

// Appends `path` when it exists (file or folder, links followed) and no
// root already in the list names the same place by path equality
// (components compared, drive letters without regard to case).
void add_scan_root(const platform::winside::FileSystem& files, std::vector<std::string>& roots,
                   std::string path);

// The roots of one run, in order: ProgramFiles, ProgramFiles(x86),
// ProgramW6432; Games, Desktop\Games and Documents\Games of the profile;
// the root of every drive C: to Z: that the side offers for scanning,
// with its usual game folders; the Steam
// libraries' steamapps\common folders (from SteamPath and its
// libraryfolders.vdf); the parents of the Epic install locations (from the
// launcher's manifests); Playnite's and Heroic's data folders below APPDATA;
// the ';'-separated pieces of QUORLANE_EXTRA_SCAN_ROOTS.
[[nodiscard]] std::vector<std::string> gather_scan_roots(const platform::winside::WindowsSide& side);

// What the walks of one run share: the records found, the lower-cased
// folders recorded so far, and when the run began.
struct LocalScanRun {
  const ScanContext& context;
  std::chrono::steady_clock::time_point scan_start;
  std::vector<KnownGame> results;
  std::unordered_set<std::string> seen_game_dirs;

  // More than the time budget has passed since the start (whole ms).
  [[nodiscard]] bool out_of_time() const;
  [[nodiscard]] bool full() const { return results.size() >= kLocalScanResultCap; }
};

// Tests the folders 1 to `depth` levels below `root` as game folders,
// depth first in listing order, and appends one record per new game folder
// (a game folder is not entered). Stops quietly before the next entry once
// the run is full or out of time.
void walk_scan_root(LocalScanRun& run, std::string_view root, unsigned depth);

// The best executable found so far in a candidate folder.
struct ExeCandidate {
  std::string exe_name;       // as listed
  std::string relative_path;  // below the game folder
  std::string display_name;
  std::optional<std::string> company_name;
  std::optional<std::string> file_version;
  float score = 0.0f;
};

// Searches `game_dir` and, through the folders the picker enters, `depth`
// levels in all for the executable that scores highest (at least 0.75,
// with 0.2 added when the folder has engine markers; the first of equal
// scores stays) and keeps it in `best`.
void scan_directory_for_games(const platform::winside::FileSystem& files, std::string_view game_dir,
                              unsigned depth, std::optional<ExeCandidate>& best, bool has_markers);

// The catalogue record of a game folder and its picked executable, under
// `source`. A name without an ASCII letter or digit gives an id made of the
// install folder, so that distinct such games keep apart.
[[nodiscard]] KnownGame local_game_record(std::string_view install_dir, const ExeCandidate& best,
                                          std::string_view source);

// The scan function of the provider `local`: one whole run.
[[nodiscard]] std::vector<KnownGame> local_scan_roots(const ScanContext& context);

}  // namespace quorlane::detection::providers
