/*
 * Finds installed Xbox and Microsoft Store games from two sources: the package query's JSON output
 * and the XboxGames folders on the drives. The scan parses the output into AppxPackageInfo
 * entries, completed from the manifest and a bounded size count, filters them with looks_like_game
 * and turns the kept ones into records. Their lower-cased install locations go into a set, which
 * the folder pass reads to leave out what a package already gave, so packages must be handled
 * first. A failed query is logged and the folder pass still runs.
 */
#include "detection/launchers/xbox.hpp"

#include <fmt/format.h>

#include <limits>
#include <unordered_set>

#include "detection/launchers/shared.hpp"
#include "detection/scan/path_form.hpp"
#include "detection/scan/text.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "platform/winside/unicode.hpp"
#include "platform/winside/win_path.hpp"
#include "wire/reader.hpp"

namespace quorlane::detection::launchers {

namespace winside = platform::winside;
using providers::KnownGame;

namespace {

constexpr std::array<std::string_view, 2> kManifestNames = {"AppxManifest.xml", "appxmanifest.xml"};
constexpr std::array<std::string_view, 5> kPowershellSingleQuotes = {"'", "\u2018", "\u2019", "\u201A",
                                                                     "\u201B"};

std::string text_member(const wire::Json& element, const char* key) {
  const wire::Json* found = element.find(key);
  return found != nullptr && found->is_string() ? std::string(found->as_string()) : std::string();
}

std::optional<std::string> optional_text_member(const wire::Json& element, const char* key) {
  const wire::Json* found = element.find(key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string(found->as_string());
}

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// The first manifest that can be read as UTF-8 text, whatever it holds.
void read_manifest(const winside::FileSystem& files, AppxPackageInfo& package) {
  for (const std::string_view name : kManifestNames) {
    const std::string path = winside::join_path(package.install_location, name);
    if (!files.exists(path)) continue;
    const auto text = files.read_file(path, providers::kManifestFileLimit);
    // An unreadable or non-UTF-8 manifest falls through to the other spelling; a readable one ends
    // the search even if it has none of the attributes.
    if (!text || !winside::is_valid_utf8(*text)) continue;
    const auto display_name = xml_attribute_value(*text, "DisplayName");
    // An ms-resource: value is a reference to a string resource, not a title, so the package name
    // set by the caller stays as the display name.
    if (display_name && !display_name->starts_with("ms-resource:")) package.display_name = *display_name;
    package.manifest_executable = xml_attribute_value(*text, "Executable");
    // The exact logo is asked for first because a search for Logo also matches the end of a longer
    // attribute name, whichever comes first in the text.
    auto logo = xml_attribute_value(*text, "Square150x150Logo");
    if (!logo) logo = xml_attribute_value(*text, "Logo");
    if (logo) {
      const std::string logo_path = winside::join_path(package.install_location, *logo);
      if (files.exists(logo_path)) {
        std::string url = "file:///" + path_text(logo_path);
        std::replace(url.begin(), url.end(), '\\', '/');
        package.icon_url = std::move(url);
      }
    }
    return;
  }
}

// Expects location to be the lower-cased install location, since the words are compared in lower
// case. The order decides: an XboxGames path is accepted before the family name is looked at, so
// even a microsoft. package passes there, while MicrosoftGame.Config is asked for only after the
// family tests.
bool looks_like_game(const winside::FileSystem& files, const AppxPackageInfo& package,
                     const std::string& location) {
  if (package.display_name.empty()) return false;
  if (contains(location, "xboxgames")) return true;
  const std::string family = providers::to_lower_unicode(package.package_family_name);
  if (contains(family, "microsoft.gamingapp")) return false;
  if (family.starts_with("microsoft.") && !contains(location, "windowsapps")) return false;
  const auto has = [&](std::string_view name) {
    return files.exists(winside::join_path(package.install_location, name));
  };
  if (has("MicrosoftGame.Config")) return true;
  if (!has("appxmanifest.xml") && !has("AppxManifest.xml")) return false;
  if (package.manifest_executable) {
    const std::string executable = providers::to_lower_unicode(*package.manifest_executable);
    if (contains(executable, "wwahost") || contains(executable, "systemapp")) return false;
  }
  // An unknown size is no game, and the limit is exclusive: exactly 209715200 bytes fails, one
  // more passes.
  return package.install_size && *package.install_size > kGamePackageMinBytes;
}

// Takes the package by value and moves fields out of it along the way; install_location is needed
// by both executable lookups, so it is moved last.
KnownGame package_record(const winside::FileSystem& files, AppxPackageInfo package, std::string_view source) {
  KnownGame game = launcher_record(source, providers::slugify_title(package.package_family_name));
  game.name = std::move(package.display_name);
  set_install_executables(game, files, package.install_location, kXboxExeRules);
  // The executable the package's manifest names, when it is there.
  if (package.manifest_executable) {
    if (auto named = named_executable(files, package.install_location, *package.manifest_executable)) {
      game.executable_path = std::move(named);
      lead_with_executable(game);
    }
  }
  game.icon_url = std::move(package.icon_url);
  game.external_ids["packageFullName"] = package.package_full_name;
  game.external_ids["packageFamilyName"] = package.package_family_name;
  if (package.publisher_id) game.external_ids["publisherId"] = *package.publisher_id;
  game.install_size_bytes = package.install_size;
  game.version = std::move(package.package_version);
  // The family name Studio.Game_1a2b gives explorer.exe shell:AppsFolder\Studio.Game_1a2b!App.
  game.launch_command = "explorer.exe shell:AppsFolder\\" + package.package_family_name + "!App";
  game.uninstall_command = "powershell -NoProfile -Command Get-AppxPackage -Name '" +
                           powershell_single_quoted(package.package_name) + "' | Remove-AppxPackage";
  game.install_dir = std::move(package.install_location);
  return game;
}

// The folders of XboxGames at the drive roots that no kept package covers.
void add_xbox_games_folders(const winside::FileSystem& files, const std::unordered_set<std::string>& seen,
                            std::string_view source, std::vector<KnownGame>& games) {
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    if (!files.has_drive(letter)) continue;
    const std::string root = std::string{letter} + R"(:\XboxGames)";
    if (!files.exists(root)) continue;
    const auto listing = files.list_entry_types(root);
    if (!listing) continue;
    for (const winside::TypedEntry& entry : *listing) {
      if (!entry.directory || !winside::is_valid_utf8(entry.name)) continue;
      const std::string content = winside::join_path(entry.path, "Content");
      // Prefers the Content subfolder as install folder, while id and name still come from the
      // folder above it: D:\XboxGames\Foo\Content is listed as Foo.
      const std::string folder = files.exists(content) ? content : entry.path;
      const std::string install_dir = path_text(folder);
      // The set holds lower-cased locations, so this path is lowered too; it must match in full, a
      // parent or subfolder does not count.
      if (seen.contains(providers::to_lower_unicode(install_dir))) continue;
      KnownGame game = launcher_record(source, providers::slugify_title(entry.name));
      game.name = entry.name;
      set_install_executables(game, files, install_dir, kXboxExeRules);
      game.install_dir = install_dir;
      game.external_ids["xboxTitle"] = entry.name;
      games.push_back(std::move(game));
    }
  }
}

// Codes with the top bit set, such as NTSTATUS errors, are shown in hex: 0xC0000005 gives "exit
// code: 0xc0000005", while 1 gives "exit code: 1".
std::string exit_code_text(std::uint32_t code) {
  if ((code & 0x80000000U) != 0) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

}  // namespace

void find_xbox_executables(const winside::FileSystem& files, std::string_view folder, unsigned depth,
                           std::vector<std::string>& names) {
  providers::find_executables(files, folder, depth, kXboxExeRules, names);
}

namespace {

// The size count below `folder`, with `left` entries still to list.
void add_package_sizes(const winside::FileSystem& files, std::string_view folder, unsigned depth,
                       std::uint64_t& total, std::size_t& left) {
  // depth limits one branch, while left is one budget shared by reference across the whole
  // recursion. With depth 1 the folder's own files count, but its subfolders return here at depth
  // 0.
  if (depth == 0 || left == 0) return;
  auto listing = files.list_directory(folder);
  if (!listing) return;
  while (left > 0) {
    const auto entry = providers::next_dir_entry(**listing);
    if (!entry) break;
    // Taken off before the type is looked at, so links and folders use up the budget as files do.
    --left;
    const winside::FileMetadata& metadata = entry->metadata;
    // A link's target lies elsewhere and could lead back up the tree, so following it might count
    // files twice.
    if (metadata.is_name_surrogate()) continue;
    if ((metadata.attributes & winside::file_attribute_directory) != 0) {
      add_package_sizes(files, entry->path, depth - 1, total, left);
    } else {
      constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
      // Compares with the room left because the sum itself would wrap: with total at kMax - 5, a
      // size of 10 exceeds 5 and total becomes kMax.
      total = metadata.size > kMax - total ? kMax : total + metadata.size;
    }
  }
}

}  // namespace

void package_dir_size(const winside::FileSystem& files, std::string_view folder, unsigned depth,
                      std::uint64_t& total) {
  std::size_t left = providers::kScanRootEntryLimit;
  add_package_sizes(files, folder, depth, total, left);
}

std::optional<std::string> xml_attribute_value(std::string_view text, std::string_view name) {
  // The needle ends with the opening quote, so the value starts right behind it. Only the first
  // match counts: if its value is blank or unclosed, later ones are not tried.
  const std::string needle = std::string(name) + "=\"";
  const std::size_t found = text.find(needle);
  if (found == std::string_view::npos) return std::nullopt;
  const std::size_t start = found + needle.size();
  const std::size_t end = text.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view value = providers::trim_unicode_white_space(text.substr(start, end - start));
  if (value.empty()) return std::nullopt;
  return providers::xml_text(value);
}

std::vector<AppxPackageInfo> read_app_packages(const winside::FileSystem& files, std::string_view output) {
  std::vector<AppxPackageInfo> packages;
  const auto document = wire::parse_json(platform::utf8_lossy(output));
  if (!document || !(document->is_array() || document->is_object())) return packages;
  const wire::Json listed = document->is_array() ? *document : wire::Json::array({*document});
  for (const wire::Json& element : listed.elements()) {
    if (!element.is_object()) continue;
    AppxPackageInfo package;
    package.install_location = text_member(element, "InstallLocation");
    if (package.install_location.empty()) continue;
    package.package_full_name = text_member(element, "PackageFullName");
    package.package_family_name = text_member(element, "PackageFamilyName");
    package.package_name = text_member(element, "Name");
    package.display_name = package.package_name;
    package.publisher_id = optional_text_member(element, "PublisherId");
    package.package_version = optional_text_member(element, "Version");
    // Needs install_location and the fallback display_name already set: it joins paths to the
    // first and replaces the second only when the manifest has a usable title.
    read_manifest(files, package);
    std::uint64_t size = 0;
    package_dir_size(files, package.install_location, kPackageSizeDepth, size);
    if (size > 0) package.install_size = size;
    packages.push_back(std::move(package));
  }
  return packages;
}

// Looks for a quote at the current byte and otherwise copies that one byte. Multi-byte characters
// pass through intact, as no quote's first byte occurs inside another UTF-8 character. Tom's
// becomes Tom''s, and a U+2019 is written as two U+2019.
std::string powershell_single_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    bool doubled = false;
    for (const std::string_view quote : kPowershellSingleQuotes) {
      if (text.substr(pos).starts_with(quote)) {
        out.append(quote);
        out.append(quote);
        pos += quote.size();
        doubled = true;
        break;
      }
    }
    if (!doubled) out.push_back(text[pos++]);
  }
  return out;
}

