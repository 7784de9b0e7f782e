#pragma once
// Desktop notifications.

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quorlane::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;

  // Shows a notification with this title and body, both plain text.
  virtual Status notify(std::string_view title, std::string_view body) = 0;
};

}  // namespace quorlane::platform
