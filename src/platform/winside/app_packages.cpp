#include "platform/winside/app_packages.hpp"

namespace quorlane::platform::winside {

std::expected<AppPackageListing, std::string> WineAppPackages::list_packages() const {
  return AppPackageListing{0, "[]"};
}

}  // namespace quorlane::platform::winside
