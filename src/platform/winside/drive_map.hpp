#pragma once
// Drive letters of a Wine prefix and the host folders they stand for.
//
// Wine keeps one link per drive in <prefix>/dosdevices ("c:" -> ../drive_c,
// "z:" -> /). A drive whose folder is the host's root (Wine's Z:) resolves
// paths that name it but is never offered for scanning, so that no scan
// walks the whole host.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorlane::platform::winside {

struct Drive {
  char letter = 'C';           // upper case
  std::filesystem::path host;  // absolute, links resolved
  bool scannable = true;
};

class DriveMap {
 public:
  DriveMap() = default;
  explicit DriveMap(std::vector<Drive> drives);

  // The drives of a prefix; a prefix without dosdevices/ but with drive_c/
  // has C: alone. Links that lead nowhere give no drive.
  static DriveMap from_prefix(const std::filesystem::path& prefix);

  [[nodiscard]] const Drive* find(char letter) const;
  [[nodiscard]] std::vector<char> scannable_letters() const;
  [[nodiscard]] const std::vector<Drive>& drives() const { return drives_; }

  // The Windows text of an absolute host path ("C:\users\root"): the drive
  // whose folder holds the path, a scannable one before the others, the
  // deepest folder first. Nothing when no drive holds it.
  [[nodiscard]] std::optional<std::string> to_windows(const std::filesystem::path& host) const;

 private:
  std::vector<Drive> drives_;  // ordered by letter
};

}  // namespace quorlane::platform::winside
