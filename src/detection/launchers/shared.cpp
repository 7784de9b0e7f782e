/*
 * Common steps for the launcher providers: starting a record, finding and checking its
 * executables, walking folders, drives and registry keys, and reading decimals. A provider usually
 * starts from launcher_record, fills in what its launcher states and passes the finished list to
 * settle_executable_paths, which trusts a stated executable only if it is a file inside the
 * install folder and otherwise searches that folder. Nothing is shared between calls, and folders,
 * files or keys that cannot be read are skipped rather than reported.
 */
#include "detection/launchers/shared.hpp"

#include <algorithm>
#include <charconv>
#include <span>
#include <unordered_set>

#include "detection/scan/icon_color.hpp"
#include "detection/scan/path_form.hpp"
#include "detection/scan/text.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"
#include "platform/winside/win_path.hpp"

namespace quorlane::detection::launchers {

namespace winside = platform::winside;

void find_uninstall_executables(const winside::FileSystem& files, std::string_view folder, unsigned depth,
                                std::vector<std::string>& names) {
  providers::find_executables(files, folder, depth, kUninstallExeRules, names);
}

namespace {

// Whether `path` names a place below `folder` (both in the catalogue's path
// form, case ignored, no ".." below the folder).
bool within_folder(std::string_view path, std::string_view folder) {
  const std::string lower_path = providers::to_lower_unicode(providers::windows_path_form(path));
  std::string lower_folder = providers::to_lower_unicode(providers::windows_path_form(folder));
  // The closing backslash keeps siblings out: C:\Games\AB is not below C:\Games\A. The folder
  // itself does not count as below itself either.
  if (!lower_folder.ends_with('\\')) lower_folder.push_back('\\');
  if (!lower_path.starts_with(lower_folder)) return false;
  // A path like C:\Games\A\..\B passes the prefix test yet leads outside, so a ".." anywhere below
  // the folder is refused, even one that would stay inside.
  const winside::PathParts below =
      winside::split_path(std::string_view(lower_path).substr(lower_folder.size()));
  return std::none_of(below.components.begin(), below.components.end(),
                      [](const winside::PathComponent& part) { return part.text == ".."; });
}

}  // namespace

// Overwrites both the process names and the executable path. The chosen main program is relative
// to the folder; when there is none the path is cleared, so no earlier value survives beside the
// new names.
void set_found_executables(KnownGame& game, std::string_view folder,
                           std::vector<providers::FoundExecutable> found, std::size_t keep) {
  const auto folder_name = winside::last_named_component(folder);
  providers::GameExecutables chosen =
      providers::choose_game_executables(std::move(found), game.name, folder_name.value_or(""), keep);
  game.process_names = std::move(chosen.names);
  if (chosen.main) {
    game.executable_path = join_install_path(folder, *chosen.main);
  } else {
    game.executable_path.reset();
  }
}

void set_install_executables(KnownGame& game, const winside::FileSystem& files, std::string_view folder,
                             const providers::ExeSearchRules& rules, std::size_t keep, unsigned depth) {
  set_found_executables(game, folder, providers::find_executable_files(files, folder, depth, rules), keep);
}

std::optional<std::string> named_executable(const winside::FileSystem& files, std::string_view install_dir,
                                            std::string_view named) {
  if (named.empty() || install_dir.empty()) return std::nullopt;
  // With the install folder D:\G, "bin\g.exe" becomes D:\G\bin\g.exe, while "..\g.exe" becomes
  // D:\G\..\g.exe and is refused below. An absolute path is taken as it stands and must pass the
  // same test.
  std::string path =
      winside::is_absolute_path(named) ? std::string(named) : join_install_path(install_dir, named);
  if (!within_folder(path, install_dir)) return std::nullopt;
  const auto metadata = files.metadata(path);
  // A directory of that name is no program, so existence alone is not enough.
  if (!metadata || metadata->is_directory()) return std::nullopt;
  return path;
}

// Puts the executable's file name first and removes its other spellings: with ...\Game.exe, the
// names {"a.exe", "GAME.EXE"} become {"Game.exe", "a.exe"}. Without an executable path the names
// stay untouched.
void lead_with_executable(KnownGame& game) {
  if (!game.executable_path) return;
  const auto file = winside::last_named_component(*game.executable_path);
  if (!file) return;
  const std::string key = providers::to_lower_unicode(*file);
  std::erase_if(game.process_names,
                [&key](const std::string& name) { return providers::to_lower_unicode(name) == key; });
  game.process_names.insert(game.process_names.begin(), std::string(*file));
}

// Settles each record in one of three ways: the stated executable holds, both names and path come
// from a search, or only the path does. Records without an install folder are left alone, since
// there is nothing to check against.
void settle_executable_paths(const winside::FileSystem& files, std::span<KnownGame> games,
                             const providers::ExeSearchRules& rules) {
  for (KnownGame& game : games) {
    if (!game.install_dir) continue;
    if (game.executable_path) {
      if (auto path = named_executable(files, *game.install_dir, *game.executable_path)) {
        game.executable_path = std::move(path);
        lead_with_executable(game);
        continue;
      }
    }
    // Reached when no executable was stated or the stated one failed the check. The full search
    // replaces process names, so it runs only when there are none to lose.
    if (game.process_names.empty()) {
      set_install_executables(game, files, *game.install_dir, rules);
      continue;
    }
    // The record keeps its own process names: only the main program is
    // wanted of the finder.
    const std::string_view folder = *game.install_dir;
    const auto main = providers::find_main_executable(files, folder, kInstallSearchDepth, rules, game.name,
                                                      winside::last_named_component(folder).value_or(""));
    if (main) {
      game.executable_path = join_install_path(folder, *main);
    } else {
      // Drops a stated path that failed the check; the call below then changes nothing.
      game.executable_path.reset();
    }
    lead_with_executable(game);
  }
}

std::string join_install_path(std::string_view folder, std::string_view file) {
  std::string path(winside::trim_trailing_backslashes(folder));
  path.push_back('\\');
  path.append(file);
  return path;
}

std::string path_text(std::string_view path) { return platform::utf8_lossy(path); }

KnownGame launcher_record(std::string_view source, std::string_view key) {
  KnownGame game = providers::known_game_default();
  game.id = std::string(source) + ":" + std::string(key);
  // The colour is derived from the finished id, so the id has to be set before it.
  game.icon_color = providers::icon_color_for(game.id);
  game.source = std::string(source);
  return game;
}

// Looks only at the folder's own entries, not below them. The bytes live just for the one call, so
// a visitor that wants to keep them must copy or parse them there.
void visit_files_with_extension(const winside::FileSystem& files, std::string_view folder,
                                std::string_view extension, std::uint64_t limit, const FileVisitor& visit) {
  const auto listing = files.list_entry_types(folder);
  if (!listing) return;
  for (const winside::TypedEntry& entry : *listing) {
    if (winside::path_extension(entry.name) != extension) continue;
    const auto bytes = files.read_file(entry.path, limit);
    if (bytes) visit(entry.path, entry.name, *bytes);
  }
}

// Goes drive by drive, trying all sub-paths on C before any on D. Paths the caller already put in
// the list count as known, and the disk is asked only about new ones.
void append_drive_folders(const winside::FileSystem& files, std::span<const std::string_view> sub_paths,
                          std::vector<std::string>& folders) {
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    if (!files.has_drive(letter)) continue;
    for (const std::string_view sub : sub_paths) {
      std::string path{letter, ':', '\\'};
      path.append(sub);
      const bool listed = std::any_of(folders.begin(), folders.end(), [&path](const std::string& known) {
        return winside::paths_equal(known, path);
      });
      if (!listed && files.exists(path)) folders.push_back(std::move(path));
    }
  }
}

