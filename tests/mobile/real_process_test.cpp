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

}  // namespace
}  // namespace quorlane::mobile
