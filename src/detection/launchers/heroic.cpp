/*
 * Finds Heroic's data below the Windows and the host's config folders and turns its installed
 * lists into game records. scan_heroic goes over the same sources three times: store caches first,
 * for a map of app names to titles; then the installed lists, whose GOG and Amazon entries look
 * their titles up in that map; then the settings, which fill gaps in records already made.
 * Repeated ids are dropped after that, and the paths are settled last. The Epic list is searched
 * as text, while the other two lists are parsed as JSON.
 */
#include "detection/launchers/heroic.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>

#include "detection/launchers/shared.hpp"
#include "detection/scan/path_form.hpp"
#include "detection/scan/text.hpp"
#include "platform/utf8.hpp"
#include "platform/winside/unicode.hpp"
#include "platform/winside/win_path.hpp"
#include "wire/reader.hpp"

namespace quorlane::detection::launchers {

namespace winside = platform::winside;
using providers::KnownGame;

namespace {

// Below each Heroic folder, in this order: the per-game settings, the
// store's caches (titles only), and the installed lists of its Epic, GOG
// and Amazon backends.
struct HeroicSubPath {
  std::string_view path;
  HeroicSource::Kind kind;
};
// The order counts: the sources keep it, and when two lists give the same id, scan_heroic keeps
// the record of the earlier one.
constexpr std::array<HeroicSubPath, 5> kHeroicSubPaths = {{
    {"GamesConfig", HeroicSource::Kind::settings},
    {"store_cache", HeroicSource::Kind::store_cache},
    {"legendaryConfig/legendary/installed.json", HeroicSource::Kind::epic_installed},
    {"gog_store/installed.json", HeroicSource::Kind::gog_installed},
    {"nile_config/nile/installed.json", HeroicSource::Kind::amazon_installed},
}};
// The quotes belong to the marker, so a longer key such as "old_install_path" does not match.
constexpr std::string_view kInstallPathMarker = "\"install_path\"";

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at `at`, or nothing.
std::optional<char32_t> hex4(std::string_view text, std::size_t at) {
  // Checked before any digit is read, so a text that ends within the escape gives nothing.
  if (text.size() < at + 4) return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = hex_value(text[at + i]);
    if (digit < 0) return std::nullopt;
    // "00e9" runs through 0, 0, 14 and 14 * 16 + 9 = 233, which is U+00E9.
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

void add_folder_sources(const winside::FileSystem& files, const std::string& heroic, bool linux_native,
                        std::vector<HeroicSource>& sources) {
  for (const HeroicSubPath& sub : kHeroicSubPaths) {
    std::string path = winside::join_path(heroic, sub.path);
    // Only paths that exist become sources. Whether one is a file or a folder is tested later, by
    // scan_heroic.
    if (files.exists(path)) sources.push_back({std::move(path), linux_native, sub.kind});
  }
}

// The key is the game's title, as heroic_install_record passes it. Titles with the same slug
// therefore share an id, and scan_heroic keeps the first of them.
KnownGame heroic_record(std::string_view record_source, std::string_view key) {
  KnownGame game = launcher_record(record_source, providers::slugify_title(key));
  game.confidence = kHeroicConfidence;
  return game;
}

// The span of the innermost JSON object around each offset of `at` (sorted),
// or nothing for an offset outside every object or inside a string.
std::vector<std::optional<std::string_view>> enclosing_objects(std::string_view text,
                                                               const std::vector<std::size_t>& at) {
  // Holds an index into `objects` instead of a span, because the end of an object is not known
  // until its '}' is met.
  std::vector<std::optional<std::size_t>> owner(at.size());
  std::vector<std::pair<std::size_t, std::size_t>> objects;
  // A stack of the objects not yet closed, innermost last.
  std::vector<std::size_t> open;
  std::size_t next = 0;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    while (next < at.size() && at[next] < pos) ++next;  // inside a string: no owner
    const char c = text[pos];
    if (c == '"') {
      // An offset gets an owner only if it is the opening quote of a string. In
      // {"a":{"install_path":"x"}} the marker is at 6 and the stack holds objects 0 and 1, so its
      // owner is 1, which spans 5 to 25.
      if (next < at.size() && at[next] == pos && !open.empty()) owner[next] = open.back();
      // Strings are skipped whole, so a brace inside a title or path opens or closes nothing.
      for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
        // Steps over the escaped character, so that \" does not end the string.
        if (text[pos] == '\\') ++pos;
      }
    } else if (c == '{') {
      open.push_back(objects.size());
      // The end is set to the end of the text for now; an object that is never closed keeps it.
      objects.emplace_back(pos, text.size());
    } else if (c == '}' && !open.empty()) {
      objects[open.back()].second = pos + 1;
      open.pop_back();
    }
  }
  // Built only after the whole pass, when the ends of the objects are final.
  std::vector<std::optional<std::string_view>> spans(at.size());
  for (std::size_t i = 0; i < at.size(); ++i) {
    if (owner[i]) {
      const auto [begin, end] = objects[*owner[i]];
      spans[i] = text.substr(begin, end - begin);
    }
  }
  return spans;
}

// The key of the member whose value is the object that starts at `open`
// ("Sugar" for "Sugar": {...}), when there is one.
std::optional<std::string> key_before(std::string_view text, std::size_t open) {
  // Gives the offset just behind the last character that is not JSON white space, or 0 if there is
  // none.
  const auto skip_back = [&text](std::size_t at) {
    while (at > 0 &&
           (text[at - 1] == ' ' || text[at - 1] == '\t' || text[at - 1] == '\n' || text[at - 1] == '\r'))
      --at;
    return at;
  };
  // In "Sugar": { the brace is at 9. Skipping back gives 8, with ':' before it, then 7, with the
  // closing quote at 6. The opening quote is found at 0, and the five characters between them are
  // the key.
  std::size_t at = skip_back(open);
  if (at == 0 || text[at - 1] != ':') return std::nullopt;
  at = skip_back(at - 1);
  // Two characters are the least a quoted key can have. This also keeps `close` at 1 or more, so
  // that close - 1 below cannot wrap round.
  if (at < 2 || text[at - 1] != '"') return std::nullopt;
  const std::size_t close = at - 1;
  const std::size_t start = text.rfind('"', close - 1);
  if (start == std::string_view::npos) return std::nullopt;
  // Required by decode_json_string but not needed here, since the end of the key is already known.
  std::size_t end = 0;
  return decode_json_string(text.substr(start + 1, close - start - 1), end);
}

// The game's executable, a path relative to its install folder: its file
// name as the process name, joined to the folder as the executable path.
void set_executable(KnownGame& game, const std::string& install_dir, const std::string& executable) {
  const auto file = winside::last_named_component(executable);
  // Replaces the whole list. "bin/Game.exe" gives "Game.exe"; a text without a file name of its
  // own is used as it stands.
  game.process_names = {file ? std::string(*file) : executable};
  game.executable_path = join_install_path(install_dir, executable);
}

// A string member of a JSON object, if it is one.
std::optional<std::string> string_member(const wire::Json& object, std::string_view key) {
  const wire::Json* value = object.find(key);
  // A missing member and one of another type are treated alike, so callers need no type check.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// The titles of a store cache (app name to title): every object of the
// file, at any depth, with an "app_name" and a "title" text; the first of
// an app name stands.
void add_cached_titles(const wire::Json& value, unsigned depth, std::map<std::string, std::string>& titles) {
  // Bounds the recursion. Starting from 4, the file's value is read at 4, its list at 3, the games
  // at 2 and what they hold at 1; at 0 nothing is read.
  if (depth == 0) return;
  if (value.is_array()) {
    for (const wire::Json& element : value.elements()) add_cached_titles(element, depth - 1, titles);
    return;
  }
  if (!value.is_object()) return;
  const auto app = string_member(value, "app_name");
  const auto title = string_member(value, "title");
  // emplace leaves an existing entry alone. As the map is shared by all store caches, an earlier
  // source also wins over a later one.
  if (app && title) titles.emplace(*app, *title);
  // The members are searched even when this object gave a title itself.
  for (const wire::JsonMember& member : value.members()) add_cached_titles(member.value(), depth - 1, titles);
}

// How deep a store cache is searched for games: the file, its list, the
// games and what they hold.
constexpr unsigned kStoreCacheDepth = 4;

void read_store_cache(const winside::FileSystem& files, const HeroicSource& source,
                      std::map<std::string, std::string>& titles) {
  visit_files_with_extension(files, source.path, "json", providers::kLibraryFileLimit,
                             [&titles](const std::string&, std::string_view, const std::string& text) {
                               const auto document = wire::parse_json(text);
                               // A file that does not parse adds no titles, and the visit goes on.
                               if (document) add_cached_titles(*document, kStoreCacheDepth, titles);
                             });
}

// The records of the GOG and Amazon backends' installed lists: a list of
// installs (the GOG list's under "installed"), each an object that names
// the app, its folder and, for GOG, its executable.
std::vector<KnownGame> backend_installed_records(std::string_view text, HeroicSource::Kind kind,
                                                 const std::map<std::string, std::string>& titles,
                                                 std::string_view record_source) {
  std::vector<KnownGame> games;
  const auto document = wire::parse_json(text);
  if (!document) return games;
  // Points into `document`, which must stay alive while the list is read. A top-level array is the
  // list itself.
  const wire::Json* list = document->is_array() ? &*document : document->find("installed");
  if (list == nullptr || !list->is_array()) return games;
  const bool gog = kind == HeroicSource::Kind::gog_installed;
  for (const wire::Json& install : list->elements()) {
    if (!install.is_object()) continue;
    // The two stores name the same facts differently, so `gog` picks the member names here and for
    // the folder.
    const auto app = string_member(install, gog ? "appName" : "id");
    auto folder = string_member(install, gog ? "install_path" : "path");
    // An entry needs both an app name and a folder. This is stricter than the Epic list, where a
    // missing app name is accepted.
    if (!app || !folder || folder->empty()) continue;
    const auto title = titles.find(*app);
    auto own_title = string_member(install, "title");
    // The cached title comes first, then the entry's own; with neither, heroic_install_record
    // supplies a general name.
    HeroicInstall entry{*app, title != titles.end() ? std::optional(title->second) : std::move(own_title),
                        std::move(*folder), string_member(install, "executable")};
    games.push_back(heroic_install_record(entry, record_source));
  }
  return games;
}

void read_installed_list(const winside::WindowsSide& windows, const HeroicSource& source,
                         const std::map<std::string, std::string>& titles, std::string_view record_source,
                         std::vector<KnownGame>& games) {
  const auto text = windows.files().read_file(source.path, providers::kLibraryFileLimit);
  if (!text || !winside::is_valid_utf8(*text)) return;
  // Epic's list goes to the text search, which takes titles from the list itself and not from
  // `titles`.
  std::vector<KnownGame> listed = source.kind == HeroicSource::Kind::epic_installed
                                      ? heroic_installed_records(*text, record_source)
                                      : backend_installed_records(*text, source.kind, titles, record_source);
  for (KnownGame& game : listed) {
    if (!providers::within_text_limits(game)) continue;  // before it could hide a later record of its id
    games.push_back(std::move(game));
  }
}

// A settings file of GamesConfig, named by its game's app name, gives that
// installed game the folder ("install_path", else "installPath") and the
// executable ("executable", relative to the folder) its list lacks; the
// settings of a game that is not installed give nothing.
void read_settings(const winside::WindowsSide& windows, const HeroicSource& source,
                   std::vector<KnownGame>& games) {
  const auto visit = [&games](const std::string&, std::string_view name, const std::string& text) {
    if (!winside::is_valid_utf8(text)) return;
    // Cuts off ".json", five characters, which the visited extension ensures: "Sugar.json" gives
    // "Sugar".
    const std::string_view app = name.substr(0, name.size() - 5);
    // Takes the first record with this app name; records without one cannot match.
    const auto game = std::find_if(games.begin(), games.end(), [app](const KnownGame& g) {
      const auto found = g.external_ids.find("heroicAppName");
      return found != g.external_ids.end() && found->second == app;
    });
    if (game == games.end()) return;
    // Fills a gap only: a folder that the installed list gave is never replaced.
    if (!game->install_dir) {
      auto install = heroic_json_field(text, "install_path");
      game->install_dir = install ? std::move(install) : heroic_json_field(text, "installPath");
    }
    const auto executable = heroic_json_field(text, "executable");
    // An empty list of process names means that the installed list gave no executable. The folder
    // is needed too, because the executable is relative to it.
    if (game->process_names.empty() && game->install_dir && executable && !executable->empty())
      set_executable(*game, *game->install_dir, *executable);
  };
  visit_files_with_extension(windows.files(), source.path, "json", providers::kLibraryFileLimit, visit);
}

}  // namespace

std::vector<HeroicSource> heroic_sources(const winside::WindowsSide& windows) {
  const winside::FileSystem& files = windows.files();
  std::vector<HeroicSource> sources;
  // Sources found here are marked as not native to Linux, those of the host's folders below as
  // native.
  if (const auto appdata = windows.env("APPDATA").unicode()) {
    for (const HeroicSubPath& sub : kHeroicSubPaths) {
      std::string path = winside::join_path(*appdata, "heroic/" + std::string(sub.path));
      if (files.exists(path)) sources.push_back({std::move(path), false, sub.kind});
    }
  }
  // The host's Heroic folders are gathered first and then all searched in the same way.
  std::vector<std::string> native;
  if (const auto& config = windows.host_config_home())
    native.push_back(winside::join_path(*config, "heroic"));
  if (const auto& home = windows.host_home()) {
    std::string dot_config = winside::join_path(*home, R"(.config\heroic)");
    // The host's config folder is often ~/.config itself; without this test the same sources would
    // be listed twice.
    if (native.empty() || !winside::paths_equal(native.front(), dot_config))
      native.push_back(std::move(dot_config));
    // Flatpak keeps an app's config below ~/.var/app, so an install of that kind has its own
    // folder.
    native.push_back(winside::join_path(*home, R"(.var\app\com.heroicgameslauncher.hgl\config\heroic)"));
  }
  for (const std::string& heroic : native) add_folder_sources(files, heroic, true, sources);
  return sources;
}

std::vector<std::string> heroic_data_paths(const winside::WindowsSide& windows) {
  std::vector<std::string> paths;
  // The list lives until the loop ends, so its paths can be moved out instead of copied.
  for (HeroicSource& source : heroic_sources(windows)) paths.push_back(std::move(source.path));
  return paths;
}

// `text` begins just behind the opening quote. `end` becomes the offset of the closing quote, or
// the size of `text` when there is none, which is how heroic_json_field notices an unfinished
// string.
std::string decode_json_string(std::string_view text, std::size_t& end) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] != '"') {
    const char c = text[pos];
    // A backslash that is the last byte has nothing to escape and is kept as an ordinary
    // character.
    if (c != '\\' || pos + 1 >= text.size()) {
      out.push_back(c);
      ++pos;
      continue;
    }
    const char escaped = text[pos + 1];
    switch (escaped) {
      case '"':
      case '\\':
      case '/':
        out.push_back(escaped);
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto unit = hex4(text, pos + 2);
        if (!unit) {
          out.append(text.substr(pos, 2));
          pos += 2;
          continue;
        }
        // Passes the backslash, the 'u' and the four digits, so `pos` is where the second half of
        // a pair would begin.
        pos += 6;
        char32_t code_point = *unit;
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          const auto low = text.substr(pos, 2) == "\\u" ? hex4(text, pos + 2) : std::nullopt;
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
            pos += 6;
          } else {
            // A high half without its low half becomes the replacement character. The escape
            // behind it is not consumed and is decoded on the next pass.
            code_point = 0xFFFD;
          }
        } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
          code_point = 0xFFFD;
        }
        platform::append_utf8(out, code_point);
        // Goes on with the outer loop, since `pos` is already past the escape and must not take
        // the two-byte step below.
        continue;
      }
      default:  // not an escape of JSON: kept as written
        out.push_back(c);
        out.push_back(escaped);
        break;
    }
    pos += 2;
  }
  end = pos;
  return out;
}

