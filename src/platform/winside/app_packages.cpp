/*
 * Answers the package query with a fixed success, without looking at the prefix.
 */
#include "platform/winside/app_packages.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::winside {

Result<AppPackageListing> WineAppPackages::list_packages() const { return AppPackageListing{0, "[]"}; }

}  // namespace quorlane::platform::winside
