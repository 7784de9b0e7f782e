/*
 * Translates paths between host and Windows form through an optional drive map. windows_path takes
 * a drive text to its host path and then back through the map, so different spellings of one file
 * end as one text; host_path goes only the first half of that way, through the same helper.
 * Lookups work on the text of the path and do not change the map.
 */
#include "detection/side_paths.hpp"

#include <algorithm>
#include <array>

#include "detection/scan/text.hpp"
#include "platform/winside/win_path.hpp"

namespace quorlane::detection {

namespace fs = std::filesystem;
namespace winside = platform::winside;

namespace {

bool is_wine_loader_file(std::string_view host_path) {
  static constexpr std::array<std::string_view, 4> kLoaders = {"wine", "wine64", "wine-preloader",
                                                               "wine64-preloader"};
  const std::size_t cut = host_path.rfind('/');
  // Only the last component counts, and it must match exactly: "/usr/bin/wine64" is a loader,
  // "/opt/wine/game" is not.
  const std::string_view name = cut == std::string_view::npos ? host_path : host_path.substr(cut + 1);
  for (const std::string_view loader : kLoaders) {
    if (name == loader) return true;
  }
  return false;
}

}  // namespace

SidePaths::SidePaths(winside::DriveMap drives) : drives_(std::move(drives)) {}

SidePaths SidePaths::for_side(const winside::WindowsSide& side) {
  if (side.prefix()) return SidePaths(winside::DriveMap::from_prefix(*side.prefix()));
  // The host alone, through Z:, as a side without a prefix names it.
  if (const winside::DriveMap* drives = side.drive_map()) return SidePaths(*drives);
  return {};
}

std::optional<std::string> SidePaths::windows_path(const std::optional<std::string>& reported) const {
  if (!reported || reported->empty()) return std::nullopt;
  const std::string& path = *reported;
  if (path.front() == '/') {
    // Tested before the map is consulted, so loaders are left out even when there is no map.
    if (is_wine_loader_file(path)) return std::nullopt;
    if (!drives_) return path;
    // Normalizing is purely lexical: "." and ".." are folded, but symbolic links are not followed.
    // A path the map cannot express is kept as reported.
    return drives_->to_windows(fs::path(path).lexically_normal()).value_or(path);
  }
  if (!drives_) return path;
  const auto host = drive_host_path(path);
  if (!host) return path;
  return drives_->to_windows(*host).value_or(path);
}

std::optional<fs::path> SidePaths::host_path(std::string_view windows) const {
  if (!windows.empty() && windows.front() == '/') return fs::path(windows).lexically_normal();
  return drive_host_path(windows);
}

std::optional<fs::path> SidePaths::drive_host_path(std::string_view path) const {
  if (!drives_) return std::nullopt;
  const winside::PathParts parts = winside::split_path(path);
  // A text such as "C:Games" has a drive but no root, so it names no fixed place and is refused,
  // as is any prefix that is not a drive.
  if (parts.prefix.kind != winside::PathPrefixKind::drive || !parts.has_root) return std::nullopt;
  const winside::Drive* drive = drives_->find(parts.prefix.drive);
  if (drive == nullptr) return std::nullopt;
  fs::path host = drive->host;
  for (const winside::PathComponent& component : parts.components)
    host /= fs::path(std::string(component.text));
  host = host.lexically_normal();
  // ".." may not climb above the drive's folder.
  const auto [end, ignored] = std::mismatch(drive->host.begin(), drive->host.end(), host.begin(), host.end());
  // The comparison goes by whole components. With the drive at /p/drive_c, "C:\..\x" becomes /p/x
  // and is refused, while "C:\a\..\x" becomes /p/drive_c/x and passes.
  if (end != drive->host.end()) return std::nullopt;
  return host;
}

std::string windows_path_key(std::string_view path) {
  const winside::PathParts parts = winside::split_path(path);
  std::string key(parts.prefix.text);
  // Keeps "C:\x" and "C:x" apart, since the second is relative.
  if (parts.has_root) key.push_back('\\');
  bool first = true;
  for (const winside::PathComponent& component : parts.components) {
    if (!first) key.push_back('\\');
    first = false;
    key.append(component.text);
  }
  return providers::to_lower_unicode(key);
}

}  // namespace quorlane::detection
