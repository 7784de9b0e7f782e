// Status, health, resources, the log tail and the health watch.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mobile/commands/runtime_commands.hpp"
#include "mobile/host/reports.hpp"
#include "mobile/host/start.hpp"
#include "mobile_fixture.hpp"
#include "platform/fd.hpp"
#include "support/poison.hpp"

namespace quorlane::mobile {
namespace {

namespace fs = std::filesystem;
using platform::testing::write_text;
using testing::HostFixture;

// Joins level and reason into one string, with "-" for an absent reason, so an expected
// "healthy/-" also asserts that no reason was given.
std::string health(MobileHost& host) {
  const RuntimeHealth h = check_runtime_health(host);
  return h.level + "/" + h.reason.value_or("-");
}

TEST(RuntimeHealth, EachStateHasItsLevel) {
  HostFixture f;
  f.install_components();
  MobileHost& host = f.build();
  struct Case {
    RuntimeState state;
    const char* expected;
  };
  // The states are forced without launching an emulator. That is why running comes out as an
  // exited process, while installed and stopping pass on the strength of the components alone.
  for (const Case& c :
       {Case{RuntimeState::uninstalled, "needs-repair/runtime not installed"},
        Case{RuntimeState::needs_repair, "needs-repair/runtime not installed"},
        Case{RuntimeState::installed, "healthy/-"}, Case{RuntimeState::stopping, "healthy/-"},
        Case{RuntimeState::running, "needs-repair/runtime process exited"},
        Case{RuntimeState::suspended, "degraded/-"}, Case{RuntimeState::starting, "degraded/-"},
        Case{RuntimeState::snapshotting, "degraded/-"}, Case{RuntimeState::installing, "degraded/-"},
        Case{RuntimeState::updating, "degraded/-"}, Case{RuntimeState::recovering, "degraded/-"}}) {
    set_runtime_state(host, c.state);
    EXPECT_EQ(health(host), c.expected) << runtime_state_name(c.state);
  }
  // The host is still in recovering, the last row of the table, hence the degraded level. The wall
  // time of 1,234 ms since the epoch must come out unchanged as lastCheckAt.
  f.clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'234)));
  EXPECT_EQ(wire::to_json(check_runtime_health(host)),
            R"({"level":"degraded","reason":null,"lastCheckAt":1234})");

  // A second fixture, with adb deleted before the host is built. The state is forced to installed,
  // which was healthy in the table above, so the missing file alone must lower the level.
  HostFixture g;
  g.install_components();
  fs::remove(g.base / "mobile/runtime/adb/adb");
  MobileHost& no_adb = g.build();
  set_runtime_state(no_adb, RuntimeState::installed);
  EXPECT_EQ(health(no_adb), "needs-repair/missing:device-bridge");
  quorlane::testing::poison(host.state);
  EXPECT_EQ(health(host), "needs-repair/state lock poisoned");
}

// Follows one launched emulator from healthy through degraded to gone. A pass returns true only
// when it changes the state, so the order of the steps matters: the degraded check needs the child
// still alive.
TEST(RuntimeHealth, TheWatchMarksARunningRuntimeWhoseEmulatorIsGoneOnce) {
  HostFixture f;
  f.install_components();
  // Must come before the launch, which waits for a listed device that has booted.
  f.device_boots();
  MobileHost& host = f.build();
  ASSERT_TRUE(launch_runtime_vm(host, {"balanced", 4096, 4, "host-vulkan"}).has_value());
  EXPECT_EQ(health(host), "healthy/-");
  EXPECT_FALSE(runtime_health_pass(host));

  // Overrides the getprop reply from device_boots, because the fixture searches its replies from
  // the newest back. The child still runs, so only the bridge is at fault.
  f.on_adb("-s 127.0.0.1:5555 shell 'getprop'", {1, "", "error: closed\n"});
  EXPECT_EQ(health(host), "degraded/device bridge not responding");
  EXPECT_FALSE(runtime_health_pass(host)) << "degraded is left alone";

  f.children->detached().at(0)->exit({platform::ExitStatus::Kind::signaled, 9});
  EXPECT_TRUE(runtime_health_pass(host));
  EXPECT_FALSE(runtime_health_pass(host)) << "nothing more after the change";
  EXPECT_EQ(f.state_name(), "needs-repair");
  const auto events = f.events();
  EXPECT_NE(events.back().find(R"("kind":"health.changed","severity":"warn")"), std::string::npos);
  EXPECT_NE(events.back().find(R"("detail":"runtime process exited","payload":"runtime process exited")"),
            std::string::npos);
  // Once the state is needs-repair, the health reason comes from the state and no longer from the
  // process. The real cause survives only in the status detail, checked next.
  EXPECT_EQ(health(host), "needs-repair/runtime not installed");
  EXPECT_EQ(read_runtime_status(host).detail, "runtime process exited");
  EXPECT_EQ(host.state.lock()->serial, "127.0.0.1:5555") << "the watch keeps the serial";
}

TEST(RuntimeHealth, TheWatchKeepsQemusStandardErrorWithinItsLimit) {
  HostFixture f;
  MobileHost& host = f.build();
  const std::filesystem::path& log = host.paths.log_file;
  std::string lines;
  // Each line is 16 bytes: 8 for "warning ", 7 digits and the newline. The loop ends with the
  // first line that takes the text over the limit, so the pass has to cut. The rising numbers make
  // every line distinct, which lets the suffix check below prove which lines were kept.
  for (int i = 0; lines.size() <= kQemuLogLimit; ++i) lines += fmt::format("warning {:07}\n", i);
  platform::testing::write_text(log, lines);
  // QEMU's own descriptor, as the start opens it.
  platform::Fd qemu(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(qemu.valid());

  runtime_health_pass(host);
  const std::string kept = platform::testing::read_text(log);
  EXPECT_LE(kept.size(), kQemuLogKeep);
  // Dropping a partial line costs at most 15 bytes, so a margin of two lines is enough to catch a
  // cut that throws away too much.
  EXPECT_GT(kept.size(), kQemuLogKeep - 32) << "all the whole lines that fit";
  EXPECT_TRUE(kept.starts_with("warning ")) << "whole lines only";
  EXPECT_TRUE(lines.ends_with(kept)) << "the newest ones";

  // With O_APPEND each write goes to the current end of the file. A descriptor that kept its old
  // offset would write far past the cut and leave a gap of zero bytes.
  ASSERT_TRUE(platform::write_all(qemu.get(), "after the cut\n"));
  EXPECT_EQ(platform::testing::read_text(log), kept + "after the cut\n") << "QEMU writes on at the new end";
  runtime_health_pass(host);
  EXPECT_EQ(platform::testing::read_text(log), kept + "after the cut\n") << "within the limit: untouched";
}

TEST(RuntimeStatus, StateVersionDetailAndThePoisonedFallback) {
  HostFixture f;
  MobileHost& host = f.build();
  // No components were installed in this fixture, so the detail names all three, separated by
  // commas.
  EXPECT_EQ(
      wire::to_json(read_runtime_status(host)),
      R"({"state":"uninstalled","version":"1.0.0","detail":"missing:virtualization-engine,device-bridge,system-image"})");
  quorlane::testing::poison(host.state);
  EXPECT_EQ(wire::to_json(read_runtime_status(host)),
            R"({"state":"needs-repair","version":null,"detail":"state lock poisoned"})");
  EXPECT_TRUE(mobile_runtime_logs_tail(host, std::nullopt).empty());
}

TEST(RuntimeResources, OurEmulatorsFiguresAndTheInstanceFolderWithoutLinks) {
  HostFixture f;
  f.install_components();
  f.list_devices("127.0.0.1:5555\tdevice\n");
  MobileHost& host = f.build();
  // Nothing has been launched yet, so the memory and GPU figures are those of the host as built.
  // The light launch further down replaces them with 1024 and "std".
  EXPECT_EQ(
      wire::to_json(read_runtime_resources(host)),
      R"({"ramMbAllocated":4096,"ramMbUsed":0,"cpuPercent":0.0,"gpuMode":"host-vulkan","storageMbUsed":0})");

  // One byte short of a mebibyte (1,048,576), so whole megabytes round down to 0. The link leads
  // to 3 MiB, and following it would give 3.
  write_text(host.paths.instance_dir / "a.bin", std::string(1'048'575, 'x'));
  write_text(f.temp.path() / "big/blob", std::string(3 << 20, 'x'));
  fs::create_directory_symlink(f.temp.path() / "big", host.paths.instance_dir / "link");
  EXPECT_EQ(read_runtime_resources(host).storage_mb_used, 0u) << "1,048,575 bytes and a link";
  // One more byte, in the snapshots folder, brings the sum to exactly 1,048,576, which shows that
  // both folders count towards the same total.
  write_text(host.paths.snapshots_dir / "b.bin", "x");
  EXPECT_EQ(read_runtime_resources(host).storage_mb_used, 1u);

  ASSERT_TRUE(launch_runtime_vm(host, {"light", 1024, 1, "std"}).has_value());
  const auto pid = f.children->detached().at(0)->pid();
  // The table entry carries the launched child's own pid, which is how the report finds its
  // memory: 300 << 20 bytes is 300 MB.
  f.processes.start({pid, "qemu-system-x86_64", std::nullopt, 0, 12.5F, 300ull << 20});
  const RuntimeResources used = read_runtime_resources(host);
  EXPECT_EQ(used.ram_mb_allocated, 1024u);
  EXPECT_EQ(used.ram_mb_used, 300u);
  EXPECT_EQ(used.gpu_mode, "std");

  // A process that took the id of our ended emulator is not measured.
  f.children->detached().at(0)->exit({platform::ExitStatus::Kind::exited, 0});
  EXPECT_EQ(read_runtime_resources(host).ram_mb_used, 0u);

  // Figures that depend on the state fall back to "none" and 0, while the storage is read from the
  // folders and needs no lock.
  quorlane::testing::poison(host.state);
  const RuntimeResources poisoned = read_runtime_resources(host);
  EXPECT_EQ(poisoned.gpu_mode, "none");
  EXPECT_EQ(poisoned.ram_mb_allocated, 0u);
  EXPECT_EQ(poisoned.storage_mb_used, 1u) << "measured all the same";
}

TEST(RuntimeResources, CpuIsOurEmulatorsShareBetweenTwoReadings) {
  HostFixture f;
  f.install_components();
  f.device_boots();
  MobileHost& host = f.build();
  ASSERT_TRUE(launch_runtime_vm(host, {"light", 1024, 1, "std"}).has_value());
  const auto child = f.children->detached().at(0);
  // Run at once as a lambda so that the lock is released before the reports below take it. The
  // result is the moment of the start's own reading, from which the first window is measured.
  const auto first = [&] {
    auto reading = host.cpu_reading.lock();
    EXPECT_EQ(reading->emulator.get(), child.get()) << "the start reads the new emulator";
    EXPECT_EQ(reading->cpu_time, std::chrono::nanoseconds(0));
    return reading->at;
  }();
  // The CPU time passed in is the process's running total, not an increase since the last call.
  const auto used = [&](std::chrono::milliseconds cpu) {
    // The table's own share (99) is not what the report gives.
    f.processes.start({child->pid(), "qemu-system-x86_64", std::nullopt, 0, 99.0F, 1ull << 20, cpu});
    return read_runtime_resources(host).cpu_percent;
  };
  // The launch may have moved the fake clock by sleeping, so only the remainder is added, which
  // makes the window exactly 4 s.
  f.clock.advance(std::chrono::seconds(4) - (f.clock.monotonic_now() - first));
  EXPECT_FLOAT_EQ(used(std::chrono::milliseconds(1'000)), 25.0F) << "1 s of CPU in the 4 s since the start";

  // Computed afresh this would be 0.4 s in 0.5 s, or 80; the earlier 25 is repeated instead.
  f.clock.advance(std::chrono::milliseconds(500));
  EXPECT_FLOAT_EQ(used(std::chrono::milliseconds(1'400)), 25.0F) << "a window under 1 s gives the last share";
  // The short window did not replace the stored reading. The base is still 1,000 ms of CPU, 2 s
  // ago: (5,000 - 1,000) / 2,000 gives 200, whereas starting from the 1,400 ms reading would give
  // 240.
  f.clock.advance(std::chrono::milliseconds(1'500));
  EXPECT_FLOAT_EQ(used(std::chrono::milliseconds(5'000)), 200.0F) << "4 s of CPU in 2 s: two CPUs busy";
  f.clock.advance(std::chrono::seconds(10));
  EXPECT_FLOAT_EQ(used(std::chrono::milliseconds(5'000)), 0.0F) << "idle";

  // No reading of this emulator yet: this one is the first, nothing to compare with.
  *host.cpu_reading.lock() = {};
  EXPECT_FLOAT_EQ(used(std::chrono::milliseconds(9'000)), 0.0F);
  // The reading just taken is now the base: 1 s of CPU in 2 s.
  f.clock.advance(std::chrono::seconds(2));
  EXPECT_FLOAT_EQ(used(std::chrono::milliseconds(10'000)), 50.0F);
  quorlane::testing::poison(host.cpu_reading);
  f.clock.advance(std::chrono::seconds(2));
  // The same figures as the step before would give 50. The 0 shows that the old reading was
  // discarded, and the lock is usable again afterwards.
  EXPECT_FLOAT_EQ(used(std::chrono::milliseconds(11'000)), 0.0F) << "a poisoned reading starts over";
  EXPECT_FALSE(host.cpu_reading.is_poisoned());
}

TEST(RuntimeLogs, TheTailDefaultsTo200) {
  HostFixture f;
  MobileHost& host = f.build();
  // Messages "0" to "249". The newest 200 begin at 250 - 200 = 50, oldest first. An explicit 0
  // means no entries, not the default, and a larger count gives just what there is.
  for (int i = 0; i < 250; ++i) push_runtime_log(host, std::to_string(i));
  const auto tail = mobile_runtime_logs_tail(host, std::nullopt);
  ASSERT_EQ(tail.size(), 200u);
  EXPECT_EQ(tail.front().message, "50");
  EXPECT_EQ(mobile_runtime_logs_tail(host, 0u).size(), 0u);
  EXPECT_EQ(mobile_runtime_logs_tail(host, 5000u).size(), 250u);
}

}  // namespace
}  // namespace quorlane::mobile
