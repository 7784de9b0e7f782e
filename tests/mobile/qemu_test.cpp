// Real QEMU 7.2 under TCG on a disk that only halts: the monitor exchange as QEMU
// speaks it, and the whole runtime with the scripted adb: start to
// running, suspend, snapshot, resume, restore, prune, stop, and a killed
// emulator seen by the health watch.
#include <gtest/gtest.h>
#include <signal.h>

#include "mobile/commands/runtime_commands.hpp"
#include "mobile/host/lifecycle.hpp"
#include "mobile/host/reports.hpp"
#include "mobile/qmp/qmp_client.hpp"
#include "platform/socket_folder.hpp"
#include "real_peers.hpp"
#include "wire/reader.hpp"

namespace quorlane::mobile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RealHost;
using testing::ScriptedAdb;
using Strings = std::vector<std::string>;

// A failure comes back as a string starting "error: ", so a check against "running" fails and
// prints the client's own message.
std::string run_status(QmpClient& client) {
  const auto status = qmp_execute(client, "query-status");
  return status ? std::string((*status)["return"]["status"].as_string()) : "error: " + status.error();
}

// A QEMU of our own argument list, its monitor up.
struct Emulator {
  // The steps use EXPECT because gtest's ASSERT returns from the function, which a constructor
  // does not allow. After a failed spawn child stays null, and the test has to check it before
  // going on.
  Emulator() {
    const fs::path image = temp.path() / "system.img";
    testing::write_idle_system_image(image);
    overlay = temp.path() / "a,b" / "overlay.qcow2";  // a comma, as QEMU must be told
    paths.qmp_dir = temp.path() / "qmp";
    paths.qmp_socket = paths.qmp_dir / "qmp.sock";
    paths.instance_dir = temp.path();
    // qemu-img makes the file but not its folder, so "a,b" has to exist first.
    fs::create_directories(overlay.parent_path());
    // The guest writes to a qcow2 overlay with the raw image as its backing file. The savevm calls
    // in the test need this, as a raw disk cannot hold internal snapshots.
    const auto made = platform::testing::run_tool(
        {"/usr/bin/qemu-img", "create", "-f", "qcow2", "-b", image.string(), "-F", "raw", overlay.string()});
    EXPECT_TRUE(made.has_value()) << made.error();
    EXPECT_TRUE(platform::make_socket_folder(paths.qmp_dir).has_value());
    platform::ChildSpec spec;
    spec.program = testing::kQemu;
    spec.args = qemu_arguments({"t", 128, 1, "std"}, overlay, testing::free_port(), paths.qmp_socket, false);
    auto spawned = runner.spawn_detached(spec);
    EXPECT_TRUE(spawned.has_value()) << spawned.error();
    if (spawned) child = *spawned;
    EXPECT_TRUE(testing::wait_for_monitor(paths.qmp_socket, 20s)) << "QEMU's monitor did not come up";
  }
  // Runs before the members are destroyed, so QEMU is killed and waited for while its folder
  // object still exists. The results are dropped because the test may already have ended QEMU with
  // "quit".
  ~Emulator() {
    if (child) {
      (void)child->kill();
      (void)child->wait_for(10s);
    }
  }
  // Declared first and so destroyed last, after the runner and the child handle whose files lie
  // under it.
  platform::testing::TempDir temp;
  fs::path overlay;
  MobileRuntimePaths paths;
  platform::linux_backend::PosixChildRunner runner;
  std::shared_ptr<platform::DetachedChild> child;
};

