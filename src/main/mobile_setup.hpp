#pragma once
// The mobile runtime in the program: its host over the machine's services,
// registered as managed state, and its background work at start-up.

#include "framework/app_handle.hpp"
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

}  // namespace quorlane::main_app
