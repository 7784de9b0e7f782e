#pragma once
// The one form of the paths the catalogue answers. Launchers write their
// paths as they please: Steam's SteamPath as "c:/program files (x86)/steam",
// Epic's and Riot's with forward slashes, Ubisoft's with a trailing slash,
// Heroic and Minecraft for Linux as host paths. Every install folder,
// executable and path at the start of a command that a scan hands on is
// put in one Windows form, the form Wine gives a program's path in its
// command line, so that the merge and the process tick compare like with
// like:
//   - backslashes only, runs of separators as one (the two that open a UNC
//     path kept), no separator at the end but a drive root's ("C:\");
//   - the drive letter in upper case;
//   - a host path ("/home/ann/Games/x", its '\' read as separators too) as
//     the side names it through its drives: the deepest scannable drive
//     that holds it, else Z: (also when the side has no drive for it, as
//     Wine's Z: holds the whole host).
// Letter case, "." and ".." stay as written (stored_spelling below gives
// the names their stored case); a verbatim path ("\\?\...") keeps its
// text and loses only trailing backslashes.

#include <string>
#include <string_view>
#include <vector>

#include "detection/scan/known_game.hpp"
#include "platform/winside/windows_side.hpp"

namespace quorlane::detection::providers {

// The form above for a Windows path text (host paths are not recognised
// here: that needs the side).
[[nodiscard]] std::string windows_path_form(std::string_view path);

// A host path as launchers for Linux write it: one '/' and then a name.
[[nodiscard]] bool is_host_path(std::string_view path);

// The form above for any path a scan found; a host path is named through
// the side's drives.
[[nodiscard]] std::string side_path_form(const platform::winside::WindowsSide& side, std::string_view path);

// A command that starts with a quoted path ("\"C:/Riot Games/...exe\" --x")
// with that path in side_path_form; any other command (a launcher URL, a
// program name) as it stands.
[[nodiscard]] std::string command_path_form(const platform::winside::WindowsSide& side,
                                            std::string_view command);

// A drive path in the form above with the names of the folders and the
// file it passes through spelled as the file system stores them, where a
// launcher wrote another case ("c:/program files (x86)/steam" gives
// "C:\Program Files (x86)\Steam"). The names from the first one the file
// system does not hold (or from a "." or ".." on), and paths of other
// forms, stay as written. Links are not followed into: the path still
// names the link.
[[nodiscard]] std::string stored_spelling(const platform::winside::FileSystem& files, std::string_view path);

// side_path_form, then stored_spelling: the form of every path a scan
// read from a launcher's files.
[[nodiscard]] std::string side_stored_path(const platform::winside::WindowsSide& side, std::string_view path);

// Puts the install folder, the executable and the three commands of every
// record in their form, the names spelled as stored (side_stored_path).
// Every scan hands its records on through this.
void put_paths_in_form(const platform::winside::WindowsSide& side, std::vector<KnownGame>& games);
[[nodiscard]] std::vector<KnownGame> with_paths_in_form(const platform::winside::WindowsSide& side,
                                                        std::vector<KnownGame> games);

}  // namespace quorlane::detection::providers
