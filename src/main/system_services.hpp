#pragma once
// The machine's services as the commands reach them, made once per process
// on first use and shared by every thread: the Windows side (the Wine
// prefix of WINEPREFIX, else ~/.wine) and the desktop's opener (xdg-open
// through the child runner: an argument vector, never a shell).

#include "platform/opener.hpp"
#include "platform/winside/windows_side.hpp"

namespace quorlane::main_app {

[[nodiscard]] const platform::winside::WindowsSide& windows_side();

[[nodiscard]] platform::Opener& system_opener();

}  // namespace quorlane::main_app
