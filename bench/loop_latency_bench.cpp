// How fast the host answers while other commands wait, through the real
// bridge (the permission check, the dispatcher and the runtime of an
// application on the offscreen platform), against the same calls to an
// idle application of the same process, rounds interleaved:
//   core_status_start_waits  the 99th percentile of 200 quorlane_core_status
//                            answers while a mobile_runtime_start waits for
//                            a device that never comes (off the loop)
//   core_status_saves_wait   the same while 8 save_instant_replay calls wait
//                            on an OBS peer that accepts TCP and never
//                            upgrades (the async runtime)
//   core_status_keyring_hangs     the same while 4 get_replay_settings wait
//                                 on a Secret Service that never answers
//   core_status_notifier_hangs    ... while 4 push_os_notification wait on a
//                                 notification service that never answers
//   core_status_opener_slow       ... while 4 open_clip_folder wait out the
//                                 settle wait of an xdg-open that lasts
//   screenshot_saves_wait    5 capture_screenshot calls (the session's
//                            display) while those 8 saves wait
// Each answer is timed from the call to the moment the event loop takes it,
// as the IPC endpoint takes an answer.

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "framework/app_core.hpp"
#include "main/bridge_harness.hpp"
#include "main/mobile_setup.hpp"
#include "main/system_services.hpp"
#include "mobile/host/lifecycle.hpp"
#include "platform/linux/dbus_notifier.hpp"
#include "platform/linux/linux_data_protection.hpp"
#include "platform/linux/xdg_opener.hpp"
#include "platform/whole_file.hpp"
#include "support/silent_peer.hpp"

namespace {

using namespace quorlane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Pending = std::shared_ptr<testing::PendingCall>;

constexpr int kStatusCalls = 200;
constexpr int kScreenshots = 5;
constexpr int kSaves = 8;

// The private bus's daemon and peer, stopped however the run ends.
std::vector<pid_t> spawned;

// GLib's shared bus connection (libsecret's) raises SIGTERM in the process
// when its bus goes away: the run is over by then, so it is ignored.
void stop_spawned() {
  ::signal(SIGTERM, SIG_IGN);
  for (const pid_t pid : spawned) ::kill(pid, SIGTERM);
}

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "loop_latency_bench: {}\n", what);
  stop_spawned();
  std::_Exit(1);
}

void write_script(const fs::path& file, const std::string& body) {
  fs::create_directories(file.parent_path());
  if (!platform::write_file_atomically(file, "#!/bin/sh\n" + body + "\n", 0755))
    fail("cannot write " + file.string());
}

// A host of the mobile runtime whose start waits for a device that never
// comes: QEMU and adb are scripts (adb lists no device), the waits real.
mobile::MobileHost* waiting_runtime(testing::BridgeHarness& harness, const fs::path& folder) {
  fs::create_directories(folder);
  write_script(folder / "qemu", "exec sleep 3600");
  write_script(folder / "adb", "[ \"$1\" = devices ] && echo 'List of devices attached'; exit 0");
  if (!platform::write_file_atomically(folder / "system.img", std::string(4096, '\0'))) fail("no image");
  mobile::MobileServices services = main_app::linux_mobile_services(harness.handle());
  services.env = [folder](std::string_view name) -> std::optional<std::string> {
    if (name == "QUORLANE_MOBILE_QEMU") return (folder / "qemu").string();
    if (name == "QUORLANE_MOBILE_ADB") return (folder / "adb").string();
    if (name == "QUORLANE_MOBILE_SYSTEM_IMAGE") return (folder / "system.img").string();
    return std::nullopt;
  };
  services.kvm_usable = [] { return false; };
  services.timings.device_wait = std::chrono::hours(1);
  auto host =
      mobile::build_mobile_host(folder / "data", std::move(services), {}, {"https://127.0.0.1:9/m.json", ""});
  mobile::MobileHost* found = host.get();
  (void)harness.handle().core().states().manage(std::move(host));
  return found;
}

// The answer times of `count` calls, each made once the one before has
// been answered, in milliseconds. A call reaches the event loop as a page's
// does, as an event behind whatever the loop has to do, and is timed from
// there to the moment the loop takes its answer.
std::vector<double> answer_times(testing::BridgeHarness& harness, const std::string& command,
                                 const std::string& json, int count) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto call = std::make_shared<Pending>();
    const auto sent = std::chrono::steady_clock::now();
    QMetaObject::invokeMethod(
        qApp, [&harness, call, command, json] { *call = harness.start_json(command, json); },
        Qt::QueuedConnection);
    while (!*call) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    const testing::HarnessAnswer answer = (*call)->wait(30s);
    if (answer.kind != "ok") fail(fmt::format("{} answered {} {}", command, answer.kind, answer.value));
    times.push_back(std::chrono::duration<double, std::milli>(*(*call)->answered_at() - sent).count());
  }
  return times;
}

