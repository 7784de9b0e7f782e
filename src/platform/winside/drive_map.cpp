/*
 * Builds the table of drive letters from a prefix's folders and turns host paths back into Windows
 * texts. from_prefix gathers drives with their links resolved; the constructor then upper-cases
 * and sorts the letters, which find and scannable_letters rely on. to_windows compares path
 * components without touching the disk, so a host path that still runs through a link may miss the
 * drive whose resolved folder holds it.
 */
#include "platform/winside/drive_map.hpp"

#include <algorithm>
#include <system_error>

namespace quorlane::platform::winside {

namespace fs = std::filesystem;

namespace {

char drive_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// The number of components of `folder` when it holds `path`, else nothing.
std::optional<std::size_t> holds(const fs::path& folder, const fs::path& path) {
  auto f = folder.begin();
  auto p = path.begin();
  std::size_t depth = 0;
  for (; f != folder.end(); ++f, ++p, ++depth) {
    if (f->empty()) {  // a trailing separator of the folder
      // Cancels the loop's ++depth: "/games/" counts two components, the root and "games", just as
      // "/games" does.
      --depth;
      continue;
    }
    // Whole components are compared, so /data/game does not hold /data/games.
    if (p == path.end() || *f != *p) return std::nullopt;
  }
  return depth;
}

}  // namespace

DriveMap::DriveMap(std::vector<Drive> drives) : drives_(std::move(drives)) {
  for (Drive& d : drives_) d.letter = drive_upper(d.letter);
  std::sort(drives_.begin(), drives_.end(),
            [](const Drive& a, const Drive& b) { return a.letter < b.letter; });
}

DriveMap DriveMap::from_prefix(const fs::path& prefix) {
  std::vector<Drive> drives;
  std::error_code error;
  const fs::path devices = prefix / "dosdevices";
  if (fs::is_directory(devices, error)) {
    for (const fs::directory_entry& entry : fs::directory_iterator(devices, error)) {
      const std::string name = entry.path().filename().string();
      // Only a letter and a colon pass; Wine's device links, such as "c::" or "com1", are no
      // drives.
      if (name.size() != 2 || name[1] != ':') continue;
      const char letter = drive_upper(name[0]);
      if (letter < 'A' || letter > 'Z') continue;
      std::error_code resolve_error;
      const fs::path target = fs::canonical(entry.path(), resolve_error);
      if (resolve_error || !fs::is_directory(target, resolve_error)) continue;
      // Either test alone rules out scanning: Z: wherever it leads, and any other letter whose
      // link resolves to the root.
      drives.push_back({letter, target, letter != 'Z' && target != target.root_path()});
    }
  } else if (fs::is_directory(prefix / "drive_c", error)) {
    std::error_code resolve_error;
    const fs::path target = fs::canonical(prefix / "drive_c", resolve_error);
    if (!resolve_error) drives.push_back({'C', target, true});
  }
  return DriveMap(std::move(drives));
}

const Drive* DriveMap::find(char letter) const {
  letter = drive_upper(letter);
  for (const Drive& d : drives_) {
    if (d.letter == letter) return &d;
  }
  return nullptr;
}

std::vector<char> DriveMap::scannable_letters() const {
  std::vector<char> letters;
  for (const Drive& d : drives_) {
    if (d.scannable) letters.push_back(d.letter);
  }
  return letters;
}

std::optional<std::string> DriveMap::to_windows(const fs::path& host) const {
  const Drive* best = nullptr;
  std::size_t best_depth = 0;
  for (const Drive& d : drives_) {
    const auto depth = holds(d.host, host);
    if (!depth) continue;
    // With C: at /p/drive_c and Z: at /, both hold /p/drive_c/users and C: wins because it can be
    // scanned. A scannable D: at /p/drive_c/games would win below that folder, with depth 4
    // against 3. On a full tie the earlier letter stays.
    const bool better = best == nullptr || (d.scannable && !best->scannable) ||
                        (d.scannable == best->scannable && *depth > best_depth);
    if (better) {
      best = &d;
      best_depth = *depth;
    }
  }
  if (best == nullptr) return std::nullopt;
  std::string text{best->letter, ':', '\\'};
  auto it = host.begin();
  // Skips the components that the drive letter stands for; a path equal to the drive's folder
  // leaves none and gives just "C:\".
  for (std::size_t i = 0; i < best_depth && it != host.end(); ++i) ++it;
  bool first = true;
  for (; it != host.end(); ++it) {
    if (it->empty()) continue;
    if (!first) text.push_back('\\');
    text.append(it->string());
    first = false;
  }
  return text;
}

}  // namespace quorlane::platform::winside
