#pragma once
// GOG Galaxy: the games it registers below HKLM\SOFTWARE\GOG.com\Games
// (32-bit view), one subkey per game id, then the GOG entries of the
// uninstall registry. Only the registry is read: the install folders are
// not looked at.

#include <string_view>
#include <vector>

#include "detection/launchers/uninstall_registry.hpp"
#include "detection/scan/known_game.hpp"
#include "detection/scan/scan_context.hpp"
#include "platform/winside/windows_side.hpp"

namespace quorlane::detection::launchers {

inline constexpr std::string_view kGogGamesKey = R"(SOFTWARE\GOG.com\Games)";

// One record per game subkey that names an install folder (path, else
// installationPath), in the registry's order: id "<source>:<game id>", gameName
// (else "GOG <game id>"), the executable's file name, version (ver, else
// installedBaseVersion), the registered commands (the launch command else
// "goggalaxy://openGameView/<game id>").
[[nodiscard]] std::vector<providers::KnownGame> read_gog_registry(
    const platform::winside::WindowsSide& windows, std::string_view source);

// The provider GOG: read_gog_registry, then the uninstall records of
// `uninstall` (its provider row's) whose id is not listed yet.
[[nodiscard]] std::vector<providers::KnownGame> scan_gog(const providers::ScanContext& context,
                                                         const UninstallFilter& uninstall);

}  // namespace quorlane::detection::launchers
