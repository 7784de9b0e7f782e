/*
 * Holds the single definition of the flag that scans and builds share.
 */
#include "detection/scan/scan_context.hpp"

namespace quorlane::detection::providers {

std::atomic<bool> local_scan_budget_hit{false};

}  // namespace quorlane::detection::providers
