#include "mobile/host/start.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>

#include "mobile/host/lifecycle.hpp"
#include "mobile/host/tools.hpp"
#include "platform/result.hpp"
#include "platform/socket_folder.hpp"
#include "platform/user_dirs.hpp"
#include "platform/utf8.hpp"

namespace quorlane::mobile {

namespace fs = std::filesystem;

std::vector<std::string> qemu_arguments(const StartProfile& profile, const fs::path& overlay,
                                        std::uint16_t adb_port, const fs::path& qmp_socket, bool kvm) {
  const bool virtio = profile.gpu_mode == "host-gl" || profile.gpu_mode == "host-vulkan";
  return {
      "-machine",   kvm ? "q35,accel=kvm" : "q35,accel=tcg",
      "-cpu",       kvm ? "host" : "max",
      "-smp",       std::to_string(profile.vcpu),
      "-m",         std::to_string(profile.ram_mb),
      "-drive",     fmt::format("file={},if=virtio,cache=writeback,discard=unmap", qemu_option_path(overlay)),
      "-netdev",    fmt::format("user,id=n0,hostfwd=tcp:127.0.0.1:{}-:5555", adb_port),
      "-device",    "virtio-net-pci,netdev=n0",
      "-vga",       virtio ? "virtio" : "std",
      "-qmp",       fmt::format("unix:{},server=on,wait=off", qemu_option_path(qmp_socket)),
      "-display",   "none",
      "-nographic",
  };
}

Status prepare_qmp_folder(const MobileRuntimePaths& paths) {
  if (paths.qmp_socket.native().size() > kMaxSocketPath) {
    return std::unexpected(fmt::format("qmp folder: the socket path {} is longer than a Unix socket allows",
                                       paths.qmp_socket.native()));
  }
  (void)platform::make_private_folder(paths.instance_dir);
  if (auto made = platform::make_socket_folder(paths.qmp_dir); !made)
    return std::unexpected("qmp folder: " + made.error());
  std::error_code error;
  fs::remove(paths.qmp_socket, error);
  return {};
}

namespace {

// The spawn failure: "needs-repair", "runtime.error" with the system's text.
std::string fail_runtime_spawn(MobileHost& host, std::string_view error) {
  set_runtime_state(host, RuntimeState::needs_repair, fmt::format("qemu spawn: {}", error));
  emit_runtime_event(host, "runtime.error", "error", json_text(error));
  return fmt::format("qemu spawn failed: {}", error);
}

void create_overlay(MobileHost& host, const fs::path& qemu, const fs::path& image) {
  std::error_code error;
  if (fs::exists(host.paths.overlay_path, error)) return;
  const fs::path folder = qemu.parent_path();
  if (folder.empty()) return;
  const fs::path tool = folder / "qemu-img";
  if (!fs::exists(tool, error)) return;
  platform::ChildSpec spec;
  spec.program = tool.native();
  spec.args = {"create", "-f", "qcow2", "-b", image.native(), "-F", "raw", host.paths.overlay_path.native()};
  spec.time_limit = host.services.timings.image_tool_limit;
  // Its failure shows later: no device appears on a missing disk.
  (void)host.services.children->run(spec);
  // The tool makes the disk as files usually are; it is its user's only.
  (void)::chmod(host.paths.overlay_path.c_str(), 0600);
}

}  // namespace

Status launch_runtime_vm(MobileHost& host, StartProfile profile) {
  // 1. Every component must be there.
  const auto missing = missing_runtime_components(host);
  if (!missing.empty()) {
    set_runtime_state(host, RuntimeState::needs_repair, missing_detail(missing));
    emit_runtime_event(host, "runtime.needs_repair", "error", json_texts(missing));
    std::string names = missing_detail(missing).substr(8);
    return std::unexpected("runtime-not-installed: missing " + names);
  }

  // 2. Already up, or paused with its emulator alive.
  RuntimeState current{};
  std::shared_ptr<platform::DetachedChild> previous;
  {
    auto held = host.state.lock();
    if (held.poisoned()) return std::unexpected(std::string("state poisoned"));
    current = held->runtime_state;
    previous = held->emulator;
  }
  if (current == RuntimeState::starting || current == RuntimeState::running) return {};
  if (current == RuntimeState::suspended && runtime_process_alive(previous)) return resume_runtime_vm(host);

  // 3. Starting.
  set_runtime_state(host, RuntimeState::starting);
  emit_runtime_event(host, "runtime.started", "info");
  push_runtime_log(host, fmt::format("starting runtime profile={} ram={}MB vcpu={}",
                                     platform::echo_text(profile.id), profile.ram_mb, profile.vcpu));

  // 4. The components as they resolve now.
  const auto qemu = resolve_qemu_path(host);
  if (!qemu) return std::unexpected(std::string("qemu missing"));
  const auto adb_path = resolve_adb_path(host);
  if (!adb_path) return std::unexpected(std::string("adb missing"));
  const auto image = resolve_system_image_path(host);
  if (!image) return std::unexpected(std::string("system image missing"));

  // An emulator of an earlier start still holds the disk and the ports.
  kill_emulator(host, previous);

  // 5. The overlay disk, made once and reused.
  create_overlay(host, *qemu, *image);

  // 6, 7. QEMU, our detached child.
  if (auto folder = prepare_qmp_folder(host.paths); !folder) {
    set_runtime_state(host, RuntimeState::needs_repair, folder.error());
    emit_runtime_event(host, "runtime.error", "error", json_text(folder.error()));
    return std::unexpected(std::move(folder.error()));
  }
  const std::uint16_t adb_port = mobile_adb_port(host);
  const bool kvm = host.services.kvm_usable && host.services.kvm_usable();
  platform::ChildSpec spec;
  spec.program = qemu->native();
  spec.args = qemu_arguments(profile, host.paths.overlay_path, adb_port, host.paths.qmp_socket, kvm);
  auto spawned = host.services.children->spawn_detached(spec);
  if (!spawned) return std::unexpected(fail_runtime_spawn(host, spawned.error()));

  // 8. The process and the profile.
  {
    auto held = host.state.lock();
    if (!held.poisoned()) {
      held->pid = (*spawned)->pid();
      held->emulator = *spawned;
      held->profile_id = profile.id;
      held->ram_mb = profile.ram_mb;
      held->vcpu = profile.vcpu;
      held->gpu_mode = profile.gpu_mode;
    }
  }
  *host.cpu_reading.lock() = {*spawned, {}, host.clock().monotonic_now(), 0.0F};

  // 9, 10. adb at the forwarded port, and the emulator's own serial.
  const AdbTool adb = adb_tool(host, *adb_path);
  (void)adb_connect_local(adb, adb_port);
  const MobileTimings& timings = host.services.timings;
  auto serial = adb_wait_for_device(adb, DeviceWait{adb_port, timings.device_wait, timings.device_poll,
                                                    host.services.clock, host.services.sleep});
  if (!serial) {
    set_runtime_state(host, RuntimeState::needs_repair, serial.error());
    emit_runtime_event(host, "runtime.error", "error", json_text(serial.error()));
    return std::unexpected(std::move(serial.error()));
  }

  // 11. The boot, or the end of its wait.
  const auto boot_deadline = host.clock().monotonic_now() + timings.boot_wait;
  while (host.clock().monotonic_now() < boot_deadline && !adb_boot_completed(adb, *serial)) {
    host.services.sleep(timings.boot_poll);
  }

  // 12, 13. Running.
  const auto now = host.clock().monotonic_now();
  {
    auto held = host.state.lock();
    if (!held.poisoned()) {
      held->serial = *serial;
      held->runtime_state = RuntimeState::running;
      held->last_health_at = now;
      held->state_changed_at = now;
    }
  }
  emit_runtime_event(host, "runtime.ready", "info");
  push_runtime_log(host, "runtime ready");
  return {};
}

}  // namespace quorlane::mobile
