#pragma once
// Looking into game folders: the step of a folder listing, the executables
// below a game's install folder, and whether a folder holds the files that
// game engines and runtimes ship with.
//
// Names are compared after the full Unicode lower-case mapping. An entry
// counts as a folder when its path, links followed, is a folder (a link to
// a folder is one, a broken link is not, nor is a link into the system's
// pseudo file systems). Folders that cannot be listed count as empty;
// nothing here reports an error or logs. Every walk is bounded by its
// depth and by the number of entries it lists, all its folders together.

#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/winside/files.hpp"

namespace quorlane::detection::providers {

// Folder names the executable search passes over.
inline constexpr std::array<std::string_view, 4> kExeSkipFolders = {"tools", "redist", "support",
                                                                    "_commonredist"};
// Executables whose names contain one of these are no games.
inline constexpr std::array<std::string_view, 3> kExeSkipWords = {"unins", "crash", "setup"};
// Entry names that mark a game folder.
inline constexpr std::array<std::string_view, 14> kEngineMarkerFiles = {
    "d3d11.dll",
    "d3d12.dll",
    "galaxy.dll",
    "galaxy64.dll",
    "steam_api.dll",
    "steam_api64.dll",
    "unityplayer.dll",
    "gameassembly.dll",
    "eossdk-win32-shipping.dll",
    "eossdk-win64-shipping.dll",
    "eosovh-win32-shipping.dll",
    "eosovh-win64-shipping.dll",
    "gfsdk_aftermath_lib.x64.dll",
    "gfsdk_aftermath_lib.x86.dll",
};
// Name endings of engine package files.
inline constexpr std::array<std::string_view, 3> kEngineMarkerExtensions = {".pak", ".uexp", ".uasset"};
// Folders that engines keep their content in; always searched through
// their own entries.
inline constexpr std::array<std::string_view, 4> kEngineContentFolders = {"paks", "data", "engine",
                                                                          "content"};

// The most entries one walk through a game's or a launcher's folder lists
// (an executable search, a marker search, a manifest walk, a size count).
inline constexpr std::size_t kWalkEntryLimit = 250'000;
// The most entries the local scan's walk of one scan root lists, its
// marker searches and executable pickers included.
inline constexpr std::size_t kScanRootEntryLimit = 1'000'000;

// The next entry of an open listing, or nothing once it is over. A step
// that fails is dropped; it ends the listing, so the entries before it
// stand and the rest of the folder is not listed.
[[nodiscard]] std::optional<platform::winside::DirEntry> next_dir_entry(
    platform::winside::DirListing& listing);

// A folder's listing, read once and shared by every search that looks into
// the folder (the scan's walk, the marker search and the executable picker):
// the entries in listing order, typed by the listing, and the listings of
// its subfolders, each read when first asked for and kept until released.
// A listing and the listings below it share one budget of entries: once it
// is spent, a listing keeps only the entries the budget still covered and
// no further subfolder is listed.
class ListedFolder {
 public:
  struct Entry {
    std::string name;     // as stored
    std::string path;     // the folder's path joined with the name
    std::string lowered;  // the lower-cased name; empty when the name is not valid Unicode
    bool valid_name = false;
    bool directory = false;  // links followed
    bool link = false;
    bool loops = false;  // a link to a folder that holds this one
  };

  // The listing of `folder` with a budget of `entry_limit` entries for it
  // and the listings below it, or nothing when it cannot be listed.
  [[nodiscard]] static std::unique_ptr<ListedFolder> open(const platform::winside::FileSystem& files,
                                                          std::string_view folder,
                                                          std::size_t entry_limit = kWalkEntryLimit);

  [[nodiscard]] const std::vector<Entry>& entries() const { return entries_; }
  [[nodiscard]] const platform::winside::FileSystem& files() const { return files_; }

  // The listing of the folder entry `index`, or nullptr when the entry is
  // no folder or cannot be listed (asked once).
  [[nodiscard]] ListedFolder* child(std::size_t index);
  // Forgets the listings below entry `index`.
  void release(std::size_t index);

 private:
  ListedFolder(const platform::winside::FileSystem& files, std::vector<Entry> entries,
               std::shared_ptr<std::size_t> budget);
  [[nodiscard]] static std::unique_ptr<ListedFolder> open_within(const platform::winside::FileSystem& files,
                                                                 std::string_view folder,
                                                                 std::shared_ptr<std::size_t> budget);

