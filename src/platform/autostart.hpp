#pragma once
// Launch at login: whether the desktop session starts the program when the
// user logs in.

#include <expected>
#include <string>

namespace quorlane::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;

  // The program starts at login from now on, with no arguments.
  virtual std::expected<void, std::string> enable() = 0;
  // It no longer does; disabling what is not enabled succeeds.
  virtual std::expected<void, std::string> disable() = 0;
  // Read anew on every call: the user may change it outside the program.
  virtual std::expected<bool, std::string> is_enabled() = 0;
};

}  // namespace quorlane::platform
