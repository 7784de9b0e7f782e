#pragma once
// What several launcher scanners share: the executable finder of install
// folders found through the uninstall registry, the registry steps of the
// scans that enumerate a launcher's keys, and the small rules on paths,
// numbers and record lists that recur from one launcher to the next.
//
// Everything here reads only, keeps no state, logs nothing and reports no
// error: what cannot be read gives fewer names, fewer records or nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detection/scan/known_game.hpp"
#include "detection/scan/read_limits.hpp"
#include "detection/scan/walk.hpp"
#include "platform/result.hpp"
#include "platform/winside/files.hpp"
#include "platform/winside/registry.hpp"
#include "platform/winside/windows_side.hpp"

namespace quorlane::detection::launchers {

using providers::KnownGame;

// How many executable names a record of the uninstall registry, EA,
// Ubisoft Connect and the other launchers that search install folders keeps.
inline constexpr std::size_t kKeptProcessNames = 6;

// The depth the launchers search an install folder with: the folder and
// two levels of subfolders below it.
inline constexpr unsigned kInstallSearchDepth = 3;

// The finder of uninstall-registry install folders.
inline constexpr std::array<std::string_view, 9> kUninstallSkipFolders = {
    "sdk", "tools", "redist", "engine", "directx", "support", "vc_redist", "installer", "_commonredist"};
inline constexpr std::array<std::string_view, 4> kUninstallSkipWords = {"unins", "setup", "crash", "redist"};
inline constexpr providers::ExeSearchRules kUninstallExeRules{kUninstallSkipFolders, kUninstallSkipWords};

// Appends the executable names below an uninstall entry's install folder
// (providers::find_executables with kUninstallExeRules, no limit).
void find_uninstall_executables(const platform::winside::FileSystem& files, std::string_view folder,
                                unsigned depth, std::vector<std::string>& names);

// A record's programs from its install folder: the executables that
// `rules` find in `folder` within `depth` levels, as
// providers::choose_game_executables ranks them with the record's name as
// the title: `game`'s process names (at most `keep`, the main program
// first) and its executable path (the folder joined with the main
// program's path below it; none when nothing was found).
void set_install_executables(KnownGame& game, const platform::winside::FileSystem& files,
                             std::string_view folder, const providers::ExeSearchRules& rules,
                             std::size_t keep = kKeptProcessNames, unsigned depth = kInstallSearchDepth);
// The same over executables already found.
void set_found_executables(KnownGame& game, std::string_view folder,
                           std::vector<providers::FoundExecutable> found, std::size_t keep);

// The path of the executable a launcher's file names for a record (a path
// below the install folder, or a whole path), when it is a file inside the
// install folder; none otherwise.
[[nodiscard]] std::optional<std::string> named_executable(const platform::winside::FileSystem& files,
                                                          std::string_view install_dir,
                                                          std::string_view named);

// Puts the file name of the record's executable first among its process
// names (case ignored), added when it is not among them.
void lead_with_executable(KnownGame& game);

// The executable paths of records whose launcher's files name their
// executable (as a path below the install folder, or a whole path): each
// record with an install folder keeps the path when it names a file inside
// that folder (see named_executable), else takes the main program the
// finder chooses there (set_install_executables with `rules`), none when
// there is none. The executable's file name then leads the process names;
// a record without process names takes the finder's.
void settle_executable_paths(const platform::winside::FileSystem& files, std::span<KnownGame> games,
                             const providers::ExeSearchRules& rules);

// A record's executable path: `folder` without every '\' at its end (a '/'
// stays), one '\', then `file`. "C:\" and "x.exe" give "C:\x.exe"; an empty
// folder gives "\x.exe".
[[nodiscard]] std::string join_install_path(std::string_view folder, std::string_view file);

// A listed path as a record holds it: valid UTF-8, each ill-formed part of
// a name that is not valid Unicode replaced by U+FFFD.
[[nodiscard]] std::string path_text(std::string_view path);

// A new record of a launcher (known_game_default) with the id
// "<source>:<key>", that id's colour and the source.
[[nodiscard]] KnownGame launcher_record(std::string_view source, std::string_view key);

// Calls `visit` with the path and the bytes of each entry of `folder` whose
// name has exactly the extension `extension`, in listing order, one level
// only; an entry that cannot be read as a file of at most `limit` bytes (a
// folder among them) is passed over, and a folder that cannot be listed
// gives nothing.
using FileVisitor =
    std::function<void(const std::string& path, std::string_view name, const std::string& bytes)>;
void visit_files_with_extension(const platform::winside::FileSystem& files, std::string_view folder,
                                std::string_view extension, std::uint64_t limit, const FileVisitor& visit);

// Appends to `folders`, for each drive letter from C to Z and each of
// `sub_paths` in order, "<letter>:\<sub path>" when it exists (links
// followed) and no folder in `folders` is the same path (paths_equal).
void append_drive_folders(const platform::winside::FileSystem& files,
                          std::span<const std::string_view> sub_paths, std::vector<std::string>& folders);

// Appends each of `incoming`, in order, unless a record then in `games`
// (one appended just before included) has the same id, byte for byte.
// Records already in `games` are never compared with each other.
void append_unlisted_ids(std::vector<KnownGame>& games, std::vector<KnownGame> incoming);

// Opens a key whose path is UTF-8 text (parts separated by '\').
[[nodiscard]] Result<std::unique_ptr<platform::winside::RegistryKey>, platform::winside::RegStatus>
open_registry_key(const platform::winside::Registry& registry, platform::winside::RegistryHive hive,
                  std::string_view path, platform::winside::RegistryView view);

// The names of a key's subkeys, asked by index from 0 with a name buffer of
// `capacity` UTF-16 units (the NUL included) until the first index that
// does not answer with success, whatever the status: no more items, a name
// that does not fit, or any other failure. Each name is decoded with
// U+FFFD for an unpaired surrogate.
[[nodiscard]] std::vector<std::string> enumerate_subkey_names(const platform::winside::RegistryKey& key,
                                                              std::size_t capacity);

// Opens `path` below the hive in the view, enumerates its subkeys as
// enumerate_subkey_names does and, for each, opens "<name>" below that key
// (a name that did not decode cleanly names no key) and calls
// `visit` with the name and that key; subkeys that cannot be opened are
// passed over. Nothing happens when `path` cannot be opened.
using SubkeyVisitor = std::function<void(std::string name, const platform::winside::RegistryKey& key)>;
void visit_subkeys(const platform::winside::Registry& registry, platform::winside::RegistryHive hive,
                   platform::winside::RegistryView view, std::string_view path, std::size_t capacity,
                   const SubkeyVisitor& visit);

// A signed 64-bit decimal: one optional '+' or '-', then one or more ASCII
// digits and nothing else, within range.
[[nodiscard]] std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

// An unsigned 64-bit decimal: one optional '+', then one or more ASCII
// digits and nothing else, within range.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace quorlane::detection::launchers
