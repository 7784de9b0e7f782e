#pragma once
// Where the mobile runtime keeps its files, where its three components are
// looked for at start-up, and the local port the emulator forwards to the
// device's adb.
//
//   <base>/mobile/runtime                the installed components, the
//                                        download cache, installed.json
//   <base>/mobile/instance               the emulator instance:
//        overlay.qcow2                   its writable disk
//        base.img                        the system image the disk was
//                                        made on (a hard link), kept until
//                                        the instance is removed
//        emulator.json                   the QEMU that runs, for a later
//                                        run of the program to find
//        snapshots/                      one record file per snapshot
//        logs/runtime.log                QEMU's standard error
//
// The emulator's monitor socket lies apart, in a short folder of its own
// whatever the data folder's length (a Unix socket's path holds at most
// 107 bytes), one per instance, that only this user may enter:
//   $XDG_RUNTIME_DIR/quorlane-qmp-<hash>/qmp.sock
//   /tmp/quorlane-qmp-<uid>-<hash>/qmp.sock   without a usable runtime folder
// <hash>: 16 hex digits of the FNV-1a 64 hash of the instance folder's path.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket_folder.hpp"

namespace quorlane::mobile {

// The folder of the data directory that holds everything of the runtime.
inline constexpr std::string_view kMobileFolder = "mobile";

struct MobileRuntimePaths {
  std::filesystem::path runtime_dir;
  std::filesystem::path instance_dir;
  std::filesystem::path log_file;
  std::filesystem::path snapshots_dir;
  std::filesystem::path overlay_path;
  std::filesystem::path overlay_base;
  std::filesystem::path emulator_record;
  std::filesystem::path qmp_dir;
  std::filesystem::path qmp_socket;
  // The start-up defaults of the three components (none: nothing found).
  std::optional<std::filesystem::path> qemu_path;
  std::optional<std::filesystem::path> adb_path;
  std::optional<std::filesystem::path> system_image_path;
};

// The environment as the runtime reads it: a variable's bytes, or none
// when it is unset. The program passes the process's own environment.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;

[[nodiscard]] EnvReader process_environment();

// The layout under `base`, the monitor's folder by `env` (the component
// defaults are left empty).
[[nodiscard]] MobileRuntimePaths runtime_layout(const std::filesystem::path& base, const EnvReader& env);

// The monitor socket's folder of the instance folder `instance_dir`: in
// XDG_RUNTIME_DIR when that names an absolute folder (links followed) of
// this user that nobody else may enter and the socket's path fits there,
// else in /tmp.
[[nodiscard]] std::filesystem::path monitor_folder(const std::filesystem::path& instance_dir,
                                                   const EnvReader& env);

// The longest path a Unix socket can be bound to or reached by.
inline constexpr std::size_t kMaxSocketPath = platform::kMaxSocketPath;

// The path a variable names, unchanged, when something (a file or a
// folder, links followed) exists there; none for an unset or empty
// variable or a dangling path.
[[nodiscard]] std::optional<std::filesystem::path> env_existing_path(const EnvReader& env,
                                                                     std::string_view name);

// The first PATH entry (entries separated by ':') holding a regular file
// of that name. Empty entries are skipped: the working folder is never
// searched.
[[nodiscard]] std::optional<std::filesystem::path> find_on_path(const EnvReader& env, std::string_view name);

// The start-up defaults, first that qualifies wins:
//   QEMU   QUORLANE_MOBILE_QEMU; runtime/qemu/qemu-system-x86_64; PATH
//   adb    QUORLANE_MOBILE_ADB; runtime/adb/adb; PATH
//   image  QUORLANE_MOBILE_SYSTEM_IMAGE; runtime/image/system.img;
//          runtime/image/system.qcow2
void settle_component_defaults(MobileRuntimePaths& paths, const EnvReader& env);

// A port variable: an optional '+' and 1 or more ASCII digits, at most
// 65535; anything else (unset, empty, blanks, a sign alone, '-') is none.
[[nodiscard]] std::optional<std::uint16_t> parse_port_text(std::string_view text);

// QUORLANE_MOBILE_ADB_PORT, read at every call; 5555 by default.
[[nodiscard]] std::uint16_t mobile_adb_port(const EnvReader& env);

// The adb server this program's adb children use, apart from the
// machine's default one on 5037: ANDROID_ADB_SERVER_PORT when the
// environment names a valid port, else 5038.
[[nodiscard]] std::uint16_t program_adb_server_port(const EnvReader& env);

// The emulator as adb names it once connected: "127.0.0.1:<adb port>".
[[nodiscard]] std::string emulator_serial(std::uint16_t adb_port);

// A path as QEMU's option parser reads it inside a comma-separated value:
// every ',' doubled.
[[nodiscard]] std::string qemu_option_path(const std::filesystem::path& path);

}  // namespace quorlane::mobile
