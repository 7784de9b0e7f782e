// The runtime's layout, its component defaults and first state, the
// resolvers over the installed components, the ports, the log ring and the
// events.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mobile/host/lifecycle.hpp"
#include "mobile/host/runtime_state.hpp"
#include "mobile/host/start.hpp"
#include "mobile/qmp/qmp_client.hpp"
#include "mobile_fixture.hpp"
#include "platform/fnv.hpp"
#include "platform/socket_folder.hpp"
#include "support/poison.hpp"
#include "wire/reader.hpp"

namespace quorlane::mobile {
namespace {

namespace fs = std::filesystem;
using platform::testing::write_text;
using testing::HostFixture;

// The fixture is arranged before the host is built, because building is what looks for the
// components and sets the first state. That state is installed when none of the three is missing.
// Otherwise it is uninstalled, and the detail lists the missing ones after "missing:" in the order
// engine, bridge, image.
TEST(MobileLayout, FoldersAndFirstStateFollowTheComponentsFound) {
  struct Case {
    const char* name;
    std::function<void(HostFixture&)> arrange;
    const char* state;
    std::optional<std::string> detail;
  };
  // Makes an empty file under the fixture's folder and returns its full path, so a case can create
  // a component and put it into a variable in one step.
  const auto file = [](HostFixture& f, const char* rel) {
    write_text(f.temp.path() / rel, "", true);
    return (f.temp.path() / rel).string();
  };
  const std::vector<Case> cases = {
      {"nothing anywhere", [](HostFixture&) {}, "uninstalled",
       "missing:virtualization-engine,device-bridge,system-image"},
      {"only adb along PATH",
       [&](HostFixture& f) {
         file(f, "empty/keep");
         file(f, "bin1/adb");
         // The search has to get past a folder that does not exist, an empty entry between the two
         // colons and a folder without adb before it reaches bin1. The bridge is then absent from
         // the missing list, while the other two stay in it.
         f.env["PATH"] = (f.temp.path() / "nowhere").string() + "::" + (f.temp.path() / "empty").string() +
                         ":" + (f.temp.path() / "bin1").string();
       },
       "uninstalled", "missing:virtualization-engine,system-image"},
      {"all three variables",
       [&](HostFixture& f) {
         f.env["QUORLANE_MOBILE_QEMU"] = file(f, "q/qemu");
         f.env["QUORLANE_MOBILE_ADB"] = file(f, "a/adb");
         f.env["QUORLANE_MOBILE_SYSTEM_IMAGE"] = file(f, "i/disk.raw");
       },
       "installed", std::nullopt},
      {"a folder is taken, a dangling name is not",
       [&](HostFixture& f) {
         // A variable's path counts when something exists there, so a folder is enough for QEMU
         // and the engine is not reported. The adb path leads to nothing and the image variable is
         // empty, and both count as missing.
         fs::create_directories(f.temp.path() / "qemu-folder");
         f.env["QUORLANE_MOBILE_QEMU"] = (f.temp.path() / "qemu-folder").string();
         f.env["QUORLANE_MOBILE_ADB"] = (f.temp.path() / "gone").string();
         f.env["QUORLANE_MOBILE_SYSTEM_IMAGE"] = "";
       },
       "uninstalled", "missing:device-bridge,system-image"},
      {"the runtime folder's own components", [](HostFixture& f) { f.install_components(); }, "installed",
       std::nullopt},
  };
  for (const Case& c : cases) {
    HostFixture f;
    c.arrange(f);
    MobileHost& host = f.build();
    EXPECT_EQ(f.state_name(), c.state) << c.name;
    EXPECT_EQ(host.state.lock()->detail, c.detail) << c.name;
    // The instance folders are made even when no component was found, so an uninstalled host has
    // them too.
    EXPECT_TRUE(fs::is_directory(f.base / "mobile/instance/snapshots")) << c.name;
    EXPECT_TRUE(fs::is_directory(f.base / "mobile/instance/logs")) << c.name;
    EXPECT_FALSE(fs::exists(host.paths.log_file)) << "named, never written";
    EXPECT_TRUE(f.sink->events().empty()) << "construction announces nothing";
  }
}

TEST(MobileLayout, PathSearchTakesTheFirstEntryAndTheImageComesBeforeTheQcow2) {
  HostFixture f;
  write_text(f.temp.path() / "one/adb", "", true);
  write_text(f.temp.path() / "two/adb", "", true);
  fs::create_directories(f.temp.path() / "zero/adb");  // a folder is no program
  // The folder named adb comes first and must be passed over. Of the two files that remain, the
  // earlier entry wins, so the answer is one/adb and not two/adb.
  f.env["PATH"] = (f.temp.path() / "zero").string() + ":" + (f.temp.path() / "one").string() + ":" +
                  (f.temp.path() / "two").string();
  // Both image names exist here, so the order in which they are tried decides the result, not the
  // order in which they were written.
  write_text(f.base / "mobile/runtime/image/system.qcow2", "");
  write_text(f.base / "mobile/runtime/image/system.img", "");
  MobileHost& host = f.build();
  EXPECT_EQ(host.paths.adb_path, f.temp.path() / "one/adb");
  EXPECT_EQ(host.paths.system_image_path, f.base / "mobile/runtime/image/system.img");
}

TEST(MobileLayout, InstalledComponentsComeFirstAndDefaultsAreNotLookedAtAgain) {
  HostFixture f;
  f.install_components();
  const fs::path runtime = f.base / "mobile/runtime";
  write_text(runtime / "qemu-9/bin/qemu-system-x86_64", "", true);
  // The record gives a component's place in two parts below the runtime folder: extractTo "qemu-9"
  // joined with entryFile "bin/qemu-system-x86_64" is the file written above.
  write_text(
      runtime / "installed.json",
      R"({"runtime_version":"9.0.0","installed_at":1,"last_verified_at":1,"last_repair_at":null,)"
      R"("last_update_check_at":null,"signature_verified":true,"assets":[)"
      R"({"id":"qemu","sha256":"00","sizeBytes":1,"extractTo":"qemu-9","entryFile":"bin/qemu-system-x86_64"}]})");
  // The variable names the file in the default folder, so a result below qemu-9 can come from the
  // record alone.
  f.env["QUORLANE_MOBILE_QEMU"] = (runtime / "qemu/qemu-system-x86_64").string();
  MobileHost& host = f.build();
  EXPECT_EQ(resolve_qemu_path(host), runtime / "qemu-9/bin/qemu-system-x86_64") << "before the variable";
  EXPECT_EQ(host.state.lock()->version, "1.0.0") << "whatever the record names";
  // The record stays and its file goes. The resolver looks at the disk again on this call, so it
  // drops the recorded path and falls back to the next source.
  fs::remove(runtime / "qemu-9/bin/qemu-system-x86_64");
  EXPECT_EQ(resolve_qemu_path(host), runtime / "qemu/qemu-system-x86_64");
  // A default that disappears still counts until the program starts again.
  fs::remove(runtime / "qemu/qemu-system-x86_64");
  EXPECT_TRUE(missing_runtime_components(host).empty());
}

TEST(MobileLayout, NoDataFolderMeansTheTemporaryFolder) {
  HostFixture f;
  const char* before = std::getenv("TMPDIR");
  // The value is copied into a string because setenv may invalidate the pointer that getenv
  // returned.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("TMPDIR", f.temp.path().c_str(), 1);
  // The host is built by hand here, with an empty data folder and a reader that reports every
  // variable as unset, so that the temporary folder is what is left to use.
  MobileServices services;
  services.clock = &f.clock;
  services.env = [](std::string_view) { return std::nullopt; };
  const auto host = build_mobile_host({}, std::move(services), {}, {});
  // The variable belongs to the whole process, so it is put back, or unset if it was unset before,
  // as soon as the host is built. Later tests would otherwise inherit this test's folder.
  saved ? ::setenv("TMPDIR", saved->c_str(), 1) : ::unsetenv("TMPDIR");
  EXPECT_EQ(host->paths.runtime_dir, f.temp.path() / "mobile/runtime");
  EXPECT_TRUE(fs::is_directory(f.temp.path() / "mobile/instance/snapshots"));
}

TEST(MobileMonitor, TheSocketLiesInAShortPrivateFolderOfTheInstance) {
  platform::testing::TempDir temp;
  const fs::path instance = "/data/a-long-way-down/mobile/instance";
  // The instance path need not exist, since just its text is hashed. The hash is padded to 16 hex
  // digits, which gives the folder name a fixed length however long the data folder is.
  const std::string hash = fmt::format("{:016x}", platform::fnv1a_64(instance.native()));
  // The fallback in /tmp is shared ground, so its name carries the effective user id as well as
  // the hash. Two users with the same instance path get different folders.
  const fs::path fallback = fmt::format("/tmp/quorlane-qmp-{}-{}", ::geteuid(), hash);
  // The mode is set by a separate chmod because folder creation is subject to the process's umask,
  // and the cases depend on exact modes.
  const auto folder = [&](const std::string& name, mode_t mode) {
    const fs::path path = temp.path() / name;
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
    return path;
  };
  const fs::path run = folder("run", 0700);
  const fs::path open_run = folder("open", 0755);
  // The socket would add "/quorlane-qmp-", 16 hex digits and "/qmp.sock", 39 characters in all.
  // With the 100 of this name that makes 139 before the temporary folder is counted, more than a
  // Linux socket address can hold.
  const fs::path deep = folder(std::string(100, 'r'), 0700);
  // The expected path for this case keeps the link's own name, so the link is followed to check
  // the folder behind it but is not replaced by its target.
  fs::create_directory_symlink(run, temp.path() / "link");
  platform::testing::write_text(temp.path() / "file", "");
  struct Case {
    const char* name;
    std::optional<std::string> runtime_dir;
    fs::path expected;
  };
  std::vector<Case> cases = {
      {"a private runtime folder", run.string(), run / ("quorlane-qmp-" + hash)},
      {"a link to one, followed", (temp.path() / "link").string(),
       temp.path() / "link" / ("quorlane-qmp-" + hash)},
      {"unset", std::nullopt, fallback},
      {"empty", "", fallback},
      {"relative", "run", fallback},
      {"others may enter it", open_run.string(), fallback},
      {"a file", (temp.path() / "file").string(), fallback},
      {"missing", (temp.path() / "gone").string(), fallback},
      {"the socket's path would not fit", deep.string(), fallback},
  };
  // Giving a folder to another user needs root, so this case joins the table just when the tests
  // run as root.
  if (::geteuid() == 0) {
    const fs::path theirs = folder("theirs", 0700);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    cases.push_back({"another user's", theirs.string(), fallback});
  }
  for (const Case& c : cases) {
    const EnvReader env = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_RUNTIME_DIR") return c.runtime_dir;
      return std::nullopt;
    };
    const fs::path got = monitor_folder(instance, env);
    EXPECT_EQ(got, c.expected) << c.name;
    // The limit has to hold for the fallback as well. With a ten-digit user id that path is 18 +
    // 10 + 1 + 16 + 9 = 54 characters.
    EXPECT_LE((got / "qmp.sock").native().size(), kMaxSocketPath) << c.name;
  }
  // Both calls share one runtime folder, so the hash of the instance path is the one thing that
  // can tell the results apart.
  const EnvReader private_run = [&](std::string_view) { return std::optional<std::string>(run.string()); };
  EXPECT_NE(monitor_folder("/data/other/mobile/instance", private_run), monitor_folder(instance, private_run))
      << "one folder per instance";
}

TEST(MobileMonitor, AStartWithA200CharacterDataFolderReachesItsMonitor) {
  for (const bool runtime_dir : {true, false}) {
    SCOPED_TRACE(runtime_dir ? "in the runtime folder" : "in /tmp");
    HostFixture f;
    if (!runtime_dir) f.env.erase("XDG_RUNTIME_DIR");
    // Pads the data folder to exactly 200 characters, counting the slash. A temporary path of 20
    // characters, for example, gets 179 letters: 20 + 1 + 179 = 200.
    f.base = f.temp.path() / std::string(200 - (f.temp.path().native().size() + 1), 'd');
    ASSERT_EQ(f.base.native().size(), 200u);
    f.install_components();
    f.device_boots();
    MobileHost& host = f.build();
    ASSERT_TRUE(launch_runtime_vm(host, {"light", 512, 1, "std"}).has_value());
    EXPECT_EQ(f.state_name(), "running");
    const fs::path socket = host.paths.qmp_socket;
    EXPECT_LE(socket.native().size(), kMaxSocketPath);
    // lstat describes the entry itself, so a link in place of the folder would fail the check for
    // a folder below.
    struct stat info {};
    ASSERT_EQ(::lstat(socket.parent_path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "nobody else may reach the monitor";
    {
      // The block ends the fake monitor's life before the folder that holds its socket is removed.
      testing::FakeMonitor monitor(socket, testing::FakeMonitor::ok);
      EXPECT_TRUE(suspend_runtime_vm(host).has_value());
      EXPECT_EQ(monitor.requests().back(), R"({"execute":"stop"})");
    }
    // The folder in /tmp lies outside the fixture's temporary folder, so the test has to remove it
    // itself.
    if (!runtime_dir) fs::remove_all(socket.parent_path());
  }
}

TEST(MobileMonitor, TheFolderMustBeOursAndNoLink) {
  HostFixture f;
  MobileHost& host = f.build();
  // A reference and not a copy: the edits below change the paths that prepare_qmp_folder reads
  // from the host.
  MobileRuntimePaths& paths = host.paths;
  paths.qmp_dir = f.temp.path() / "qmp";
  paths.qmp_socket = paths.qmp_dir / "qmp.sock";

  // A folder left open and an old socket file: closed, and the file gone.
  fs::create_directories(paths.qmp_dir);
  ::chmod(paths.qmp_dir.c_str(), 0755);
  platform::testing::write_text(paths.qmp_socket, "");
  ASSERT_TRUE(prepare_qmp_folder(host).has_value());
  struct stat info {};
  ASSERT_EQ(::lstat(paths.qmp_dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(paths.qmp_socket));

  // A link and a folder of another user are refused with the same text, so one expected message
  // serves both checks.
  const std::string refused = "qmp folder: " + paths.qmp_dir.native() + " is not a folder of this user";
  fs::remove_all(paths.qmp_dir);
  // The link leads to a proper folder of this user, so the refusal can come from the link alone
  // and not from what lies behind it.
  fs::create_directories(f.temp.path() / "elsewhere");
  fs::create_directory_symlink(f.temp.path() / "elsewhere", paths.qmp_dir);
  EXPECT_EQ(prepare_qmp_folder(host), std::unexpected(refused)) << "a link is never followed";
  fs::remove(paths.qmp_dir);
  if (::geteuid() == 0) {
    fs::create_directories(paths.qmp_dir);
    ASSERT_EQ(::chown(paths.qmp_dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(prepare_qmp_folder(host), std::unexpected(refused)) << "another user's folder";
    fs::remove(paths.qmp_dir);
  }
  const fs::path fitting = paths.qmp_socket;
  paths.qmp_dir = f.temp.path() / std::string(120, 'q');
  paths.qmp_socket = paths.qmp_dir / "qmp.sock";
  // The first 27 characters are the fixed start of the message. Comparing just those leaves the
  // rest of the text free.
  EXPECT_EQ(prepare_qmp_folder(host).error().substr(0, 27), "qmp folder: the socket path");

  // A socket that still answers is asked to quit and never cleared.
  paths.qmp_dir = fitting.parent_path();
  paths.qmp_socket = fitting;
  // The checks above removed the folder, and the fake monitor needs it in place before it can open
  // its socket there.
  ASSERT_TRUE(platform::make_socket_folder(paths.qmp_dir).has_value());
  testing::FakeMonitor live(paths.qmp_socket, testing::FakeMonitor::ok);
  // This is the fixture's clock, which moves when the host sleeps, so the stop wait is measured
  // without really waiting.
  const auto before = f.clock.monotonic_now();
  const auto held = prepare_qmp_folder(host);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error(), "qmp folder: an emulator that did not quit still serves the monitor socket " +
                              paths.qmp_socket.native());
  EXPECT_GE(f.clock.monotonic_now() - before, f.timings.stop_wait) << "it waited the stop wait";
  EXPECT_EQ(live.requests().back(), R"({"execute":"quit"})");
  EXPECT_TRUE(qmp_socket_live(paths.qmp_socket, std::chrono::seconds(1))) << "the socket is still there";
}

// Text that breaks the rule gives the default port instead of an error. 65536 must give 5555 and
// not wrap round to 0, a plus without digits is no number, and 0 itself is accepted.
TEST(MobilePorts, OnlyDigitsWithAnOptionalPlusUpTo65535) {
  struct Case {
    std::optional<std::string> text;
    std::uint16_t port;
  };
  for (const Case& c :
       {Case{std::nullopt, 5555}, Case{"5037", 5037}, Case{"+5037", 5037}, Case{"0", 0}, Case{"65535", 65535},
        Case{"65536", 5555}, Case{" 5037", 5555}, Case{"5037 ", 5555}, Case{"-5037", 5555}, Case{"+", 5555},
        Case{"", 5555}, Case{"5e3", 5555}, Case{"++1", 5555}, Case{"\xff", 5555}}) {
    // The reader gives the same answer for any name, so the table tests how the text is parsed and
    // not which variable is read.
    const EnvReader env = [&](std::string_view) { return c.text; };
    EXPECT_EQ(mobile_adb_port(env), c.port) << c.text.value_or("(unset)");
  }
  EXPECT_EQ(program_adb_server_port([](std::string_view) { return std::nullopt; }), 5038);
  EXPECT_EQ(program_adb_server_port([](std::string_view) { return std::string("15999"); }), 15999);
  EXPECT_EQ(emulator_serial(6555), "127.0.0.1:6555");
  // QEMU splits its options at commas and reads a doubled comma as a plain one. Each comma in a
  // path is doubled, so two in a row become four.
  EXPECT_EQ(qemu_option_path("/home/a,b/o,,q.qcow2"), "/home/a,,b/o,,,,q.qcow2");
}

TEST(MobileLogRing, KeepsTheNewestThousandOldestFirst) {
  LogRing ring;
  // 1005 entries go into a ring of 1000, so the first five, 0 to 4, are pushed out and "5" becomes
  // the oldest. The timestamp equals the message number.
  for (int i = 0; i < 1005; ++i) ring.push({i, "info", std::to_string(i)});
  EXPECT_EQ(ring.size(), 1000u);
  // Asking for more than the ring holds gives what is there. A smaller count takes from the new
  // end but keeps the order oldest first, so three gives 1002, 1003 and 1004.
  const auto all = ring.newest(5000);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().message, "5");
  EXPECT_EQ(all.back().message, "1004");
  const auto three = ring.newest(3);
  EXPECT_EQ(three[0].message, "1002");
  EXPECT_EQ(three[2].message, "1004");
  EXPECT_TRUE(ring.newest(0).empty());
  EXPECT_EQ(wire::to_json(all.front()), R"({"ts":5,"level":"info","message":"5"})");
}

TEST(MobileEvents, CarryTheHostsStateAndDetailAndNullsWhenNone) {
  HostFixture f;
  MobileHost& host = f.build();
  // The time ends in 123 milliseconds, so a stamp cut down to whole seconds would show in the
  // expected events.
  f.clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123)));
  emit_runtime_event(host, "runtime.needs_repair", "error", json_texts({"a", "b"}));
  // No detail is passed, which clears the earlier "missing:" text. The second event therefore
  // carries null.
  set_runtime_state(host, RuntimeState::running);
  emit_runtime_event(host, "runtime.ready", "info");
  // This call gets a sink and a timestamp but no host. Its event says installing although the host
  // is running, and its stamp is the 7 passed in and not the clock's time.
  emit_installing_event(*f.sink, 7, "runtime.updated", "info", json_text("v2"));
  EXPECT_EQ(
      f.events(),
      (std::vector<std::string>{
          R"({"kind":"runtime.needs_repair","severity":"error","ts":1700000000123,"state":"uninstalled",)"
          R"("detail":"missing:virtualization-engine,device-bridge,system-image","payload":["a","b"]})",
          R"({"kind":"runtime.ready","severity":"info","ts":1700000000123,"state":"running","detail":null,"payload":null})",
          R"({"kind":"runtime.updated","severity":"info","ts":7,"state":"installing","detail":null,"payload":"v2"})"}));
  EXPECT_EQ(f.sink->events().front().name, "runtime://android");

  // A clock before the epoch stamps 0.
  f.clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(-5)));
  push_runtime_log(host, "early");
  EXPECT_EQ(host.state.lock()->logs.newest(1).front().ts, 0);
}

TEST(MobileEvents, APoisonedLockLosesChangesAndReportsNeedsRepair) {
  HostFixture f;
  f.install_components();
  MobileHost& host = f.build();
  // After this the two writers drop their changes without an error, while the event is still sent
  // with needs-repair and no detail. The state can still be read through the lock, which shows
  // that installed and the empty log were left as they were.
  quorlane::testing::poison(host.state);
  set_runtime_state(host, RuntimeState::running, "lost");
  push_runtime_log(host, "lost too");
  emit_runtime_event(host, "runtime.ready", "info");
  auto held = host.state.lock();
  EXPECT_EQ(held->runtime_state, RuntimeState::installed);
  EXPECT_EQ(held->logs.size(), 0u);
  EXPECT_NE(f.events().at(0).find(R"("state":"needs-repair","detail":null)"), std::string::npos);
}

}  // namespace
}  // namespace quorlane::mobile
