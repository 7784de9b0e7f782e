/*
 * Runs the app commands against the emulator through adb. Each command first gets the adb tool and
 * the serial from adb_device_context, then checks its argument if it has one, and only then calls
 * adb; without a device the caller therefore hears of that before a bad package name. Failures are
 * passed on as text, except by the foreground query, which answers with nothing.
 */
#include "mobile/commands/app_commands.hpp"

#include <fmt/format.h>

#include "mobile/host/tools.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"

namespace quorlane::mobile {

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

Status checked_package(std::string_view package) {
  if (android_package_name(package)) return {};
  return std::unexpected(
      fmt::format("invalid package name \"{}\"", platform::echo_text(package, platform::EchoStyle::quoted)));
}

}  // namespace

bool android_package_name(std::string_view name) {
  std::size_t segments = 0;
  std::size_t at = 0;
  for (;;) {
    // Each pass reads one segment, and this test also refuses an empty one: "com..game" fails at
    // the second dot, "com.example." at the end of the name.
    if (at >= name.size() || !ascii_letter(name[at])) return false;
    ++at;
    while (at < name.size() && (ascii_letter(name[at]) || ascii_digit(name[at]) || name[at] == '_')) ++at;
    ++segments;
    // "com" ends here with one segment and is refused; "com.example" ends with two and passes.
    if (at == name.size()) return segments >= 2;
    if (name[at] != '.') return false;
    ++at;
  }
}

Result<std::pair<AdbTool, std::string>> adb_device_context(MobileHost& host) {
  const auto adb = resolve_adb_path(host);
  if (!adb) return std::unexpected(std::string("device-bridge missing"));
  std::optional<std::string> serial;
  {
    auto held = host.state.lock();
    // Copied out under the lock, so that the lock is not held while adb runs.
    if (!held.poisoned()) serial = held->serial;
  }
  if (!serial) return std::unexpected(std::string("runtime not running"));
  return std::pair{adb_tool(host, *adb), std::move(*serial)};
}

std::vector<MobileAppEntry> app_entries_from_packages(const std::vector<std::string>& packages) {
  std::vector<MobileAppEntry> entries;
  entries.reserve(packages.size());
  // The list holds only package names, so the name serves as both id and title; platform and
  // install state keep their defaults.
  for (const std::string& name : packages) entries.push_back({name, name});
  return entries;
}

Result<std::vector<MobileAppEntry>> mobile_app_list_packages(MobileHost& host) {
  QUORLANE_TRY(context, adb_device_context(host));
  QUORLANE_TRY(packages, adb_list_packages(context->first, context->second));
  return app_entries_from_packages(*packages);
}

Status mobile_app_install(MobileHost& host, const InstallRequest& request) {
  QUORLANE_TRY(context, adb_device_context(host));
  // Only an absolute path names a file on this machine: an empty or
  // relative one (which adb would also read as an option when it begins
  // with '-') counts as none.
  if (!request.apk_path || !request.apk_path->starts_with('/'))
    return std::unexpected(std::string("apk-path-required"));
  return adb_install_apk(context->first, context->second, *request.apk_path);
}

Status mobile_app_uninstall(MobileHost& host, std::string_view package) {
  QUORLANE_TRY(context, adb_device_context(host));
  if (auto checked = checked_package(package); !checked) return checked;
  return adb_uninstall(context->first, context->second, package);
}

Result<LaunchResult> mobile_app_launch(MobileHost& host, std::string_view package) {
  QUORLANE_TRY(context, adb_device_context(host));
  QUORLANE_CHECK(checked_package(package));
  if (auto launched = adb_launch_package(context->first, context->second, package); !launched) {
    return std::unexpected(std::move(launched.error()));
  }
  // The time is read after adb has reported success, so it marks the end of the launch call and
  // not its start.
  return LaunchResult{std::nullopt, host.now_ms()};
}

Status mobile_app_stop(MobileHost& host, std::string_view package) {
  QUORLANE_TRY(context, adb_device_context(host));
  if (auto checked = checked_package(package); !checked) return checked;
  return adb_force_stop(context->first, context->second, package);
}

std::optional<std::string> mobile_app_foreground(MobileHost& host) {
  auto context = adb_device_context(host);
  // The reason is dropped: a caller cannot tell a missing adb from an emulator that is not
  // running.
  if (!context) return std::nullopt;
  return adb_foreground_package(context->first, context->second);
}

}  // namespace quorlane::mobile
