#pragma once
// The wrappers of the mobile runtime's asset and diagnostics commands
// (mobile_assets_*, mobile_runtime_install / _update, mobile_diagnostics_*),
// what the program gives the asset side, and the background update check
// (see wrappers.hpp for the form).

#include "framework/app_handle.hpp"
#include "framework/call.hpp"
#include "mobile/host/mobile_host.hpp"
#include "platform/task.hpp"

namespace quorlane::main_app {

// The asset side of the program: its HTTP client (libcurl, the system's CA
// store, "quorlane-companion/<version>"), the free disk (statvfs) and the
// reset that removal runs; the host builds the asset manager itself.
[[nodiscard]] mobile::AssetSide linux_asset_side();

// Starts the check for a newer runtime on the async runtime's timers: first
// 300 s after the start, then a day after each check ended.
void start_runtime_update_check(const framework::AppHandle& app);

void wrap_mobile_assets_status(framework::CommandCall& call);
void wrap_mobile_assets_installed(framework::CommandCall& call);
void wrap_mobile_diagnostics_summary(framework::CommandCall& call);

// The asynchronous ones: tasks whose bodies (downloads, children, file
// work) run on the pool for blocking work while the task waits suspended.
platform::Task<void> wrap_mobile_assets_install(framework::CommandCall& call);
platform::Task<void> wrap_mobile_assets_repair(framework::CommandCall& call);
platform::Task<void> wrap_mobile_assets_verify(framework::CommandCall& call);
platform::Task<void> wrap_mobile_assets_check_update(framework::CommandCall& call);
platform::Task<void> wrap_mobile_runtime_install(framework::CommandCall& call);
platform::Task<void> wrap_mobile_runtime_update(framework::CommandCall& call);
platform::Task<void> wrap_mobile_diagnostics_reset(framework::CommandCall& call);
platform::Task<void> wrap_mobile_diagnostics_repair(framework::CommandCall& call);

}  // namespace quorlane::main_app
