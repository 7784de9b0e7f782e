/*
 * Runs the uninstall registry scan with the given filter and overwrites the confidence of each
 * record it returns, leaving their order and other fields as they came.
 */
#include "detection/launchers/rockstar.hpp"

#include "detection/launchers/uninstall_registry.hpp"

namespace quorlane::detection::launchers {

std::vector<providers::KnownGame> scan_rockstar(const providers::ScanContext& context,
                                                const UninstallFilter& uninstall) {
  std::vector<providers::KnownGame> games =
      scan_uninstall_registry(context.windows, context.source, uninstall);
  for (providers::KnownGame& game : games) game.confidence = kRockstarConfidence;
  return games;
}

}  // namespace quorlane::detection::launchers
