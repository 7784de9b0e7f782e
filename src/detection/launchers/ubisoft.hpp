#pragma once
// Ubisoft Connect: the installs it registers below
// HKLM\SOFTWARE\Ubisoft\Launcher\Installs (32-bit view), one subkey per
// install id with InstallDir and LastPlayedDate, then the Ubisoft entries
// of the uninstall registry.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "detection/launchers/uninstall_registry.hpp"
#include "detection/scan/known_game.hpp"
#include "detection/scan/scan_context.hpp"
#include "detection/scan/walk.hpp"
#include "platform/winside/windows_side.hpp"

namespace quorlane::detection::launchers {

inline constexpr std::string_view kUbisoftInstallsKey = R"(SOFTWARE\Ubisoft\Launcher\Installs)";

inline constexpr std::array<std::string_view, 5> kUbisoftSkipFolders = {"tools", "redist", "engine",
                                                                        "support", "_commonredist"};
inline constexpr std::array<std::string_view, 4> kUbisoftSkipWords = {"unins", "crash", "setup", "upc"};
inline constexpr providers::ExeSearchRules kUbisoftExeRules{kUbisoftSkipFolders, kUbisoftSkipWords};

// The executable finder of Ubisoft install folders.
void find_ubisoft_executables(const platform::winside::FileSystem& files, std::string_view folder,
                              unsigned depth, std::vector<std::string>& names);

// One record per install subkey (names of up to 127 UTF-16 units: a longer
// one ends the enumeration) whose InstallDir exists, in the registry's
// order: id "<source>:<install id>", the name of the install folder, its
// first six executables, the uplay:// launch and uninstall commands and
// LastPlayedDate as read.
[[nodiscard]] std::vector<providers::KnownGame> read_ubisoft_registry(
    const platform::winside::WindowsSide& windows, std::string_view source);

// The provider Ubisoft Connect: read_ubisoft_registry, then the uninstall
// records of `uninstall` (its provider row's) whose id is not listed yet.
[[nodiscard]] std::vector<providers::KnownGame> scan_ubisoft(const providers::ScanContext& context,
                                                             const UninstallFilter& uninstall);

}  // namespace quorlane::detection::launchers