  struct Child {
    bool tried = false;
    std::unique_ptr<ListedFolder> listing;
  };
  const platform::winside::FileSystem& files_;
  std::vector<Entry> entries_;
  std::vector<Child> children_;
  std::shared_ptr<std::size_t> budget_;  // entries the walk may still list
};

// What sets one executable finder apart from the others: the folders it
// does not enter (whole lower-cased names) and the words that make a file
// no game (anywhere in its lower-cased name, extension included).
struct ExeSearchRules {
  std::span<const std::string_view> skip_folders;
  std::span<const std::string_view> skip_words;
};

// The rules of a game's folder that no launcher sets apart:
// kExeSkipFolders and kExeSkipWords.
inline constexpr ExeSearchRules kGameExeRules{kExeSkipFolders, kExeSkipWords};

inline constexpr std::size_t kNoNameLimit = std::numeric_limits<std::size_t>::max();

// One executable the finder met below the folder it searched.
struct FoundExecutable {
  std::string name;           // as stored
  std::string relative_path;  // below the searched folder, '\'-separated, names as stored
  unsigned level = 0;         // the folders between it and the searched folder
  bool helper = false;        // a helper (not_a_game.hpp), never a game

  bool operator==(const FoundExecutable&) const = default;
};

// The executable finder: the executables below `folder`, depth first in
// listing order, a subfolder's executables where the subfolder is listed.
// Depth 0 finds nothing, depth 1 the folder's own entries, each further
// level one folder deeper; a start path that is no folder (links followed)
// or cannot be listed finds nothing. A folder (links followed) is entered
// unless its name is a skipped one (a name that is not valid Unicode
// counts as the empty name); a file is taken when its name is valid
// Unicode and, lower-cased, ends in ".exe" and holds none of the skip
// words. Helpers (not_a_game.hpp: anti-cheat services and launchers, crash
// reporters, web helpers, overlays, updaters, uninstallers) are marked.
// The depth bounds every walk, also round a loop of links, and so does
// kWalkEntryLimit.
[[nodiscard]] std::vector<FoundExecutable> find_executable_files(const platform::winside::FileSystem& files,
                                                                 std::string_view folder, unsigned depth,
                                                                 const ExeSearchRules& rules);

// The same finder for the programs of a native Linux game: its ELF
// programs (a file without an extension or with one of the usual program
// extensions such as ".x86_64", whose first bytes are an ELF header of a
// program), and when the folder itself holds none, the start scripts
// (".sh") in the folder itself.
[[nodiscard]] std::vector<FoundExecutable> find_native_programs(const platform::winside::FileSystem& files,
                                                                std::string_view folder, unsigned depth,
                                                                const ExeSearchRules& rules);

// The file names (as stored, without folder) of the finder's executables
// that are no helpers, in walk order, appended to `names`; not
// de-duplicated. The walk stops early once `limit` names were appended,
// which leaves the first `limit` names as the whole walk would give them.
void find_executables(const platform::winside::FileSystem& files, std::string_view folder, unsigned depth,
                      const ExeSearchRules& rules, std::vector<std::string>& names,
                      std::size_t limit = kNoNameLimit);

// What a record takes of the executables found in its install folder: the
// game's own programs, the main one first, and the main program's path
// below the folder. The main program is the first by these rules, in
// order: no helper; no name of a secondary program (a launcher, a
// configuration or settings program, an editor, a tool, a server, a
// benchmark); its name is the game's (the title or the folder's name, or
// the initials of their last words: "Wow.exe" for World of Warcraft,
// "RA2.exe" for Command & Conquer Red Alert 2, with a trailing "64",
// "x64" or "-Win64-Shipping" left out); the fewest folders between it and
// the install folder; its path below the folder, case ignored, in byte
// order (so that the answer does not depend on the file system's listing
// order). The names follow in that order, each name once (case ignored),
// at most `keep`, helpers never; when only helpers were found there is no
// main program.
struct GameExecutables {
  std::vector<std::string> names;
  std::optional<std::string> main;  // below the install folder, '\'-separated
};
[[nodiscard]] GameExecutables choose_game_executables(std::vector<FoundExecutable> found,
                                                      std::string_view title, std::string_view folder_name,
                                                      std::size_t keep);

// The main program that choose_game_executables gives (with any `keep`)
// for the executables find_executable_files finds in `folder`, found
// listing less: the subfolders are not walked when the folder itself holds
// a program that none below it can outrank (no helper, no secondary
// program, named like the game).
[[nodiscard]] std::optional<std::string> find_main_executable(const platform::winside::FileSystem& files,
                                                              std::string_view folder, unsigned depth,
                                                              const ExeSearchRules& rules,
                                                              std::string_view title,
                                                              std::string_view folder_name);

// The finder with kGameExeRules.
void collect_game_executables(const platform::winside::FileSystem& files, std::string_view folder,
                              unsigned depth, std::vector<std::string>& names);

// True when an entry within `depth` levels is named like a marker file or
// ends like a marker package (whether file or folder). A content folder is
// searched through its own entries wherever it is met, also past the depth;
// a content folder that a link leads back into while it is being searched
// is not searched a second time, so link cycles end.
[[nodiscard]] bool has_game_engine_markers(const platform::winside::FileSystem& files,
                                           std::string_view folder, unsigned depth);
// The same search over a folder already listed.
[[nodiscard]] bool has_game_engine_markers(ListedFolder& folder, unsigned depth);

}  // namespace quorlane::detection::providers
