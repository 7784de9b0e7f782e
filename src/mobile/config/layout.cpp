/*
 * Derives the runtime's file layout from a base folder and settles components and ports from the
 * environment. Variables are read through an EnvReader, so a caller can supply an environment
 * other than the process's own. runtime_layout comes first, because settle_component_defaults
 * looks below the runtime_dir it fills in. Nothing here creates a folder or reports an error: a
 * lookup that fails gives none or a default.
 */
#include "mobile/config/layout.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "platform/socket_folder.hpp"
#include "platform/utf8.hpp"

namespace quorlane::mobile {

namespace fs = std::filesystem;

namespace {

// The error_code overload keeps a failed lookup, such as a folder that may not be searched, from
// throwing; it counts as not existing.
bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

bool regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

std::optional<fs::path> existing(const fs::path& path) {
  if (entry_exists(path)) return path;
  return std::nullopt;
}

constexpr std::string_view kSocketName = "qmp.sock";

}  // namespace

// The socket's name goes along because the length limit applies to the whole path, not to the
// folder alone.
fs::path monitor_folder(const fs::path& instance_dir, const EnvReader& env) {
  return platform::short_socket_folder(env("XDG_RUNTIME_DIR"), "quorlane-qmp", instance_dir.native(),
                                       kSocketName);
}

EnvReader process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy of
    // the name. The value is copied too, so the result does not depend on the environment's
    // storage.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

MobileRuntimePaths runtime_layout(const fs::path& base, const EnvReader& env) {
  MobileRuntimePaths paths;
  const fs::path mobile = base / kMobileFolder;
  paths.runtime_dir = mobile / "runtime";
  paths.instance_dir = mobile / "instance";
  paths.log_file = paths.instance_dir / "logs" / "runtime.log";
  paths.snapshots_dir = paths.instance_dir / "snapshots";
  paths.overlay_path = paths.instance_dir / "overlay.qcow2";
  paths.overlay_base = paths.instance_dir / "base.img";
  paths.emulator_record = paths.instance_dir / "emulator.json";
  // Needs instance_dir set above: the folder's name carries a hash of that path, which gives each
  // instance its own socket.
  paths.qmp_dir = monitor_folder(paths.instance_dir, env);
  paths.qmp_socket = paths.qmp_dir / kSocketName;
  return paths;
}

std::optional<fs::path> env_existing_path(const EnvReader& env, std::string_view name) {
  const auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return existing(fs::path(*value));
}

std::optional<fs::path> find_on_path(const EnvReader& env, std::string_view name) {
  const auto path = env("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(*path);
  for (;;) {
    const auto colon = rest.find(':');
    // Without a further colon, the count is npos and substr takes the whole remainder. For
    // "/a::/b" the entries are "/a", an empty one that is skipped, and "/b".
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty()) {
      const fs::path candidate = fs::path(entry) / name;
      if (regular_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Each later candidate is tried only while the path is still empty. An override naming something
// that does not exist therefore falls through to the installed component instead of failing.
void settle_component_defaults(MobileRuntimePaths& paths, const EnvReader& env) {
  const fs::path& runtime = paths.runtime_dir;
  paths.qemu_path = env_existing_path(env, "QUORLANE_MOBILE_QEMU");
  if (!paths.qemu_path) paths.qemu_path = existing(runtime / "qemu" / "qemu-system-x86_64");
  if (!paths.qemu_path) paths.qemu_path = find_on_path(env, "qemu-system-x86_64");

  paths.adb_path = env_existing_path(env, "QUORLANE_MOBILE_ADB");
  if (!paths.adb_path) paths.adb_path = existing(runtime / "adb" / "adb");
  if (!paths.adb_path) paths.adb_path = find_on_path(env, "adb");

  paths.system_image_path = env_existing_path(env, "QUORLANE_MOBILE_SYSTEM_IMAGE");
  if (!paths.system_image_path) paths.system_image_path = existing(runtime / "image" / "system.img");
  // Unlike the two programs, the image has no PATH search; a second file name under the runtime
  // folder is its last candidate.
  if (!paths.system_image_path) paths.system_image_path = existing(runtime / "image" / "system.qcow2");
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after every digit also prevents overflow: value is at most 65535 before the next
    // multiplication, so it never passes 655359. "65536" reaches 6553 * 10 + 6 and is refused,
    // while "+05555" gives 5555.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::uint16_t mobile_adb_port(const EnvReader& env) {
  const auto value = env("QUORLANE_MOBILE_ADB_PORT");
  if (!value || !platform::is_valid_utf8(*value)) return 5555;
  return parse_port_text(*value).value_or(5555);
}

std::uint16_t program_adb_server_port(const EnvReader& env) {
  const auto value = env("ANDROID_ADB_SERVER_PORT");
  if (!value) return 5038;
  const auto port = parse_port_text(*value);
  // Port 0 parses as a number but is replaced by the default here, as no client can reach a server
  // on it.
  return port && *port != 0 ? *port : 5038;
}

std::string emulator_serial(std::uint16_t adb_port) { return "127.0.0.1:" + std::to_string(adb_port); }

// A single comma would end the value in QEMU's option list, so "/data/a,b" becomes "/data/a,,b".
std::string qemu_option_path(const fs::path& path) {
  std::string out;
  for (const char c : path.native()) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

}  // namespace quorlane::mobile
