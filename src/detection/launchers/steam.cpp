/*
 * Finds the apps Steam has installed, in the prefix and in Steam for Linux, and makes a record
 * from each app manifest. steam_lines cuts a file into lines and line_pieces cuts a line at its
 * quotes; the reader of the library list and the reader of manifests both build on these two.
 * steam_library_list settles the prefix's libraries first, because the Linux search leaves out
 * what they already name. scan_steam then reads the manifests of both lists, drops Steam's tools
 * and puts the paths in form last. No state outlives a call, and an unreadable file or folder
 * gives fewer records, not an error.
 */
#include "detection/launchers/steam.hpp"

#include <algorithm>
#include <functional>

#include "detection/launchers/shared.hpp"
#include "detection/scan/compat_stack.hpp"
#include "detection/scan/path_form.hpp"
#include "detection/scan/read_limits.hpp"
#include "detection/scan/registry_string.hpp"
#include "detection/scan/text.hpp"
#include "platform/winside/unicode.hpp"
#include "platform/winside/win_path.hpp"

namespace quorlane::detection::launchers {

namespace winside = platform::winside;
using providers::KnownGame;

namespace {

// `key` must be in lower case, since read_steam_manifest lower-cases the keys it stores. A value
// found here is never blank: line_pieces drops blank pieces, so a line such as "name" "" has one
// piece and makes no entry.
std::optional<std::string> value_of(const std::map<std::string, std::string>& manifest, const char* key) {
  const auto found = manifest.find(key);
  if (found == manifest.end()) return std::nullopt;
  return found->second;
}

// Seconds since the epoch as milliseconds; nothing when the product does
// not fit.
std::optional<std::int64_t> seconds_to_millis(std::int64_t seconds) {
  std::int64_t millis = 0;
  // The checked multiplication matters because the number comes from a file, and signed overflow
  // in a plain product would be undefined behaviour. 1700000000 gives 1700000000000.
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &millis)) return std::nullopt;
  return millis;
}