std::optional<std::string> heroic_json_field(std::string_view text, std::string_view key) {
  const std::string marker = quoted(key);
  // The first match in the text counts, at any depth, so callers pass the smallest span that holds
  // the game.
  const std::size_t found = text.find(marker);
  if (found == std::string_view::npos) return std::nullopt;
  const std::size_t colon = text.find(':', found + marker.size());
  if (colon == std::string_view::npos) return std::nullopt;
  const std::size_t open = text.find('"', colon + 1);
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t end = 0;
  const std::string_view rest = text.substr(open + 1);
  std::string value = decode_json_string(rest, end);
  if (end >= rest.size()) return std::nullopt;  // no closing quote
  return value;
}

KnownGame heroic_install_record(const HeroicInstall& install, std::string_view record_source) {
  // One text serves as both the record's name and the source of its id.
  const std::string name = install.title.value_or("Heroic Game");
  KnownGame game = heroic_record(record_source, name);
  game.name = name;
  game.install_dir = install.install_path;
  // Without an executable the process names stay empty, which is the sign read_settings looks for.
  if (install.executable && !install.executable->empty())
    set_executable(game, install.install_path, *install.executable);
  // read_settings finds the record by this entry; without it no settings file can add to the
  // record.
  if (install.app_name) game.external_ids["heroicAppName"] = *install.app_name;
  return game;
}

