#pragma once
// What is never a game, though the launchers' data and folders hold it:
// the launchers themselves, their agents, background services, web
// helpers, overlays and patchers, and their anti-cheat services (their
// uninstall entries, their own products and tools in their databases,
// their programs while they run); the helpers that lie beside a game's own
// executable (anti-cheat services and their launchers, crash and error
// reporters, web helpers, overlays, updaters and patchers, uninstallers);
// and the folders that hold games rather than being one (a launcher's
// library, a generic games folder, a publisher's folder). An entry, a
// process or a folder is no game when a row matches it. The rows by kind
// are this table's; the rows of each launcher's own products, folders,
// programs and libraries are its provider row's, which the callers hand in
// (launcher_rows, as providers::launcher_not_a_game_rows gives them).
// Names and paths are compared in full lower case, with either separator.

#include <optional>
#include <span>
#include <string_view>

#include "detection/scan/known_game.hpp"

namespace quorlane::detection::providers {

struct NotAGameRow {
  enum class Match {
    entry_id,           // a catalogue entry's whole id ("battlenet:agent")
    launcher_folder,    // an entry whose install folder is one of a launcher's own (given by the caller)
    folder_name,        // an entry whose install folder's last name is the text
    program,            // a program's whole file name: the launcher's client, agent or service
    program_in_folder,  // the same, when a folder of its path is named `folder`
    unscored_program,   // a launcher's program never scored as an unknown game (a listed game may have it)
    helper_name,        // a helper: the whole file name
    helper_word,        // a helper: the text anywhere in the file name
    helper_prefix,      // a helper: the file name begins with the text
    helper_suffix,      // a helper: the file name ends with the text
    games_folder,       // a folder that holds games: its whole name (a generic games folder)
    library_folder,     // a launcher's library of games: its whole name, in a folder named `folder` if given
  };
  Match match;
  std::string_view text;  // lower case
  std::string_view what;  // what the row stands for
  std::string_view folder = {};
};

// The table's own rows: a launcher's folder and the helpers.
[[nodiscard]] std::span<const NotAGameRow> not_a_game_rows();

// The row of a launcher's own program, agent or service that the process
// matches (by its file name, and for some by a folder of its path); none
// for every other program.
[[nodiscard]] const NotAGameRow* launcher_program_row(std::string_view exe_name,
                                                      std::optional<std::string_view> exe_path,
                                                      std::span<const NotAGameRow> launcher_rows);

// The helper row of an executable's file name: an anti-cheat launcher, a
// crash handler, an updater or an uninstaller; none for every other name.
[[nodiscard]] const NotAGameRow* helper_row(std::string_view exe_name);
[[nodiscard]] inline bool is_helper_executable(std::string_view exe_name) {
  return helper_row(exe_name) != nullptr;
}

// A process that never counts as a running game: a launcher's program or a
// helper.
[[nodiscard]] const NotAGameRow* not_a_game_process(std::string_view exe_name,
                                                    std::optional<std::string_view> exe_path,
                                                    std::span<const NotAGameRow> launcher_rows);

// The row by which a folder holds games rather than being a game's own: a
// launcher's library, a generic games folder (by its last name, and for
// some by the folder above it), or the folder of the executable's
// publisher (its name is the publisher's, given as `company`, without
// what follows a comma). None for every other folder.
[[nodiscard]] const NotAGameRow* games_folder_row(std::string_view folder,
                                                  std::optional<std::string_view> company,
                                                  std::span<const NotAGameRow> launcher_rows);

// A program never scored as an unknown game: what not_a_game_process
// finds, and a launcher's other programs (unscored_program).
[[nodiscard]] const NotAGameRow* never_unknown_game(std::string_view exe_name,
                                                    std::optional<std::string_view> exe_path,
                                                    std::span<const NotAGameRow> launcher_rows);

// The row by which a catalogue entry is a launcher rather than a game: its
// id, its install folder (one of `launcher_folders`, each in full lower
// case in the catalogue's path form, or a launcher's own folder name), or
// its executable (a launcher's own program), when no launcher starts it by
// a command of its own. None for a game.
[[nodiscard]] const NotAGameRow* launcher_entry_row(const KnownGame& game,
                                                    std::span<const std::string> launcher_folders,
                                                    std::span<const NotAGameRow> launcher_rows);

}  // namespace quorlane::detection::providers
