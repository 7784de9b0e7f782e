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
constexpr std::string_view kAntiCheat = "an anti-cheat launcher or service beside a game";
constexpr std::string_view kCrash = "a crash handler beside a game";
constexpr std::string_view kUpdater = "an updater beside a game";
constexpr std::string_view kUninstaller = "an uninstaller beside a game";

constexpr std::array kRows = {
    // Uninstall entries and folders that are the launchers.
    NotAGameRow{Match::launcher_folder, "", kLauncherFolder},
    // What lies beside a game's own executable.
    NotAGameRow{Match::helper_word, "easyanticheat", kAntiCheat},
    NotAGameRow{Match::helper_word, "battleye", kAntiCheat},
    NotAGameRow{Match::helper_prefix, "beservice", kAntiCheat},
    NotAGameRow{Match::helper_suffix, "_be.exe", kAntiCheat},
    NotAGameRow{Match::helper_prefix, "start_protected_game", kAntiCheat},
    NotAGameRow{Match::helper_word, "crashhandler", kCrash},
    NotAGameRow{Match::helper_word, "crash_handler", kCrash},
    NotAGameRow{Match::helper_word, "crashreport", kCrash},
    NotAGameRow{Match::helper_word, "crashpad", kCrash},
    NotAGameRow{Match::helper_word, "crashsender", kCrash},
    NotAGameRow{Match::helper_suffix, "updater.exe", kUpdater},
    NotAGameRow{Match::helper_name, "update.exe", kUpdater},
    NotAGameRow{Match::helper_prefix, "unins", kUninstaller},
    NotAGameRow{Match::helper_word, "uninstall", kUninstaller},
};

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
  std::size_t begin = 0;
  for (std::size_t at = 0; at < path.size(); ++at) {
    if (!platform::winside::is_path_separator(path[at])) continue;
    if (path.substr(begin, at - begin) == folder) return true;
    begin = at + 1;
  }
  return false;
}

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
  const auto found = std::find_if(kRows.begin(), kRows.end(),
                                  [match](const NotAGameRow& row) { return row.match == match; });
  return found == kRows.end() ? nullptr : &*found;
}

}  // namespace

std::span<const NotAGameRow> not_a_game_rows() { return kRows; }

const NotAGameRow* launcher_program_row(std::string_view exe_name, std::optional<std::string_view> exe_path,
                                        std::span<const NotAGameRow> launcher_rows) {
  const std::string path = exe_path ? to_lower_unicode(*exe_path) : std::string();
  return program_row_lowered(to_lower_unicode(exe_name),
                             exe_path ? std::optional<std::string_view>(path) : std::nullopt, launcher_rows);
}

const NotAGameRow* helper_row(std::string_view exe_name) {
  return helper_row_lowered(to_lower_unicode(exe_name));
}

const NotAGameRow* not_a_game_process(std::string_view exe_name, std::optional<std::string_view> exe_path,
                                      std::span<const NotAGameRow> launcher_rows) {
  if (const NotAGameRow* row = launcher_program_row(exe_name, exe_path, launcher_rows)) return row;
  return helper_row(exe_name);
}

const NotAGameRow* never_unknown_game(std::string_view exe_name, std::optional<std::string_view> exe_path,
                                      std::span<const NotAGameRow> launcher_rows) {
  if (const NotAGameRow* row = not_a_game_process(exe_name, exe_path, launcher_rows)) return row;
  const std::string name = to_lower_unicode(exe_name);
  for (const NotAGameRow& row : launcher_rows) {
    if (row.match == Match::unscored_program && name == row.text) return &row;
  }
  return nullptr;
}

const NotAGameRow* launcher_entry_row(const KnownGame& game, std::span<const std::string> launcher_folders,
                                      std::span<const NotAGameRow> launcher_rows) {
  const std::string id = to_lower_unicode(game.id);
  for (const NotAGameRow& row : launcher_rows) {
    if (row.match == Match::entry_id && id == row.text) return &row;
  }
  if (game.install_dir) {
    const std::string folder = to_lower_unicode(windows_path_form(*game.install_dir));
    if (std::find(launcher_folders.begin(), launcher_folders.end(), folder) != launcher_folders.end())
      return row_of(Match::launcher_folder);
    if (const auto last = platform::winside::last_named_component(folder)) {
      for (const NotAGameRow& row : launcher_rows) {
        if (row.match == Match::folder_name && *last == row.text) return &row;
      }
    }
  }
  // An entry whose executable is a launcher's own program, unless a
  // launcher starts it by a command of its own (a Riot product the client's
  // table does not name has the client as its executable, and is a game).
  if (game.launch_command && game.launch_command != game.executable_path) return nullptr;
  std::optional<std::string_view> executable;
  if (game.executable_path) executable = platform::winside::last_named_component(*game.executable_path);
  if (!executable && !game.process_names.empty()) executable = game.process_names.front();
  if (executable) return launcher_program_row(*executable, game.executable_path, launcher_rows);
  return nullptr;
}

}  // namespace quorlane::detection::providers
