#pragma once
// Launch at login: whether the desktop session starts the program when the
// user logs in.

#include <string>

#include "platform/result.hpp"

namespace quorlane::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;

  // The program starts at login from now on, with no arguments.
  virtual Status enable() = 0;
  // It no longer does; disabling what is not enabled succeeds.
  virtual Status disable() = 0;
  // Read anew on every call: the user may change it outside the program.
  virtual Result<bool> is_enabled() = 0;
};

}  // namespace quorlane::platform
