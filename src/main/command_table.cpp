/*
 * Holds the commands as compile-time rows and finds a row by its name. Small helpers build the
 * parameter and answer entries of the rows; two index arrays derived from the finished table then
 * group the rows by name length, so that find_command compares a name with rows of equal length
 * and no others. Static assertions keep the bounds and the uniqueness that this lookup relies on.
 * Table and indexes are constants with static storage, so nothing has to be set up before the
 * first lookup, and row pointers stay valid while tasks and pool jobs hold them.
 */
#include "main/command_table.hpp"

#include <cstring>

#include "desktop/foreground.hpp"
#include "desktop/hotkeys.hpp"
#include "detection/commands.hpp"
#include "main/binder.hpp"
#include "main/command_services.hpp"
#include "main/host_commands.hpp"
#include "main/host_windows.hpp"
#include "media/clip_library.hpp"
#include "media/replay.hpp"
#include "media/screenshots.hpp"
#include "mobile/commands/app_commands.hpp"
#include "mobile/commands/asset_commands.hpp"
#include "mobile/commands/diagnostics_commands.hpp"
#include "mobile/commands/runtime_commands.hpp"
#include "state/app_state.hpp"

namespace quorlane::main_app {

namespace {

constexpr CommandKind S = CommandKind::sync;
// An A row may be bound to a plain body: when the binding brings no async_invoke, the row's
// constructor installs run_blocking_body. Marking such a row waits as well stops the build in
// check_body.
constexpr CommandKind A = CommandKind::async;
// A synchronous row whose body runs off the event loop, on a thread of its
// own: it can wait on another process, sync the disk, or take time with
// the size of what it reads (a whole library, the whole process table).
constexpr bool waits = true;

// The one entry a body may leave out: check_body steps over an app parameter that the body does
// not take, while a mismatch on another type stops the build.
constexpr Param app{"app", ParamType::app};
// This and the next two entries share the key "state", so their ParamType tells them apart, not
// their key. No row lists two of them together.
constexpr Param app_state{"state", ParamType::app_state};
constexpr Param detection_state{"state", ParamType::detection_state};
constexpr Param mobile_host{"state", ParamType::mobile_host};
constexpr Param core_clock{"clock", ParamType::core_clock};
constexpr Param core_sysinfo{"sys", ParamType::core_sysinfo};
// The key is the argument's name in the call's JSON, so it has to match what the page sends, as in
// "providerId". check_body compares types and not keys: renaming a key here still compiles but
// breaks the callers that use the old one.
constexpr Param text(std::string_view key) { return {key, ParamType::text}; }
constexpr Param flag(std::string_view key) { return {key, ParamType::flag}; }
constexpr Param u32(std::string_view key) { return {key, ParamType::u32}; }
constexpr Param optional_text(std::string_view key) { return {key, ParamType::optional_text}; }
constexpr Param optional_u32(std::string_view key) { return {key, ParamType::optional_u32}; }
// The record's type name travels as data in the row. check_body compares the ParamType, so it sees
// two rows with different record names as alike; the binding's records function gives the names
// from the body's side.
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
// A kind of its own, apart from rec: when the signature of a body changes from a record to a
// record or null, its row has to change with it, or check_body reports that the result differs
// from the row's answer.
constexpr Answer rec_or_null(std::string_view type) { return {AnswerKind::record_or_null, type}; }
// The type names one element, not the list: list("LocalClip") becomes {AnswerKind::list,
// "LocalClip"}.
constexpr Answer list(std::string_view type) { return {AnswerKind::list, type}; }

// The rows in the order of the own commands' permission, feature by
// feature: host queries, media, overlay, screenshots, hotkeys and shell,
// windows, the incoming call, status, detection, the catalogue, the
// mobile runtime, its apps, diagnostics and assets.
// clang-format off
constexpr CommandRow kCommands[] = {
    {"list_running_processes", S, {}, list("RunningProcess"), bind<&desktop::list_running_processes>(), waits},
    {"active_window_info", S, {}, rec("ActiveWindowInfo"), bind<&desktop::active_window_info>()},
    {"start_replay_buffer", A, {app, app_state}, rec("ReplayBufferStatus"), bind<&media::start_replay_buffer>()},
    {"stop_replay_buffer", A, {app, app_state}, rec("ReplayBufferStatus"), bind<&media::stop_replay_buffer>()},
    {"save_instant_replay", A, {app, u32("seconds")}, rec("LocalClip"), bind<&media::save_instant_replay>()},
    {"start_recording", A, {app, app_state}, null, bind<&media::start_recording>()},
    {"stop_recording", A, {app, app_state}, rec_or_null("LocalClip"), bind<&media::stop_recording>()},
    {"get_replay_settings", S, {app}, rec("ReplaySettings"), bind<&media::get_replay_settings>(), waits},
    {"set_replay_settings", S, {app, record("settings", "ReplaySettings")}, rec("ReplaySettings"), bind<&media::save_replay_settings>(), waits},
    {"list_local_clips", S, {app}, list("LocalClip"), bind<&media::list_local_clips>(), waits},
    {"open_clip_folder", S, {app}, null, bind<&media::open_clip_folder>(), waits},
    {"delete_local_clip", S, {app, text("id")}, null, bind<&media::delete_local_clip>(), waits},
    {"toggle_clip_favorite", S, {app, text("id")}, rec_or_null("LocalClip"), bind<&media::toggle_clip_favorite>(), waits},
    {"open_clip_file", S, {app, text("id")}, null, bind<&media::open_clip_file>(), waits},
    {"read_clip_bytes", S, {app, text("id")}, bytes, bind<&media::read_clip_bytes>(), waits},
    {"update_overlay_settings", S, {app, any_json("patch")}, rec("OverlaySettings"), bind<&update_overlay_settings>()},
    {"show_overlay_notification", S, {app, record("payload", "OverlayNotificationPayload")}, null, bind<&show_overlay_notification>()},
    {"capture_screenshot", A, {app, text("kind")}, rec("LocalScreenshot"), bind<&capture_screenshot>()},
    {"list_local_screenshots", S, {app}, list("LocalScreenshot"), bind<&media::list_local_screenshots>(), waits},
    {"delete_local_screenshot", S, {app, text("id")}, null, bind<&media::delete_local_screenshot>(), waits},
    {"toggle_screenshot_favorite", S, {app, text("id")}, rec_or_null("LocalScreenshot"), bind<&media::toggle_screenshot_favorite>(), waits},
    {"open_screenshot_folder", S, {app}, null, bind<&media::open_screenshot_folder>(), waits},
    {"read_screenshot_bytes", S, {app, text("id")}, bytes, bind<&media::read_screenshot_bytes>(), waits},
    {"register_hotkey", S, {app, app_state, record("binding", "HotkeyBinding")}, null, bind<&register_hotkey>()},
    {"unregister_hotkey", S, {app, app_state, text("id")}, null, bind<&desktop::unregister_hotkey>()},
    {"push_os_notification", S, {app, text("title"), text("body")}, null, bind<&push_os_notification>(), waits},
    {"set_launch_on_startup", S, {app, flag("enabled")}, flag_answer, bind<&set_launch_on_startup>(), waits},
    {"get_launch_on_startup", S, {app}, flag_answer, bind<&get_launch_on_startup>()},
    {"set_close_to_tray", S, {app_state, flag("enabled")}, null, bind<&state::set_close_to_tray>()},
    {"show_main_window", S, {app}, null, bind<&show_main_window>()},
    {"hide_main_window", S, {app}, null, bind<&hide_main_window>()},
    {"quit_app", S, {app}, null, bind<&quit_app>()},
    {"open_quorlane_web", S, {app, optional_text("url")}, null, bind<&open_quorlane_web>()},
    {"open_ring_window", S, {app, record("payload", "RingPayload")}, null, bind<&open_ring_window>()},
    {"close_ring_window", S, {app}, null, bind<&close_ring_window>()},
    {"focus_main_window", S, {app}, null, bind<&focus_main_window>()},
    {"ring_accept", S, {app, record("payload", "RingResolveInput")}, null, bind<&ring_accept>()},
    {"ring_decline", S, {app, record("payload", "RingResolveInput")}, null, bind<&ring_decline>()},
    {"flash_taskbar", S, {app, flag("on")}, null, bind<&flash_app_window>()},
    {"watchdog_pong", S, {app_state}, null, bind<&watchdog_pong>()},
    {"desktop_install_diagnostics", S, {}, rec("InstallDiagnostics"), bind<&desktop_install_diagnostics>(), waits},
    {"quorlane_core_status", S, {core_clock, core_sysinfo}, rec("CoreStatus"), bind<&quorlane_core_status>()},
    {"detection_snapshot", S, {detection_state}, rec_or_null("DetectionSnapshot"), bind<&detection::detection_snapshot>()},
    {"detection_rescan_now", S, {app}, flag_answer, bind<&detection::detection_rescan_now>(), waits},
    {"detection_identify_unknown", S, {app, text("id"), text("name")}, flag_answer, bind<&detection::detection_identify_unknown>(), waits},
    {"detection_debug_dump", S, {detection_state}, rec("DetectionDebugDump"), bind<&detection_debug_dump>()},
    {"detection_is_ready", S, {detection_state}, flag_answer, bind<&detection::detection_is_ready>()},
    {"providers_status", S, {app}, list("ProviderStatus"), bind<&providers_status>()},
    {"providers_list_games", S, {app, text("providerId")}, list("ProviderGame"), bind<&providers_list_games>()},
    {"providers_launch", S, {record("request", "LaunchRequest")}, rec("LaunchResult"), bind<&providers_launch>(), waits},
    {"providers_extract_icon", S, {text("kind"), text("path")}, null, bind<&providers_extract_icon>()},
    {"mobile_runtime_status", S, {mobile_host}, rec("RuntimeStatus"), bind<&mobile::mobile_runtime_status>()},
    {"mobile_runtime_install", A, {app, mobile_host}, null, bind<&mobile::mobile_runtime_install>()},
    {"mobile_runtime_update", A, {app, mobile_host}, null, bind<&mobile::mobile_runtime_update>()},
    {"mobile_runtime_remove", S, {app, mobile_host}, null, bind<&mobile::mobile_runtime_remove>(), waits},
    {"mobile_runtime_start", S, {app, mobile_host, record("profile", "StartProfile")}, null, bind<&mobile::mobile_runtime_start>(), waits},
    {"mobile_runtime_stop", S, {app, mobile_host}, null, bind<&mobile::mobile_runtime_stop>(), waits},
    {"mobile_runtime_suspend", S, {app, mobile_host}, null, bind<&mobile::mobile_runtime_suspend>(), waits},
    {"mobile_runtime_resume", S, {app, mobile_host}, null, bind<&mobile::mobile_runtime_resume>(), waits},
    {"mobile_runtime_snapshot_save", S, {app, mobile_host, text("kind")}, rec("SnapshotInfoWire"), bind<&mobile::mobile_runtime_snapshot_save>(), waits},
    {"mobile_runtime_snapshot_restore", S, {app, mobile_host, text("id")}, null, bind<&mobile::mobile_runtime_snapshot_restore>(), waits},
    {"mobile_runtime_snapshot_list", S, {mobile_host}, list("SnapshotInfoWire"), bind<&mobile::mobile_runtime_snapshot_list>()},
    {"mobile_runtime_snapshot_prune", S, {mobile_host, optional_record("policy", "PrunePolicy")}, null, bind<&mobile::mobile_runtime_snapshot_prune>(), waits},
    {"mobile_runtime_health", S, {mobile_host}, rec("RuntimeHealth"), bind<&mobile::mobile_runtime_health>(), waits},
    {"mobile_runtime_resources", S, {mobile_host}, rec("RuntimeResources"), bind<&mobile::mobile_runtime_resources>()},
    {"mobile_runtime_logs_tail", S, {mobile_host, optional_u32("n")}, list("RuntimeLogEntry"), bind<&mobile::mobile_runtime_logs_tail>()},
    {"mobile_app_list_packages", S, {mobile_host}, list("MobileAppEntry"), bind<&mobile::mobile_app_list_packages>(), waits},
    {"mobile_app_install", S, {mobile_host, record("request", "InstallRequest")}, null, bind<&mobile::mobile_app_install>(), waits},
    {"mobile_app_uninstall", S, {mobile_host, text("package")}, null, bind<&mobile::mobile_app_uninstall>(), waits},
    {"mobile_app_launch", S, {mobile_host, text("package")}, rec("LaunchResult"), bind<&mobile::mobile_app_launch>(), waits},
    {"mobile_app_stop", S, {mobile_host, text("package")}, null, bind<&mobile::mobile_app_stop>(), waits},
    {"mobile_app_foreground", S, {mobile_host}, text_or_null, bind<&mobile::mobile_app_foreground>(), waits},
    {"mobile_diagnostics_summary", S, {mobile_host}, rec("MobileDiagnosticsSummary"), bind<&mobile::mobile_diagnostics_summary>(), waits},
    {"mobile_diagnostics_repair", A, {app, mobile_host}, null, bind<&mobile::mobile_diagnostics_repair>()},
    {"mobile_diagnostics_reset", A, {app, mobile_host}, null, bind<&mobile::mobile_diagnostics_reset>()},
    {"mobile_assets_status", S, {mobile_host}, rec("AssetInstallProgress"), bind<&mobile::mobile_assets_status>()},
    {"mobile_assets_installed", S, {mobile_host}, rec_or_null("InstalledManifest"), bind<&mobile::mobile_assets_installed>()},
    {"mobile_assets_install", A, {app, mobile_host}, null, bind<&mobile::mobile_assets_install>()},
    {"mobile_assets_verify", A, {app, mobile_host}, list("text"), bind<&mobile::mobile_assets_verify>()},
    {"mobile_assets_repair", A, {app, mobile_host}, null, bind<&mobile::mobile_assets_repair>()},
    {"mobile_assets_check_update", A, {mobile_host}, text_or_null, bind<&mobile::mobile_assets_check_update>()},
};
// clang-format on

constexpr std::size_t kRows = std::size(kCommands);
// The shortest name, "quit_app", has 8 bytes. Adding a shorter one means lowering this bound, or
// names_in_bounds fails the build.
constexpr std::size_t kMinName = 8;
// The longest name, "mobile_runtime_snapshot_restore", has 31 bytes. This bound also ends the scan
// that fills kByLength and sizes kFirstOfLength, so raising it for a longer name adjusts both.
constexpr std::size_t kMaxName = 31;

// The rows' indexes by name length (a stable order within one length): the
// order the dispatcher compares names in.
constexpr auto kByLength = [] {
  // One byte per index is enough for 81 rows; past 256 rows the casts to uint8_t would wrap and
  // point at wrong rows.
  std::array<std::uint8_t, kRows> order{};
  std::size_t placed = 0;
  // Scans the whole table once per length, which costs nothing at run time. The outer loop gives
  // ascending lengths, the inner one keeps table order within a length. The first places become 31
  // (quit_app, 8 bytes), 36 (ring_accept, 11), 37 (ring_decline, 12), then 38 and 39
  // (flash_taskbar and watchdog_pong, both 13).
  for (std::size_t length = 0; length <= kMaxName; ++length) {
    for (std::size_t i = 0; i < kRows; ++i) {
      if (kCommands[i].name.size() == length) order[placed++] = static_cast<std::uint8_t>(i);
    }
  }
  return order;
}();

// kFirstOfLength[n] .. kFirstOfLength[n + 1]: the places in kByLength of
// the rows whose names have n bytes.
constexpr auto kFirstOfLength = [] {
  // Lengths 0 to 31 plus one closing entry, 33 in total: the range of the longest names ends at
  // entry 32, which holds 81.
  std::array<std::uint8_t, kMaxName + 2> first{};
  // Carried over from length to length and moved forward alone, which works because kByLength is
  // sorted by length. For each length it stops at the first place whose name is not shorter: entry
  // 8 is 0, entries 9 to 11 are 1, entry 12 is 2, entry 13 is 3 and entry 14 is 5.
  std::size_t at = 0;
  for (std::size_t length = 0; length <= kMaxName + 1; ++length) {
    while (at < kRows && kCommands[kByLength[at]].name.size() < length) ++at;
    first[length] = static_cast<std::uint8_t>(at);
  }
  return first;
}();

// Guards the index arrays as well as the lookup: a name above the maximum would get no place in
// kByLength, leaving a trailing zero there that stands for row 0, and find_command would turn the
// name away by its length.
constexpr bool names_in_bounds() {
  for (const auto& row : kCommands) {
    if (row.name.size() < kMinName || row.name.size() > kMaxName) return false;
  }
  return true;
}

// find_command returns the first match, so the second of two equal names could not be reached. The
// inner loop starts at i + 1, which compares each pair once and no row with itself.
constexpr bool names_unique() {
  for (std::size_t i = 0; i < kRows; ++i) {
    for (std::size_t j = i + 1; j < kRows; ++j) {
      if (kCommands[i].name == kCommands[j].name) return false;
    }
  }
  return true;
}

constexpr std::size_t count_async() {
  std::size_t n = 0;
  for (const auto& row : kCommands) n += row.kind == CommandKind::async ? 1 : 0;
  return n;
}

constexpr std::size_t count_waits() {
  std::size_t n = 0;
  // && binds tighter than ?:, so a row adds 1 when both conditions hold. The kind test agrees with
  // check_body, which refuses waits on an asynchronous row.
  for (const auto& row : kCommands) n += row.waits && row.kind == CommandKind::sync ? 1 : 0;
  return n;
}

// A separate array because command_names returns a span of string_view, which needs the names side
// by side in memory and not spread over the rows.
constexpr auto kNames = [] {
  std::array<std::string_view, kRows> names{};
  for (std::size_t i = 0; i < kRows; ++i) names[i] = kCommands[i].name;
  return names;
}();

// These three counts change together with the table: a new row, or an S, A or waits altered on an
// old one, needs the matching number updated. The remaining 81 - 14 - 36 = 31 rows are the
// synchronous ones whose bodies hold the event loop.
static_assert(kRows == 81);
static_assert(count_async() == 14);
static_assert(count_waits() == 36);
// find_command depends on this and the next assertion; the counts above do not affect its result.
static_assert(names_in_bounds());
static_assert(names_unique());

}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

std::span<const std::string_view> command_names() { return kNames; }

// Narrows by length first, then compares bytes. For "ring_decline", 12 bytes long, the range is
// places 2 to 3, so a single row, number 37, is compared. A 13-byte name gets places 3 to 5 and is
// compared with at most two rows.
const CommandRow* find_command(std::string_view name) {
  const std::size_t length = name.size();
  // Has to come before the indexing below: length 31 reads entry 32, the last one, and a longer
  // name would read past the array. An empty name ends here too.
  if (length < kMinName || length > kMaxName) return nullptr;
  // The end is exclusive. A length within the bounds that no row has gives an empty range, as 9
  // does with places 1 to 1, and the search falls through to nullptr.
  for (std::size_t i = kFirstOfLength[length]; i < kFirstOfLength[length + 1]; ++i) {
    const CommandRow& row = kCommands[kByLength[i]];
    // The range holds rows of exactly this length, so both sides have length bytes to read and no
    // size check is needed here. The name does not have to end in a zero byte.
    if (std::memcmp(row.name.data(), name.data(), length) == 0) return &row;
  }
  return nullptr;
}

}  // namespace quorlane::main_app
