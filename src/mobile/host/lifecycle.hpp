#pragma once
// Stop, suspend, resume and removal of the runtime, and whether its
// emulator still runs. None looks at the state before acting.

#include <string>

#include "mobile/host/mobile_host.hpp"
#include "platform/result.hpp"

namespace quorlane::mobile {

// "stopping", then "quit" over the monitor (any failure ignored), then our
// QEMU child, or the one an earlier run of the program left running,
// killed through its pidfd and waited for (bounded), then pid and serial
// cleared and the state "installed"; "runtime.stopped" and the log line
// "runtime stopped". Always succeeds. A start under way ends without
// writing its own state over this one's.
void stop_runtime_vm(MobileHost& host);

// "stop" / "cont" over the monitor, then "suspended" / "running" with
// "runtime.suspended" / "runtime.resumed". The monitor's error text is the
// answer; the state is then untouched.
[[nodiscard]] Status suspend_runtime_vm(MobileHost& host);
[[nodiscard]] Status resume_runtime_vm(MobileHost& host);

// Stops, deletes the instance folder (a failure ignored), resets the
// installed assets (their error is the answer), then "uninstalled" with
// "runtime.removed".
[[nodiscard]] Status remove_runtime(MobileHost& host);

// Whether our emulator child still runs. Asked of the child itself, so a
// process that took over its id never counts.
[[nodiscard]] bool runtime_process_alive(const std::shared_ptr<platform::DetachedChild>& emulator);

// Our emulator child, copied under the lock (none on a poisoned lock).
[[nodiscard]] std::shared_ptr<platform::DetachedChild> emulator_child(MobileHost& host);

// Kills our emulator child when it runs and waits (bounded) for it to end;
// once it has ended, the instance's record of it goes.
void kill_emulator(MobileHost& host, const std::shared_ptr<platform::DetachedChild>& emulator);

}  // namespace quorlane::mobile
