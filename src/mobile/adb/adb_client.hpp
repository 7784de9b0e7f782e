#pragma once
// The Android Debug Bridge client: one adb child per operation, with an
// argument vector, standard input on the null device and both outputs
// captured; each run is bounded. Every child talks to the adb server of
// this program (ANDROID_ADB_SERVER_PORT), never to the machine's default
// one. Only the wait for the device polls; nothing else retries.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child.hpp"
#include "platform/clock.hpp"
#include "platform/result.hpp"

namespace quorlane::mobile {

struct AdbTool {
  std::filesystem::path path;
  platform::ChildRunner* children = nullptr;
  std::uint16_t server_port = 5038;
  std::chrono::milliseconds limit{60'000};
  std::chrono::milliseconds install_limit{600'000};
};

// Exit code 0: standard output (invalid UTF-8 as U+FFFD), whole. Any other
// end: standard error the same way, whole (it may be empty). Not started:
// "adb spawn: <system text>". Over its bound: "adb timed out after N ms".
[[nodiscard]] Result<std::string> run_adb(const AdbTool& adb, std::vector<std::string> args);

// "-s", serial, "shell" and the words, each quoted for the device's POSIX
// shell, so that every word arrives as exactly one argument.
[[nodiscard]] Result<std::string> adb_shell(const AdbTool& adb, std::string_view serial,
                                            const std::vector<std::string>& words);

// A word in single quotes, an inner quote written as '\''.
[[nodiscard]] std::string shell_quote(std::string_view word);

// "connect", "127.0.0.1:<port>".
[[nodiscard]] Result<std::string> adb_connect_local(const AdbTool& adb, std::uint16_t port);

// The lines of adb's output: split at line feeds, a carriage return before
// one dropped, no empty line after a final line feed.
[[nodiscard]] std::vector<std::string_view> adb_lines(std::string_view output);

// Whether adb's device list (its first line, the header, skipped) names
// `serial` in the state "device".
[[nodiscard]] bool device_listed(std::string_view devices_output, std::string_view serial);

struct DeviceWait {
  std::uint16_t port = 5555;  // the emulator's forwarded adb port; its serial
  std::chrono::milliseconds timeout{120'000};
  std::chrono::milliseconds poll{750};
  const platform::Clock* clock = nullptr;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Asked before each poll: false ends the wait ("adb: device wait
  // abandoned"), for a caller whose emulator is gone. None: the wait goes on.
  std::function<bool()> go_on;
};

// Polls "devices" until the emulator's own serial is listed as "device"
// (a failed run counts as an empty list), connecting adb to the emulator
// again between polls, since a connection made before the guest's adbd
// listens is dropped. The first poll runs at once; after the deadline:
// "adb: device did not appear before timeout".
[[nodiscard]] Result<std::string> adb_wait_for_device(const AdbTool& adb, const DeviceWait& wait);

// "pm list packages -3": the rest of each line that begins with "package:",
// trimmed, in order (empty names and duplicates kept).
[[nodiscard]] Result<std::vector<std::string>> adb_list_packages(const AdbTool& adb, std::string_view serial);
[[nodiscard]] std::vector<std::string> packages_from_listing(std::string_view output);

// "getprop sys.boot_completed" reads "1"; false on any failure.
[[nodiscard]] bool adb_boot_completed(const AdbTool& adb, std::string_view serial);

// The package of the resumed activity of "dumpsys activity activities",
// or none (also on any failure).
[[nodiscard]] std::optional<std::string> adb_foreground_package(const AdbTool& adb, std::string_view serial);
[[nodiscard]] std::optional<std::string> foreground_from_listing(std::string_view output);

[[nodiscard]] Status adb_force_stop(const AdbTool& adb, std::string_view serial, std::string_view package);
[[nodiscard]] Status adb_launch_package(const AdbTool& adb, std::string_view serial,
                                        std::string_view package);
// "-s", serial, "install", "-r", "-g", the path (not through the shell).
[[nodiscard]] Status adb_install_apk(const AdbTool& adb, std::string_view serial,
                                     const std::filesystem::path& apk);
// "-s", serial, "uninstall", the package.
[[nodiscard]] Status adb_uninstall(const AdbTool& adb, std::string_view serial, std::string_view package);

}  // namespace quorlane::mobile
