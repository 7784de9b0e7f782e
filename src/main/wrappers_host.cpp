/*
 * Turns the page's calls into actions on the host: its windows, autostart, notifications, hotkeys,
 * the ring and overlay windows, and status queries. A wrapper decodes its parameters first, then
 * fetches the shared HostServices if it needs them, then runs the body and answers. A step that
 * fails sends the error and ends the wrapper, so a call gets one answer. Commands whose body
 * yields no value answer JSON null.
 */
#include "main/wrappers_host.hpp"

#include <chrono>
#include <cstdio>

#include "commands/hotkeys.hpp"
#include "commands/install_diagnostics.hpp"
#include "commands/overlay.hpp"
#include "commands/process.hpp"
#include "commands/ring.hpp"
#include "context/app_context.hpp"
#include "framework/app_core.hpp"
#include "framework/window.hpp"
#include "main/host_services.hpp"
#include "main/host_windows.hpp"
#include "main/wrappers.hpp"
#include "quorlane_core/core_status.hpp"
#include "state/app_state.hpp"

namespace quorlane::main_app {

namespace {

// Sends the value as a success and has no error branch, so callers unwrap a failed result before
// they come here.
template <class T>
void answer_json(framework::CommandCall& call, const T& value) {
  send_command_reply(call, framework::Answer::json(wire::encode_reply(value)));
}

// The general reply cannot serve an outcome without a value, because it dereferences the result to
// encode it. Success therefore goes out as JSON null, failure as the error text.
void answer_status(framework::CommandCall& call, const std::expected<void, std::string>& done) {
  if (!done) return fail(call, done.error());
  reply_null(call);
}

// The host's system services; always registered by the program.
HostServices* services_of(framework::CommandCall& call) {
  HostServices* services = call.webview.app.try_state<HostServices>();
  // The error is answered here, so a caller that gets null must return without answering, or the
  // call would be answered twice.
  if (services == nullptr) {
    fail(call, fmt::format("the host's services are not registered with the application (command {})", call.name));
  }
  return services;
}

}  // namespace

// ---------------------------------------------------------------- windows and shell

void wrap_quit_app(framework::CommandCall& call) {
  CallArgs args(call);
  // The answer is sent only once exit has returned.
  args.app().exit(0);
  reply_null(call);
}

void wrap_show_main_window(framework::CommandCall& call) {
  CallArgs args(call);
  // A missing main window is not an error: nothing is brought forward and the page still gets
  // null.
  if (framework::Window* main = args.app().get_window(kMainLabel)) bring_forward(*main);
  reply_null(call);
}

void wrap_hide_main_window(framework::CommandCall& call) {
  CallArgs args(call);
  // The result of hiding is dropped on purpose of the cast, so null tells the page that the
  // command ran, not that the window is hidden.
  if (framework::Window* main = args.app().get_window(kMainLabel)) (void)main->hide_window();
  reply_null(call);
}

void wrap_focus_main_window(framework::CommandCall& call) {
  CallArgs args(call);
  // The window is the one web_app_window picks, not a lookup by kMainLabel as in the show and hide
  // commands. With none to focus, the answer is still null.
  if (framework::Window* window = web_app_window(args.app())) bring_forward(*window);
  reply_null(call);
}

void wrap_open_quorlane_web(framework::CommandCall& call) {
  CallArgs args(call);
  // The address is read and left alone: the window is not navigated.
  auto url = args.arg<std::optional<std::string>>("url");
  // An absent address is accepted, but one that does not decode still fails the command, although
  // the value is not used afterwards.
  if (!url) return fail(call, url.error());
  framework::Window* main = args.app().get_window(kMainLabel);
  // Unlike the show command, this one reports a missing main window as an error.
  if (main == nullptr) return fail(call, "main window not available");
  bring_forward(*main);
  reply_null(call);
}

void wrap_flash_taskbar(framework::CommandCall& call) {
  CallArgs args(call);
  auto on = args.arg<bool>("on");
  if (!on) return fail(call, on.error());
  flash_app_window(args.app(), *on);
  reply_null(call);
}

void wrap_set_close_to_tray(framework::CommandCall& call) {
  CallArgs args(call);
  auto state = args.state<state::AppState>("state");
  if (!state) return fail(call, state.error());
  auto enabled = args.arg<bool>("enabled");
  if (!enabled) return fail(call, enabled.error());
  answer_status(call, state::set_close_to_tray(**state, *enabled));
}

void wrap_get_launch_on_startup(framework::CommandCall& call) {
  CallArgs args(call);
  HostServices* services = services_of(call);
  if (services == nullptr) return;
  // The autostart service is asked on every call and nothing is cached here. A query that fails is
  // answered as an error, never as false.
  auto enabled = services->autostart->is_enabled();
  if (!enabled) return fail(call, enabled.error());
  answer_json(call, *enabled);
}

void wrap_set_launch_on_startup(framework::CommandCall& call) {
  CallArgs args(call);
  auto enabled = args.arg<bool>("enabled");
  if (!enabled) return fail(call, enabled.error());
  HostServices* services = services_of(call);
  if (services == nullptr) return;
  auto changed = *enabled ? services->autostart->enable() : services->autostart->disable();
  if (!changed) return fail(call, changed.error());
  // The setting is read back after the change, so the page gets what the service now reports and
  // not an echo of its request. For example, if enabled is true and enable() succeeds but
  // is_enabled() then gives false, the answer is false.
  auto now = services->autostart->is_enabled();
  if (!now) return fail(call, now.error());
  answer_json(call, *now);
}

void wrap_push_os_notification(framework::CommandCall& call) {
  CallArgs args(call);
  auto title = args.arg<std::string>("title");
  if (!title) return fail(call, title.error());
  auto body = args.arg<std::string>("body");
  if (!body) return fail(call, body.error());
  HostServices* services = services_of(call);
  if (services == nullptr) return;
  // Null means that notify reported no error; the texts are passed on as they were decoded.
  answer_status(call, services->notifier->notify(*title, *body));
}

// ---------------------------------------------------------------- hotkeys

void wrap_register_hotkey(framework::CommandCall& call) {
  CallArgs args(call);
  auto state = args.state<state::AppState>("state");
  if (!state) return fail(call, state.error());
  auto binding = args.arg<commands::HotkeyBinding>("binding");
  if (!binding) return fail(call, binding.error());
  HostServices* services = services_of(call);
  if (services == nullptr) return;
  // Presses arrive on the shortcut service's thread; the event goes out
  // from the event loop, where the windows are.
  std::weak_ptr<framework::AppCore> weak = args.app().core().shared_from_this();
  // The handler outlives this call, so it owns a copy of the id and holds the application only
  // weakly. A strong pointer would let a registered hotkey keep the application alive.
  auto handler = [weak, id = binding->id] {
    if (auto core = weak.lock()) {
      // The posted task again captures the weak pointer and not the locked core, so a waiting task
      // does not prolong the application's life. It locks once more when it runs, because the
      // application may have gone in between; the press is then dropped.
      core->post([weak, id] {
        if (auto alive = weak.lock()) emit_hotkey_event(framework::AppHandle(alive), id);
      });
    }
  };
  // The handler is moved in, so it must not be used here afterwards. A refused registration
  // reaches the page as its error text.
  answer_status(call, commands::register_hotkey(**state, *services->shortcuts, *binding, std::move(handler)));
}

void wrap_unregister_hotkey(framework::CommandCall& call) {
  CallArgs args(call);
  auto state = args.state<state::AppState>("state");
  if (!state) return fail(call, state.error());
  auto id = args.arg<std::string>("id");
  if (!id) return fail(call, id.error());
  HostServices* services = services_of(call);
  if (services == nullptr) return;
  // Uses the same state and shortcut service as registration, with the binding's id as the key.
  answer_status(call, commands::unregister_hotkey(**state, *services->shortcuts, *id));
}

// ---------------------------------------------------------------- incoming call

void wrap_open_ring_window(framework::CommandCall& call) {
  CallArgs args(call);
  auto payload = args.arg<commands::RingPayload>("payload");
  if (!payload) return fail(call, payload.error());
  // Opening has an outcome to pass on, so the page can learn that it failed.
  answer_status(call, open_ring_window(args.app(), *payload));
}

void wrap_ring_accept(framework::CommandCall& call) {
  CallArgs args(call);
  auto payload = args.arg<commands::RingResolveInput>("payload");
  if (!payload) return fail(call, payload.error());
  // Nothing about the result is reported: null means that the payload decoded and the step
  // returned. Declining works the same way.
  ring_accept(args.app(), *payload);
  reply_null(call);
}

void wrap_ring_decline(framework::CommandCall& call) {
  CallArgs args(call);
  auto payload = args.arg<commands::RingResolveInput>("payload");
  if (!payload) return fail(call, payload.error());
  ring_decline(args.app(), *payload);
  reply_null(call);
}

void wrap_close_ring_window(framework::CommandCall& call) {
  CallArgs args(call);
  // Takes no parameters, so the JSON arguments are not even parsed.
  close_ring_window(args.app());
  reply_null(call);
}

// ---------------------------------------------------------------- overlay

void wrap_update_overlay_settings(framework::CommandCall& call) {
  CallArgs args(call);
  // The patch stays plain JSON here, and making sense of its fields is left to the body.
  auto patch = args.arg<wire::Json>("patch");
  if (!patch) return fail(call, patch.error());
  HostServices* services = services_of(call);
  if (services == nullptr) return;
  framework::Window* overlay = args.app().get_window(kOverlayLabel);
  // The adapter exists only when the overlay window does. Keeping it in an optional on the stack
  // lets the body borrow a pointer for the length of the call, so the body must not store it.
  // Without a window the body still runs and gets a null pointer.
  std::optional<OverlayWindowAdapter> adapter;
  if (overlay != nullptr) adapter.emplace(*overlay);
  answer_json(call, commands::update_overlay_settings(services->overlay, adapter ? &*adapter : nullptr, *patch));
}

void wrap_show_overlay_notification(framework::CommandCall& call) {
  CallArgs args(call);
  auto payload = args.arg<commands::OverlayNotificationPayload>("payload");
  if (!payload) return fail(call, payload.error());
  show_overlay_notification(args.app(), *payload);
  reply_null(call);
}

// ---------------------------------------------------------------- status and queries

void wrap_quorlane_core_status(framework::CommandCall& call) {
  CallArgs args(call);
  auto clock = args.state<quorlane_core::CoreClock>("clock");
  if (!clock) return fail(call, clock.error());
  auto sys = args.state<quorlane_core::CoreSysinfo>("sys");
  if (!sys) return fail(call, sys.error());
  // The time is read here and handed in. steady_clock is monotonic, so changing the system's date
  // does not disturb a difference between two readings.
  answer_json(call, quorlane_core::quorlane_core_status(**clock, **sys, std::chrono::steady_clock::now()));
}

// The three queries take no parameters and ignore whatever arguments come.
void wrap_active_window_info(framework::CommandCall& call) {
  HostServices* services = services_of(call);
  if (services == nullptr) return;
  answer_json(call, commands::active_window_info(*services->windows, services->processes));
}

void wrap_list_running_processes(framework::CommandCall& call) {
  HostServices* services = services_of(call);
  if (services == nullptr) return;
  answer_json(call, commands::list_running_processes(services->processes));
}

void wrap_desktop_install_diagnostics(framework::CommandCall& call) {
  HostServices* services = services_of(call);
  if (services == nullptr) return;
  answer_json(call, commands::desktop_install_diagnostics(services->install_diagnostics,
                                                          services->exe_path_text, context::kVersionText));
}

}  // namespace quorlane::main_app
