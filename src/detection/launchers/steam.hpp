#pragma once
// Steam: the libraries that libraryfolders.vdf lists beside the client's
// own, and one record per app manifest (appmanifest_<id>.acf) in them.
//
// Steam's files are KeyValues texts, read by one line rule, not as a
// general format: the text is cut at '\n' (a '\r' before it dropped), each
// line trimmed of Unicode white space, and a line's pieces are what lies
// between its unescaped '"' characters, pieces that are empty or blank
// dropped, the others untrimmed. The KeyValues escapes \\, \", \n and \t
// are decoded wherever they stand (Steam writes "D:\\SteamLibrary"); a
// backslash before any other character stays as written.
//
// libraryfolders.vdf comes in two forms: today's, one block per library
// with its folder under "path", and the one Steam wrote until 2021, whose
// numbered keys right inside the top block ("LibraryFolders") hold the
// folders themselves ("1" "D:\\SteamLibrary"). Both are read.

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detection/scan/known_game.hpp"
#include "detection/scan/scan_context.hpp"
#include "detection/scan/walk.hpp"
#include "platform/winside/windows_side.hpp"

namespace quorlane::detection::launchers {

inline constexpr std::string_view kSteamDefaultFolder = R"(C:\Program Files (x86)\Steam)";
inline constexpr std::size_t kSteamProcessNames = 8;

inline constexpr std::array<std::string_view, 9> kSteamSkipFolders = {
    "sdk", "tools", "redist", "engine", "directx", "binaries", "vc_redist", "installer", "_commonredist"};
inline constexpr std::array<std::string_view, 5> kSteamSkipWords = {"unins", "crash", "setup", "redist",
                                                                    "dxsetup"};
inline constexpr providers::ExeSearchRules kSteamExeRules{kSteamSkipFolders, kSteamSkipWords};

// The host that serves Steam's store images (a build setting).
[[nodiscard]] std::string_view steam_artwork_host();

// The lines of a Steam file, each trimmed.
[[nodiscard]] std::vector<std::string_view> steam_lines(std::string_view text);

// The pieces of one trimmed line, escapes decoded.
[[nodiscard]] std::vector<std::string> steam_quoted_pieces(std::string_view line);

// The library folders of libraryfolders.vdf in file order, escapes
// decoded: the second piece of every line that, lower-cased, begins with
// "path" in quotes, and the value of every key made of digits alone that
// stands right inside the top block with a quoted value.
[[nodiscard]] std::vector<std::string> steam_library_folders(std::string_view vdf_text);

// An app manifest as one flat map: the first quoted piece of a line that
// begins with '"' (lower-cased) to its second piece, lines of nested blocks
// alike, a later key replacing an earlier one.
[[nodiscard]] std::map<std::string, std::string> read_steam_manifest(std::string_view text);

// The executable finder of Steam's install folders.
void find_steam_executables(const platform::winside::FileSystem& files, std::string_view folder,
                            unsigned depth, std::vector<std::string>& names);

// The steamapps folders of the libraries: the Steam folder's own, then
// those of libraryfolders.vdf there that exist, each in its path form with
// its names spelled as stored (providers::side_stored_path) and listed
// once (Windows path equality).
[[nodiscard]] std::vector<std::string> steam_libraries(const platform::winside::WindowsSide& windows,
                                                       std::string_view steam_folder);

// The Steam folder: HKCU "Software\Valve\Steam" "SteamPath", else the
// default folder.
[[nodiscard]] std::string steam_folder(const platform::winside::WindowsSide& windows);

// Steam for Linux, as the Windows side names the Linux user's folders
// ("Z:\home\ann\..."): ~/.local/share/Steam, else ~/.steam/steam (on a
// real install a link to the first), then the Flatpak's
// ~/.var/app/com.valvesoftware.Steam/.local/share/Steam; those that exist.
[[nodiscard]] std::vector<std::string> steam_linux_folders(const platform::winside::WindowsSide& windows);

// The steamapps folders of Steam for Linux: each Linux folder's own, then
// the libraries of its libraryfolders.vdf (Linux paths, named through the
// side's drives and spelled as stored), each that exists and is not yet listed, in `known` (the
// prefix's own libraries) or before it, by Windows path equality or as the
// same folder once links are resolved.
[[nodiscard]] std::vector<std::string> steam_linux_libraries(const platform::winside::WindowsSide& windows,
                                                             std::span<const std::string> known);

// Every library Steam has on this machine: the prefix's Steam folder and
// its libraries (none when that folder does not exist), then those of
// Steam for Linux that the prefix's do not name. The one reading of the
// library lists, for the scan, the launch and whoever watches them.
struct SteamLibraries {
  std::string steam_folder;
  std::vector<std::string> prefix;
  std::vector<std::string> linux_native;
};
[[nodiscard]] SteamLibraries steam_library_list(const platform::winside::WindowsSide& windows);

// Whether one of the libraries holds the app's manifest.
[[nodiscard]] bool steam_app_in_libraries(const platform::winside::FileSystem& files,
                                          std::span<const std::string> libraries, std::string_view app_id);

// Whether a Steam app is one of the tools Steam installs for its games
// rather than a game, in any library: a compatibility tool (Proton, the
// Steam Linux Runtime: their install folder holds a "toolmanifest.vdf"),
// the Steam Linux Runtime's folders, Proton's anti-cheat runtimes, or the
// Steamworks redistributables (providers::is_steam_tool_folder).
[[nodiscard]] bool steam_tool(const platform::winside::FileSystem& files, const providers::KnownGame& game);

// Whether a file lies in the install folder of one of those tools (its
// folder "...\steamapps\common\<tool>" named as above or holding a
// "toolmanifest.vdf"): Proton's and the runtime's own programs.
[[nodiscard]] bool in_steam_tool_folder(const platform::winside::FileSystem& files, std::string_view path);

// The record of one manifest of a library (its install root is the
// library's "common" folder), under `source`: its programs those the
// finder chooses in its install folder, with the manifest's name as the
// title; for a library of Steam for Linux (`native`) its native programs
// (providers::find_native_programs) when no Windows executable is there.
// Nothing without "appid" or "installdir".
[[nodiscard]] std::optional<providers::KnownGame> steam_manifest_record(
    const platform::winside::FileSystem& files, std::string_view install_root, std::string_view manifest_text,
    std::string_view source, bool native = false);

// The provider `steam`: every manifest of every library, libraries in
// order, manifests in listing order; no id is compared. The prefix's Steam
// comes first, then Steam for Linux; Steam's tools are left out.
[[nodiscard]] std::vector<providers::KnownGame> scan_steam(const providers::ScanContext& context);

}  // namespace quorlane::detection::launchers
