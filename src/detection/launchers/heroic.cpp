#include "detection/launchers/heroic.hpp"

#include <array>
#include <unordered_set>

#include "detection/launchers/shared.hpp"
#include "detection/scan/path_form.hpp"
#include "detection/scan/text.hpp"
#include "platform/utf8.hpp"
#include "platform/winside/unicode.hpp"
#include "platform/winside/win_path.hpp"

namespace quorlane::detection::launchers {

namespace winside = platform::winside;
using providers::KnownGame;

namespace {

constexpr std::array<std::string_view, 3> kHeroicSubPaths = {"GamesConfig", "store_cache",
                                                             "legendaryConfig/legendary/installed.json"};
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
  if (text.size() < at + 4) return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = hex_value(text[at + i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

void add_folder_sources(const winside::FileSystem& files, const std::string& heroic, bool linux_native,
                        std::vector<HeroicSource>& sources) {
  for (const std::string_view sub : kHeroicSubPaths) {
    std::string path = winside::join_path(heroic, sub);
    if (files.exists(path)) sources.push_back({std::move(path), linux_native});
  }
}

KnownGame heroic_record(std::string_view key) {
  KnownGame game = launcher_record("heroic", providers::slugify_title(key));
  game.confidence = kHeroicConfidence;
  return game;
}

// The span of the innermost JSON object around each offset of `at` (sorted),
// or nothing for an offset outside every object or inside a string.
std::vector<std::optional<std::string_view>> enclosing_objects(std::string_view text,
                                                               const std::vector<std::size_t>& at) {
  std::vector<std::optional<std::size_t>> owner(at.size());
  std::vector<std::pair<std::size_t, std::size_t>> objects;
  std::vector<std::size_t> open;
  std::size_t next = 0;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    while (next < at.size() && at[next] < pos) ++next;  // inside a string: no owner
    const char c = text[pos];
    if (c == '"') {
      if (next < at.size() && at[next] == pos && !open.empty()) owner[next] = open.back();
      for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
        if (text[pos] == '\\') ++pos;
      }
    } else if (c == '{') {
      open.push_back(objects.size());
      objects.emplace_back(pos, text.size());
    } else if (c == '}' && !open.empty()) {
      objects[open.back()].second = pos + 1;
      open.pop_back();
    }
  }
  std::vector<std::optional<std::string_view>> spans(at.size());
  for (std::size_t i = 0; i < at.size(); ++i) {
    if (owner[i]) {
      const auto [begin, end] = objects[*owner[i]];
      spans[i] = text.substr(begin, end - begin);
    }
  }
  return spans;
}

void read_config_folder(const winside::WindowsSide& windows, const HeroicSource& source,
                        std::vector<KnownGame>& games) {
  const auto visit = [&](const std::string&, std::string_view name, const std::string& text) {
    if (!winside::is_valid_utf8(text)) return;
    const std::string_view stem = name.substr(0, name.size() - 5);
    KnownGame game = heroic_config_record(winside::is_valid_utf8(stem) ? stem : "Heroic Game", text);
    // Left out before it could hide a later record of its id.
    if (!providers::within_text_limits(game)) return;
    games.push_back(std::move(game));
  };
  visit_files_with_extension(windows.files(), source.path, "json", providers::kLibraryFileLimit, visit);
}

void read_installed_list(const winside::WindowsSide& windows, const HeroicSource& source,
                         std::vector<KnownGame>& games) {
  const auto text = windows.files().read_file(source.path, providers::kLibraryFileLimit);
  if (!text || !winside::is_valid_utf8(*text)) return;
  for (KnownGame& game : heroic_installed_records(*text)) {
    if (!providers::within_text_limits(game)) continue;  // before it could hide a later record of its id
    games.push_back(std::move(game));
  }
}

}  // namespace

std::vector<HeroicSource> heroic_sources(const winside::WindowsSide& windows) {
  const winside::FileSystem& files = windows.files();
  std::vector<HeroicSource> sources;
  if (const auto appdata = windows.env("APPDATA").unicode()) {
    for (const std::string_view sub : kHeroicSubPaths) {
      std::string path = winside::join_path(*appdata, "heroic/" + std::string(sub));
      if (files.exists(path)) sources.push_back({std::move(path), false});
    }
  }
  std::vector<std::string> native;
  if (const auto& config = windows.host_config_home())
    native.push_back(winside::join_path(*config, "heroic"));
  if (const auto& home = windows.host_home()) {
    std::string dot_config = winside::join_path(*home, R"(.config\heroic)");
    if (native.empty() || !winside::paths_equal(native.front(), dot_config))
      native.push_back(std::move(dot_config));
    native.push_back(winside::join_path(*home, R"(.var\app\com.heroicgameslauncher.hgl\config\heroic)"));
  }
  for (const std::string& heroic : native) add_folder_sources(files, heroic, true, sources);
  return sources;
}

std::vector<std::string> heroic_data_paths(const winside::WindowsSide& windows) {
  std::vector<std::string> paths;
  for (HeroicSource& source : heroic_sources(windows)) paths.push_back(std::move(source.path));
  return paths;
}

std::string decode_json_string(std::string_view text, std::size_t& end) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] != '"') {
    const char c = text[pos];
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
        pos += 6;
        char32_t code_point = *unit;
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          const auto low = text.substr(pos, 2) == "\\u" ? hex4(text, pos + 2) : std::nullopt;
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
            pos += 6;
          } else {
            code_point = 0xFFFD;
          }
        } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
          code_point = 0xFFFD;
        }
        platform::append_utf8(out, code_point);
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

