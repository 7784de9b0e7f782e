#pragma once
// What the program gives the mobile runtime's asset side, and the
// background check for a newer runtime.

#include "framework/app_handle.hpp"
#include "mobile/host/mobile_host.hpp"

namespace quorlane::main_app {

// The asset side of the program: its HTTP client (libcurl, the system's CA
// store, "quorlane-companion/<version>"), the free disk (statvfs) and the
// reset that removal runs; the host builds the asset manager itself.
[[nodiscard]] mobile::AssetSide linux_asset_side();

// Starts the check for a newer runtime on the async runtime's timers: first
// 300 s after the start, then a day after each check ended.
void start_runtime_update_check(const framework::AppHandle& app);

}  // namespace quorlane::main_app
