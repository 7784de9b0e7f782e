/*
 * Passes the context's Windows side, its source tag and the caller's filter to the uninstall
 * registry scan and returns that scan's records.
 */
#include "detection/launchers/legacy.hpp"

#include "detection/launchers/uninstall_registry.hpp"

namespace quorlane::detection::launchers {

std::vector<providers::KnownGame> scan_legacy_registry(const providers::ScanContext& context,
                                                       const UninstallFilter& uninstall) {
  return scan_uninstall_registry(context.windows, context.source, uninstall);
}

}  // namespace quorlane::detection::launchers
