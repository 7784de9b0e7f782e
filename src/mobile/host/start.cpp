#include "mobile/host/start.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>
#include <system_error>

#include "mobile/host/known_emulator.hpp"
#include "mobile/host/lifecycle.hpp"
#include "mobile/host/overlay.hpp"
#include "mobile/host/tools.hpp"
#include "platform/fd.hpp"
#include "platform/result.hpp"
#include "platform/socket_folder.hpp"
#include "platform/user_dirs.hpp"
#include "platform/utf8.hpp"
#include "platform/whole_file.hpp"

namespace quorlane::mobile {

namespace fs = std::filesystem;

namespace {

// How often a start looks whether a monitor socket still answers.
constexpr milliseconds kSocketPoll{50};

}  // namespace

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

Status prepare_qmp_folder(MobileHost& host) {
  const MobileRuntimePaths& paths = host.paths;
  if (paths.qmp_socket.native().size() > kMaxSocketPath) {
    return std::unexpected(fmt::format("qmp folder: the socket path {} is longer than a Unix socket allows",
                                       paths.qmp_socket.native()));
  }
  (void)platform::make_private_folder(paths.instance_dir);
  if (auto made = platform::make_socket_folder(paths.qmp_dir); !made)
    return std::unexpected("qmp folder: " + made.error());
  // A socket that still answers belongs to an emulator of this instance
  // that no record names (one of an earlier version): it is asked to quit,
  // and the socket is cleared only once nothing answers on it.
  const MobileTimings& timings = host.services.timings;
  if (qmp_socket_live(paths.qmp_socket, timings.qmp_connect)) {
    if (auto monitor = connect_monitor(host)) (void)qmp_execute(*monitor, "quit");
    const auto deadline = host.clock().monotonic_now() + timings.stop_wait;
    while (qmp_socket_live(paths.qmp_socket, timings.qmp_connect)) {
      if (host.clock().monotonic_now() >= deadline) {
        return std::unexpected(
            fmt::format("qmp folder: an emulator that did not quit still serves the monitor socket {}",
                        platform::echo_text(platform::utf8_lossy(paths.qmp_socket.native()))));
      }
      host.services.sleep(kSocketPoll);
    }
  }
  std::error_code error;
  fs::remove(paths.qmp_socket, error);
  return {};
}

namespace {

constexpr std::string_view kStoppedWhileStarting = "runtime stopped while starting";
// What of QEMU's standard error goes to the log ring when it ends early.
constexpr std::uint64_t kStderrTailBytes = 8 * 1024;
constexpr std::size_t kStderrTailLines = 20;

std::string qemu_exit_text(const platform::ExitStatus& status) {
  if (status.kind == platform::ExitStatus::Kind::signaled) {
    return fmt::format("qemu exited on signal {}", status.value);
  }
  return fmt::format("qemu exited with exit code {}", status.value);
}

// The last lines QEMU wrote to its standard error (the log file), each
// shown as outside text.
std::vector<std::string> stderr_tail(const fs::path& log) {
  auto file = platform::open_readable_file(log.c_str(), platform::own_refused_files());
  if (!file) return {};
  const std::uint64_t size = file->size();
  const std::uint64_t from = size > kStderrTailBytes ? size - kStderrTailBytes : 0;
  std::string text(static_cast<std::size_t>(size - from), '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    const auto n = file->read_at(
        from + have, std::span(reinterpret_cast<std::uint8_t*>(text.data()) + have, text.size() - have));
    if (!n || *n == 0) break;
    have += *n;
  }
  text.resize(have);
  // A first line cut by the window is not shown.
  if (from > 0) text.erase(0, std::min(text.size(), text.find('\n') + 1));
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(platform::echo_text(line));
    at = end + 1;
  }
  if (lines.size() > kStderrTailLines) lines.erase(lines.begin(), lines.end() - kStderrTailLines);
  return lines;
}

// One start from "starting" to its end. Every state it writes after that
// is written only while no stop has begun since (the stop's "installed"
// stands); a stop ends the start at once, as does its emulator's exit.
class Start {
 public:
  Start(MobileHost& host, std::uint64_t stops, RuntimeState found, std::optional<std::string> found_detail)
      : host_(host), stops_(stops), found_(found), found_detail_(std::move(found_detail)) {}

  // The emulator the start waits for is one it took over: its exit
  // status is not ours to read.
  void taken_over() { own_child_ = false; }

  // A start that ends before it has started anything: the state it found
  // comes back, unless someone else has written one meanwhile.
  Status abandon(std::string answer) {
    const auto now = host_.clock().monotonic_now();
    auto held = host_.state.lock();
    if (!held.poisoned() && held->stops == stops_ && held->runtime_state == RuntimeState::starting) {
      held->runtime_state = found_;
      held->detail = found_detail_;
      held->state_changed_at = now;
    }
    return std::unexpected(std::move(answer));
  }

