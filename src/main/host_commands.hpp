#pragma once
// The bodies of the commands whose work is the program's own: the windows
// and the shell, hotkeys with their events, launch at login, notifications,
// the overlay window, the status and diagnostics queries, and the catalogue
// commands over the Windows side. The rows of command_table.cpp bind them;
// the other rows bind the feature's functions (src/commands, src/detection,
// src/mobile) directly.

#include <optional>
#include <string>
#include <vector>

#include "desktop/hotkeys.hpp"
#include "desktop/install_diagnostics.hpp"
#include "desktop/overlay.hpp"
#include "detection/commands.hpp"
#include "detection/providers/provider_commands.hpp"
#include "framework/app_handle.hpp"
#include "main/command_services.hpp"
#include "media/screenshots.hpp"
#include "platform/autostart.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/notifications.hpp"
#include "platform/result.hpp"
#include "quorlane_core/core_status.hpp"
#include "state/app_state.hpp"
#include "wire/reader.hpp"

namespace quorlane::main_app {

using Done = Status;

// ---------------------------------------------------------------- windows and shell

void quit_app(const framework::AppHandle& app);
void show_main_window(const framework::AppHandle& app);
void hide_main_window(const framework::AppHandle& app);
void focus_main_window(const framework::AppHandle& app);
// The address is read and left alone: the window is not navigated.
[[nodiscard]] Done open_quorlane_web(const framework::AppHandle& app, const std::optional<std::string>& url);

// The renderer answered the watchdog's ping. Never fails: a poisoned lock
// stores nothing and the answer is null all the same.
void watchdog_pong(state::AppState& state);

[[nodiscard]] Done push_os_notification(platform::Notifier& notifier, const std::string& title,
                                        const std::string& body);
[[nodiscard]] Result<bool> get_launch_on_startup(platform::Autostart& autostart);
// Enables or disables the entry, then answers whether it is enabled.
[[nodiscard]] Result<bool> set_launch_on_startup(bool enabled, platform::Autostart& autostart);

// ---------------------------------------------------------------- hotkeys and overlay

// A press emits the hotkey's event from the event loop.
[[nodiscard]] Done register_hotkey(const framework::AppHandle& app, state::AppState& state,
                                   const desktop::HotkeyBinding& binding,
                                   platform::GlobalShortcuts& shortcuts);
[[nodiscard]] desktop::OverlaySettings update_overlay_settings(const framework::AppHandle& app,
                                                               const wire::Json& patch,
                                                               HostServices& services);

// ---------------------------------------------------------------- status and queries

[[nodiscard]] quorlane_core::CoreStatus quorlane_core_status(quorlane_core::CoreClock& clock,
                                                             quorlane_core::CoreSysinfo& sys);
[[nodiscard]] desktop::InstallDiagnostics desktop_install_diagnostics(HostServices& services);

// ---------------------------------------------------------------- screenshots

// The capture and its encoding may take 60 s before the command stops
// waiting for them.
[[nodiscard]] platform::Task<Result<media::LocalScreenshot>> capture_screenshot(
    media::CaptureSources sources, media::MediaLibrary& library, const framework::AppHandle& app,
    const std::string& kind);

// ---------------------------------------------------------------- detection and catalogue

[[nodiscard]] detection::DetectionDebugDump detection_debug_dump(
    detection::DetectionState& state, const detection::DetectionServices& services);

[[nodiscard]] std::vector<detection::providers::ProviderStatus> providers_status(const CatalogCopy& catalog);
[[nodiscard]] std::vector<detection::providers::ProviderGame> providers_list_games(
    const std::string& provider_id, const CatalogCopy& catalog);
// The catalogue is consulted only to accept a game id that holds
// characters outside its launcher's id characters.
[[nodiscard]] Result<detection::providers::LaunchResult> providers_launch(
    const detection::providers::LaunchRequest& request, const CatalogCopy& catalog);
// Takes the icon's kind and path and, on this platform, extracts nothing.
void providers_extract_icon(const std::string& kind, const std::string& path);

}  // namespace quorlane::main_app
