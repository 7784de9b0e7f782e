#pragma once
// The Rockstar Games Launcher: nothing of its own is read; its games are
// the uninstall entries that pass the Rockstar filter, at the confidence
// the provider gives them.

#include <vector>

#include "detection/launchers/uninstall_registry.hpp"
#include "detection/scan/known_game.hpp"
#include "detection/scan/scan_context.hpp"

namespace quorlane::detection::launchers {

inline constexpr float kRockstarConfidence = 0.95F;

// The provider Rockstar: the uninstall records of `uninstall` (its provider
// row's), in their order and none dropped, each at kRockstarConfidence.
[[nodiscard]] std::vector<providers::KnownGame> scan_rockstar(const providers::ScanContext& context,
                                                              const UninstallFilter& uninstall);

}  // namespace quorlane::detection::launchers
