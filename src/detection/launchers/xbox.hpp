#pragma once
// Xbox and Microsoft Store: the installed app packages that look like
// games (winside::AppPackages, the list Get-AppxPackage prints), read with
// their AppxManifest.xml, then the game folders in XboxGames at the roots
// of the drives C to Z that no package already covers.
//
// A package is kept when its install folder lies in an XboxGames folder,
// holds a MicrosoftGame.Config, or (not a Microsoft package outside
// WindowsApps, not the Xbox app itself, not a web or system app) holds a
// manifest and more than 200 MiB of files. The two log lines are the only
// trace of a query that failed; the Wine side's empty list writes none.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/scan/known_game.hpp"
#include "detection/scan/scan_context.hpp"
#include "detection/scan/walk.hpp"

namespace quorlane::detection::launchers {

// One listed package as the scan holds it.
struct AppxPackageInfo {
  std::optional<std::uint64_t> install_size;  // absent when the files add up to 0
  std::string display_name;
  std::string package_name;
  std::string package_full_name;
  std::string package_family_name;
  std::string install_location;  // never empty
  std::optional<std::string> publisher_id;
  std::optional<std::string> package_version;
  std::optional<std::string> manifest_executable;
  std::optional<std::string> icon_url;

  bool operator==(const AppxPackageInfo&) const = default;
};

// More than this many bytes of files make a package a game.
inline constexpr std::uint64_t kGamePackageMinBytes = 209'715'200;
// The walks of a package's install folder.
inline constexpr unsigned kPackageSizeDepth = 4;

inline constexpr std::array<std::string_view, 4> kXboxSkipFolders = {"redist", "directx", "vc_redist",
                                                                     "_commonredist"};
inline constexpr std::array<std::string_view, 3> kXboxSkipWords = {"crash", "setup", "unins"};
inline constexpr providers::ExeSearchRules kXboxExeRules{kXboxSkipFolders, kXboxSkipWords};

void find_xbox_executables(const platform::winside::FileSystem& files, std::string_view folder,
                           unsigned depth, std::vector<std::string>& names);

// Adds the sizes of the files below `folder` (the folder's own files being
// level 1) to `total`, which stops at 2^64 - 1. Links and junctions are
// neither counted nor entered; sizes are the listing's, no file is opened.
// At most providers::kScanRootEntryLimit entries are listed.
void package_dir_size(const platform::winside::FileSystem& files, std::string_view folder, unsigned depth,
                      std::uint64_t& total);

// The value of the first attribute `name="..."` in a manifest text
// (anything may stand before the name, so "Logo" also finds
// "Square44x44Logo"), trimmed of White_Space; nothing when it is empty or
// has no closing quote. Entities stay as written.
[[nodiscard]] std::optional<std::string> xml_attribute_value(std::string_view text, std::string_view name);

// The packages of a query's output (a JSON array, or one object), each
// with its manifest read and its size counted; nothing for any other
// output.
[[nodiscard]] std::vector<AppxPackageInfo> read_app_packages(const platform::winside::FileSystem& files,
                                                             std::string_view output);

// The text of a single-quoted PowerShell string: every quote character
// that PowerShell takes as a single quote is doubled.
[[nodiscard]] std::string powershell_single_quoted(std::string_view text);

// The provider `xbox`.
[[nodiscard]] std::vector<providers::KnownGame> scan_xbox(const providers::ScanContext& context);

}  // namespace quorlane::detection::launchers
