#pragma once
// The machine's services as the commands reach them, made once per process
// on first use and shared by every thread: the Windows side (the Wine
// prefix of WINEPREFIX, else ~/.wine), the desktop's opener (xdg-open
// through the child runner: an argument vector, never a shell) and that
// child runner.

#include <string>
#include <vector>

#include "platform/child.hpp"
#include "platform/opener.hpp"
#include "platform/winside/windows_side.hpp"

namespace quorlane::main_app {

// Made on first use, which logs which prefix it reads (prefix_log_lines).
[[nodiscard]] const platform::winside::WindowsSide& windows_side();

// The log lines of the prefix in use: one that names it, and one more when
// it does not exist or holds no system.reg.
[[nodiscard]] std::vector<std::string> prefix_log_lines();

[[nodiscard]] platform::Opener& system_opener();

// The child runner behind the opener, for the programs the commands start
// themselves (Wine's `start` for the launchers of the prefix).
[[nodiscard]] platform::ChildRunner& system_children();

}  // namespace quorlane::main_app
