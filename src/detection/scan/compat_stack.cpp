/*
 * Recognises programs that belong to Wine, Proton or Steam's runtime by checking a process's name
 * and path against one ordered table. The path is cut into folders and its steamapps\common folder
 * is found once, then the rows are tried in turn and the first match is returned. All comparisons
 * are exact on lower-cased text: compat_stack_row lowers its input, while compat_stack_row_lowered
 * relies on the caller having done so. is_steam_tool_folder puts a single folder name to the same
 * rows.
 */
#include "detection/scan/compat_stack.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "detection/scan/text.hpp"

namespace quorlane::detection::providers {

namespace {

using Match = StackRow::Match;

constexpr std::string_view kWine = "Wine's own programs";
constexpr std::string_view kWineWindows = "Wine's Windows-side system programs";
constexpr std::string_view kSteamRuntime = "Steam's Linux runtime and its tools";
constexpr std::string_view kProton = "Proton and the runtimes Steam installs for games";

// Row texts must be lower case, or they never match. Order matters when several rows fit: wine64
// under steamapps\common\proton 9.0 is reported by its name row, not by the later "proton " row.
// Returned pointers and spans refer to this array, which lives as long as the program.
constexpr std::array kRows = {
    // The loader, its preloaders and the server, wherever Wine or Proton keeps them.
    StackRow{Match::name, "wine", kWine},
    StackRow{Match::name, "wine64", kWine},
    StackRow{Match::name, "wine-preloader", kWine},
    StackRow{Match::name, "wine64-preloader", kWine},
    StackRow{Match::name, "wineserver", kWine},
    // Wine's module folders (…/lib/wine/x86_64-windows and the like).
    StackRow{Match::folder, "x86_64-windows", kWine},
    StackRow{Match::folder, "i386-windows", kWine},
    StackRow{Match::folder, "aarch64-windows", kWine},
    StackRow{Match::folder, "x86_64-unix", kWine},
    StackRow{Match::folder, "i386-unix", kWine},
    StackRow{Match::folder, "aarch64-unix", kWine},
    // Custom Proton builds that Steam finds.
    StackRow{Match::folder, "compatibilitytools.d", kWine},
    // What Wine runs inside a prefix on its own (the names Windows shares,
    // explorer.exe, services.exe and the like, are the scorer's system
    // programs already).
    StackRow{Match::prefix_windows, "windows", kWineWindows},
    StackRow{Match::name, "winedevice.exe", kWineWindows},
    StackRow{Match::name, "plugplay.exe", kWineWindows},
    StackRow{Match::name, "rpcss.exe", kWineWindows},
    StackRow{Match::name, "start.exe", kWineWindows},
    StackRow{Match::name, "wineboot.exe", kWineWindows},
    StackRow{Match::name, "winecfg.exe", kWineWindows},
    StackRow{Match::name, "wineconsole.exe", kWineWindows},
    StackRow{Match::name, "winedbg.exe", kWineWindows},
    StackRow{Match::name, "winebrowser.exe", kWineWindows},
    StackRow{Match::name, "winemenubuilder.exe", kWineWindows},
    StackRow{Match::name, "rundll32.exe", kWineWindows},
    StackRow{Match::name, "regsvr32.exe", kWineWindows},
    StackRow{Match::name, "msiexec.exe", kWineWindows},
    StackRow{Match::name, "tabtip.exe", kWineWindows},
    StackRow{Match::name, "xalia.exe", kWineWindows},
    // Steam's Linux runtime: the container tools, the runtimes, the client's helpers.
    StackRow{Match::folder, "pressure-vessel", kSteamRuntime},
    StackRow{Match::folder_prefix, "steamlinuxruntime", kSteamRuntime},
    StackRow{Match::folder_prefix, "steam-runtime", kSteamRuntime},
    StackRow{Match::name_prefix, "steam-runtime", kSteamRuntime},
    StackRow{Match::name_prefix, "srt-", kSteamRuntime},
    StackRow{Match::name, "reaper", kSteamRuntime},
    StackRow{Match::name, "steamwebhelper", kSteamRuntime},
    StackRow{Match::folder, "ubuntu12_32", kSteamRuntime},
    StackRow{Match::folder, "ubuntu12_64", kSteamRuntime},
    // What Steam installs into steamapps\common beside the games.
    StackRow{Match::steam_common, "proton", kProton},
    StackRow{Match::steam_common_prefix, "proton - ", kProton},
    StackRow{Match::steam_common_version, "proton ", kProton},
    StackRow{Match::steam_common, "proton hotfix", kProton},
    StackRow{Match::steam_common, "proton next", kProton},
    StackRow{Match::steam_common, "proton easyanticheat runtime", kProton},
    StackRow{Match::steam_common, "proton battleye runtime", kProton},
    StackRow{Match::steam_common, "steamworks shared", kProton},
    StackRow{Match::steam_common, "steamworks sdk redist", kProton},
};

// Both kinds count, since a path may be in Windows or Unix form.
bool is_separator(char c) { return c == '\\' || c == '/'; }

// The folders of a lower-cased path, its last component (the file) left out.
std::vector<std::string_view> folders_of(std::string_view path) {
  std::vector<std::string_view> out;
  // There is at most one folder per separator, so the list never grows past this.
  out.reserve(static_cast<std::size_t>(std::count_if(path.begin(), path.end(), is_separator)));
  std::size_t begin = 0;
  for (std::size_t at = 0; at < path.size(); ++at) {
    if (!is_separator(path[at])) continue;
    // Empty parts from leading or doubled separators are dropped: /usr//bin/wine gives usr and
    // bin. The views point into the path, which must outlive them.
    if (at > begin) out.push_back(path.substr(begin, at - begin));
    begin = at + 1;
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The folder below steamapps\common, when the path has one.
std::optional<std::string_view> steam_common_folder(const std::vector<std::string_view>& folders) {
  // Written as i + 2 so that a list shorter than three does not wrap the unsigned size. A file
  // directly in common has no third folder and gives no result.
  for (std::size_t i = 0; i + 2 < folders.size(); ++i) {
    if (folders[i] == "steamapps" && folders[i + 1] == "common") return folders[i + 2];
  }
  return std::nullopt;
}

// "c:\windows\…" or "…\drive_c\windows\…".
bool in_prefix_windows(std::string_view path, const std::vector<std::string_view>& folders) {
  // Any drive letter will do. The separator at index 2 shows that the drive stands at the very
  // start, which the folder list alone cannot tell once empty parts are dropped: /c:/windows/x has
  // the same folders but is refused.
  if (folders.size() >= 2 && folders[0].size() == 2 && folders[0][1] == ':' && folders[1] == "windows" &&
      path.size() > 2 && (path[2] == '\\' || path[2] == '/')) {
    return true;
  }
  for (std::size_t i = 0; i + 1 < folders.size(); ++i) {
    // Finds a prefix at any depth, as in /home/u/.wine/drive_c/windows/system32/a.exe.
    if (folders[i] == "drive_c" && folders[i + 1] == "windows") return true;
  }
  return false;
}

bool matches(const StackRow& row, std::string_view name, std::string_view path,
             const std::vector<std::string_view>& folders, const std::optional<std::string_view>& common) {
  switch (row.match) {
    case Match::name:
      return name == row.text;
    case Match::name_prefix:
      return name.starts_with(row.text);
    case Match::folder:
      for (const std::string_view folder : folders) {
        if (folder == row.text) return true;
      }
      return false;
    case Match::folder_prefix:
      for (const std::string_view folder : folders) {
        if (folder.starts_with(row.text)) return true;
      }
      return false;
    case Match::steam_common:
      // Without a steamapps\common folder in the path, the three steam_common kinds cannot match.
      return common && *common == row.text;
    case Match::steam_common_prefix:
      return common && common->starts_with(row.text);
    case Match::steam_common_version:
      // Needs a digit right after the text: "proton 9.0" has 9 at index 7 and matches, "proton
      // hotfix" has h there and needs its own row. The size test comes first so that the index
      // stays in range.
      return common && common->size() > row.text.size() && common->starts_with(row.text) &&
             is_digit((*common)[row.text.size()]);
    case Match::prefix_windows:
      // The row's text plays no part here; the folder names are fixed in in_prefix_windows.
      return in_prefix_windows(path, folders);
  }
  return false;
}

}  // namespace

std::span<const StackRow> compat_stack_rows() { return kRows; }

bool is_steam_tool_folder(std::string_view folder_name) {
  const std::string lower = to_lower_unicode(folder_name);
  // The name is offered both as an ordinary folder and as the one below steamapps\common, so
  // "Proton 9.0" and "SteamLinuxRuntime" are both recognised without a path.
  const std::vector<std::string_view> folders{lower};
  const std::optional<std::string_view> common(lower);
  return std::any_of(kRows.begin(), kRows.end(), [&](const StackRow& row) {
    // Rows judged by file name or by the whole path are left out, as a lone folder name gives them
    // nothing to compare.
    const bool by_folder =
        row.match != Match::name && row.match != Match::name_prefix && row.match != Match::prefix_windows;
    return by_folder && matches(row, std::string_view(), std::string_view(), folders, common);
  });
}

const StackRow* compat_stack_row(std::string_view exe_name, std::optional<std::string_view> exe_path) {
  // Holds the lowered path for the length of the call below; the result points into the table, not
  // into this text.
  const std::string path = exe_path ? to_lower_unicode(*exe_path) : std::string();
  return compat_stack_row_lowered(to_lower_unicode(exe_name),
                                  exe_path ? std::optional<std::string_view>(path) : std::nullopt);
}

const StackRow* compat_stack_row_lowered(std::string_view lower_name,
                                         std::optional<std::string_view> lower_path) {
  // A missing path acts as an empty one: it has no folders, so only the name rows can match.
  const std::string_view path = lower_path.value_or(std::string_view());
  const std::vector<std::string_view> folders = folders_of(path);
  const auto common = steam_common_folder(folders);
  // Taken by reference, because the address of the row is returned.
  for (const StackRow& row : kRows) {
    if (matches(row, lower_name, path, folders, common)) return &row;
  }
  // Null means that no row fits the process.
  return nullptr;
}

}  // namespace quorlane::detection::providers