TEST(QemuMonitor, SpeaksTheProtocolAndReportsMonitorErrors) {
  Emulator qemu;
  ASSERT_TRUE(qemu.child);
  auto client = qmp_connect(qemu.paths.qmp_socket);
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_EQ(run_status(*client), "running");

  const auto stopped = qmp_execute(*client, "stop");
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(wire::dump_json(*stopped), R"({"return":{}})") << "the STOP event before the reply is skipped";
  EXPECT_EQ(run_status(*client), "paused");
  ASSERT_TRUE(qmp_execute(*client, "cont").has_value());
  EXPECT_EQ(run_status(*client), "running");

  // A monitor command that succeeds without output gives an empty text, so success here is the
  // empty string and not just a value.
  EXPECT_EQ(qmp_monitor_command(*client, "savevm t1"), std::string(""));
  const auto listed = qmp_monitor_command(*client, "info snapshots");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_NE(listed->find("t1"), std::string::npos) << *listed;
  EXPECT_TRUE(qmp_monitor_command(*client, "loadvm t1").has_value());
  // QEMU sends this complaint as the text of an ordinary reply; the "qmp monitor: " prefix shows
  // that the client turned it into a failure.
  const auto missing = qmp_monitor_command(*client, "loadvm nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "qmp monitor: Error: Snapshot 'nope' does not exist in one or more devices");
  EXPECT_TRUE(qmp_monitor_command(*client, "delvm t1").has_value());
  // Since a second delete answers just like the first, delvm's answer does not prove that the tag
  // existed. The listing below is what shows that t1 is gone.
  EXPECT_EQ(qmp_monitor_command(*client, "delvm t1"), std::string(""))
      << "QEMU deletes a missing tag silently";
  EXPECT_EQ(qmp_monitor_command(*client, "info snapshots")->find("t1"), std::string::npos);

  // The 38 characters are "qmp error: " (11) and the class member with its comma (27). The
  // description that follows is QEMU's wording and is left out of the comparison.
  EXPECT_EQ(qmp_execute(*client, "no-such-command").error().substr(0, 38),
            R"(qmp error: {"class":"CommandNotFound",)");
  // The reply to quit arrives before the process has ended, so the exit is waited for separately.
  const auto quit = qmp_execute(*client, "quit");
  ASSERT_TRUE(quit.has_value()) << quit.error();
  EXPECT_TRUE(qemu.child->wait_for(10s).has_value()) << "QEMU ends after quit";
}

TEST(QemuRuntime, StartsSuspendsSnapshotsResumesAndStops) {
  RealHost real(QUORLANE_SCRIPTED_ADB);
  ScriptedAdb adb(real.temp.path());
  const std::string serial = "127.0.0.1:" + std::to_string(real.adb_port);
  // Inside the raw strings \n and \t stay as two characters each and are JSON escapes for the
  // script's reader. The list also names emulator-5554, so the serial check after the start shows
  // that the host took the device at its own address and not the first one listed.
  adb.script(
      R"({"rules": [{"args": ["devices"], "from": 3, "out": "List of devices attached\nemulator-5554\tdevice\n)" +
      serial + R"(\tdevice\n\n"}, {"args": ["-s", ")" + serial +
      R"(", "shell", "'getprop'", "'sys.boot_completed'"], "out": "1\n"}]})");
  MobileHost& host = real.build();
  ASSERT_EQ(read_runtime_status(host).state, "installed");
  ASSERT_EQ(real.data.native().size(), 200u);
  // A Linux socket address holds 108 bytes with the closing zero, which leaves 107 for the path.
  // The data folder's 200 characters force the socket elsewhere, and the check on qmp_socket below
  // finds it under the short "run" folder.
  EXPECT_GT(host.paths.instance_dir.native().size(), 107u) << "no socket could lie in the instance folder";

  ASSERT_EQ(mobile_runtime_start(host, {"light", 128, 1, "std"}), Done{});
  EXPECT_EQ(read_runtime_status(host).state, "running");
  EXPECT_EQ(host.state.lock()->serial, serial);
  // The start's "running" rests on what the scripted adb says about the device, which tells
  // nothing about QEMU's monitor. The suspend below needs that monitor, so it is waited for here.
  ASSERT_TRUE(testing::wait_for_monitor(host.paths.qmp_socket, 20s));
  EXPECT_EQ(host.paths.qmp_socket.parent_path().parent_path(), real.temp.path() / "run");
  EXPECT_TRUE(fs::exists(host.paths.overlay_path)) << "made by the real qemu-img";

  ASSERT_EQ(mobile_runtime_suspend(host), Done{});
  {
    // The client lives in its own block so that its connection closes before the next host call:
    // QEMU serves one client at a time on a monitor socket. The blocks further down do the same.
    auto client = qmp_connect(host.paths.qmp_socket);
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(run_status(*client), "paused");
  }
  const auto saved = mobile_runtime_snapshot_save(host, "manual");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(read_runtime_status(host).state, "suspended") << "back to the state before the save";
  ASSERT_EQ(mobile_runtime_snapshot_list(host).size(), 1u);
  ASSERT_EQ(mobile_runtime_resume(host), Done{});
  {
    auto client = qmp_connect(host.paths.qmp_socket);
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(run_status(*client), "running");
  }
  ASSERT_EQ(mobile_runtime_snapshot_restore(host, saved->id), Done{});
  // An id that was not saved gets as far as QEMU, whose refusal comes back as the error. It leaves
  // no second "snapshot.restored" in the events checked below.
  EXPECT_TRUE(
      mobile_runtime_snapshot_restore(host, "snap-none-1").error().starts_with("qmp monitor: Error: "));
  // A policy of 0 keeps no snapshot. The empty list alone could be the host's own record, so QEMU
  // is asked for the tag as well.
  mobile_runtime_snapshot_prune(host, PrunePolicy{0});
  EXPECT_TRUE(mobile_runtime_snapshot_list(host).empty());
  {
    auto client = qmp_connect(host.paths.qmp_socket);
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(qmp_monitor_command(*client, "info snapshots")->find(saved->id), std::string::npos)
        << "the prune's delvm reached QEMU";
  }

  // Taken before the stop, so the exit status can be read from this handle whatever the host does
  // with its own.
  const auto emulator = emulator_child(host);
  ASSERT_EQ(mobile_runtime_stop(host), Done{});
  EXPECT_TRUE(emulator->exit_status().has_value()) << "the emulator is gone when the stop answers";
  EXPECT_EQ(read_runtime_status(host).state, "installed");
  // The whole list is compared in order, so an extra event fails too: the prune and the refused
  // restore add none.
  EXPECT_EQ(real.event_kinds(),
            (Strings{"runtime.started", "runtime.ready", "runtime.suspended", "snapshot.created",
                     "runtime.resumed", "snapshot.restored", "runtime.stopped"}));

  const auto calls = adb.calls();
  // Guards the indexing below, which would otherwise run past the end of a short list.
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(calls[0]["args"], wire::Json::array({"connect", serial}));
  EXPECT_EQ(calls[1]["args"], wire::Json::array({"devices"}));
  EXPECT_EQ(calls[2]["args"], wire::Json::array({"connect", serial})) << "connected again between polls";
  for (const auto& call : calls) {
    EXPECT_EQ(call["serverPort"], std::to_string(real.server_port)) << "never the machine's own adb server";
  }
}

