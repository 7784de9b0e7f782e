/*
 * Turns EA manifest files into game records. scan_ea takes the manifest roots that exist, has
 * ManifestWalk search each one, and passes the gathered records with the uninstall filter to
 * with_uninstall_records. For a manifest the walk calls ea_manifest_record, which parses the text,
 * settles the install folder and looks for a title in the install data file there. A manifest that
 * gives no record is passed over and the walk goes on. One vector is handed by reference through
 * the walk, so the records stand in the order of the roots and their listings.
 */
#include "detection/launchers/ea.hpp"

#include <algorithm>
#include <map>

#include "detection/launchers/shared.hpp"
#include "detection/launchers/uninstall_registry.hpp"
#include "detection/scan/read_limits.hpp"
#include "detection/scan/text.hpp"
#include "platform/winside/unicode.hpp"
#include "platform/winside/win_path.hpp"

namespace quorlane::detection::launchers {

namespace winside = platform::winside;
using providers::KnownGame;

namespace {

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit, which percent_decode tests
// before it combines two digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Holds two references and a view, no copies, so the file system, the source text and the vector
// must outlive the walk. ea_list_games keeps to this by using the object within one statement.
class ManifestWalk {
 public:
  ManifestWalk(const winside::FileSystem& files, std::string_view source, std::vector<KnownGame>& games)
      : files_(files), source_(source), games_(games) {}

  void walk(std::string_view root) {
    // A root that cannot be opened adds no records and gives the caller no error.
    if (const auto listing = providers::ListedFolder::open(files_, root)) walk(*listing, kEaManifestDepth);
  }

 private:
  // A link to a folder that holds the one listed (one the walk is inside
  // of, or the host's root) would lead round a loop: it is not entered.
  void walk(providers::ListedFolder& folder, unsigned depth) {
    const auto& entries = folder.entries();
    // Counted by index, because child and release name a subfolder by its place in the listing.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const providers::ListedFolder::Entry& entry = entries[i];
      if (entry.directory) {
        // The root is listed with depth 8 and the seventh level below it with depth 1. At depth 1
        // folders are no longer entered, but manifests are still read.
        if (depth > 1 && !entry.loops) {
          if (providers::ListedFolder* child = folder.child(i)) walk(*child, depth - 1);
          // Must come after the recursive walk, which still uses the child through a reference.
          folder.release(i);
        }
      } else if (winside::path_extension(entry.name) == "mfst") {
        if (auto game = ea_manifest_record(files_, entry.path, source_)) games_.push_back(std::move(*game));
      }
    }
  }

  const winside::FileSystem& files_;
  std::string_view source_;
  std::vector<KnownGame>& games_;
};

}  // namespace

