// Start, stop, suspend, resume and removal with fake children, a fake
// clock (sleeps move it) and a scripted monitor socket.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <memory>

#include "mobile/host/known_emulator.hpp"
#include "mobile/host/lifecycle.hpp"
#include "mobile/host/start.hpp"
#include "mobile_fixture.hpp"
#include "support/poison.hpp"

namespace quorlane::mobile {
namespace {

namespace fs = std::filesystem;
using platform::testing::write_text;
using testing::AdbReply;
using testing::FakeMonitor;
using testing::HostFixture;
using Strings = std::vector<std::string>;

// The fields are the profile id, the memory in megabytes, the number of processors and the GPU
// mode. They end up in -m, -smp and -vga, as the argument list below shows.
const StartProfile kBalanced{"balanced", 4096, 4, "host-vulkan"};

// Each test builds its host itself, after SetUp, so it can still change files and variables first.
// Until device_comes_up is called, adb lists a foreign device as ready and the emulator's own
// serial as offline, which keeps a start waiting.
class RuntimeStart : public ::testing::Test {
 protected:
  void SetUp() override {
    f.install_components();
    // A port other than the default 5555 makes the two ends of the port forwarding differ, so a
    // mix-up of host and guest port would show.
    f.env["QUORLANE_MOBILE_ADB_PORT"] = "6555";
    f.list_devices("emulator-5554\tdevice\n127.0.0.1:6555\toffline\n");
  }
  // The emulator's own serial comes up after the first poll.
  void device_comes_up() {
    // The spaces around the line and the carriage return in the boot answer must be trimmed before
    // they are compared, or the device would never count as ready.
    f.list_devices("emulator-5554\tdevice\n  127.0.0.1:6555\tdevice  \n");
    f.on_adb("-s 127.0.0.1:6555 shell 'getprop' 'sys.boot_completed'", {0, "1\r\n", ""});
  }
  std::vector<std::string> logs() {
    std::vector<std::string> out;
    // 1000 is the ring's full size, so this returns the whole log, oldest first.
    for (const auto& entry : f.host->state.lock()->logs.newest(1000)) out.push_back(entry.message);
    return out;
  }
  HostFixture f;
};

TEST_F(RuntimeStart, ReachesRunningWithTheEmulatorsOwnSerial) {
  device_comes_up();
  MobileHost& host = f.build();
  // With qemu-img in QEMU's folder the start can make the overlay disk, which is the first of the
  // four runs checked below.
  write_text(f.base / "mobile/runtime/qemu/qemu-img", "", true);
  ASSERT_TRUE(launch_runtime_vm(host, kBalanced).has_value());

  EXPECT_EQ(f.state_name(), "running");
  EXPECT_EQ(f.event_kinds(), (Strings{"runtime.started", "runtime.ready"}));
  EXPECT_EQ(logs(), (Strings{"starting runtime profile=balanced ram=4096MB vcpu=4", "runtime ready"}));
  // The emulator is the detached child. The short commands, qemu-img and adb, are recorded apart
  // from it under runs.
  const auto children = f.children->detached();
  ASSERT_EQ(children.size(), 1u);
  const fs::path instance = f.base / "mobile/instance";
  EXPECT_EQ(children[0]->spec().program, (f.base / "mobile/runtime/qemu/qemu-system-x86_64").string());
  // Host port 6555 leads to port 5555 in the guest, and host-vulkan has become the virtio display
  // card. With wait=off QEMU boots without waiting for a client on its monitor socket.
  EXPECT_EQ(
      children[0]->spec().args,
      (Strings{"-machine",
               "q35,accel=tcg",
               "-cpu",
               "max",
               "-smp",
               "4",
               "-m",
               "4096",
               "-drive",
               "file=" + (instance / "overlay.qcow2").string() + ",if=virtio,cache=writeback,discard=unmap",
               "-netdev",
               "user,id=n0,hostfwd=tcp:127.0.0.1:6555-:5555",
               "-device",
               "virtio-net-pci,netdev=n0",
               "-vga",
               "virtio",
               "-qmp",
               "unix:" + host.paths.qmp_socket.string() + ",server=on,wait=off",
               "-display",
               "none",
               "-nographic"}));
  {
    // The block gives the lock back before the next launch, which needs the same state.
    auto held = host.state.lock();
    EXPECT_EQ(held->serial, "127.0.0.1:6555") << "never the first device of the list";
    EXPECT_EQ(held->pid, children[0]->pid());
  }
  const auto runs = f.children->runs();
  // The four runs are the disk creation, then connect, devices and the boot query from adb. One
  // poll is enough because the device is ready at once.
  ASSERT_EQ(runs.size(), 4u);
  // The disk is made over the instance's own link of the image.
  EXPECT_EQ(runs[0].args, (Strings{"create", "-f", "qcow2", "-b", (instance / "base.img").string(), "-F",
                                   "raw", (instance / "overlay.qcow2").string()}));
  struct stat base {};
  struct stat image {};
  ASSERT_EQ(::stat((instance / "base.img").c_str(), &base), 0);
  ASSERT_EQ(::stat((f.base / "mobile/runtime/image/system.img").c_str(), &image), 0);
  // stat follows links, so equal inode numbers show that base.img is the very file of the image
  // and not a copy of it.
  EXPECT_EQ(base.st_ino, image.st_ino);
  EXPECT_EQ(runs[1].args, (Strings{"connect", "127.0.0.1:6555"}));
  EXPECT_EQ(runs[2].args, (Strings{"devices"}));
  EXPECT_EQ(runs[3].args, (Strings{"-s", "127.0.0.1:6555", "shell", "'getprop'", "'sys.boot_completed'"}));
  // Starts at 1 because run 0 is qemu-img. Each adb call must carry the port of the program's own
  // adb server, or it would talk to whichever server the user has running.
  for (std::size_t i = 1; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].env,
              (std::vector<std::pair<std::string, std::string>>{{"ANDROID_ADB_SERVER_PORT", "15038"}}));
  }
  EXPECT_EQ(host.paths.qmp_socket.parent_path().parent_path(), f.temp.path() / "run");
  struct stat info {};
  ASSERT_EQ(::stat(host.paths.qmp_socket.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u) << "nobody else may reach the monitor";

  // Already running: nothing happens, the new profile is dropped.
  ASSERT_TRUE(launch_runtime_vm(host, {"other", 1, 1, "std"}).has_value());
  EXPECT_EQ(f.children->detached().size(), 1u);
  EXPECT_EQ(f.event_kinds().size(), 2u);
  EXPECT_EQ(host.state.lock()->profile_id, "balanced");
}

TEST_F(RuntimeStart, QemuArgumentsFollowKvmGpuModeAndPaths) {
  const auto args = [](const StartProfile& p, bool kvm) {
    return qemu_arguments(p, "/data/a,b/overlay.qcow2", 5555, "/data/a,b/qmp/qmp.sock", kvm);
  };
  // Flags and values alternate, so the values sit at odd places: 1 is the machine, 3 the processor
  // model, 5 the processor count, 9 the drive, 15 the display card and 17 the monitor.
  const auto kvm = args({"x", 2048, 0, "host-gl"}, true);
  EXPECT_EQ(kvm[1], "q35,accel=kvm");
  EXPECT_EQ(kvm[3], "host");
  EXPECT_EQ(kvm[5], "0") << "no range checks";
  EXPECT_EQ(kvm[9], "file=/data/a,,b/overlay.qcow2,if=virtio,cache=writeback,discard=unmap");
  EXPECT_EQ(kvm[15], "virtio");
  EXPECT_EQ(kvm[17], "unix:/data/a,,b/qmp/qmp.sock,server=on,wait=off");
  // The mode is compared exactly. A different case or a trailing space is an unknown mode, and an
  // unknown or empty one gives the std card.
  for (const char* mode : {"", "Host-GL", "host-vulkan ", "std"}) {
    EXPECT_EQ(args({"x", 1, 1, mode}, false)[15], "std") << mode;
  }
  // Ten flags with a value make 20, and -nographic, which stands alone, makes 21.
  EXPECT_EQ(args({"x", 1, 1, ""}, false).size(), 21u);
}

// Uses a bare fixture instead of RuntimeStart, whose SetUp would install the components. The
// failure moves the state from uninstalled to needs-repair and comes before any child is started.
// The names are joined by commas in the error and sent as a list in the event.
TEST(RuntimeStartChecks, MissingComponentsFailFirstWithTheirNames) {
  HostFixture empty;
  MobileHost& bare = empty.build();
  EXPECT_EQ(launch_runtime_vm(bare, kBalanced),
            std::unexpected(std::string(
                "runtime-not-installed: missing virtualization-engine,device-bridge,system-image")));
  EXPECT_EQ(empty.state_name(), "needs-repair");
  EXPECT_NE(
      empty.events().at(0).find(R"("payload":["virtualization-engine","device-bridge","system-image"])"),
      std::string::npos);
  EXPECT_TRUE(empty.children->detached().empty());
}

// The list keeps the emulator's own serial offline, so the start polls until its limit. A timeout
// sends the emulator no signal, and it is the next start that clears it away, so that two
// emulators do not share one disk.
TEST_F(RuntimeStart, NoDeviceWithinTheWaitIsNeedsRepairAndTheEmulatorIsLeft) {
  MobileHost& host = f.build();
  const auto began = f.clock.monotonic_now();
  EXPECT_EQ(launch_runtime_vm(host, kBalanced),
            std::unexpected(std::string("adb: device did not appear before timeout")));
  EXPECT_GE(f.clock.monotonic_now() - began, std::chrono::seconds(120));
  EXPECT_EQ(f.state_name(), "needs-repair");
  EXPECT_EQ(host.state.lock()->detail, "adb: device did not appear before timeout");
  EXPECT_EQ(f.event_kinds(), (Strings{"runtime.started", "runtime.error"}));
  const auto runs = f.adb_runs();
  const auto polls = std::count(runs.begin(), runs.end(), Strings{"devices"});
  // 120,000 / 750 = 160 polls after a sleep, and the one made at once brings the count to 161.
  EXPECT_EQ(polls, 1 + 120'000 / 750) << "one at once, then one every 750 ms";
  // The count of connects equals the count of polls: one before the first, and one more before
  // each poll that follows a sleep.
  EXPECT_EQ(std::count(runs.begin(), runs.end(), Strings{"connect", "127.0.0.1:6555"}), polls)
      << "connected again before every later poll";
  const auto children = f.children->detached();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_TRUE(children[0]->signals().empty());

  // The next start ends that emulator before it makes a new one.
  device_comes_up();
  ASSERT_TRUE(launch_runtime_vm(host, kBalanced).has_value());
  ASSERT_EQ(f.children->detached().size(), 2u);
  // The first emulator gets its signal from the second start, and it is a kill, since no monitor
  // is there to ask it to quit.
  EXPECT_EQ(children[0]->signals(), (std::vector<int>{SIGKILL}));
}

// What happens `after` into the device wait, on the start's own thread
// (the sleeps of the wait move the fake clock).
void when_waited(HostFixture& f, std::chrono::milliseconds after, std::function<void()> act) {
  // Both values are shared pointers because a std::function can be copied, and all copies must see
  // the same start time and the same mark.
  auto began = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  auto done = std::make_shared<bool>(false);
  // Replaces the host's sleep, so the host has to be built before this is called. The fixture is
  // held by reference and must outlive the host's use of the function.
  f.host->services.sleep = [&f, after, act = std::move(act), began, done](std::chrono::milliseconds ms) {
    // The time counts from the first sleep, before the clock is moved. With sleeps of 750 ms, a
    // wait of three seconds is reached in the fourth.
    if (!*began) *began = f.clock.monotonic_now();
    f.clock.advance(ms);
    // The mark is set before act runs, because act may itself call something that sleeps, and that
    // inner sleep must not run act again.
    if (!*done && f.clock.monotonic_now() - **began >= after) {
      *done = true;
      act();
    }
  };
}

TEST_F(RuntimeStart, AQemuThatEndsEndsTheStartAtOnceWithItsStatus) {
  MobileHost& host = f.build();
  when_waited(f, std::chrono::seconds(3), [&] {
    // What QEMU said on its way out, past the tail that is kept.
    std::string said;
    for (int i = 1; i <= 25; ++i) said += "line " + std::to_string(i) + "\n";
    said += "qemu-system-x86_64: cannot set up guest memory 'pc.ram': Cannot allocate memory\x1b[0m\n";
    // The fake child writes nothing, so the test puts QEMU's words into the file that the child's
    // error output is sent to.
    write_text(host.paths.log_file, said);
    // The child's end is noticed by the wait itself, which is why the start fails soon after with
    // the exit status and not at 120 seconds with the timeout text.
    f.children->detached().at(0)->exit({platform::ExitStatus::Kind::exited, 1});
  });
  const auto began = f.clock.monotonic_now();
  EXPECT_EQ(launch_runtime_vm(host, kBalanced), std::unexpected(std::string("qemu exited with exit code 1")));
  EXPECT_LT(f.clock.monotonic_now() - began, std::chrono::seconds(5)) << "not the whole device wait";
  EXPECT_EQ(f.state_name(), "needs-repair");
  EXPECT_EQ(host.state.lock()->detail, "qemu exited with exit code 1");
  EXPECT_EQ(f.event_kinds(), (Strings{"runtime.started", "runtime.error"}));
  EXPECT_NE(f.events().back().find(R"("payload":"qemu exited with exit code 1")"), std::string::npos);
  const auto spec = f.children->detached().at(0)->spec();
  EXPECT_EQ(spec.err, platform::Stdio::file);
  EXPECT_EQ(spec.err_file, host.paths.log_file.string());
  EXPECT_TRUE(spec.append) << "kept short while QEMU writes on";

  const auto lines = logs();
  ASSERT_EQ(lines.size(), 21u) << "the start line and the last 20 lines QEMU wrote";
  EXPECT_EQ(lines[1], "qemu: line 7");
  EXPECT_EQ(
      lines.back(),
      "qemu: qemu-system-x86_64: cannot set up guest memory 'pc.ram': Cannot allocate memory\\u{1b}[0m");

  // Killed by a signal instead, during the boot wait.
  f.sink->clear();
  device_comes_up();
  // The device is now listed, but the boot query answers 0. That holds the start in its second
  // wait, where this exit is meant to fall.
  f.on_adb("-s 127.0.0.1:6555 shell", {0, "0\n", ""});
  when_waited(f, std::chrono::seconds(2), [&] {
    // Index 1 is the emulator of this second start. The one at 0 has already ended.
    f.children->detached().at(1)->exit({platform::ExitStatus::Kind::signaled, 9});
  });
  EXPECT_EQ(launch_runtime_vm(host, kBalanced), std::unexpected(std::string("qemu exited on signal 9")));
  EXPECT_EQ(f.state_name(), "needs-repair");
  EXPECT_EQ(f.event_kinds(), (Strings{"runtime.started", "runtime.error"}));
}

TEST_F(RuntimeStart, AStopDuringTheStartLeavesInstalledAndEndsTheStart) {
  MobileHost& host = f.build();
  // Everything in here runs on the start's own thread, inside its sleep. Both calls need the
  // state, so the start must not hold the state lock while it sleeps, or this would hang.
  when_waited(f, std::chrono::seconds(5), [&] {
    // Meanwhile a second start succeeds at once and changes nothing.
    EXPECT_TRUE(launch_runtime_vm(host, {"other", 1, 1, "std"}).has_value());
    EXPECT_EQ(f.state_name(), "starting");
    stop_runtime_vm(host);
  });
  // The start sees that it was stopped and just returns the error. It must not write needs-repair
  // or send runtime.error over the installed state that the stop has set.
  EXPECT_EQ(launch_runtime_vm(host, kBalanced),
            std::unexpected(std::string("runtime stopped while starting")));
  EXPECT_EQ(f.state_name(), "installed");
  EXPECT_EQ(f.event_kinds(), (Strings{"runtime.started", "runtime.stopped"}));
  ASSERT_EQ(f.children->detached().size(), 1u);
  EXPECT_EQ(f.children->detached().at(0)->signals(), (std::vector<int>{SIGKILL}));
  EXPECT_EQ(host.state.lock()->profile_id, "balanced");

  // A stop before QEMU is even started: none is.
  f.sink->clear();
  // With qemu-img present the next start runs it to make the overlay, which gives the test a point
  // between the beginning of the start and the launch of QEMU.
  write_text(f.base / "mobile/runtime/qemu/qemu-img", "", true);
  f.children->on_run(
      [&](const platform::ChildSpec& spec) -> std::expected<platform::ChildOutput, std::string> {
        // Stops the runtime from inside the disk creation. The start must look at the state again
        // afterwards, before it launches QEMU.
        if (spec.program.ends_with("qemu-img")) stop_runtime_vm(host);
        return platform::ChildOutput{};
      });
  EXPECT_EQ(launch_runtime_vm(host, kBalanced),
            std::unexpected(std::string("runtime stopped while starting")));
  EXPECT_EQ(f.state_name(), "installed");
  // The one child is still the emulator of the first half, so the second start launched none.
  EXPECT_EQ(f.children->detached().size(), 1u);
  EXPECT_EQ(f.event_kinds(), (Strings{"runtime.started", "runtime.stopped"}));
}

// The two waits end differently. A device that does not appear is an error, but a boot that does
// not report completion within its 120 seconds still leaves the runtime running.
TEST_F(RuntimeStart, ABootThatNeverCompletesStillEndsRunning) {
  // The device is ready at the first poll, so the time measured below is all boot wait. The upper
  // bound of 122 seconds shows that a device wait was not added to it.
  f.list_devices("127.0.0.1:6555\tdevice\n");
  f.on_adb("-s 127.0.0.1:6555 shell", {0, "0\n", ""});
  MobileHost& host = f.build();
  const auto began = f.clock.monotonic_now();
  ASSERT_TRUE(launch_runtime_vm(host, kBalanced).has_value());
  EXPECT_GE(f.clock.monotonic_now() - began, std::chrono::seconds(120));
  EXPECT_LT(f.clock.monotonic_now() - began, std::chrono::seconds(122));
  EXPECT_EQ(f.state_name(), "running");
}

TEST_F(RuntimeStart, ASpawnFailureIsNeedsRepairWithTheSystemsText) {
  f.children->on_spawn([](const platform::ChildSpec&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Permission denied (os error 13)"));
  });
  MobileHost& host = f.build();
  // The system's text appears in three forms: after "qemu spawn failed: " in the returned error,
  // after "qemu spawn: " in the state's detail, and bare in the event's payload.
  EXPECT_EQ(launch_runtime_vm(host, kBalanced),
            std::unexpected(std::string("qemu spawn failed: Permission denied (os error 13)")));
  EXPECT_EQ(host.state.lock()->detail, "qemu spawn: Permission denied (os error 13)");
  EXPECT_NE(f.events().back().find(R"("kind":"runtime.error","severity":"error")"), std::string::npos);
  // The raw string needs its own delimiter x because the text contains a closing bracket followed
  // by a quote, which would end a plain one.
  EXPECT_NE(f.events().back().find(R"x("payload":"Permission denied (os error 13)")x"), std::string::npos);
}

TEST_F(RuntimeStart, AnExistingOverlayIsReusedAndAPoisonedLockRefuses) {
  device_comes_up();
  MobileHost& host = f.build();
  write_text(f.base / "mobile/runtime/qemu/qemu-img", "", true);
  // The content is no valid disk image, so it is the file's existence that decides. qemu-img is
  // present as well, which means that a create run was possible and was left out.
  write_text(host.paths.overlay_path, "disk");
  ASSERT_TRUE(launch_runtime_vm(host, kBalanced).has_value());
  for (const auto& run : f.children->runs()) EXPECT_NE(run.args.at(0), "create");

  // Poisoned after a good start. The next launch cannot rely on the state, so it returns an error
  // and does not treat the runtime as running.
  quorlane::testing::poison(host.state);
  EXPECT_EQ(launch_runtime_vm(host, kBalanced), std::unexpected(std::string("state poisoned")));
}

TEST_F(RuntimeStart, AStartWhileSuspendedResumesTheSameEmulator) {
  device_comes_up();
  MobileHost& host = f.build();
  ASSERT_TRUE(launch_runtime_vm(host, kBalanced).has_value());
  FakeMonitor monitor(host.paths.qmp_socket, FakeMonitor::ok);
  ASSERT_TRUE(suspend_runtime_vm(host).has_value());
  EXPECT_EQ(f.state_name(), "suspended");

  ASSERT_TRUE(launch_runtime_vm(host, kBalanced).has_value());
  EXPECT_EQ(f.children->detached().size(), 1u) << "never a second emulator on the same disk";
  EXPECT_EQ(f.state_name(), "running");
  EXPECT_EQ(f.event_kinds(),
            (Strings{"runtime.started", "runtime.ready", "runtime.suspended", "runtime.resumed"}));
  // Suspend and resume each open their own connection, and QMP accepts no other command until
  // qmp_capabilities has been sent. That is why it appears before both stop and cont.
  EXPECT_EQ(monitor.requests(), (Strings{R"({"execute":"qmp_capabilities"})", R"({"execute":"stop"})",
                                         R"({"execute":"qmp_capabilities"})", R"({"execute":"cont"})"}));
}

// The program ends with its emulator running; the host of the next run
// finds it through the record in the instance folder.
TEST_F(RuntimeStart, AnEmulatorLeftByAnEarlierRunIsTakenOverOrEnded) {
  device_comes_up();
  f.build();
  ASSERT_TRUE(launch_runtime_vm(*f.host, {"gaming", 2048, 2, "std"}).has_value());
  const auto left = f.children->detached().at(0);
  // The record holds what a later host needs to find the emulator again: its pid with a second
  // mark of the process, the monitor socket, the adb port and the whole profile.
  const auto record = read_emulator_record(*f.host);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, (EmulatorRecord{left->pid(),
                                     "fake/" + std::to_string(left->pid()),
                                     f.host->paths.qmp_socket.native(),
                                     6555,
                                     {"gaming", 2048, 2, "std"}}));

  // It runs or is paused and answers its monitor: taken over, with the adb
  // port and the profile it was started with.
  f.env["QUORLANE_MOBILE_ADB_PORT"] = "7555";
  // Each round builds a new host over the same folders, which is how the next run of the program
  // is played. The emulator of the first host lives on through both rounds.
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "running" : "paused");
    MobileHost& next = f.build();
    f.sink->clear();
    // Answers query-status with the chosen running flag and anything else with an empty result.
    // The status text is just "x", so the decision has to rest on the flag.
    FakeMonitor monitor(next.paths.qmp_socket, [running](const std::string& request) {
      if (request.find("query-status") == std::string::npos) return Strings{R"({"return": {}})"};
      return Strings{std::string(R"({"return": {"status": "x", "running": )") + (running ? "true" : "false") +
                     "}}"};
    });
    ASSERT_TRUE(launch_runtime_vm(next, kBalanced).has_value());
    EXPECT_EQ(f.state_name(), "running");
    EXPECT_EQ(f.children->detached().size(), 1u) << "no second emulator";
    EXPECT_TRUE(left->signals().empty());
    Strings asked = {R"({"execute":"qmp_capabilities"})", R"({"execute":"query-status"})"};
    // A paused emulator needs one more command to run again. One that is already running is not
    // sent cont.
    if (!running) asked.emplace_back(R"({"execute":"cont"})");
    EXPECT_EQ(monitor.requests(), asked);
    auto held = next.state.lock();
    EXPECT_EQ(held->pid, left->pid());
    EXPECT_EQ(held->serial, "127.0.0.1:6555");
    EXPECT_EQ(held->profile_id, "gaming");
    EXPECT_EQ(held->ram_mb, 2048u);
    EXPECT_EQ(held->logs.newest(3).at(1).message, "taking over the emulator left running, pid 4000");
  }

  // It no longer answers: ended, and a new one started in its place.
  f.env["QUORLANE_MOBILE_ADB_PORT"] = "6555";
  // The fake monitors ended with the loop, so nothing answers on the socket now. The recorded
  // emulator is killed, and the record is written again for its successor.
  MobileHost& third = f.build();
  ASSERT_TRUE(launch_runtime_vm(third, kBalanced).has_value());
  EXPECT_EQ(left->signals(), (std::vector<int>{SIGKILL}));
  ASSERT_EQ(f.children->detached().size(), 2u);
  const auto fresh = f.children->detached().at(1);
  EXPECT_EQ(read_emulator_record(third)->pid, fresh->pid());

  // A stop of the next run ends it, and its record goes.
  MobileHost& fourth = f.build();
  stop_runtime_vm(fourth);
  EXPECT_EQ(fresh->signals(), (std::vector<int>{SIGKILL}));
  EXPECT_FALSE(fs::exists(fourth.paths.emulator_record));
  EXPECT_EQ(f.state_name(), "installed");

  // A record whose process has ended names nothing and goes.
  ASSERT_TRUE(launch_runtime_vm(fourth, kBalanced).has_value());
  const auto last = f.children->detached().at(2);
  // The process ends while its record stays behind. The next host must see that the pid no longer
  // names this emulator and start a new one, the fourth child in all.
  last->exit({platform::ExitStatus::Kind::exited, 0});
  MobileHost& fifth = f.build();
  ASSERT_TRUE(launch_runtime_vm(fifth, kBalanced).has_value());
  EXPECT_EQ(f.children->detached().size(), 4u);
  EXPECT_EQ(read_emulator_record(fifth)->pid, f.children->detached().at(3)->pid());
}

