// The mobile runtime's commands through the headless bridge: the real
// dispatcher, binder and argument readers over a MobileHost on fake
// children and a fake clock, and the start-up that registers the host.
#include <gtest/gtest.h>

#include "framework/app_core.hpp"
#include "main/bridge_harness.hpp"
#include "main/mobile_setup.hpp"
#include "mobile/mobile_fixture.hpp"
#include "platform/linux/support.hpp"
#include "wire/reader.hpp"

namespace quorlane::testing {
namespace {

// Each test sends commands as JSON and compares the answers, so wrong arguments, the command's own
// errors and successes are told apart by their text. The fixture scripts what the fake children
// say, builds the host and hands it to the harness, where the commands find it. The first two
// tests take the runtime from installed to running before the commands that need it. The last
// starts with no host and lets the start-up code register one.
HarnessAnswer ok(std::string json) { return {"ok", std::move(json)}; }
HarnessAnswer err(std::string text) { return {"err", std::move(text)}; }

class MobileCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ensure_core_application(); }
  void SetUp() override {
    // The components and the adb answers are scripted before build, so the host finds an installed
    // runtime and one attached device. With these answers a start ends in the state "running".
    fixture_.install_components();
    fixture_.list_devices("127.0.0.1:5555\tdevice\n");
    fixture_.on_adb("-s 127.0.0.1:5555 shell 'getprop'", {0, "1\n", ""});
    fixture_.build();
    (void)harness_.handle().core().states().manage(std::move(fixture_.host));
  }
  HarnessAnswer send(const std::string& command, const std::string& json = "{}") {
    return harness_.send_json(command, json);
  }
  // Declared before harness_, so it outlives the host the harness holds.
  mobile::testing::HostFixture fixture_;
  BridgeHarness harness_;
};

TEST_F(MobileCommands, TheRuntimeAnswersThroughTheBridge) {
  EXPECT_EQ(send("mobile_runtime_status"), ok(R"({"state":"installed","version":"1.0.0","detail":null})"));
  EXPECT_EQ(send("mobile_runtime_start", R"({"profile":{"id":"balanced","vcpu":4,"gpuMode":"host-vulkan"}})"),
            err("invalid args `profile` for command `mobile_runtime_start`: missing field `ramMb`"));
  // Two fields are wrong, the negative ramMb and the vcpu given as text, but only the first is
  // reported: reading stops there.
  EXPECT_EQ(send("mobile_runtime_start", R"({"profile":{"id":"b","ramMb":-1,"vcpu":"4","gpuMode":"x"}})"),
            err("invalid args `profile` for command `mobile_runtime_start`: invalid value: integer `-1`, "
                "expected u32"));
  EXPECT_EQ(send("mobile_runtime_start"), err("invalid args `profile` for command `mobile_runtime_start`: "
                                              "command mobile_runtime_start missing required key profile"));
  // A struct may also come as a list in field order: id, ramMb, vcpu, gpuMode. The resources below
  // show 4096 and host-vulkan from this list.
  EXPECT_EQ(send("mobile_runtime_start", R"({"profile":["balanced",4096,4,"host-vulkan"]})"), ok("null"));
  EXPECT_EQ(send("mobile_runtime_status"), ok(R"({"state":"running","version":"1.0.0","detail":null})"));
  // Only the fixed start is compared, and 33 is the exact length of the expected text. Change the
  // two together.
  EXPECT_EQ(send("mobile_runtime_health").value.substr(0, 33), R"({"level":"healthy","reason":null,)");
  EXPECT_EQ(
      send("mobile_runtime_resources"),
      ok(R"({"ramMbAllocated":4096,"ramMbUsed":0,"cpuPercent":0.0,"gpuMode":"host-vulkan","storageMbUsed":0})"));
  const auto tail = send("mobile_runtime_logs_tail", R"({"n":1})");
  // The closing bracket in the expected text makes this the last entry of the tail.
  EXPECT_NE(tail.value.find(R"("level":"info","message":"runtime ready"}])"), std::string::npos)
      << tail.value;

  EXPECT_EQ(send("mobile_runtime_snapshot_list"), ok("[]"));
  // No policy and a policy without a limit are both accepted. An empty list is not, because the
  // list form needs its one element.
  EXPECT_EQ(send("mobile_runtime_snapshot_prune", R"({"policy":null})"), ok("null"));
  EXPECT_EQ(send("mobile_runtime_snapshot_prune", R"({"policy":{"keep":null}})"), ok("null"));
  EXPECT_EQ(send("mobile_runtime_snapshot_prune", R"({"policy":[]})"),
            err("invalid args `policy` for command `mobile_runtime_snapshot_prune`: "
                "invalid length 0, expected struct PrunePolicy with 1 element"));
  EXPECT_EQ(send("mobile_runtime_snapshot_save", R"({"kind":"a/b"})").kind, "err");
  // "manual" is accepted as a kind, unlike "a/b" before it, so the command gets as far as the QMP
  // socket. The fake children create none, hence the system's "No such file" error.
  EXPECT_EQ(send("mobile_runtime_snapshot_save", R"({"kind":"manual"})"),
            err("qmp connect: No such file or directory (os error 2)"));
  EXPECT_EQ(send("mobile_runtime_snapshot_restore", R"({"id":5})"),
            err("invalid args `id` for command `mobile_runtime_snapshot_restore`: invalid type: integer `5`, "
                "expected a string"));
  // Suspend needs the same socket and fails the same way. The runtime can still be stopped
  // afterwards.
  EXPECT_EQ(send("mobile_runtime_suspend"), err("qmp connect: No such file or directory (os error 2)"));

  EXPECT_EQ(send("mobile_runtime_stop"), ok("null"));
  EXPECT_EQ(send("mobile_runtime_remove"), ok("null"));
  EXPECT_EQ(send("mobile_runtime_status").value.substr(0, 22), R"({"state":"uninstalled")");
}

