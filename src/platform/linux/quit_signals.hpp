#pragma once
// SIGTERM, SIGINT and SIGHUP (the session's end, Ctrl-C, a closed
// terminal) as a request to end, handed to the program on a thread of its
// own instead of ending the process where it stands.

#include <functional>

#include "platform/result.hpp"

namespace quorlane::platform::linux_backend {

// From now on each of the three signals calls `asked` with its number, on
// the thread "quorlane-signals" (never in the signal handler). Once per
// process; a second call fails.
[[nodiscard]] Status watch_quit_signals(std::function<void(int signal)> asked);

}  // namespace quorlane::platform::linux_backend