std::vector<KnownGame> heroic_installed_records(std::string_view text, std::string_view record_source) {
  std::vector<std::size_t> markers;
  for (std::size_t at = text.find(kInstallPathMarker); at != std::string_view::npos;
       at = text.find(kInstallPathMarker, at + kInstallPathMarker.size())) {
    // Found from front to back, so the offsets are sorted as enclosing_objects requires.
    markers.push_back(at);
  }
  const auto objects = enclosing_objects(text, markers);
  std::vector<KnownGame> games;
  for (std::size_t i = 0; i < markers.size(); ++i) {
    const std::size_t begin = markers[i] + kInstallPathMarker.size();
    // The piece ends at the next marker, so an entry without a path text cannot take the path of
    // the one after it.
    const std::size_t end = i + 1 < markers.size() ? markers[i + 1] : text.size();
    const std::string_view piece = text.substr(begin, end - begin);
    const std::size_t quote = piece.find('"');
    if (quote == std::string_view::npos) continue;
    std::size_t path_end = 0;
    HeroicInstall install;
    install.install_path = decode_json_string(piece.substr(quote + 1), path_end);
    if (install.install_path.empty()) continue;
    // Outside every object only the piece behind the marker is searched for a title, and no
    // executable or app name is taken.
    const std::string_view around = objects[i] ? *objects[i] : piece;
    install.title = heroic_json_field(around, "title");
    if (objects[i]) {
      install.executable = heroic_json_field(*objects[i], "executable");
      install.app_name = heroic_json_field(*objects[i], "app_name");
      // The span is a view into `text`, so the distance between the two data pointers is the
      // offset of its '{'. For {"Sugar": {...}} the app name is then "Sugar".
      if (!install.app_name)
        install.app_name = key_before(text, static_cast<std::size_t>(objects[i]->data() - text.data()));
    }
    games.push_back(heroic_install_record(install, record_source));
  }
  return games;
}