KnownGame heroic_config_record(std::string_view stem, std::string_view text) {
  KnownGame game = heroic_record(stem);
  game.name = std::string(stem);
  for (char& c : game.name) {
    if (c == '-' || c == '_') c = ' ';
  }
  auto install = heroic_json_field(text, "install_path");
  if (!install) install = heroic_json_field(text, "installPath");
  auto executable = heroic_json_field(text, "executable");
  if (install && executable) game.executable_path = join_install_path(*install, *executable);
  if (executable) game.process_names = {std::move(*executable)};
  game.install_dir = std::move(install);
  game.external_ids["heroicSlug"] = std::string(stem);
  return game;
}

std::vector<KnownGame> heroic_installed_records(std::string_view text) {
  std::vector<std::size_t> markers;
  for (std::size_t at = text.find(kInstallPathMarker); at != std::string_view::npos;
       at = text.find(kInstallPathMarker, at + kInstallPathMarker.size())) {
    markers.push_back(at);
  }
  const auto objects = enclosing_objects(text, markers);
  std::vector<KnownGame> games;
  for (std::size_t i = 0; i < markers.size(); ++i) {
    const std::size_t begin = markers[i] + kInstallPathMarker.size();
    const std::size_t end = i + 1 < markers.size() ? markers[i + 1] : text.size();
    const std::string_view piece = text.substr(begin, end - begin);
    const std::size_t quote = piece.find('"');
    if (quote == std::string_view::npos) continue;
    std::size_t path_end = 0;
    std::string path = decode_json_string(piece.substr(quote + 1), path_end);
    if (path.empty()) continue;
    const auto title = heroic_json_field(objects[i] ? *objects[i] : piece, "title");
    KnownGame game = heroic_record(title ? *title : "Heroic Game");
    game.name = title ? *title : "Heroic Game";
    game.install_dir = std::move(path);
    games.push_back(std::move(game));
  }
  return games;
}

std::vector<KnownGame> scan_heroic(const providers::ScanContext& context) {
  const winside::WindowsSide& windows = context.windows;
  std::vector<KnownGame> games;
  for (const HeroicSource& source : heroic_sources(windows)) {
    const auto metadata = windows.files().metadata(source.path);
    if (!metadata) continue;
    if (metadata->is_directory()) {
      read_config_folder(windows, source, games);
    } else {
      read_installed_list(windows, source, games);
    }
  }
  std::unordered_set<std::string> seen;
  std::erase_if(games, [&seen](const KnownGame& game) { return !seen.insert(game.id).second; });
  providers::put_paths_in_form(windows, games);
  return games;
}

}  // namespace quorlane::detection::launchers
