/*
 * Carries out the host's own commands, mostly by finding the window or service concerned and
 * passing the work to the desktop, media, state or detection code. The callers supply the
 * application handle and managed services; this code adds the clocks, the Windows side and the
 * event loop's blocking runner. Work that has to wait for the event loop is posted through the
 * application. A missing window makes the show, hide and focus commands do nothing, while opening
 * the web application reports it as an error.
 */
#include "main/host_commands.hpp"

#include <chrono>
#include <memory>

#include "context/app_context.hpp"
#include "desktop/foreground.hpp"
#include "framework/app_core.hpp"
#include "framework/window.hpp"
#include "main/host_windows.hpp"
#include "main/system_services.hpp"
#include "platform/clock.hpp"
#include "platform/result.hpp"

namespace quorlane::main_app {

namespace {

// How long a screenshot's capture and encoding may take before the command
// stops waiting for it.
constexpr std::chrono::seconds kCaptureBound{60};

}  // namespace

// ---------------------------------------------------------------- windows and shell

// The call is answered first; the end, asked for right after from the event
// loop, answers no call from then on.
void quit_app(const framework::AppHandle& app) {
  // The lambda holds its own copy of the handle, because the caller's reference may be gone by the
  // time the event loop runs it.
  app.post([app] { app.exit(0); });
}

void show_main_window(const framework::AppHandle& app) {
  if (framework::Window* main = app.get_window(kMainLabel)) bring_forward(*main);
}

void hide_main_window(const framework::AppHandle& app) {
  if (framework::Window* main = app.get_window(kMainLabel)) (void)main->hide_window();
}

void focus_main_window(const framework::AppHandle& app) {
  // Takes the separate web window if there is one and falls back to the main window, so this can
  // raise a different window from show_main_window.
  if (framework::Window* window = web_app_window(app)) bring_forward(*window);
}

Done open_quorlane_web(const framework::AppHandle& app, const std::optional<std::string>& /*url*/) {
  framework::Window* main = app.get_window(kMainLabel);
  // Unlike the commands above, this one returns a result, so the page learns that there was no
  // window to raise.
  if (main == nullptr) return std::unexpected(std::string("main window not available"));
  bring_forward(*main);
  return {};
}

void watchdog_pong(state::AppState& state) {
  // Steady time does not jump when the system's wall clock is set, so the age of a pong stays
  // meaningful.
  state::record_watchdog_pong(state, std::chrono::steady_clock::now());
}

Done push_os_notification(platform::Notifier& notifier, const std::string& title, const std::string& body) {
  return notifier.notify(title, body);
}

Result<bool> get_launch_on_startup(platform::Autostart& autostart) { return autostart.is_enabled(); }

Result<bool> set_launch_on_startup(bool enabled, platform::Autostart& autostart) {
  // A failed change returns its error at once. After a successful one the entry is queried again,
  // so the answer is the state actually found and not an echo of `enabled`.
  QUORLANE_TRY(changed, enabled ? autostart.enable() : autostart.disable());
  return autostart.is_enabled();
}

// ---------------------------------------------------------------- hotkeys and overlay

Done register_hotkey(const framework::AppHandle& app, state::AppState& state,
                     const desktop::HotkeyBinding& binding, platform::GlobalShortcuts& shortcuts) {
  // Presses arrive on the shortcut service's thread; the event goes out
  // from the event loop, where the windows are.
  std::weak_ptr<framework::AppCore> weak = app.core().shared_from_this();
  // The handler may outlive both this call and the application, so it copies the id out of
  // `binding` and holds only a weak pointer, which does not keep the application alive.
  auto handler = [weak, id = binding.id] {
    if (auto core = weak.lock()) {
      core->post([weak, id] {
        // Locked a second time because the application can go away between the post and the moment
        // the task runs; the press is then dropped.
        if (auto alive = weak.lock()) emit_hotkey_event(framework::AppHandle(alive), id);
      });
    }
  };
  return desktop::register_hotkey(state, shortcuts, binding, std::move(handler));
}

desktop::OverlaySettings update_overlay_settings(const framework::AppHandle& app, const wire::Json& patch,
                                                 HostServices& services) {
  framework::Window* overlay = app.get_window(kOverlayLabel);
  // The adapter lives in this frame, so the pointer handed on below is good only for the duration
  // of that call. Without an overlay window it stays empty and a null pointer is passed, and the
  // patch is still handed to the settings store.
  std::optional<OverlayWindowAdapter> adapter;
  if (overlay != nullptr) adapter.emplace(*overlay);
  return desktop::update_overlay_settings(services.overlay, adapter ? &*adapter : nullptr, patch);
}

// ---------------------------------------------------------------- status and queries

quorlane_core::CoreStatus quorlane_core_status(quorlane_core::CoreClock& clock,
                                               quorlane_core::CoreSysinfo& sys) {
  return quorlane_core::quorlane_core_status(clock, sys, std::chrono::steady_clock::now());
}

desktop::InstallDiagnostics desktop_install_diagnostics(HostServices& services) {
  return desktop::desktop_install_diagnostics(services.install_diagnostics, services.exe_path_text,
                                              context::kVersionText);
}

// ---------------------------------------------------------------- screenshots

platform::Task<Result<media::LocalScreenshot>> capture_screenshot(media::CaptureSources sources,
                                                                  media::MediaLibrary& library,
                                                                  const framework::AppHandle& app,
                                                                  const std::string& kind) {
  // The bound is converted to the runner's unit, 60 s becoming 60000 ms. It belongs to the runner,
  // so the task returned here carries the limit with it.
  return media::capture_screenshot(
      library, sources, app.runtime().blocking_runner(std::chrono::milliseconds(kCaptureBound)), kind);
}

// ---------------------------------------------------------------- detection and catalogue

detection::DetectionDebugDump detection_debug_dump(detection::DetectionState& /*state*/,
                                                   const detection::DetectionServices& services) {
  // Only the services are passed on; they already hold the shared detection state, put there when
  // DetectionHost built them.
  return detection::detection_debug_dump(services);
}

std::vector<detection::providers::ProviderStatus> providers_status(const CatalogCopy& catalog) {
  // Only the catalogue's games are handed over, and the Windows side is asked for anew on each
  // call.
  return detection::providers::providers_status(windows_side(), catalog.games);
}

std::vector<detection::providers::ProviderGame> providers_list_games(const std::string& provider_id,
                                                                     const CatalogCopy& catalog) {
  return detection::providers::providers_list_games(windows_side(), catalog.games, provider_id);
}

Result<detection::providers::LaunchResult> providers_launch(
    const detection::providers::LaunchRequest& request, const CatalogCopy& catalog) {
  // A local bundle of what a launch needs: the Windows side, the opener, the child processes and
  // the clock. It lasts until the launch call has returned its result.
  const detection::providers::LaunchServices services{windows_side(), system_opener(), system_children(),
                                                      platform::system_clock()};
  return detection::providers::providers_launch(request, catalog.games, services);
}

void providers_extract_icon(const std::string& /*kind*/, const std::string& /*path*/) {}

}  // namespace quorlane::main_app