std::vector<KnownGame> scan_heroic(const providers::ScanContext& context) {
  const winside::WindowsSide& windows = context.windows;
  const winside::FileSystem& files = windows.files();
  const std::vector<HeroicSource> sources = heroic_sources(windows);
  std::map<std::string, std::string> titles;
  // A pass of its own, because a list may need a title from a store cache that comes later among
  // the sources.
  for (const HeroicSource& source : sources) {
    if (source.kind == HeroicSource::Kind::store_cache && files.is_directory(source.path))
      read_store_cache(files, source, titles);
  }
  std::vector<KnownGame> games;
  for (const HeroicSource& source : sources) {
    const bool list =
        source.kind != HeroicSource::Kind::settings && source.kind != HeroicSource::Kind::store_cache;
    // An installed list has to be a file; a folder of that name is passed over.
    if (list && !files.is_directory(source.path))
      read_installed_list(windows, source, titles, context.source, games);
  }
  // Runs after all lists, because settings only add to records that are already there.
  for (const HeroicSource& source : sources) {
    if (source.kind == HeroicSource::Kind::settings && files.is_directory(source.path))
      read_settings(windows, source, games);
  }
  std::unordered_set<std::string> seen;
  // insert reports false for an id already seen, so the first record of an id stays and the order
  // is kept.
  std::erase_if(games, [&seen](const KnownGame& game) { return !seen.insert(game.id).second; });
  // Done once the list is final, so dropped records cost no work, and before the executables are
  // settled from these paths.
  providers::put_paths_in_form(windows, games);
  settle_executable_paths(files, games, providers::kGameExeRules);
  return games;
}

}  // namespace quorlane::detection::launchers
