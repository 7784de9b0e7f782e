#pragma once
// The programs of the compatibility stack that runs games on Linux, which
// are never games themselves: Wine's and Proton's own programs, Steam's
// Linux runtime and its tools, and the folders Steam installs them in.
// One table; a process (its name, its path as the process table gives it:
// a Windows text or a host path) is of the stack when a row matches it.

#include <optional>
#include <span>
#include <string_view>

namespace quorlane::detection::providers {

struct StackRow {
  enum class Match {
    name,                  // the whole lower-cased process name
    name_prefix,           // the start of the process name
    folder,                // a folder of the path, its whole name
    folder_prefix,         // a folder of the path, the start of its name
    steam_common,          // the folder right below steamapps\common, its whole name
    steam_common_prefix,   // the same, the start of its name
    steam_common_version,  // the same: the text, then a digit ("Proton 9.0")
    prefix_windows,        // the Windows folder of a Wine prefix (C:\windows, …\drive_c\windows)
  };
  Match match;
  std::string_view text;  // lower case
  std::string_view what;  // what the row stands for
};

[[nodiscard]] std::span<const StackRow> compat_stack_rows();

// The first row that the process matches; none for every other program.
// Names and paths are compared without regard to case, either separator.
[[nodiscard]] const StackRow* compat_stack_row(std::string_view exe_name,
                                               std::optional<std::string_view> exe_path);
// The same for a name and path already in full lower case.
[[nodiscard]] const StackRow* compat_stack_row_lowered(std::string_view lower_name,
                                                       std::optional<std::string_view> lower_path);

// Whether a folder right below steamapps\common, by its name (any case),
// holds one of the stack's tools rather than a game.
[[nodiscard]] bool is_steam_tool_folder(std::string_view folder_name);

[[nodiscard]] inline bool is_compat_stack_program(std::string_view exe_name,
                                                  std::optional<std::string_view> exe_path) {
  return compat_stack_row(exe_name, exe_path) != nullptr;
}

}  // namespace quorlane::detection::providers
