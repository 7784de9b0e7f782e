/*
 * Logs the text first, then ends the process at once with a fixed code: std::_Exit runs no
 * destructors or exit handlers.
 */
#include "framework/fatal.hpp"

#include <cstdlib>

#include "platform/log.hpp"

namespace quorlane::framework {

void fatal(std::string_view text) {
  platform::log_line(text);
  std::_Exit(kFatalExitCode);
}

}  // namespace quorlane::framework