std::vector<KnownGame> scan_xbox(const providers::ScanContext& context) {
  const winside::WindowsSide& windows = context.windows;
  const winside::FileSystem& files = windows.files();
  std::vector<AppxPackageInfo> packages;
  const auto listing = windows.app_packages().list_packages();
  if (!listing) {
    platform::log_line("[detection][xbox] powershell enumerate failed: " + listing.error());
  } else if (listing->exit_code != 0) {
    platform::log_line("[detection][xbox] Get-AppxPackage exited " + exit_code_text(listing->exit_code));
  } else {
    packages = read_app_packages(files, listing->output);
  }

  std::vector<KnownGame> games;
  std::unordered_set<std::string> seen;
  for (AppxPackageInfo& package : packages) {
    std::string location = providers::to_lower_unicode(package.install_location);
    if (!looks_like_game(files, package, location)) continue;
    // Only packages that pass the filter enter seen, so a rejected one does not hide its folder
    // from the XboxGames pass; a second package at the same location is dropped.
    if (!seen.insert(std::move(location)).second) continue;
    games.push_back(package_record(files, std::move(package), context.source));
  }
  add_xbox_games_folders(files, seen, context.source, games);
  return providers::with_paths_in_form(windows, std::move(games));
}

}  // namespace quorlane::detection::launchers
