#pragma once
// The mobile_app_ commands: Android apps in the running emulator, through
// adb with the serial that the host recorded when its last start completed.
// Package names outside the Android grammar, and APK paths that are
// missing, empty or relative ("apk-path-required"), are refused before adb
// runs.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mobile/adb/adb_client.hpp"
#include "mobile/host/mobile_host.hpp"
#include "platform/result.hpp"
#include "state/launch_result.hpp"
#include "wire/record.hpp"

namespace quorlane::mobile {

using state::LaunchResult;

struct InstallRequest {
  std::string package_name;
  std::optional<std::string> apk_path;

  bool operator==(const InstallRequest&) const = default;
};

inline auto wire_record(wire::Tag<InstallRequest>) {
  return wire::record<InstallRequest>("InstallRequest",  //
                                      wire::required("packageName", &InstallRequest::package_name),
                                      wire::optional("apkPath", &InstallRequest::apk_path));
}

struct MobileAppEntry {
  std::string provider_game_id;
  std::string title;
  std::string platform = "android";
  std::string install_state = "installed";

  bool operator==(const MobileAppEntry&) const = default;
};

inline auto wire_record(wire::Tag<MobileAppEntry>) {
  return wire::record<MobileAppEntry>("MobileAppEntry",  //
                                      wire::required("providerGameId", &MobileAppEntry::provider_game_id),
                                      wire::required("title", &MobileAppEntry::title),
                                      wire::required("platform", &MobileAppEntry::platform),
                                      wire::required("installState", &MobileAppEntry::install_state));
}

// Two or more segments joined by '.', each an ASCII letter followed by
// letters, digits or '_' ("com.example.game").
[[nodiscard]] bool android_package_name(std::string_view name);

// The adb executable and the recorded serial: "device-bridge missing"
// without adb (asked first), "runtime not running" without a serial or on
// a poisoned lock.
[[nodiscard]] Result<std::pair<AdbTool, std::string>> adb_device_context(MobileHost& host);

[[nodiscard]] std::vector<MobileAppEntry> app_entries_from_packages(const std::vector<std::string>& packages);

[[nodiscard]] Result<std::vector<MobileAppEntry>> mobile_app_list_packages(MobileHost& host);
[[nodiscard]] Status mobile_app_install(MobileHost& host, const InstallRequest& request);
[[nodiscard]] Status mobile_app_uninstall(MobileHost& host, std::string_view package);
[[nodiscard]] Result<LaunchResult> mobile_app_launch(MobileHost& host, std::string_view package);
[[nodiscard]] Status mobile_app_stop(MobileHost& host, std::string_view package);
// Never an error: none when there is no device context or adb fails.
[[nodiscard]] std::optional<std::string> mobile_app_foreground(MobileHost& host);

}  // namespace quorlane::mobile
