#pragma once
// The wrappers of the mobile runtime's commands that the host answers
// (mobile_runtime_* but install and update, and mobile_app_*), and the
// runtime's start-up (see wrappers.hpp for the form).

#include "framework/app_handle.hpp"
#include "framework/call.hpp"
#include "mobile/host/mobile_host.hpp"

namespace quorlane::main_app {

// The machine's services for the runtime: the child runner, /proc, the
// system clock, real sleeps, events broadcast through the application,
// the process environment, /dev/kvm.
[[nodiscard]] mobile::MobileServices linux_mobile_services(const framework::AppHandle& app);

// Builds the MobileHost under the data directory with the machine's
// services and registers it as managed state.
void register_mobile_host(const framework::AppHandle& app);

// register_mobile_host, then starts the host's health watch (the first
// pass one period after start-up, each later one a period after the
// previous pass ended) and the update check of its assets.
void init_mobile_runtime(const framework::AppHandle& app);

// Schedules the watch's passes on the runtime's pool for blocking work.
void start_runtime_health_watch(const framework::AppHandle& app);

void wrap_mobile_runtime_start(framework::CommandCall& call);
void wrap_mobile_runtime_stop(framework::CommandCall& call);
void wrap_mobile_runtime_suspend(framework::CommandCall& call);
void wrap_mobile_runtime_resume(framework::CommandCall& call);
void wrap_mobile_runtime_remove(framework::CommandCall& call);
void wrap_mobile_runtime_status(framework::CommandCall& call);
void wrap_mobile_runtime_health(framework::CommandCall& call);
void wrap_mobile_runtime_resources(framework::CommandCall& call);
void wrap_mobile_runtime_logs_tail(framework::CommandCall& call);
void wrap_mobile_runtime_snapshot_save(framework::CommandCall& call);
void wrap_mobile_runtime_snapshot_restore(framework::CommandCall& call);
void wrap_mobile_runtime_snapshot_list(framework::CommandCall& call);
void wrap_mobile_runtime_snapshot_prune(framework::CommandCall& call);
void wrap_mobile_app_list_packages(framework::CommandCall& call);
void wrap_mobile_app_install(framework::CommandCall& call);
void wrap_mobile_app_uninstall(framework::CommandCall& call);
void wrap_mobile_app_launch(framework::CommandCall& call);
void wrap_mobile_app_stop(framework::CommandCall& call);
void wrap_mobile_app_foreground(framework::CommandCall& call);

}  // namespace quorlane::main_app
