#pragma once
// The D-Bus session bus, found the way libdbus and GIO find it, and never
// started. Without one, both would "autolaunch" a bus daemon of their own
// through the X display (dbus-launch), which outlives the program and
// writes ~/.dbus; this program uses the session's bus or none.

#include <optional>
#include <string>

namespace quorlane::platform::linux_backend {

// The address of the session's bus: DBUS_SESSION_BUS_ADDRESS when it is
// set (none when it is empty or "disabled:"), else the user's bus at
// $XDG_RUNTIME_DIR/bus when a socket of this user is there. None: the
// session has no bus.
[[nodiscard]] std::optional<std::string> session_bus_address();

// When the session has no bus, sets DBUS_SESSION_BUS_ADDRESS to
// "disabled:" for this process and its children, so that no library of
// theirs (the toolkit's D-Bus, GIO under libsecret) starts a bus daemon.
// Called at the start, before any other thread runs.
void never_start_a_session_bus();

}  // namespace quorlane::platform::linux_backend
