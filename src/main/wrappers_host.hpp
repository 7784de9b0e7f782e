#pragma once
// The wrappers of the host's own commands: windows and shell, hotkeys, the
// incoming-call and overlay windows, core status, processes and install
// diagnostics (see wrappers.hpp for the form).

#include "framework/call.hpp"

namespace quorlane::main_app {

void wrap_quit_app(framework::CommandCall& call);
void wrap_ring_accept(framework::CommandCall& call);
void wrap_ring_decline(framework::CommandCall& call);
void wrap_flash_taskbar(framework::CommandCall& call);
void wrap_register_hotkey(framework::CommandCall& call);
void wrap_show_main_window(framework::CommandCall& call);
void wrap_hide_main_window(framework::CommandCall& call);
void wrap_open_ring_window(framework::CommandCall& call);
void wrap_unregister_hotkey(framework::CommandCall& call);
void wrap_set_close_to_tray(framework::CommandCall& call);
void wrap_open_quorlane_web(framework::CommandCall& call);
void wrap_close_ring_window(framework::CommandCall& call);
void wrap_focus_main_window(framework::CommandCall& call);
void wrap_active_window_info(framework::CommandCall& call);
void wrap_push_os_notification(framework::CommandCall& call);
void wrap_quorlane_core_status(framework::CommandCall& call);
void wrap_set_launch_on_startup(framework::CommandCall& call);
void wrap_get_launch_on_startup(framework::CommandCall& call);
void wrap_list_running_processes(framework::CommandCall& call);
void wrap_update_overlay_settings(framework::CommandCall& call);
void wrap_show_overlay_notification(framework::CommandCall& call);
void wrap_desktop_install_diagnostics(framework::CommandCall& call);

}  // namespace quorlane::main_app
