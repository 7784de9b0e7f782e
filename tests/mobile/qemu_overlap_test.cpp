// Calls that overlap a start, each on a thread of its own as the bridge
// runs them, over real QEMU 7.2 under TCG and the scripted adb: a stop, a
// second start, health, the diagnostics summary and suspend, 1 s and 5 s
// into a start that waits for its device; and a QEMU that cannot run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "mobile/commands/diagnostics_commands.hpp"
#include "mobile/commands/runtime_commands.hpp"
#include "mobile/host/lifecycle.hpp"
#include "mobile/host/reports.hpp"
#include "real_peers.hpp"

namespace quorlane::mobile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RealHost;
using testing::ScriptedAdb;
using Strings = std::vector<std::string>;

const StartProfile kLight{"light", 128, 1, "std"};

// The time a call that does not wait may take on a busy machine: a stop
// that ends QEMU took 4–6 s on two cores with a busy loop on each, in the
// race checker's tree. A call that waited for the start would take its
// device wait, 60 s.
constexpr auto kAtOnce = 15s;

// A start on a thread of its own and its answer. One that is still waiting
// when the test ends is stopped.
class StartCall {
 public:
  explicit StartCall(MobileHost& host)
      : host_(host), began_(Clock::now()), thread_([this] {
          answer_ = mobile_runtime_start(host_, kLight);
          done_ = true;
        }) {}
  StartCall(const StartCall&) = delete;
  StartCall& operator=(const StartCall&) = delete;
  ~StartCall() {
    if (!done_) stop_runtime_vm(host_);
    thread_.join();
  }

  [[nodiscard]] Clock::time_point began() const { return began_; }
  [[nodiscard]] bool done() const { return done_; }
  // Its answer, once it has come within `bound`.
  [[nodiscard]] std::optional<Done> wait(std::chrono::milliseconds bound) const {
    if (!platform::testing::wait_until([&] { return done_.load(); }, bound)) return std::nullopt;
    return answer_;
  }

 private:
  MobileHost& host_;
  Clock::time_point began_;
  std::atomic<bool> done_{false};
  Done answer_;
  std::thread thread_;
};

struct Overlap {
  std::string call;  // what arrives while the start waits
  std::chrono::milliseconds at;
};

class StartOverlaps : public ::testing::TestWithParam<Overlap> {};