std::optional<EaManifest> parse_ea_manifest(std::string_view text) {
  if (!winside::is_valid_utf8(text)) return std::nullopt;
  // Trimming comes before the '?' removal, since a blank in front would hide the '?' from the next
  // loop: "  ?id=A" becomes "id=A".
  text = providers::trim_unicode_white_space(text);
  while (text.starts_with('?')) text.remove_prefix(1);
  // The values are views into `text`; the two that are needed are copied into the manifest before
  // the function returns.
  std::map<std::string, std::string_view> pairs;
  while (true) {
    const std::size_t end = text.find('&');
    // Without a further '&' `end` is npos and substr gives the whole rest, so the last piece is
    // still read before the loop ends. In "id=A&x&dipInstallPath=D" the piece "x" has no '=' and
    // is dropped.
    const std::string_view piece = text.substr(0, end);
    const std::size_t equals = piece.find('=');
    if (equals != std::string_view::npos) {
      pairs.insert_or_assign(providers::to_lower_unicode(piece.substr(0, equals)), piece.substr(equals + 1));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  const auto id = pairs.find("id");
  // The later pair has already won here, so "id=A&id=" counts as having no id.
  if (id == pairs.end() || id->second.empty()) return std::nullopt;
  EaManifest manifest{std::string(id->second), std::nullopt};
  if (const auto path = pairs.find("dipinstallpath"); path != pairs.end())
    manifest.install_path = path->second;
  return manifest;
}

std::optional<std::string> percent_decode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // An escape needs the '%' and two more bytes. In "50%" the '%' is at i = 2, where 3 - 2 = 1
    // byte is left, so it falls to the last branch and is kept.
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && value.size() - i >= 3) {
      const int high = hex_digit(value[i + 1]);
      const int low = hex_digit(value[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // For "%3A" this is 3 * 16 + 10 = 58, the character ':'.
      out.push_back(static_cast<char>(high * 16 + low));
      // Passes the two digits only; the loop's own step passes the '%'.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Checked on the decoded bytes, because plain ASCII input can spell a bad sequence: "%FF" gives
  // the lone byte 0xFF.
  if (!winside::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> ea_install_title(std::string_view install_data) {
  // The first tag named gameTitle itself: the file lists its titles inside
  // <gameTitles>, whose name merely begins the same way.
  constexpr std::string_view kOpen = "<gameTitle";
  std::size_t open = install_data.find(kOpen);
  while (open != std::string_view::npos) {
    const std::size_t after = open + kOpen.size();
    if (after >= install_data.size()) return std::nullopt;
    // For "<gameTitles>" this is 's', so the search goes on behind that match; for "<gameTitle>"
    // it is '>' and the search stops.
    const char next = install_data[after];
    if (next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\r' || next == '\n') break;
    open = install_data.find(kOpen, after);
  }
  if (open == std::string_view::npos) return std::nullopt;
  // Searching for the tag's own '>' steps over attributes, so <gameTitle locale="en_US"> yields
  // only the text behind it.
  const std::size_t start = install_data.find('>', open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t close = install_data.find("</gameTitle>", start + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view title =
      providers::trim_unicode_white_space(install_data.substr(start + 1, close - start - 1));
  if (title.empty()) return std::nullopt;
  return providers::xml_text(title);
}

std::vector<std::string> keep_existing_paths(const winside::FileSystem& files,
                                             std::vector<std::string> paths) {
  std::erase_if(paths, [&files](const std::string& path) { return !files.exists(path); });
  return paths;
}

void find_ea_executables(const winside::FileSystem& files, std::string_view folder, unsigned depth,
                         std::vector<std::string>& names) {
  providers::find_executables(files, folder, depth, kEaExeRules, names);
}

std::optional<KnownGame> ea_manifest_record(const winside::FileSystem& files, std::string_view manifest_path,
                                            std::string_view source) {
  const auto text = files.read_file(manifest_path, providers::kManifestFileLimit);
  if (!text) return std::nullopt;
  const auto manifest = parse_ea_manifest(*text);
  if (!manifest) return std::nullopt;
  const std::string& offer = manifest->offer_id;

  std::optional<std::string> install_dir;
  // A path that does not decode leaves install_dir empty, just like a missing one, and the folder
  // is then worked out from the manifest's own place.
  if (manifest->install_path) install_dir = percent_decode(*manifest->install_path);
  if (!install_dir) {
    // The folder two levels above the manifest file.
    const auto holder = winside::parent_path(manifest_path);
    const auto above = holder ? winside::parent_path(*holder) : std::nullopt;
    if (above) install_dir = std::string(*above);
  }

  KnownGame game = launcher_record(source, offer);
  // Only an existing folder is searched for a title and executables. Otherwise the record is still
  // made, named after the offer id, and keeps the folder that was worked out.
  if (install_dir && files.exists(*install_dir)) {
    const auto data = files.read_file(
        winside::join_path(winside::join_path(*install_dir, "__Installer"), "installerdata.xml"),
        providers::kManifestFileLimit);
    std::optional<std::string> title;
    // Data that is not valid UTF-8 is treated like a missing file: the name then comes from the
    // last component of the folder, else from the offer id.
    if (data && winside::is_valid_utf8(*data)) title = ea_install_title(*data);
    const auto folder_name = winside::last_named_component(*install_dir);
    game.name = title ? std::move(*title) : folder_name ? std::string(*folder_name) : offer;
    set_install_executables(game, files, *install_dir, kEaExeRules);
  } else {
    game.name = "EA \u2014 " + offer;
  }
  // Moved only now, because the title, the folder name and the executable search above all read
  // it.
  game.install_dir = std::move(install_dir);
  game.external_ids["eaOfferId"] = offer;
  game.launch_command = "origin2://library/open/" + offer;
  game.uninstall_command = "origin2://game/uninstall?offerId=" + offer;
  game.repair_command = "origin2://game/repair?offerId=" + offer;
  return game;
}

void ea_list_games(const winside::FileSystem& files, std::string_view folder, std::string_view source,
                   std::vector<KnownGame>& games) {
  ManifestWalk(files, source, games).walk(folder);
}

std::vector<std::string> ea_manifest_roots(const winside::WindowsSide& windows) {
  const auto program_data = windows.env("ProgramData").unicode();
  // Without a usable ProgramData there are no roots, and scan_ea goes on with an empty list of
  // manifest records.
  if (!program_data) return {};
  using winside::join_path;
  return {join_path(join_path(join_path(*program_data, "Electronic Arts"), "EA Services"), "Local Content"),
          join_path(join_path(*program_data, "Origin"), "LocalContent")};
}

std::vector<KnownGame> scan_ea(const providers::ScanContext& context, const UninstallFilter& uninstall) {
  const winside::WindowsSide& windows = context.windows;
  std::vector<KnownGame> games;
  for (const std::string& root : keep_existing_paths(windows.files(), ea_manifest_roots(windows))) {
    ea_list_games(windows.files(), root, context.source, games);
  }
  return with_uninstall_records(context, std::move(games), uninstall);
}

}  // namespace quorlane::detection::launchers