TEST_F(MobileCommands, TheAppCommandsAnswerThroughTheBridge) {
  // Without a running runtime, listing packages is an error, but asking for the foreground app is
  // answered with null.
  EXPECT_EQ(send("mobile_app_list_packages"), err("runtime not running"));
  EXPECT_EQ(send("mobile_app_foreground"), ok("null"));
  ASSERT_EQ(send("mobile_runtime_start", R"({"profile":["balanced",4096,4,"std"]})"), ok("null"));

  EXPECT_EQ(send("mobile_app_list_packages"), ok("[]"));
  const auto launched = send("mobile_app_launch", R"({"package":"com.example.game"})");
  // The text is compared up to the start time, whose value is left open.
  EXPECT_EQ(launched.value.substr(0, 24), R"({"pid":null,"startedAt":)") << launched.value;
  // The name would become part of a shell command on the device, so one with a semicolon is
  // refused, and the error quotes it.
  EXPECT_EQ(send("mobile_app_launch", R"({"package":"com.example.game;reboot"})"),
            err(R"(invalid package name "com.example.game;reboot")"));
  EXPECT_EQ(send("mobile_app_stop", R"({"package":"com.example.game"})"), ok("null"));
  EXPECT_EQ(send("mobile_app_uninstall", R"({"package":"com.example.game"})"), ok("null"));
  EXPECT_EQ(send("mobile_app_install", R"({"request":{"apkPath":"/tmp/x.apk"}})"),
            err("invalid args `request` for command `mobile_app_install`: missing field `packageName`"));
  // The list form is read without complaint, with null for the path; it is the command itself that
  // then asks for one. Above, a missing packageName already fails while the arguments are read.
  EXPECT_EQ(send("mobile_app_install", R"({"request":["com.a",null]})"), err("apk-path-required"));
  EXPECT_EQ(send("mobile_app_install", R"({"request":{"packageName":"com.a","apkPath":"/tmp/x.apk"}})"),
            ok("null"));
  EXPECT_EQ(send("mobile_app_foreground"), ok("null"));
  // back() is the latest adb run, so this check has to come directly after the foreground call.
  // Each word after "shell" is quoted by itself, so the device's shell takes it as one word.
  EXPECT_EQ(
      fixture_.adb_runs().back(),
      (std::vector<std::string>{"-s", "127.0.0.1:5555", "shell", "'dumpsys'", "'activity'", "'activities'"}));
}

TEST(MobileStartUp, RegistersTheHostUnderTheDataFolder) {
  ensure_core_application();
  platform::testing::TempDir data;
  const char* before = std::getenv("XDG_DATA_HOME");
  // The text is copied, because the pointer from getenv may no longer be good once setenv has
  // changed the variable.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  {
    // The inner block ends the harness before the data home is put back, so it works in the
    // temporary folder to its end.
    BridgeHarness harness;
    // Without the start-up the command finds no host, and the error names the missing state.
    EXPECT_EQ(harness.send_json("mobile_runtime_status", "{}"),
              err("state for key `state` of command `mobile_runtime_status` is not registered with the "
                  "application"));
    main_app::init_mobile_runtime(harness.handle());
    EXPECT_EQ(harness.send_json("mobile_runtime_status", "{}").kind, "ok");
    // The folders are there although no snapshot was taken.
    EXPECT_TRUE(std::filesystem::is_directory(data.path() / "com.quorlane.pc/mobile/instance/snapshots"));
  }
  // Put back as it was, and removed if it was not set, so that later tests in the same process are
  // not affected.
  saved ? ::setenv("XDG_DATA_HOME", saved->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace quorlane::testing
