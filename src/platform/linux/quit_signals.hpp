#pragma once
// SIGTERM, SIGINT and SIGHUP (the session's end, Ctrl-C, a closed
// terminal) as a request to end, taken on a thread of their own instead of
// ending the process where it stands. They are blocked in every other
// thread and taken there with sigwaitinfo, so a signal reaches that thread
// whatever the others do (blocked in a call, spinning, stopped at a lock)
// and interrupts none of them.

#include <functional>

#include "platform/result.hpp"

namespace quorlane::platform::linux_backend {

// Blocks the three in the calling thread, and so in every thread started
// from it afterwards (the toolkit's and the web engine's among them), and
// starts the thread "quorlane-signals" that takes them. Called first of
// all, before any other thread starts: a thread started before keeps them
// unblocked (one that has them unblocked all the same hands them on to
// that thread). Until watch_quit_signals gives the request to end, a quit
// signal does what it did before (by default it ends the process). The
// children the program starts get the signals back as they were
// (child_spawn resets their mask and dispositions). Once per process; a
// second call fails.
[[nodiscard]] Status take_quit_signals();

// From now on each of the three calls `asked` with its number, on
// "quorlane-signals". Fails when they were not taken first, and on a
// second call.
[[nodiscard]] Status watch_quit_signals(std::function<void(int signal)> asked);

}  // namespace quorlane::platform::linux_backend
