#pragma once
// The registry fallback: the programs that the uninstall registry lists in
// a Rockstar Games, Bethesda.net Launcher or Amazon Games folder, under its
// own source tag (not the provider id); its provider row holds both.

#include <vector>

#include "detection/launchers/uninstall_registry.hpp"
#include "detection/scan/known_game.hpp"
#include "detection/scan/scan_context.hpp"

namespace quorlane::detection::launchers {

// The registry fallback's scan: the uninstall records of `uninstall` (its
// provider row's), in their order, none added, dropped or changed.
[[nodiscard]] std::vector<providers::KnownGame> scan_legacy_registry(const providers::ScanContext& context,
                                                                     const UninstallFilter& uninstall);

}  // namespace quorlane::detection::launchers