// A stop is valid in any state. Without an emulator it still clears the detail, sends
// runtime.stopped and ends in installed.
TEST(RuntimeStop, StopsWhateverRunsAndAlwaysEndsInstalled) {
  HostFixture f;
  f.install_components();
  f.list_devices("127.0.0.1:5555\tdevice\n");
  MobileHost& host = f.build();

  // Nothing running: the monitor cannot be reached, nothing is killed.
  set_runtime_state(host, RuntimeState::needs_repair, "broken");
  stop_runtime_vm(host);
  EXPECT_EQ(f.state_name(), "installed");
  EXPECT_EQ(host.state.lock()->detail, std::nullopt) << "cleared on the way through stopping";
  EXPECT_EQ(f.event_kinds(), (Strings{"runtime.stopped"}));
  EXPECT_EQ(host.state.lock()->logs.newest(1).at(0).message, "runtime stopped");

  ASSERT_TRUE(launch_runtime_vm(host, {"gaming", 2048, 2, "std"}).has_value());
  FakeMonitor monitor(host.paths.qmp_socket, FakeMonitor::ok);
  // The monitor is asked to quit first. The fake one answers but its child goes on running, so the
  // stop has to end it with a kill.
  stop_runtime_vm(host);
  EXPECT_EQ(monitor.requests().back(), R"({"execute":"quit"})");
  EXPECT_EQ(f.children->detached().at(0)->signals(), (std::vector<int>{SIGKILL}));
  auto held = host.state.lock();
  EXPECT_FALSE(held->pid.has_value());
  EXPECT_FALSE(held->serial.has_value());
  // The pid and serial go with the emulator, while the profile and its memory size stay readable
  // after the stop.
  EXPECT_EQ(held->profile_id, "gaming");
  EXPECT_EQ(held->ram_mb, 2048u);
}