// The first record of an id wins, also among the incoming ones: a list holding a, given a, b and
// b, ends as a, b. Records already in the list are never removed.
void append_unlisted_ids(std::vector<KnownGame>& games, std::vector<KnownGame> incoming) {
  std::unordered_set<std::string> ids;
  ids.reserve(games.size() + incoming.size());
  for (const KnownGame& game : games) ids.insert(game.id);
  for (KnownGame& game : incoming) {
    if (ids.insert(game.id).second) games.push_back(std::move(game));
  }
}

Result<std::unique_ptr<winside::RegistryKey>, winside::RegStatus> open_registry_key(
    const winside::Registry& registry, winside::RegistryHive hive, std::string_view path,
    winside::RegistryView view) {
  return registry.open_key(hive, providers::utf16_from_utf8(path), view);
}

std::vector<std::string> enumerate_subkey_names(const winside::RegistryKey& key, std::size_t capacity) {
  std::vector<std::string> names;
  std::vector<char16_t> buffer(capacity);
  for (std::uint32_t index = 0;; ++index) {
    // The length is both input and output: it goes in as the room in the buffer and comes back as
    // the name's length. It must be reset each round, or a short name would shrink the room for
    // the next. Any status but success ends the list.
    auto length = static_cast<std::uint32_t>(capacity);
    if (key.enum_subkey(index, buffer, length) != winside::reg_success) break;
    std::string name;
    providers::push_utf16_lossy(std::span<const char16_t>(buffer.data(), length), name);
    names.push_back(std::move(name));
  }
  return names;
}

void visit_subkeys(const winside::Registry& registry, winside::RegistryHive hive, winside::RegistryView view,
                   std::string_view path, std::size_t capacity, const SubkeyVisitor& visit) {
  const auto parent = open_registry_key(registry, hive, path, view);
  if (!parent) return;
  // The names are all gathered before the first visit. A subkey that cannot be opened is passed
  // over, and an opened key is closed after its visit, so the visitor must not keep a reference to
  // it.
  for (std::string& name : enumerate_subkey_names(**parent, capacity)) {
    const auto key = (*parent)->open_subkey(providers::utf16_from_utf8(name));
    if (key) visit(std::move(name), **key);
  }
}

namespace {

// Digits only, all of them used, within the range of T.
template <class T>
std::optional<T> parse_digits(std::string_view text, bool negative) {
  // from_chars itself accepts a leading minus for signed types; this test stops a second sign, as
  // in "--5" or "+-5".
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  std::string scratch;
  std::string_view source = text;
  // The minus is put back before parsing because the smallest value, -9223372036854775808, has no
  // positive counterpart in 64 signed bits.
  if (negative) {
    scratch = "-" + std::string(text);
    source = scratch;
  }
  const auto [end, error] = std::from_chars(source.data(), source.data() + source.size(), value);
  // Trailing characters, as in "12a", and values out of range both give none instead of a partial
  // or clamped number.
  if (error != std::errc() || end != source.data() + source.size()) return std::nullopt;
  return value;
}

}  // namespace

// One sign is taken off here and only its direction passed on: "+7" gives 7, "-7" gives -7, and a
// lone "-" gives none.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  return parse_digits<std::int64_t>(text, negative);
}

// Only a plus is taken off, so "-1" fails the digit test instead of wrapping to a huge value.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits<std::uint64_t>(text, false);
}

}  // namespace quorlane::detection::launchers