  // Whether a stop has begun since this start did (a poisoned lock: no).
  [[nodiscard]] bool stopped() {
    auto held = host_.state.lock();
    return !held.poisoned() && held->stops != stops_;
  }

  // The start's failure: "needs-repair" with the detail, "runtime.error"
  // with `payload`, the answer `answer`; or, when a stop came first,
  // nothing written and the stop's answer.
  Status fail(std::string detail, std::string_view payload, std::string answer) {
    {
      const auto now = host_.clock().monotonic_now();
      auto held = host_.state.lock();
      if (!held.poisoned()) {
        if (held->stops != stops_) return std::unexpected(std::string(kStoppedWhileStarting));
        held->runtime_state = RuntimeState::needs_repair;
        held->detail = std::move(detail);
        held->state_changed_at = now;
      }
    }
    emit_runtime_event(host_, "runtime.error", "error", json_text(payload));
    return std::unexpected(std::move(answer));
  }

  Status fail(const std::string& text) { return fail(text, text, text); }

  // Why a wait ended early: a stop, or the emulator's end (its last lines
  // of standard error go to the log ring).
  Status interrupted(const std::shared_ptr<platform::DetachedChild>& emulator) {
    if (stopped()) return std::unexpected(std::string(kStoppedWhileStarting));
    const auto status = emulator->exit_status();
    if (status) forget_emulator_record(host_, emulator->pid());
    const std::string text = status && own_child_ ? qemu_exit_text(*status) : std::string("qemu exited");
    for (std::string& line : stderr_tail(host_.paths.log_file)) push_runtime_log(host_, "qemu: " + line);
    return fail(text);
  }

  // Running: the serial and the times, unless a stop came first.
  Status run(const std::string& serial) {
    const auto now = host_.clock().monotonic_now();
    auto held = host_.state.lock();
    if (held.poisoned()) return {};
    if (held->stops != stops_) return std::unexpected(std::string(kStoppedWhileStarting));
    held->serial = serial;
    held->runtime_state = RuntimeState::running;
    held->last_health_at = now;
    held->state_changed_at = now;
    return {};
  }

 private:
  MobileHost& host_;
  std::uint64_t stops_;
  RuntimeState found_;
  std::optional<std::string> found_detail_;
  bool own_child_ = true;
};