TEST(RuntimeSuspend, MonitorFailuresAreTheAnswerAndChangeNothing) {
  HostFixture f;
  f.install_components();
  MobileHost& host = f.build();
  const auto refused = suspend_runtime_vm(host);
  ASSERT_FALSE(refused.has_value());
  // Nothing was started, so there is no socket file, and the connect error is handed back as it
  // is. The state stays installed and no event is sent.
  EXPECT_EQ(refused.error(), "qmp connect: No such file or directory (os error 2)");
  EXPECT_EQ(f.state_name(), "installed");
  EXPECT_TRUE(f.events().empty());

  // An event arrives ahead of the reply. The client has to skip it and go on reading until it gets
  // the answer to its command.
  FakeMonitor monitor(host.paths.qmp_socket, [](const std::string&) {
    return Strings{R"({"event": "RESUME"})", R"({"error": {"desc": "not now", "class": "GenericError"}})"};
  });
  // The error object was sent with desc first and comes back with class first, so it was parsed
  // and written again with its keys in order.
  EXPECT_EQ(resume_runtime_vm(host),
            std::unexpected(std::string(R"(qmp error: {"class":"GenericError","desc":"not now"})")));
  EXPECT_EQ(f.state_name(), "installed");
}

TEST(RuntimeRemove, DeletesTheInstanceAndResetsTheAssets) {
  HostFixture f;
  f.install_components();
  int resets = 0;
  std::optional<std::string> reset_error;
  // The fixture takes the asset side as a callback. This one counts its calls and fails once
  // reset_error is set, so a single host can go through both outcomes.
  MobileHost& host = f.build(AssetSide{[&](assets::MobileAssetManager&) -> std::expected<void, std::string> {
    ++resets;
    if (reset_error) return std::unexpected(*reset_error);
    return {};
  }});
  write_text(host.paths.overlay_path, "disk");
  ASSERT_TRUE(remove_runtime(host).has_value());
  EXPECT_FALSE(fs::exists(host.paths.instance_dir));
  EXPECT_EQ(f.state_name(), "uninstalled");
  // A removal stops the runtime first, even when nothing runs, so runtime.stopped comes before
  // runtime.removed.
  EXPECT_EQ(f.event_kinds(), (Strings{"runtime.stopped", "runtime.removed"}));

  ASSERT_TRUE(remove_runtime(host).has_value()) << "a second removal finds nothing and succeeds";
  reset_error = "reset failed";
  EXPECT_EQ(remove_runtime(host), std::unexpected(std::string("reset failed")));
  // The stop inside the removal has already set installed when the reset fails, and uninstalled is
  // set just after a reset that worked. The failed call still counts as the third reset.
  EXPECT_EQ(f.state_name(), "installed");
  EXPECT_EQ(resets, 3);
}

}  // namespace
}  // namespace quorlane::mobile