double p99_of_status(testing::BridgeHarness& harness) {
  return bench::quantile(answer_times(harness, "quorlane_core_status", "{}", kStatusCalls), 0.99);
}

// A private session bus with a peer on it that owns the keyring's and the
// notification service's names and answers nothing; both end with the
// process (their ids are kept to stop them).
struct SilentBus {
  std::string address;
  pid_t daemon = -1;
  pid_t peer = -1;
};
SilentBus silent_bus(const fs::path& folder) {
  SilentBus bus;
  FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
  if (out == nullptr) fail("no dbus-daemon");
  char line[512];
  if (std::fgets(line, sizeof line, out) != nullptr)
    bus.address = std::string(line, std::strcspn(line, "\n"));
  if (std::fgets(line, sizeof line, out) != nullptr) bus.daemon = static_cast<pid_t>(std::atol(line));
  ::pclose(out);
  if (bus.daemon > 0) spawned.push_back(bus.daemon);
  if (bus.address.empty()) fail("the private bus did not start");
  const fs::path ready = folder / "bus-peer-ready";
  const std::string script = std::string(QUORLANE_SOURCE_DIR) + "/tests/support/bus_peer.py";
  bus.peer = ::fork();
  if (bus.peer == 0) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl("/usr/bin/python3", "python3", script.c_str(), "silent", ready.c_str(), nullptr);
    std::_Exit(127);
  }
  if (bus.peer > 0) spawned.push_back(bus.peer);
  for (int i = 0; i < 1000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(10ms);
  if (!fs::exists(ready)) fail("the bus peer did not start");
  return bus;
}

// Keeps `count` calls of `command` waiting: one that ended is made again.
struct KeptWaiting {
  testing::BridgeHarness& harness;
  std::string command;
  std::string json;
  std::vector<Pending> calls;
  bool hangs = true;  // false: calls end by themselves (and are made again)
  void keep(std::size_t count) {
    for (const Pending& call : calls) {
      if (hangs && call->answered()) fail(fmt::format("{} did not wait: {}", command, call->wait(0ms).value));
    }
    std::erase_if(calls, [](const Pending& call) { return call->answered(); });
    while (calls.size() < count) calls.push_back(harness.start_json(command, json));
  }
};

main_app::HostBackends backends_with(std::function<void(main_app::HostBackends&)> change) {
  main_app::HostBackends backends = main_app::linux_host_backends();
  change(backends);
  return backends;
}

}  // namespace