TEST(QemuRuntime, TheHealthWatchSeesAKilledEmulator) {
  RealHost real(QUORLANE_SCRIPTED_ADB);
  ScriptedAdb adb(real.temp.path());
  const std::string serial = "127.0.0.1:" + std::to_string(real.adb_port);
  adb.script(testing::booted_device_script(serial));
  MobileHost& host = real.build();
  ASSERT_EQ(mobile_runtime_start(host, {"light", 128, 1, "std"}), Done{});
  // A pass answers false while the emulator is as it was, and true below on the pass that finds it
  // dead.
  EXPECT_FALSE(runtime_health_pass(host));
  EXPECT_EQ(check_runtime_health(host).level, "healthy");

  const auto emulator = emulator_child(host);
  // The signal goes straight to the pid and not through the child handle or the host, so the host
  // has to find out by itself.
  ASSERT_EQ(::kill(static_cast<pid_t>(emulator->pid()), SIGKILL), 0);
  // SIGKILL takes effect a little after kill returns. Without this wait the next pass could still
  // find the process alive.
  ASSERT_TRUE(emulator->wait_for(10s).has_value());
  EXPECT_TRUE(runtime_health_pass(host));
  EXPECT_EQ(read_runtime_status(host).detail, "runtime process exited");
  EXPECT_EQ(real.event_kinds().back(), "health.changed");
  EXPECT_EQ(read_runtime_resources(host).ram_mb_used, 0u);
}

}  // namespace
}  // namespace quorlane::mobile
