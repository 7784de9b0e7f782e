#pragma once
// Paths between the host and the Windows side. Processes as the Windows
// side sees them: The process table names a
// program under Wine after the path in its command line, which may be a
// Windows text on any drive ("Z:\home\p\.wine\drive_c\Games\Racer.exe"
// and "C:\Games\Racer.exe" name one file) or a host path; a native process
// has its host path. Through the prefix's drive map every such path
// becomes one Windows text, on a scannable drive where one holds the file
// (C:\Games\Racer.exe), else on the drive that stands for the whole host
// (Z:\usr\games\racer). Without a drive map paths stay as the table gives
// them. A Wine loader's own executable is never taken for the program.
// The other way, a Windows text of the side names the host folder the
// file-system watcher watches.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/winside/drive_map.hpp"
#include "platform/winside/windows_side.hpp"

namespace quorlane::detection {

class SidePaths {
 public:
  SidePaths() = default;
  explicit SidePaths(platform::winside::DriveMap drives);
  // The drive map of the side's prefix, else the side's own (the host's
  // Z: alone, for a side without a prefix); none for an empty side.
  [[nodiscard]] static SidePaths for_side(const platform::winside::WindowsSide& side);

  // The Windows text of the executable path the table reports; none for
  // none, and for a Wine loader's own file.
  [[nodiscard]] std::optional<std::string> windows_path(const std::optional<std::string>& reported) const;

  // The host path of a Windows text on one of the drives ("C:\Program
  // Files (x86)\Steam\steamapps"); a host path stays as it is. None when
  // no drive holds it.
  [[nodiscard]] std::optional<std::filesystem::path> host_path(std::string_view windows) const;

 private:
  [[nodiscard]] std::optional<std::filesystem::path> drive_host_path(std::string_view path) const;

  std::optional<platform::winside::DriveMap> drives_;
};

// How two Windows paths are compared: full Unicode lower case, both
// separators, runs of separators and a trailing one ignored ("C:/Games//x"
// and "c:\games\X\" give one key).
[[nodiscard]] std::string windows_path_key(std::string_view path);

}  // namespace quorlane::detection