// A Steam file's text when it can be read within `limit` and is UTF-8.
std::optional<std::string> read_text(const winside::FileSystem& files, std::string_view path,
                                     std::uint64_t limit) {
  auto text = files.read_file(path, limit);
  if (!text || !winside::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::string_view steam_artwork_host() { return QUORLANE_STEAM_ARTWORK_HOST; }

// The lines are views into `text`, which must outlive them. Text that is empty or ends in '\n'
// gives one last empty line, which the readers below pass over because it has no pieces.
std::vector<std::string_view> steam_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t end = text.find('\n');
    // Without a further '\n', `end` is npos and substr takes the whole rest, so a last line
    // without a line break is kept.
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(providers::trim_unicode_white_space(line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

namespace {

// One piece of a line and whether it stood between quotes.
struct Piece {
  std::string text;
  bool quoted = false;
};

// The pieces of a line: the text between its unescaped '"' characters, the
// escapes \\, \", \n and \t decoded; blank pieces dropped.
std::vector<Piece> line_pieces(std::string_view line) {
  std::vector<Piece> pieces;
  std::string text;
  bool quoted = false;
  const auto flush = [&] {
    // Trimming only decides whether the piece is blank; the text itself is stored with its outer
    // spaces. The clear that follows is needed in both cases, after a blank piece and after a
    // move, which leaves the string in an unspecified state.
    if (!providers::trim_unicode_white_space(text).empty()) pieces.push_back({std::move(text), quoted});
    text.clear();
  };
  for (std::size_t at = 0; at < line.size(); ++at) {
    const char c = line[at];
    // At the end of the line `next` is NUL, which matches no escape, so a trailing backslash is
    // kept as an ordinary character.
    const char next = at + 1 < line.size() ? line[at + 1] : '\0';
    if (c == '\\' && (next == '\\' || next == '"' || next == 'n' || next == 't')) {
      text.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : next);
      ++at;
    } else if (c == '"') {
      // The flush comes before the toggle, so that the piece carries the state it was read in. For
      // "path" "D:\\Lib" the result is path and D:\Lib, both quoted; the gap between them is blank
      // and dropped.
      flush();
      quoted = !quoted;
    } else {
      text.push_back(c);
    }
  }
  // Keeps text after the last quote, such as a '{' on the key's line or a value whose closing
  // quote is absent.
  flush();
  return pieces;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The quoted flag is lost here, so bare text counts as a piece too: "appid" 570 gives appid and "
// 570", with its leading space.
std::vector<std::string> steam_quoted_pieces(std::string_view line) {
  std::vector<std::string> texts;
  for (Piece& piece : line_pieces(line)) texts.push_back(std::move(piece.text));
  return texts;
}

std::vector<std::string> steam_library_folders(std::string_view vdf_text) {
  std::vector<std::string> folders;
  // How deep in blocks a line stands: the top key's block is depth 1.
  int depth = 0;
  for (const std::string_view line : steam_lines(vdf_text)) {
    auto pieces = line_pieces(line);
    // Only ASCII letters lower-case to these, so the line's first six bytes
    // tell it (a long line is not lower-cased whole).
    const bool path_line = providers::to_lower_unicode(line.substr(0, 6)).starts_with("\"path\"");
    // The depth keeps other numeric keys out. In the older form "1" "D:\\SteamLibrary" stands at
    // depth 1 and is taken; in today's form a library's own block is depth 2 and a block inside it
    // depth 3, so a pair like "570" "1234" there is no folder. `depth` is the value before this
    // line's own braces.
    const bool numbered_line = depth == 1 && pieces.size() >= 2 && pieces[0].quoted && pieces[1].quoted &&
                               all_digits(pieces[0].text);
    // Copied, not moved: the line's braces are counted from its pieces below.
    if ((path_line || numbered_line) && pieces.size() >= 2 &&
        pieces[1].text.size() <= providers::kPathTextLimit)
      folders.push_back(pieces[1].text);
    for (const Piece& piece : pieces) {
      // Braces inside quotes belong to a name, as in a folder called "{games}", and must not
      // change the depth.
      if (piece.quoted) continue;
      depth += static_cast<int>(std::count(piece.text.begin(), piece.text.end(), '{'));
      depth -= static_cast<int>(std::count(piece.text.begin(), piece.text.end(), '}'));
      // A surplus '}' would otherwise leave the depth negative, and the next block opened would
      // not count as depth 1.
      depth = std::max(depth, 0);
    }
  }
  return folders;
}

std::map<std::string, std::string> read_steam_manifest(std::string_view text) {
  std::map<std::string, std::string> manifest;
  for (const std::string_view line : steam_lines(text)) {
    // Lines holding only braces are passed over here, and so is a line whose key is not quoted.
    if (!line.starts_with('"')) continue;
    auto pieces = steam_quoted_pieces(line);
    if (pieces.size() < 2) continue;
    manifest.insert_or_assign(providers::to_lower_unicode(pieces[0]), std::move(pieces[1]));
  }
  return manifest;
}

void find_steam_executables(const winside::FileSystem& files, std::string_view folder, unsigned depth,
                            std::vector<std::string>& names) {
  providers::find_executables(files, folder, depth, kSteamExeRules, names);
}

// The registry's text is returned as it was read; steam_library_list is what brings it to its
// stored spelling.
std::string steam_folder(const winside::WindowsSide& windows) {
  auto folder = providers::read_registry_string(windows.registry(), R"(Software\Valve\Steam)", "SteamPath");
  return folder ? std::move(*folder) : std::string(kSteamDefaultFolder);
}

namespace {

// The Steam folder's own steamapps, then those of its libraryfolders.vdf,
// each named as the file system spells it (a library is known whatever
// the case the registry or the file wrote); each added that exists and
// that `listed` does not know yet.
void add_libraries(const winside::WindowsSide& windows, std::string_view steam_folder,
                   const std::function<bool(const std::string&)>& listed,
                   std::vector<std::string>& libraries) {
  const winside::FileSystem& files = windows.files();
  std::string own = providers::side_stored_path(windows, winside::join_path(steam_folder, "steamapps"));
  // The library list is looked for inside this folder, so without it there is nothing more to
  // read.
  if (!files.exists(own)) return;
  // Must stay before the next step, which moves `own` away.
  const auto vdf =
      read_text(files, winside::join_path(own, "libraryfolders.vdf"), providers::kLibraryFileLimit);
  // A folder that is already listed is not added again, but its library list is still followed, as
  // it may name libraries not known yet.
  if (!listed(own)) libraries.push_back(std::move(own));
  if (!vdf) return;
  for (const std::string& folder : steam_library_folders(*vdf)) {
    std::string library = providers::side_stored_path(windows, winside::join_path(folder, "steamapps"));
    // Ask `listed` once for each candidate: the one from steam_linux_libraries remembers the
    // folder it answers false for, and would answer true the second time.
    if (!listed(library) && files.exists(library)) libraries.push_back(std::move(library));
  }
}

}  // namespace

std::vector<std::string> steam_libraries(const winside::WindowsSide& windows, std::string_view steam_folder) {
  std::vector<std::string> libraries;
  add_libraries(
      windows, steam_folder,
      [&](const std::string& library) {
        // Looks at the same vector that add_libraries is filling, so a library added a moment ago
        // already counts as listed.
        return std::any_of(libraries.begin(), libraries.end(),
                           [&](const std::string& known) { return winside::paths_equal(known, library); });
      },
      libraries);
  return libraries;
}

std::vector<std::string> steam_linux_folders(const winside::WindowsSide& windows) {
  std::vector<std::string> folders;
  const auto& home = windows.host_home();
  // Without a home folder of the Linux user there is no Steam for Linux to look for.
  if (!home) return folders;
  const winside::FileSystem& files = windows.files();
  for (const std::string_view sub : {R"(.local\share\Steam)", R"(.steam\steam)"}) {
    std::string folder = winside::join_path(*home, sub);
    if (files.exists(folder)) {
      folders.push_back(std::move(folder));
      // Only the first of these two is taken, since the second is usually a link to it. The
      // Flatpak's folder below is a separate installation and is added beside either.
      break;
    }
  }
  std::string flatpak = winside::join_path(*home, R"(.var\app\com.valvesoftware.Steam\.local\share\Steam)");
  if (files.exists(flatpak)) folders.push_back(std::move(flatpak));
  return folders;
}

std::vector<std::string> steam_linux_libraries(const winside::WindowsSide& windows,
                                               std::span<const std::string> known) {
  const winside::FileSystem& files = windows.files();
  std::vector<std::string> libraries;
  // Final paths of the folders listed so far (links resolved), those of
  // the known ones taken when a first Linux library is looked at.
  std::vector<std::string> resolved;
  bool known_resolved = false;
  const auto final_of = [&](const std::string& path) {
    auto final_path = files.final_path(path);
    // Lower-cased so that the plain string comparison below ignores case; an empty string means
    // that the path could not be resolved.
    return final_path ? providers::to_lower_unicode(*final_path) : std::string();
  };
  const auto listed = [&](const std::string& library) {
    const auto same = [&](const std::string& other) { return winside::paths_equal(other, library); };
    // Comparing the written paths needs no file access, so it comes before links are resolved.
    if (std::any_of(known.begin(), known.end(), same) ||
        std::any_of(libraries.begin(), libraries.end(), same)) {
      return true;
    }
    if (!known_resolved) {
      // Resolved once, and only when a library gets past the comparison of paths. A known library
      // that cannot be resolved leaves an empty entry, which matches nothing because an empty
      // `final_path` returns before the search.
      known_resolved = true;
      for (const std::string& known_library : known) resolved.push_back(final_of(known_library));
    }
    const std::string final_path = final_of(library);
    if (final_path.empty()) return false;
    if (std::find(resolved.begin(), resolved.end(), final_path) != resolved.end()) return true;
    // Remembered for later candidates: when two listed paths lead through links to one folder, the
    // first is kept and the second is found here.
    resolved.push_back(final_path);
    return false;
  };
  for (const std::string& folder : steam_linux_folders(windows))
    add_libraries(windows, folder, listed, libraries);
  return libraries;
}

SteamLibraries steam_library_list(const winside::WindowsSide& windows) {
  SteamLibraries libraries;
  libraries.steam_folder = providers::side_stored_path(windows, steam_folder(windows));
  if (windows.files().exists(libraries.steam_folder))
    libraries.prefix = steam_libraries(windows, libraries.steam_folder);
  // Runs even when the prefix has no Steam folder; `prefix` is then empty and every Linux library
  // counts as new. It must follow the filling of `prefix`, or shared libraries would be listed in
  // both.
  libraries.linux_native = steam_linux_libraries(windows, libraries.prefix);
  return libraries;
}

bool steam_app_in_libraries(const winside::FileSystem& files, std::span<const std::string> libraries,
                            std::string_view app_id) {
  // Only the manifest's presence is checked; it is not read, so this holds for Steam's tools as
  // well as for games.
  const std::string manifest = "appmanifest_" + std::string(app_id) + ".acf";
  return std::any_of(libraries.begin(), libraries.end(), [&](const std::string& library) {
    return files.exists(winside::join_path(library, manifest));
  });
}

namespace {

// An install folder of one of Steam's tools.
bool steam_tool_folder(const winside::FileSystem& files, std::string_view install_dir) {
  // The folder's name is tried first, which spares a look at the disk for the tools known by name.
  const auto last = winside::last_named_component(install_dir);
  if (last && providers::is_steam_tool_folder(*last)) return true;
  return files.exists(winside::join_path(install_dir, "toolmanifest.vdf"));
}

}  // namespace

bool steam_tool(const winside::FileSystem& files, const KnownGame& game) {
  return game.install_dir && steam_tool_folder(files, *game.install_dir);
}

bool in_steam_tool_folder(const winside::FileSystem& files, std::string_view path) {
  // Component by component: "...\steamapps\common\<folder>\...\<file>".
  std::size_t start = 0;
  std::string before_last;
  std::string last;
  while (true) {
    const std::size_t end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) return false;  // the file itself is no folder
    const std::string name = providers::to_lower_unicode(path.substr(start, end - start));
    // For "C:\Steam\steamapps\common\Proton 9.0\dist\wine" the test holds at "proton 9.0", and the
    // path up to that name is judged, in its original case. The first such folder decides. The
    // check for an empty name keeps a doubled separator from passing for a folder.
    if (before_last == "steamapps" && last == "common" && !name.empty()) {
      return steam_tool_folder(files, path.substr(0, end));
    }
    // The two names move along by one; `last` has to be handed on before it is overwritten.
    before_last = std::move(last);
    last = name;
    start = end + 1;
  }
}

std::optional<KnownGame> steam_manifest_record(const winside::FileSystem& files,
                                               std::string_view install_root, std::string_view manifest_text,
                                               std::string_view source, bool native) {
  const auto manifest = read_steam_manifest(manifest_text);
  const auto app_id = value_of(manifest, "appid");
  const auto install_name = value_of(manifest, "installdir");
  if (!app_id || !install_name) return std::nullopt;

  KnownGame game = launcher_record(source, *app_id);
  // Set before the programs are searched, because the record's name is the title they are ranked
  // by. An app 570 without a name becomes "Steam App 570".
  game.name = value_of(manifest, "name").value_or("Steam App " + *app_id);
  const std::string install_dir = winside::join_path(install_root, *install_name);
  set_install_executables(game, files, install_dir, kSteamExeRules, kSteamProcessNames);
  // Native programs are only a fallback: a Windows executable found in a Linux library keeps its
  // place.
  if (native && !game.executable_path) {
    set_found_executables(
        game, install_dir,
        providers::find_native_programs(files, install_dir, kInstallSearchDepth, kSteamExeRules),
        kSteamProcessNames);
  }
  game.install_dir = install_dir;
  const std::string art = "https://" + std::string(steam_artwork_host()) + "/steam/apps/" + *app_id;
  game.icon_url = art + "/capsule_184x69.jpg";
  game.cover_url = art + "/library_600x900.jpg";
  game.external_ids["steamAppId"] = *app_id;
  if (const auto size = value_of(manifest, "sizeondisk"))
    game.install_size_bytes = parse_unsigned_decimal(*size);
  game.version = value_of(manifest, "buildid");
  game.launch_command = "steam://run/" + *app_id;
  game.uninstall_command = "steam://uninstall/" + *app_id;
  game.repair_command = "steam://validate/" + *app_id;
  // Text that is not a whole decimal number leaves the field as launcher_record made it, and
  // seconds too large for milliseconds give no time.
  if (const auto played = value_of(manifest, "lastplayed")) {
    if (const auto seconds = parse_signed_decimal(*played)) game.last_played_at = seconds_to_millis(*seconds);
  }
  return game;
}

namespace {

// The records of the manifests of `libraries` (of Steam for Linux:
// `native`), appended to `games`; Steam's tools are left out.
void scan_libraries(const winside::FileSystem& files, std::span<const std::string> libraries,
                    std::string_view source, bool native, std::vector<KnownGame>& games) {
  for (const std::string& library : libraries) {
    const std::string install_root = winside::join_path(library, "common");
    const auto listing = files.list_entry_types(library);
    // A library whose folder cannot be listed is passed over, and the others are still scanned.
    if (!listing) continue;
    for (const winside::TypedEntry& entry : *listing) {
      if (!entry.name.starts_with("appmanifest_") || !entry.name.ends_with(".acf")) continue;
      const auto text = read_text(files, entry.path, providers::kManifestFileLimit);
      if (!text) continue;
      auto game = steam_manifest_record(files, install_root, *text, source, native);
      // The tool test needs the record's install folder, so it follows the building of the record.
      if (game && !steam_tool(files, *game)) games.push_back(std::move(*game));
    }
  }
}

}  // namespace

std::vector<KnownGame> scan_steam(const providers::ScanContext& context) {
  const winside::WindowsSide& windows = context.windows;
  const winside::FileSystem& files = windows.files();
  std::vector<KnownGame> games;
  const SteamLibraries libraries = steam_library_list(windows);
  scan_libraries(files, libraries.prefix, context.source, false, games);
  scan_libraries(files, libraries.linux_native, context.source, true, games);
  // Done once both lists are in, so that prefix and Linux records get the same treatment.
  providers::put_paths_in_form(windows, games);
  return games;
}

}  // namespace quorlane::detection::launchers
