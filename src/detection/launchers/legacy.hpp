#pragma once
// The registry fallback: the programs that the uninstall registry lists in
// a Rockstar Games, Bethesda.net Launcher or Amazon Games folder, under the
// source tag "launcher" (not the provider id).

#include <vector>

#include "detection/scan/known_game.hpp"
#include "detection/scan/scan_context.hpp"

namespace quorlane::detection::launchers {

// The provider `legacy`: the uninstall records of kFallbackUninstall, in
// their order, none added, dropped or changed.
[[nodiscard]] std::vector<providers::KnownGame> scan_legacy_registry(const providers::ScanContext& context);

}  // namespace quorlane::detection::launchers
