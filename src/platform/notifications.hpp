#pragma once
// Desktop notifications.

#include <expected>
#include <string>
#include <string_view>

namespace quorlane::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;

  // Shows a notification with this title and body, both plain text.
  virtual std::expected<void, std::string> notify(std::string_view title, std::string_view body) = 0;
};

}  // namespace quorlane::platform