int main(int argc, char** argv) {
  testing::prepare_offscreen_application();
  QApplication app(argc, argv);
  const fs::path root = fs::temp_directory_path() / fmt::format("quorlane-loop-bench-{}", ::getpid());
  fs::create_directories(root);
  ::setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);

  // The keyring's client takes the session bus of the process: the silent
  // one, before anything asks for it.
  const SilentBus bus = silent_bus(root);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);

  // The idle program, the one whose start waits, the one whose saves wait,
  // and those whose keyring, notification service and opener wait.
  testing::BridgeHarness idle;
  testing::BridgeHarness starting;
  testing::BridgeHarness saving;
  // The keyring's program has a data folder of its own, whose settings hold
  // a password sealed with the keyring's key.
  ::setenv("XDG_DATA_HOME", (root / "keyring-share").c_str(), 1);
  testing::BridgeHarness keyring(backends_with([&](main_app::HostBackends& b) {
    platform::linux_backend::DataProtectionOptions options;
    options.key_file = root / "config" / "data-protection.key";
    options.use_secret_service = true;
    options.keyring_bound = std::chrono::hours(1);
    b.media.protection = std::make_unique<platform::linux_backend::LinuxDataProtection>(options);
  }));
  if (!platform::write_file_atomically(
          keyring.handle().data_dir() / "replay_settings.json",
          R"({"obsHost":"127.0.0.1","obsPort":4455,"obsPassword":"quorlane-sealed:v1:ss:AAAAAAAAAAAAAAAAAAAAAAAA",)"
          R"("maxStorageGb":10,"defaultSeconds":30})"))
    fail("cannot write the replay settings");
  ::setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
  testing::BridgeHarness notifying(backends_with([&](main_app::HostBackends& b) {
    b.notifier = std::make_unique<platform::linux_backend::DbusNotifier>("Quorlane", bus.address,
                                                                         std::chrono::hours(1));
  }));
  write_script(root / "bin" / "xdg-open", "exec sleep 3600");
  testing::BridgeHarness opening(backends_with([&](main_app::HostBackends& b) {
    b.media.opener = std::make_shared<platform::linux_backend::XdgOpener>(
        main_app::system_children(), std::chrono::milliseconds(3000), (root / "bin" / "xdg-open").string());
  }));
  KeptWaiting gets{keyring, "get_replay_settings", "{}", {}};
  KeptWaiting notices{notifying, "push_os_notification", R"({"title":"Clip saved","body":"Round 3"})", {}};
  KeptWaiting opens{opening, "open_clip_folder", "{}", {}, false};
  constexpr std::size_t kWaiting = 4;

  mobile::MobileHost* runtime = waiting_runtime(starting, root / "runtime");
  const Pending start =
      starting.start_json("mobile_runtime_start", R"({"profile":["balanced",512,1,"std"]})");

  testing::SilentPeer peer;
  const std::string settings = fmt::format(
      R"({{"settings":{{"obsHost":"127.0.0.1","obsPort":{},"maxStorageGb":10,"defaultSeconds":30}}}})",
      peer.port());
  if (saving.send_json("set_replay_settings", settings).kind != "ok") fail("the settings were not taken");
  std::vector<Pending> saves;
  // Eight saves wait at every moment: one that ended (after the open's
  // 30 s) is made again.
  const auto keep_saves_waiting = [&] {
    std::erase_if(saves, [](const Pending& save) { return save->answered(); });
    while (saves.size() < kSaves)
      saves.push_back(saving.start_json("save_instant_replay", R"({"seconds":30})"));
  };
  keep_saves_waiting();
  // The start is under way before anything is timed.
  while (starting.send_json("mobile_runtime_status", "{}").value.find(R"("state":"starting")") ==
         std::string::npos) {
    if (start->answered()) fail("the start ended: " + start->wait(0ms).value);
  }

  bench::Comparison start_waits;
  start_waits.name = "core_status_start_waits";
  start_waits.target = 1.5;
  start_waits.rounds = 15;
  start_waits.measured_figure = [&] { return p99_of_status(starting); };
  start_waits.baseline_figure = [&] { return p99_of_status(idle); };
  start_waits.prepare = [&]() -> std::optional<std::string> {
    if (start->answered()) return "the start ended: " + start->wait(0ms).value;
    return std::nullopt;
  };

  bench::Comparison saves_wait;
  saves_wait.name = "core_status_saves_wait";
  saves_wait.target = 1.5;
  saves_wait.rounds = 15;
  saves_wait.measured_figure = [&] { return p99_of_status(saving); };
  saves_wait.baseline_figure = [&] { return p99_of_status(idle); };
  saves_wait.prepare = [&]() -> std::optional<std::string> {
    keep_saves_waiting();
    return std::nullopt;
  };

  bench::Comparison screenshot;
  screenshot.name = "screenshot_saves_wait";
  screenshot.target = 1.3;
  screenshot.rounds = 15;
  screenshot.item = "screenshot";
  screenshot.items_per_round = kScreenshots;
  screenshot.measured = [&] {
    (void)answer_times(saving, "capture_screenshot", R"({"kind":"fullscreen"})", kScreenshots);
  };
  screenshot.baseline = [&] {
    (void)answer_times(idle, "capture_screenshot", R"({"kind":"fullscreen"})", kScreenshots);
  };
  screenshot.prepare = [&]() -> std::optional<std::string> {
    if (std::getenv("DISPLAY") == nullptr) return std::string("no X display");
    keep_saves_waiting();
    return std::nullopt;
  };

  const auto while_waiting = [&](const std::string& name, testing::BridgeHarness& harness,
                                 KeptWaiting& waiting) {
    bench::Comparison c;
    c.name = name;
    c.target = 1.5;
    c.rounds = 15;
    c.measured_figure = [&harness] { return p99_of_status(harness); };
    c.baseline_figure = [&] { return p99_of_status(idle); };
    c.prepare = [&waiting]() -> std::optional<std::string> {
      waiting.keep(kWaiting);
      return std::nullopt;
    };
    return c;
  };

  const int status = bench::run(
      argc, argv,
      {start_waits, saves_wait, screenshot, while_waiting("core_status_keyring_hangs", keyring, gets),
       while_waiting("core_status_notifier_hangs", notifying, notices),
       while_waiting("core_status_opener_slow", opening, opens)});
  std::fflush(stdout);
  // The waits never end by themselves; their stand-in emulator goes, the
  // rest with the process.
  if (auto emulator = mobile::emulator_child(*runtime)) mobile::kill_emulator(*runtime, emulator);
  stop_spawned();
  std::error_code ignored;
  fs::remove_all(root, ignored);
  std::_Exit(status);
}