// Whether the QEMU an earlier run left running can be taken over: it
// serves this instance's monitor socket, answers it, and runs (a paused
// one is continued).
bool can_take_over(MobileHost& host, const KnownEmulator& known) {
  if (known.record.monitor != host.paths.qmp_socket.native()) return false;
  auto monitor = connect_monitor(host);
  if (!monitor) return false;
  const auto status = qmp_execute(*monitor, "query-status");
  if (!status) return false;
  const wire::Json& reply = *status;
  const wire::Json* running = reply["return"].find("running");
  if (running != nullptr && running->is_boolean() && running->as_bool()) return true;
  return qmp_execute(*monitor, "cont").has_value();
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

  // 2, 3. Already up, paused with its emulator alive, or now starting: one
  // look and one change, so that two starts never both go on.
  std::shared_ptr<platform::DetachedChild> previous;
  std::uint64_t stops = 0;
  bool resume = false;
  RuntimeState found = RuntimeState::installed;
  std::optional<std::string> found_detail;
  {
    const auto now = host.clock().monotonic_now();
    auto held = host.state.lock();
    if (held.poisoned()) return std::unexpected(std::string("state poisoned"));
    found = held->runtime_state;
    if (found == RuntimeState::starting || found == RuntimeState::running) return {};
    previous = held->emulator;
    resume = found == RuntimeState::suspended && runtime_process_alive(previous);
    if (!resume) {
      found_detail = held->detail;
      held->runtime_state = RuntimeState::starting;
      held->detail.reset();
      held->state_changed_at = now;
      stops = held->stops;
    }
  }
  if (resume) return resume_runtime_vm(host);
  emit_runtime_event(host, "runtime.started", "info");
  push_runtime_log(host, fmt::format("starting runtime profile={} ram={}MB vcpu={}",
                                     platform::echo_text(profile.id), profile.ram_mb, profile.vcpu));
  Start start(host, stops, found, std::move(found_detail));

  // 4. The components as they resolve now.
  const auto qemu = resolve_qemu_path(host);
  if (!qemu) return start.abandon("qemu missing");
  const auto adb_path = resolve_adb_path(host);
  if (!adb_path) return start.abandon("adb missing");
  const auto image = resolve_system_image_path(host);
  if (!image) return start.abandon("system image missing");

  // An emulator of an earlier start of this run still holds the disk and
  // the ports: it is ended. One that an earlier run of the program left
  // running is taken over when it answers its monitor, else ended.
  std::shared_ptr<platform::DetachedChild> emulator;
  std::uint16_t adb_port = mobile_adb_port(host);
  if (runtime_process_alive(previous)) {
    kill_emulator(host, previous);
  } else if (auto known = find_known_emulator(host)) {
    if (can_take_over(host, *known)) {
      emulator = known->process;
      adb_port = known->record.adb_port;
      profile = known->record.profile;
      start.taken_over();
      push_runtime_log(host, fmt::format("taking over the emulator left running, pid {}", emulator->pid()));
    } else {
      kill_emulator(host, known->process);
    }
  }

  if (!emulator) {
    // 5. The overlay disk, made once and reused.
    prepare_overlay(host, *qemu, *image);

    // 6, 7. QEMU, our detached child, its standard error in the runtime log.
    if (auto folder = prepare_qmp_folder(host); !folder) return start.fail(folder.error());
    const bool kvm = host.services.kvm_usable && host.services.kvm_usable();
    platform::ChildSpec spec;
    spec.program = qemu->native();
    spec.args = qemu_arguments(profile, host.paths.overlay_path, adb_port, host.paths.qmp_socket, kvm);
    if (platform::make_private_folder(host.paths.log_file.parent_path())) {
      spec.err = platform::Stdio::file;
      spec.err_file = host.paths.log_file.native();
      // Appended, so that trim_qemu_log can cut it while QEMU runs.
      spec.append = true;
    }
    if (start.stopped()) return std::unexpected(std::string(kStoppedWhileStarting));
    auto spawned = host.services.children->spawn_detached(spec);
    if (!spawned) {
      return start.fail(fmt::format("qemu spawn: {}", spawned.error()), spawned.error(),
                        fmt::format("qemu spawn failed: {}", spawned.error()));
    }
    emulator = *spawned;
    // A later run of the program finds it by this record.
    if (auto record = emulator_record_of(host, *emulator, adb_port, profile)) {
      if (auto saved = save_emulator_record(host, *record); !saved)
        push_runtime_log(host, "emulator record: " + saved.error());
    }
  }

  // 8. The process and the profile; a stop that came meanwhile ends it.
  bool stopped = false;
  {
    auto held = host.state.lock();
    if (!held.poisoned()) {
      stopped = held->stops != stops;
      if (!stopped) {
        held->pid = emulator->pid();
        held->emulator = emulator;
        held->profile_id = profile.id;
        held->ram_mb = profile.ram_mb;
        held->vcpu = profile.vcpu;
        held->gpu_mode = profile.gpu_mode;
      }
    }
  }
  if (stopped) {
    kill_emulator(host, emulator);
    return std::unexpected(std::string(kStoppedWhileStarting));
  }
  *host.cpu_reading.lock() = {emulator, {}, host.clock().monotonic_now(), 0.0F};

  // 9, 10. adb at the forwarded port, and the emulator's own serial, while
  // the emulator runs and no stop has come.
  const auto go_on = [&] { return runtime_process_alive(emulator) && !start.stopped(); };
  const AdbTool adb = adb_tool(host, *adb_path);
  (void)adb_connect_local(adb, adb_port);
  const MobileTimings& timings = host.services.timings;
  auto serial = adb_wait_for_device(adb, DeviceWait{adb_port, timings.device_wait, timings.device_poll,
                                                    host.services.clock, host.services.sleep, go_on});
  if (!go_on()) return start.interrupted(emulator);
  if (!serial) return start.fail(serial.error());

  // 11. The boot, or the end of its wait.
  const auto boot_deadline = host.clock().monotonic_now() + timings.boot_wait;
  while (host.clock().monotonic_now() < boot_deadline && !adb_boot_completed(adb, *serial)) {
    if (!go_on()) return start.interrupted(emulator);
    host.services.sleep(timings.boot_poll);
  }
  if (!go_on()) return start.interrupted(emulator);

  // 12, 13. Running.
  QUORLANE_CHECK(start.run(*serial));
  emit_runtime_event(host, "runtime.ready", "info");
  push_runtime_log(host, "runtime ready");
  return {};
}

void trim_qemu_log(const fs::path& log, std::uint64_t limit, std::uint64_t keep) {
  const platform::Fd fd(::open(log.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size <= limit) return;
  keep = std::min(keep, size);
  std::string tail(static_cast<std::size_t>(keep), '\0');
  std::size_t have = 0;
  while (have < tail.size()) {
    const ssize_t n =
        ::pread(fd.get(), tail.data() + have, tail.size() - have, static_cast<off_t>(size - keep + have));
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  tail.resize(have);
  // Whole lines only.
  const std::size_t first = tail.find('\n');
  tail.erase(0, first == std::string::npos ? tail.size() : first + 1);
  // QEMU appends too: what it wrote meanwhile follows the kept lines.
  if (::ftruncate(fd.get(), 0) != 0) return;
  (void)platform::write_all(fd.get(), tail);
}

}  // namespace quorlane::mobile
