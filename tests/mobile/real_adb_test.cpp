// The real adb (Debian's) with a server of the test's own and nothing
// listening at the emulator's port: the start ends with the device wait's
// failure and the app commands answer adb's own error text.
#include <gtest/gtest.h>

#include "mobile/commands/app_commands.hpp"
#include "mobile/commands/runtime_commands.hpp"
#include "real_peers.hpp"

namespace quorlane::mobile {
namespace {

using namespace std::chrono_literals;
using testing::RealHost;

constexpr const char* kAdb = "/usr/bin/adb";

class RealAdb : public ::testing::Test {
 protected:
  void SetUp() override {
    // adb keeps its keys under HOME; a throw-away one.
    const char* home = std::getenv("HOME");
    if (home != nullptr) saved_home_ = home;
    ::setenv("HOME", real_.temp.path().c_str(), 1);
  }
  void TearDown() override {
    if (real_.host)
      (void)run_adb(AdbTool{kAdb, real_.children.get(), real_.server_port, 20s, 20s}, {"kill-server"});
    saved_home_ ? ::setenv("HOME", saved_home_->c_str(), 1) : ::unsetenv("HOME");
  }
  // The emulator program runs and listens nowhere: nothing ever answers at
  // its port.
  RealHost real_{kAdb, emulator_that_listens_nowhere()};
  static std::string emulator_that_listens_nowhere() {
    static const platform::testing::TempDir folder;
    const auto script = folder.path() / "qemu";
    platform::testing::write_text(script, "#!/bin/sh\nexec sleep 60\n", true);
    return script.string();
  }
  std::optional<std::string> saved_home_;
};

TEST_F(RealAdb, NothingListeningEndsTheStartWithTheDeviceWaitsFailure) {
  real_.timings.device_wait = 1500ms;
  real_.timings.device_poll = 100ms;
  MobileHost& host = real_.build();
  EXPECT_EQ(mobile_runtime_start(host, {"light", 128, 1, "std"}),
            Done(std::unexpected(std::string("adb: device did not appear before timeout"))));
  EXPECT_EQ(read_runtime_status(host).state, "needs-repair");

  const std::string serial = "127.0.0.1:" + std::to_string(real_.adb_port);
  host.state.lock()->serial = serial;
  const auto listed = mobile_app_list_packages(host);
  ASSERT_FALSE(listed.has_value());
  // adb's own words, trimmed and shown through the echo.
  EXPECT_TRUE(listed.error().ends_with("error: device '" + serial + "' not found")) << listed.error();
  EXPECT_EQ(mobile_app_foreground(host), std::nullopt);
  EXPECT_FALSE(adb_boot_completed(AdbTool{kAdb, real_.children.get(), real_.server_port, 20s, 20s}, serial));
}

}  // namespace
}  // namespace quorlane::mobile
