// How fast the host answers while other commands wait, through the real
// bridge (the permission check, the dispatcher, the runtime and the waits
// lane of an application on the offscreen platform), against the same
// calls to an idle application of the same process, rounds interleaved:
//   core_status_start_waits  the 99th percentile of 200 quorlane_core_status
//                            answers while a mobile_runtime_start waits for
//                            a device that never comes (the waits lane)
//   core_status_saves_wait   the same while 8 save_instant_replay calls wait
//                            on an OBS peer that accepts TCP and never
//                            upgrades (the async runtime)
//   screenshot_saves_wait    5 capture_screenshot calls (the session's
//                            display) while those 8 saves wait
// Each answer is timed from the call to the moment the event loop takes it,
// as the IPC endpoint takes an answer.

#include <fmt/format.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "framework/app_core.hpp"
#include "main/bridge_harness.hpp"
#include "main/mobile_setup.hpp"
#include "mobile/host/lifecycle.hpp"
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

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "loop_latency_bench: {}\n", what);
  std::_Exit(1);
}

void write_script(const fs::path& file, const std::string& body) {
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

}  // namespace

int main(int argc, char** argv) {
  testing::prepare_offscreen_application();
  QApplication app(argc, argv);
  const fs::path root = fs::temp_directory_path() / fmt::format("quorlane-loop-bench-{}", ::getpid());
  fs::create_directories(root);
  ::setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);

  // The idle program, the one whose start waits, the one whose saves wait.
  testing::BridgeHarness idle;
  testing::BridgeHarness starting;
  testing::BridgeHarness saving;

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

  const int status = bench::run(argc, argv, {start_waits, saves_wait, screenshot});
  std::fflush(stdout);
  // The waits never end by themselves; their stand-in emulator goes, the
  // rest with the process.
  if (auto emulator = mobile::emulator_child(*runtime)) mobile::kill_emulator(*runtime, emulator);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  std::_Exit(status);
}