TEST_P(StartOverlaps, EachCallGetsWhatThePartsSay) {
  const Overlap& row = GetParam();
  RealHost real(QUORLANE_SCRIPTED_ADB);
  real.timings.device_wait = 60s;
  ScriptedAdb adb(real.temp.path());
  const std::string serial = "127.0.0.1:" + std::to_string(real.adb_port);
  adb.script(R"({"rules": []})");  // no device until the test says so
  MobileHost& host = real.build();
  ASSERT_EQ(read_runtime_status(host).state, "installed");

  StartCall start(host);
  std::this_thread::sleep_until(start.began() + row.at);
  ASSERT_FALSE(start.done()) << "the start waits for its device";
  ASSERT_EQ(read_runtime_status(host).state, "starting");
  // On a loaded machine QEMU may come up later than the call's time.
  std::shared_ptr<platform::DetachedChild> emulator;
  ASSERT_TRUE(platform::testing::wait_until(
      [&] {
        emulator = emulator_child(host);
        return runtime_process_alive(emulator);
      },
      20s))
      << "QEMU runs";
  ASSERT_FALSE(start.done()) << "the start waits for its device";
  if (row.call == "suspend") {
    ASSERT_TRUE(testing::wait_for_monitor(host.paths.qmp_socket, 20s));
  }

  const auto asked = Clock::now();
  if (row.call == "stop") {
    EXPECT_EQ(mobile_runtime_stop(host), Done{});
    EXPECT_EQ(read_runtime_status(host).state, "installed");
    EXPECT_TRUE(emulator->exit_status().has_value()) << "QEMU is gone when the stop answers";
  } else if (row.call == "start") {
    EXPECT_EQ(mobile_runtime_start(host, {"other", 256, 2, "host-gl"}), Done{});
    EXPECT_EQ(read_runtime_status(host).state, "starting");
    EXPECT_EQ(host.state.lock()->profile_id, "light") << "the second profile is dropped";
  } else if (row.call == "health") {
    const RuntimeHealth health = mobile_runtime_health(host);
    EXPECT_EQ(health.level, "degraded");
    EXPECT_EQ(health.reason, std::nullopt);
  } else if (row.call == "summary") {
    const MobileDiagnosticsSummary summary = mobile_diagnostics_summary(host);
    EXPECT_EQ(summary.status.state, "starting");
    EXPECT_EQ(summary.health.level, "degraded");
    EXPECT_GT(summary.resources.ram_mb_used, 0u) << "the starting QEMU is measured";
    EXPECT_EQ(summary.resources.ram_mb_allocated, 128u);
    EXPECT_TRUE(summary.missingAssets.empty());
    EXPECT_TRUE(summary.snapshots.empty());
  } else if (row.call == "suspend") {
    EXPECT_EQ(mobile_runtime_suspend(host), Done{});
    EXPECT_EQ(read_runtime_status(host).state, "suspended");
  }
  EXPECT_LT(Clock::now() - asked, kAtOnce) << row.call << " waited for the start";

  if (row.call == "stop") {
    // The start ends at once and leaves the stop's state.
    const auto answer = start.wait(kAtOnce);
    ASSERT_TRUE(answer) << "the start still waits after the stop";
    EXPECT_EQ(*answer, Done(std::unexpected(std::string("runtime stopped while starting"))));
    EXPECT_EQ(read_runtime_status(host).state, "installed");
    EXPECT_EQ(real.event_kinds(), (Strings{"runtime.started", "runtime.stopped"}));
    return;
  }
  ASSERT_FALSE(start.done()) << row.call << " ended the start";
  // The device comes: the start ends "running" whatever was written
  // meanwhile (the last write wins).
  adb.script(testing::booted_device_script(serial));
  const auto answer = start.wait(20s);
  ASSERT_TRUE(answer) << "the start did not end once its device came";
  EXPECT_EQ(*answer, Done{});
  EXPECT_EQ(read_runtime_status(host).state, "running");
  EXPECT_EQ(host.state.lock()->serial, serial);
  EXPECT_EQ(emulator_child(host), emulator) << "one QEMU all along";
  const Strings events = row.call == "suspend"
                             ? Strings{"runtime.started", "runtime.suspended", "runtime.ready"}
                             : Strings{"runtime.started", "runtime.ready"};
  EXPECT_EQ(real.event_kinds(), events);
  EXPECT_EQ(mobile_runtime_stop(host), Done{});
}

INSTANTIATE_TEST_SUITE_P(OneAndFiveSecondsIn, StartOverlaps,
                         ::testing::Values(Overlap{"stop", 1s}, Overlap{"stop", 5s}, Overlap{"start", 1s},
                                           Overlap{"start", 5s}, Overlap{"health", 1s}, Overlap{"health", 5s},
                                           Overlap{"summary", 1s}, Overlap{"summary", 5s},
                                           Overlap{"suspend", 1s}, Overlap{"suspend", 5s}),
                         [](const ::testing::TestParamInfo<Overlap>& each) {
                           return each.param.call + "_" + std::to_string(each.param.at.count()) + "ms";
                         });

TEST(QemuThatCannotRun, EndsTheStartAtOnceAndSaysWhy) {
  RealHost real(QUORLANE_SCRIPTED_ADB);
  real.timings.device_wait = 60s;
  ScriptedAdb adb(real.temp.path());
  MobileHost& host = real.build();
  const auto began = Clock::now();
  EXPECT_EQ(mobile_runtime_start(host, {"huge", 4000000000u, 1, "std"}),
            Done(std::unexpected(std::string("qemu exited with exit code 1"))));
  EXPECT_LT(Clock::now() - began, 10s) << "not the device wait's bound";
  const RuntimeStatus status = read_runtime_status(host);
  EXPECT_EQ(status.state, "needs-repair");
  EXPECT_EQ(status.detail, "qemu exited with exit code 1");
  EXPECT_EQ(real.event_kinds(), (Strings{"runtime.started", "runtime.error"}));
  EXPECT_FALSE(runtime_process_alive(emulator_child(host)));

  Strings messages;
  for (const RuntimeLogEntry& entry : mobile_runtime_logs_tail(host, 50)) messages.push_back(entry.message);
  EXPECT_EQ(messages.front(), "starting runtime profile=huge ram=4000000000MB vcpu=1");
  EXPECT_NE(
      std::find(messages.begin(), messages.end(),
                "qemu: qemu-system-x86_64: cannot set up guest memory 'pc.ram': Cannot allocate memory"),
      messages.end())
      << "QEMU's own words reach the log";
  EXPECT_TRUE(fs::exists(host.paths.log_file));
}

}  // namespace
}  // namespace quorlane::mobile
