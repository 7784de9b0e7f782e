// The emulator's CPU use as the resources report measures it, on a real
// child of the host: a stand-in emulator that spins, and one that sleeps,
// started by the runtime start as it starts QEMU and read from /proc.
#include <gtest/gtest.h>

#include <thread>

#include "mobile/commands/runtime_commands.hpp"
#include "mobile/host/lifecycle.hpp"
#include "mobile/host/reports.hpp"
#include "real_peers.hpp"

namespace quorlane::mobile {
namespace {

using namespace std::chrono_literals;

struct Case {
  const char* name;
  const char* script;
  float at_least;
  float at_most;
};

TEST(RealEmulatorProcess, CpuPercentIsTheChildsShareBetweenTwoReports) {
  const Case cases[] = {
      // One CPU busy; the machine is shared, so a part of it is enough.
      {"spins", "#!/bin/sh\nwhile :; do :; done\n", 40.0F, 110.0F},
      {"sleeps", "#!/bin/sh\nexec sleep 60\n", 0.0F, 5.0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir tools;
    platform::testing::write_text(tools.path() / "emulator", c.script, true);
    testing::RealHost real(QUORLANE_SCRIPTED_ADB, (tools.path() / "emulator").string());
    const testing::ScriptedAdb adb(real.temp.path());
    adb.script(testing::booted_device_script("127.0.0.1:" + std::to_string(real.adb_port)));
    MobileHost& host = real.build();
    ASSERT_EQ(mobile_runtime_start(host, {"light", 512, 1, "std"}), Done{});
    const auto emulator = emulator_child(host);
    ASSERT_TRUE(emulator);

    (void)read_runtime_resources(host);
    std::this_thread::sleep_for(1500ms);
    const RuntimeResources measured = read_runtime_resources(host);
    EXPECT_GE(measured.cpu_percent, c.at_least);
    EXPECT_LE(measured.cpu_percent, c.at_most);

    ASSERT_EQ(mobile_runtime_stop(host), Done{});
    EXPECT_EQ(read_runtime_resources(host).cpu_percent, 0.0F) << "no emulator, no CPU";
  }
}

TEST(RealEmulatorProcess, AHungAdbHoldsTheHealthCheckOnlyToItsBoundAndLeavesNothingBehind) {
  platform::testing::TempDir tools;
  platform::testing::write_text(tools.path() / "emulator", "#!/bin/sh\nexec sleep 60\n", true);
  // adb as scripted until the test says hang: then it waits on a child of
  // its own, as an adb whose server never answers does.
  const auto flag = tools.path() / "hang";
  const auto child_pid = tools.path() / "child.pid";
  platform::testing::write_text(tools.path() / "adb",
                                "#!/bin/sh\nif [ -e '" + flag.string() + "' ]; then sleep 300 & echo $! > '" +
                                    child_pid.string() +
                                    "'; wait; fi\nexec '" QUORLANE_SCRIPTED_ADB "' \"$@\"\n",
                                true);
  testing::RealHost real((tools.path() / "adb").string(), (tools.path() / "emulator").string());
  real.timings.health_adb_limit = 1s;
  const testing::ScriptedAdb adb(real.temp.path());
  adb.script(testing::booted_device_script("127.0.0.1:" + std::to_string(real.adb_port)));
  MobileHost& host = real.build();
  ASSERT_EQ(mobile_runtime_start(host, {"light", 512, 1, "std"}), Done{});
  EXPECT_EQ(check_runtime_health(host).level, "healthy");

  platform::testing::write_text(flag, "");
  for (const bool watch : {false, true}) {
    SCOPED_TRACE(watch ? "the watch" : "the command");
    std::filesystem::remove(child_pid);
    const auto began = std::chrono::steady_clock::now();
    if (watch) {
      EXPECT_FALSE(runtime_health_pass(host)) << "degraded changes nothing";
    } else {
      EXPECT_EQ(check_runtime_health(host).reason, "device bridge not responding");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "far within adb's own bound of 60 s";
    const std::string pid = platform::testing::read_text(child_pid);
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(platform::testing::wait_until(
        [&] { return testing::process_ended(static_cast<std::uint32_t>(std::stoul(pid))); }, 5s))
        << "adb's own child went with it";
  }
  EXPECT_EQ(read_runtime_status(host).state, "running");
  ASSERT_EQ(mobile_runtime_stop(host), Done{});
}

}  // namespace
}  // namespace quorlane::mobile
