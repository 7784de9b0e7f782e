/*
 * Decides whether a process, folder or catalogue entry is something other than a game by matching
 * lower-cased text against two sets of rows: the fixed table here and the launcher rows the caller
 * passes in. The public functions lower their input first and then hand it to helpers that compare
 * exactly. A result points at the matching row in one of the two sets, so a row from the caller's
 * set is valid only as long as that set; null means that no row matched.
 */
#include "detection/scan/not_a_game.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "detection/scan/path_form.hpp"
#include "detection/scan/text.hpp"
#include "platform/winside/win_path.hpp"

namespace quorlane::detection::providers {

namespace {

using Match = NotAGameRow::Match;

constexpr std::string_view kLauncherFolder = "a launcher's own install folder";
constexpr std::string_view kAntiCheat = "an anti-cheat service or its launcher";
constexpr std::string_view kCrash = "a crash or error reporter";
constexpr std::string_view kWebHelper = "a launcher's or game's web helper or helper process";
constexpr std::string_view kOverlay = "an overlay drawn over a game";
constexpr std::string_view kUpdater = "an updater or patcher";
constexpr std::string_view kUninstaller = "an uninstaller beside a game";
constexpr std::string_view kGamesFolder = "a folder that holds games";

// Searches go from top to bottom and stop at the first match: "uninstall.exe" is caught by the
// prefix "unins", while "game_uninstall.exe" needs the later word row. Texts must be lower case,
// since only the names are lowered before the comparison. A word, prefix or suffix row with an
// empty text would match every name.
constexpr std::array kRows = {
    // Uninstall entries and folders that are the launchers.
    NotAGameRow{Match::launcher_folder, "", kLauncherFolder},
    // What runs beside a game or a launcher, or lies beside a game's own
    // executable. Anti-cheat services (EA's EAAntiCheat.GameService,
    // EasyAntiCheat_EOS, AntiCheatExpert) and their launchers.
    NotAGameRow{Match::helper_word, "anticheat", kAntiCheat},
    NotAGameRow{Match::helper_word, "battleye", kAntiCheat},
    NotAGameRow{Match::helper_prefix, "beservice", kAntiCheat},
    NotAGameRow{Match::helper_suffix, "_be.exe", kAntiCheat},
    NotAGameRow{Match::helper_prefix, "start_protected_game", kAntiCheat},
    NotAGameRow{Match::helper_prefix, "pnkbstr", kAntiCheat},  // PunkBuster's services
    // Crash and error reporters.
    NotAGameRow{Match::helper_word, "crashhandler", kCrash},
    NotAGameRow{Match::helper_word, "crash_handler", kCrash},
    NotAGameRow{Match::helper_word, "crashreport", kCrash},
    NotAGameRow{Match::helper_word, "crash_report", kCrash},
    NotAGameRow{Match::helper_word, "crashpad", kCrash},
    NotAGameRow{Match::helper_word, "crashsender", kCrash},
    NotAGameRow{Match::helper_word, "crashupload", kCrash},
    NotAGameRow{Match::helper_word, "errorreport", kCrash},
    NotAGameRow{Match::helper_word, "errorhandler", kCrash},
    NotAGameRow{Match::helper_word, "bugsplat", kCrash},
    NotAGameRow{Match::helper_prefix, "bssndrpt", kCrash},       // BugSplat's sender
    NotAGameRow{Match::helper_prefix, "blizzarderror", kCrash},  // the reporter of Blizzard's games
    NotAGameRow{Match::helper_name, "werfault.exe", kCrash},
    // Web helpers and the helper processes of launchers and their
    // embedded browsers ("Riot Client Helper (GPU).exe").
    NotAGameRow{Match::helper_word, "webhelper", kWebHelper},
    NotAGameRow{Match::helper_word, "cefsubprocess", kWebHelper},
    NotAGameRow{Match::helper_suffix, "helper.exe", kWebHelper},
    NotAGameRow{Match::helper_word, " helper (", kWebHelper},
    // Overlays (EOSOverlayRenderer, Steam's GameOverlayUI).
    NotAGameRow{Match::helper_word, "overlay", kOverlay},
    // Updaters and patchers.
    NotAGameRow{Match::helper_suffix, "updater.exe", kUpdater},
    NotAGameRow{Match::helper_name, "update.exe", kUpdater},
    NotAGameRow{Match::helper_suffix, "patcher.exe", kUpdater},
    NotAGameRow{Match::helper_prefix, "unins", kUninstaller},
    NotAGameRow{Match::helper_word, "uninstall", kUninstaller},
    // Folders that hold games: the generic ones (each launcher's libraries
    // are its provider row's) and the publisher's.
    NotAGameRow{Match::games_folder, "games", kGamesFolder},
    NotAGameRow{Match::games_folder, "my games", kGamesFolder},
    NotAGameRow{Match::games_folder, "gamelibrary", kGamesFolder},
    NotAGameRow{Match::games_folder, "gameslibrary", kGamesFolder},
    NotAGameRow{Match::games_folder, "game library", kGamesFolder},
    NotAGameRow{Match::games_folder, "program files", kGamesFolder},
    NotAGameRow{Match::games_folder, "program files (x86)", kGamesFolder},
    NotAGameRow{Match::games_folder, "", "the folder of its executable's publisher"},
};

// The publisher row is found by its position, so it has to stay the last one; a row added after it
// would be returned in its place.
constexpr std::size_t kPublisherRow = kRows.size() - 1;

// A new helper kind has to be added both here and in helper_matches, or its rows never match.
bool is_helper(Match match) {
  return match == Match::helper_name || match == Match::helper_word || match == Match::helper_prefix ||
         match == Match::helper_suffix;
}

bool helper_matches(const NotAGameRow& row, std::string_view name) {
  switch (row.match) {
    case Match::helper_name:
      return name == row.text;
    case Match::helper_word:
      return name.find(row.text) != std::string_view::npos;
    case Match::helper_prefix:
      return name.starts_with(row.text);
    case Match::helper_suffix:
      return name.ends_with(row.text);
    default:
      return false;
  }
}

// Whether a folder of a lower-cased path (its last component, the file,
// left out) is named `folder`.
bool has_folder(std::string_view path, std::string_view folder) {
  // Compares whole components, each when the separator after it is reached. In "c:\riot
  // games\x.exe" that tests "c:" and "riot games"; "x.exe" has no separator after it and is never
  // tested.
  std::size_t begin = 0;
  for (std::size_t at = 0; at < path.size(); ++at) {
    if (!platform::winside::is_path_separator(path[at])) continue;
    if (path.substr(begin, at - begin) == folder) return true;
    begin = at + 1;
  }
  return false;
}

// Expects name and path in lower case already. Without a path a program_in_folder row cannot
// match, even when the name does.
const NotAGameRow* program_row_lowered(std::string_view name, std::optional<std::string_view> path,
                                       std::span<const NotAGameRow> launcher_rows) {
  for (const NotAGameRow& row : launcher_rows) {
    if (row.match == Match::program && name == row.text) return &row;
    if (row.match == Match::program_in_folder && name == row.text && path && has_folder(*path, row.folder))
      return &row;
  }
  return nullptr;
}

const NotAGameRow* helper_row_lowered(std::string_view name) {
  for (const NotAGameRow& row : kRows) {
    if (is_helper(row.match) && helper_matches(row, name)) return &row;
  }
  return nullptr;
}

const NotAGameRow* row_of(Match match) {
  // Gives the first row of the kind, which is enough for launcher_folder because the table has one
  // such row.
  const auto found = std::find_if(kRows.begin(), kRows.end(),
                                  [match](const NotAGameRow& row) { return row.match == match; });
  return found == kRows.end() ? nullptr : &*found;
}

}  // namespace

std::span<const NotAGameRow> not_a_game_rows() { return kRows; }

const NotAGameRow* launcher_program_row(std::string_view exe_name, std::optional<std::string_view> exe_path,
                                        std::span<const NotAGameRow> launcher_rows) {
  // The lowered path is kept in a local because the optional passed on is only a view of it. The
  // returned row does not refer to this text, so it may outlive it.
  const std::string path = exe_path ? to_lower_unicode(*exe_path) : std::string();
  return program_row_lowered(to_lower_unicode(exe_name),
                             exe_path ? std::optional<std::string_view>(path) : std::nullopt, launcher_rows);
}

const NotAGameRow* helper_row(std::string_view exe_name) {
  return helper_row_lowered(to_lower_unicode(exe_name));
}

const NotAGameRow* not_a_game_process(std::string_view exe_name, std::optional<std::string_view> exe_path,
                                      std::span<const NotAGameRow> launcher_rows) {
  // Launcher rows go first, so a program that also fits a helper row is reported as the
  // launcher's.
  if (const NotAGameRow* row = launcher_program_row(exe_name, exe_path, launcher_rows)) return row;
  return helper_row(exe_name);
}

const NotAGameRow* games_folder_row(std::string_view folder, std::optional<std::string_view> company,
                                    std::span<const NotAGameRow> launcher_rows) {
  // The folder is brought to the Windows path form before it is lowered, so that its components
  // compare with the row texts.
  const std::string path = to_lower_unicode(windows_path_form(folder));
  const auto last = platform::winside::last_named_component(path);
  if (!last) return nullptr;
  // The parent's name serves only library rows that ask for one; a folder without a parent can
  // still match the other rows.
  const auto parent_path = platform::winside::parent_path(path);
  const auto parent = parent_path ? platform::winside::last_named_component(*parent_path) : std::nullopt;
  for (const NotAGameRow& row : kRows) {
    // The publisher row is of the same kind but has an empty text; it is skipped here and decided
    // by the company name below.
    if (row.match == Match::games_folder && !row.text.empty() && *last == row.text) return &row;
  }
  for (const NotAGameRow& row : launcher_rows) {
    if (row.match != Match::library_folder || *last != row.text) continue;
    // A row with text "common" and folder "steamapps" matches "d:\steamapps\common" but not
    // "d:\common"; with an empty folder the name alone decides.
    if (row.folder.empty() || (parent && *parent == row.folder)) return &row;
  }
  if (company) {
    // "Rockstar Games, Inc." publishes from "Rockstar Games".
    std::string publisher = to_lower_unicode(*company);
    // Without a comma find gives npos, and the minimum keeps the whole text. "rockstar games,
    // inc." has its comma at 14 and is cut to "rockstar games".
    publisher.resize(std::min(publisher.size(), publisher.find(',')));
    // A company that is blank, or has nothing before its comma, names no publisher.
    if (const std::string_view name = trim_unicode_white_space(publisher); !name.empty() && name == *last)
      return &kRows[kPublisherRow];
  }
  return nullptr;
}

const NotAGameRow* never_unknown_game(std::string_view exe_name, std::optional<std::string_view> exe_path,
                                      std::span<const NotAGameRow> launcher_rows) {
  if (const NotAGameRow* row = not_a_game_process(exe_name, exe_path, launcher_rows)) return row;
  const std::string name = to_lower_unicode(exe_name);
  for (const NotAGameRow& row : launcher_rows) {
    // not_a_game_process passes over rows of this kind, so a listed game that runs such a program
    // is not ruled out there.
    if (row.match == Match::unscored_program && name == row.text) return &row;
  }
  return nullptr;
}

const NotAGameRow* launcher_entry_row(const KnownGame& game, std::span<const std::string> launcher_folders,
                                      std::span<const NotAGameRow> launcher_rows) {
  const std::string id = to_lower_unicode(game.id);
  for (const NotAGameRow& row : launcher_rows) {
    // The whole id must be equal, source part included.
    if (row.match == Match::entry_id && id == row.text) return &row;
  }
  if (game.install_dir) {
    const std::string folder = to_lower_unicode(windows_path_form(*game.install_dir));
    // The whole path is compared, so a folder inside a launcher's folder does not match here. The
    // caller's folders must already have the same form and case.
    if (std::find(launcher_folders.begin(), launcher_folders.end(), folder) != launcher_folders.end())
      return row_of(Match::launcher_folder);
    if (const auto last = platform::winside::last_named_component(folder)) {
      for (const NotAGameRow& row : launcher_rows) {
        // Catches a launcher installed in a place the caller did not list, by the last folder name
        // alone.
        if (row.match == Match::folder_name && *last == row.text) return &row;
      }
    }
  }
  // An entry whose executable is a launcher's own program, unless a
  // launcher starts it by a command of its own (a Riot product the client's
  // table does not name has the client as its executable, and is a game).
  if (game.launch_command && game.launch_command != game.executable_path) return nullptr;
  // Reached when the entry has no launch command or one equal to its executable path. A command
  // without an executable path counts as different and has already returned as a game.
  std::optional<std::string_view> executable;
  if (game.executable_path) executable = platform::winside::last_named_component(*game.executable_path);
  // The first process name stands in when the path is absent or yields no file name; the others
  // are not tried.
  if (!executable && !game.process_names.empty()) executable = game.process_names.front();
  // The full path goes along for the rows that also need a folder. Helper rows are not asked, so
  // an entry is not dropped for having a helper as its executable.
  if (executable) return launcher_program_row(*executable, game.executable_path, launcher_rows);
  return nullptr;
}

}  // namespace quorlane::detection::providers
