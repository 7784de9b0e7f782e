#include "main/command_table.hpp"

#include <cstring>

#include "main/wrappers.hpp"
#include "main/wrappers_detection.hpp"
#include "main/wrappers_host.hpp"
#include "main/wrappers_media.hpp"
#include "main/wrappers_mobile.hpp"
#include "main/wrappers_mobile_assets.hpp"

namespace quorlane::main_app {

namespace {

constexpr CommandKind S = CommandKind::sync;
constexpr CommandKind A = CommandKind::async;
constexpr bool waits = true;  // a synchronous row whose body runs on the waits lane

constexpr Param app{"app", ParamType::app};
constexpr Param app_state{"state", ParamType::app_state};
constexpr Param detection_state{"state", ParamType::detection_state};
constexpr Param mobile_host{"state", ParamType::mobile_host};
constexpr Param core_clock{"clock", ParamType::core_clock};
constexpr Param core_sysinfo{"sys", ParamType::core_sysinfo};
constexpr Param text(std::string_view key) { return {key, ParamType::text}; }
constexpr Param flag(std::string_view key) { return {key, ParamType::flag}; }
constexpr Param u32(std::string_view key) { return {key, ParamType::u32}; }
constexpr Param optional_text(std::string_view key) { return {key, ParamType::optional_text}; }
constexpr Param optional_u32(std::string_view key) { return {key, ParamType::optional_u32}; }
constexpr Param record(std::string_view key, std::string_view type) { return {key, ParamType::record, type}; }
constexpr Param optional_record(std::string_view key, std::string_view type) {
  return {key, ParamType::optional_record, type};
}
constexpr Param any_json(std::string_view key) { return {key, ParamType::any_json}; }

constexpr Answer null{AnswerKind::null};
constexpr Answer flag_answer{AnswerKind::flag};
constexpr Answer bytes{AnswerKind::bytes};
constexpr Answer text_or_null{AnswerKind::text_or_null};
constexpr Answer rec(std::string_view type) { return {AnswerKind::record, type}; }
constexpr Answer rec_or_null(std::string_view type) { return {AnswerKind::record_or_null, type}; }
constexpr Answer list(std::string_view type) { return {AnswerKind::list, type}; }

constexpr CommandRow kCommands[] = {
    {"quit_app", S, {app}, null, &wrap_quit_app},
    {"ring_accept", S, {app, record("payload", "RingResolveInput")}, null, &wrap_ring_accept},
    {"ring_decline", S, {app, record("payload", "RingResolveInput")}, null, &wrap_ring_decline},
    {"flash_taskbar", S, {app, flag("on")}, null, &wrap_flash_taskbar},
    {"watchdog_pong", S, {app_state}, null, &wrap_watchdog_pong},
    {"stop_recording", A, {app, app_state}, rec_or_null("LocalClip"), &wrap_stop_recording},
    {"open_clip_file", S, {app, text("id")}, null, &wrap_open_clip_file},
    {"start_recording", A, {app, app_state}, null, &wrap_start_recording},
    {"read_clip_bytes", S, {app, text("id")}, bytes, &wrap_read_clip_bytes},
    {"register_hotkey", S, {app, app_state, record("binding", "HotkeyBinding")}, null, &wrap_register_hotkey},
    {"mobile_app_stop", S, {mobile_host, text("package")}, null, &wrap_mobile_app_stop, waits},
    {"list_local_clips", S, {app}, list("LocalClip"), &wrap_list_local_clips},
    {"open_clip_folder", S, {app}, null, &wrap_open_clip_folder},
    {"show_main_window", S, {app}, null, &wrap_show_main_window},
    {"hide_main_window", S, {app}, null, &wrap_hide_main_window},
    {"open_ring_window", S, {app, record("payload", "RingPayload")}, null, &wrap_open_ring_window},
    {"providers_status", S, {app}, list("ProviderStatus"), &wrap_providers_status},
    {"providers_launch", S, {record("request", "LaunchRequest")}, rec("LaunchResult"), &wrap_providers_launch},
    {"delete_local_clip", S, {app, text("id")}, null, &wrap_delete_local_clip},
    {"unregister_hotkey", S, {app, app_state, text("id")}, null, &wrap_unregister_hotkey},
    {"set_close_to_tray", S, {app_state, flag("enabled")}, null, &wrap_set_close_to_tray},
    {"open_quorlane_web", S, {app, optional_text("url")}, null, &wrap_open_quorlane_web},
    {"close_ring_window", S, {app}, null, &wrap_close_ring_window},
    {"focus_main_window", S, {app}, null, &wrap_focus_main_window},
    {"mobile_app_launch", S, {mobile_host, text("package")}, rec("LaunchResult"), &wrap_mobile_app_launch, waits},
    {"active_window_info", S, {}, rec("ActiveWindowInfo"), &wrap_active_window_info},
    {"stop_replay_buffer", A, {app, app_state}, rec("ReplayBufferStatus"), &wrap_stop_replay_buffer},
    {"capture_screenshot", A, {app, text("kind")}, rec("LocalScreenshot"), &wrap_capture_screenshot},
    {"detection_snapshot", S, {detection_state}, rec_or_null("DetectionSnapshot"), &wrap_detection_snapshot},
    {"detection_is_ready", S, {detection_state}, flag_answer, &wrap_detection_is_ready},
    {"mobile_app_install", S, {mobile_host, record("request", "InstallRequest")}, null, &wrap_mobile_app_install, waits},
    {"start_replay_buffer", A, {app, app_state}, rec("ReplayBufferStatus"), &wrap_start_replay_buffer},
    {"save_instant_replay", A, {app, u32("seconds")}, rec("LocalClip"), &wrap_save_instant_replay},
    {"get_replay_settings", S, {app}, rec("ReplaySettings"), &wrap_get_replay_settings},
    {"set_replay_settings", S, {app, record("settings", "ReplaySettings")}, rec("ReplaySettings"), &wrap_set_replay_settings},
    {"mobile_runtime_stop", S, {app, mobile_host}, null, &wrap_mobile_runtime_stop, waits},
    {"toggle_clip_favorite", S, {app, text("id")}, rec_or_null("LocalClip"), &wrap_toggle_clip_favorite},
    {"push_os_notification", S, {app, text("title"), text("body")}, null, &wrap_push_os_notification},
    {"quorlane_core_status", S, {core_clock, core_sysinfo}, rec("CoreStatus"), &wrap_quorlane_core_status},
    {"detection_rescan_now", S, {app}, flag_answer, &wrap_detection_rescan_now, waits},
    {"detection_debug_dump", S, {detection_state}, rec("DetectionDebugDump"), &wrap_detection_debug_dump},
    {"providers_list_games", S, {app, text("providerId")}, list("ProviderGame"), &wrap_providers_list_games},
    {"mobile_runtime_start", S, {app, mobile_host, record("profile", "StartProfile")}, null, &wrap_mobile_runtime_start, waits},
    {"mobile_app_uninstall", S, {mobile_host, text("package")}, null, &wrap_mobile_app_uninstall, waits},
    {"mobile_assets_status", S, {mobile_host}, rec("AssetInstallProgress"), &wrap_mobile_assets_status},
    {"mobile_assets_verify", A, {app, mobile_host}, list("text"), &wrap_mobile_assets_verify},
    {"mobile_assets_repair", A, {app, mobile_host}, null, &wrap_mobile_assets_repair},
    {"read_screenshot_bytes", S, {app, text("id")}, bytes, &wrap_read_screenshot_bytes},
    {"set_launch_on_startup", S, {app, flag("enabled")}, flag_answer, &wrap_set_launch_on_startup},
    {"get_launch_on_startup", S, {app}, flag_answer, &wrap_get_launch_on_startup},
    {"mobile_runtime_status", S, {mobile_host}, rec("RuntimeStatus"), &wrap_mobile_runtime_status},
    {"mobile_runtime_update", A, {app, mobile_host}, null, &wrap_mobile_runtime_update},
    {"mobile_runtime_remove", S, {app, mobile_host}, null, &wrap_mobile_runtime_remove, waits},
    {"mobile_runtime_resume", S, {app, mobile_host}, null, &wrap_mobile_runtime_resume, waits},
    {"mobile_runtime_health", S, {mobile_host}, rec("RuntimeHealth"), &wrap_mobile_runtime_health, waits},
    {"mobile_app_foreground", S, {mobile_host}, text_or_null, &wrap_mobile_app_foreground, waits},
    {"mobile_assets_install", A, {app, mobile_host}, null, &wrap_mobile_assets_install},
    {"list_running_processes", S, {}, list("RunningProcess"), &wrap_list_running_processes},
    {"list_local_screenshots", S, {app}, list("LocalScreenshot"), &wrap_list_local_screenshots},
    {"open_screenshot_folder", S, {app}, null, &wrap_open_screenshot_folder},
    {"providers_extract_icon", S, {text("kind"), text("path")}, null, &wrap_providers_extract_icon},
    {"mobile_runtime_install", A, {app, mobile_host}, null, &wrap_mobile_runtime_install},
    {"mobile_runtime_suspend", S, {app, mobile_host}, null, &wrap_mobile_runtime_suspend, waits},
    {"update_overlay_settings", S, {app, any_json("patch")}, rec("OverlaySettings"), &wrap_update_overlay_settings},
    {"delete_local_screenshot", S, {app, text("id")}, null, &wrap_delete_local_screenshot},
    {"mobile_assets_installed", S, {mobile_host}, rec_or_null("InstalledManifest"), &wrap_mobile_assets_installed},
    {"mobile_runtime_resources", S, {mobile_host}, rec("RuntimeResources"), &wrap_mobile_runtime_resources},
    {"mobile_runtime_logs_tail", S, {mobile_host, optional_u32("n")}, list("RuntimeLogEntry"), &wrap_mobile_runtime_logs_tail},
    {"mobile_app_list_packages", S, {mobile_host}, list("MobileAppEntry"), &wrap_mobile_app_list_packages, waits},
    {"mobile_diagnostics_reset", A, {app, mobile_host}, null, &wrap_mobile_diagnostics_reset},
    {"show_overlay_notification", S, {app, record("payload", "OverlayNotificationPayload")}, null, &wrap_show_overlay_notification},
    {"mobile_diagnostics_repair", A, {app, mobile_host}, null, &wrap_mobile_diagnostics_repair},
    {"toggle_screenshot_favorite", S, {app, text("id")}, rec_or_null("LocalScreenshot"), &wrap_toggle_screenshot_favorite},
    {"detection_identify_unknown", S, {app, text("id"), text("name")}, flag_answer, &wrap_detection_identify_unknown},
    {"mobile_diagnostics_summary", S, {mobile_host}, rec("MobileDiagnosticsSummary"), &wrap_mobile_diagnostics_summary, waits},
    {"mobile_assets_check_update", A, {mobile_host}, text_or_null, &wrap_mobile_assets_check_update},
    {"desktop_install_diagnostics", S, {}, rec("InstallDiagnostics"), &wrap_desktop_install_diagnostics, waits},
    {"mobile_runtime_snapshot_save", S, {app, mobile_host, text("kind")}, rec("SnapshotInfoWire"), &wrap_mobile_runtime_snapshot_save, waits},
    {"mobile_runtime_snapshot_list", S, {mobile_host}, list("SnapshotInfoWire"), &wrap_mobile_runtime_snapshot_list},
    {"mobile_runtime_snapshot_prune", S, {mobile_host, optional_record("policy", "PrunePolicy")}, null, &wrap_mobile_runtime_snapshot_prune, waits},
    {"mobile_runtime_snapshot_restore", S, {app, mobile_host, text("id")}, null, &wrap_mobile_runtime_snapshot_restore, waits},
};

constexpr std::size_t kMinName = 8;
constexpr std::size_t kMaxName = 31;

// kFirstOfLength[n] .. kFirstOfLength[n + 1]: the rows whose names have n bytes.
constexpr auto kFirstOfLength = [] {
  std::array<std::uint8_t, kMaxName + 2> first{};
  std::size_t row = 0;
  for (std::size_t length = 0; length <= kMaxName + 1; ++length) {
    while (row < std::size(kCommands) && kCommands[row].name.size() < length) ++row;
    first[length] = static_cast<std::uint8_t>(row);
  }
  return first;
}();

constexpr bool sorted_by_length() {
  for (std::size_t i = 1; i < std::size(kCommands); ++i) {
    if (kCommands[i - 1].name.size() > kCommands[i].name.size()) return false;
  }
  return kCommands[0].name.size() >= kMinName && kCommands[std::size(kCommands) - 1].name.size() <= kMaxName;
}

constexpr std::size_t count_async() {
  std::size_t n = 0;
  for (const auto& row : kCommands) n += row.kind == CommandKind::async ? 1 : 0;
  return n;
}

constexpr std::size_t count_waits() {
  std::size_t n = 0;
  for (const auto& row : kCommands) n += row.waits && row.kind == CommandKind::sync ? 1 : 0;
  return n;
}

static_assert(std::size(kCommands) == 81);
static_assert(count_async() == 14);
static_assert(count_waits() == 18);
static_assert(sorted_by_length());

}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

const CommandRow* find_command(std::string_view name) {
  const std::size_t length = name.size();
  if (length < kMinName || length > kMaxName) return nullptr;
  for (std::size_t i = kFirstOfLength[length]; i < kFirstOfLength[length + 1]; ++i) {
    if (std::memcmp(kCommands[i].name.data(), name.data(), length) == 0) return &kCommands[i];
  }
  return nullptr;
}

}  // namespace quorlane::main_app
