// The host's own commands through the real permission check and
// dispatcher, without windows: their answers, their errors and what they
// leave in the state and the services.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "main/bridge_harness.hpp"
#include "platform/fake/fake_autostart.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_global_shortcuts.hpp"
#include "platform/fake/fake_processes.hpp"
#include "platform/fake/fake_window_queries.hpp"
#include "platform/linux/proc_process_table.hpp"
#include "state/app_state.hpp"
#include "support/poison.hpp"
#include "wire/reader.hpp"

// Declared at global scope, because inside the namespace it would name a different variable from
// the C library's.
extern char** environ;

namespace quorlane::testing {
namespace {

namespace fs = std::filesystem;

// Success values are compared as exact JSON text, so key order, spacing and number format all
// count; errors are compared as plain text.
HarnessAnswer ok(std::string json) { return {"ok", std::move(json)}; }
HarnessAnswer err(std::string text) { return {"err", std::move(text)}; }

// Gives each test a fresh harness over fake services. A test prepares a fake or the fixture's own
// data, sends a command by name with JSON text, and compares the answer, then often looks at the
// fake or the state to see what the command left behind.
class HostCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_core_application();
    main_app::HostBackends backends;
    auto shortcuts = std::make_unique<platform::fake::FakeGlobalShortcuts>();
    auto windows = std::make_unique<platform::fake::FakeWindowQueries>();
    auto notifier = std::make_unique<platform::fake::FakeNotifier>();
    auto autostart = std::make_unique<platform::fake::FakeAutostart>();
    // Taken before the moves below, which empty the unique_ptrs. The harness side owns the fakes
    // from then on, so these pointers must not be used once it is gone.
    shortcuts_ = shortcuts.get();
    windows_ = windows.get();
    notifier_ = notifier.get();
    autostart_ = autostart.get();
    backends.shortcuts = std::move(shortcuts);
    backends.windows = std::move(windows);
    backends.notifier = std::move(notifier);
    backends.autostart = std::move(autostart);
    backends.processes = processes_.factory();
    backends.exe_path_text = "/opt/quorlane/quorlane";
    // Reads gathered_ when the command runs, not now, so a test can still change the result after
    // SetUp.
    backends.install_diagnostics = [this] { return gathered_; };
    harness_ = std::make_unique<BridgeHarness>(std::move(backends));
  }

  HarnessAnswer call(const std::string& command, const std::string& json = "{}") {
    return harness_->send_json(command, json);
  }
  state::AppState& app_state() { return harness_->handle().state<state::AppState>(); }

  platform::fake::FakeProcesses processes_;
  // Starts as an error, which makes the diagnostics command use its fallback until a test stores a
  // value.
  std::expected<desktop::InstallDiagnostics, std::string> gathered_ = std::unexpected(std::string("no walk"));
  platform::fake::FakeGlobalShortcuts* shortcuts_ = nullptr;
  platform::fake::FakeWindowQueries* windows_ = nullptr;
  platform::fake::FakeNotifier* notifier_ = nullptr;
  platform::fake::FakeAutostart* autostart_ = nullptr;
  // Declared last and so destroyed first, while gathered_, which one of its backends reads through
  // `this`, still exists.
  std::unique_ptr<BridgeHarness> harness_;
};

// Matches the raw text as well as the parsed value, because key order shows in the text. Commit,
// build time and uptime change between builds and runs, so they are matched by shape.
TEST_F(HostCommands, CoreStatusKeysAndTypes) {
  const auto got = call("quorlane_core_status");
  ASSERT_EQ(got.kind, "ok") << got.value;
  const auto status = wire::parse_json(got.value).value();
  // The keys in their written order, with their types.
  EXPECT_TRUE(std::regex_search(
      got.value,
      std::regex(
          R"(^\{"version":"2\.0\.7","commit":"[0-9a-f]{12}","built_at":\d+,"uptime_ms":\d+,"modules":\[)")))
      << got.value;
  EXPECT_EQ(status["modules"].size(), 12u);
  EXPECT_TRUE(status["metrics"]["cpu_pct"].is_number());
  EXPECT_TRUE(status["metrics"]["memory_pct"].is_number());
  // Memory in use cannot be zero on a running machine, whereas the processor load may be, so that
  // one is checked for its type alone.
  EXPECT_GT(status["metrics"]["memory_pct"].as_double(), 0.0);
  EXPECT_TRUE(got.value.ends_with(R"(,"gpu_pct":null,"fps":null}})")) << got.value;
  // Any arguments are ignored by a command without parameters of its own.
  EXPECT_EQ(call("quorlane_core_status", R"({"clock":5})").kind, "ok");
}

// Showing, hiding, focusing and closing succeed with nothing to act on, while open_quorlane_web
// reports the missing main window.
TEST_F(HostCommands, WindowCommandsWithoutWindows) {
  for (const char* command :
       {"show_main_window", "hide_main_window", "focus_main_window", "close_ring_window"}) {
    EXPECT_EQ(call(command), ok("null")) << command;
  }
  EXPECT_EQ(call("open_quorlane_web", R"({"url":"https://elsewhere.test/"})"),
            err("main window not available"));
  // The same missing window, yet the argument's type is what gets reported: arguments are read
  // before the window is looked up.
  EXPECT_EQ(call("open_quorlane_web", R"({"url":5})"),
            err("invalid args `url` for command `open_quorlane_web`: invalid type: integer `5`, expected a "
                "string"));
  EXPECT_EQ(call("flash_taskbar", R"({"on":true})"), ok("null"));
  // The flash request was answered with success, but without a window nothing may reach the window
  // service.
  EXPECT_TRUE(windows_->attention_requests.empty());
  EXPECT_EQ(call("flash_taskbar"),
            err("invalid args `on` for command `flash_taskbar`: command flash_taskbar missing "
                "required key on"));
  EXPECT_EQ(call("ring_accept", R"({"payload":{"inviteId":"abc"}})"), ok("null"));
}

TEST_F(HostCommands, CloseToTrayIsStoredAndAPoisonedLockRefused) {
  EXPECT_EQ(call("set_close_to_tray", R"({"enabled":false})"), ok("null"));
  // The guard is a temporary that unlocks at the end of the statement, so the lock is free again
  // for the next step.
  EXPECT_FALSE(*app_state().close_to_tray.lock());
  // From here the command has to answer with an error instead of storing the value or bringing the
  // process down.
  poison(app_state().close_to_tray);
  EXPECT_EQ(call("set_close_to_tray", R"({"enabled":true})"),
            err("poisoned lock: another task failed inside"));
}

// The setter answers the resulting state, true or false, rather than null.
TEST_F(HostCommands, LaunchAtLoginPassesThePluginsAnswer) {
  EXPECT_EQ(call("get_launch_on_startup"), ok("false"));
  EXPECT_EQ(call("set_launch_on_startup", R"({"enabled":true})"), ok("true"));
  EXPECT_EQ(call("get_launch_on_startup"), ok("true"));
  EXPECT_EQ(call("set_launch_on_startup", R"({"enabled":false})"), ok("false"));
  // One call makes both the setter and the getter below fail, and each must pass the text on
  // unchanged.
  autostart_->fail_with("cannot write the autostart entry: Permission denied (os error 13)");
  EXPECT_EQ(call("set_launch_on_startup", R"({"enabled":true})"),
            err("cannot write the autostart entry: Permission denied (os error 13)"));
  EXPECT_EQ(call("get_launch_on_startup"),
            err("cannot write the autostart entry: Permission denied (os error 13)"));
}

// Empty texts are accepted, and markup such as <b> or & reaches the notifier unescaped and in the
// order of the calls.
TEST_F(HostCommands, NotificationsGoToTheNotifierAsGiven) {
  EXPECT_EQ(call("push_os_notification", R"({"title":"","body":""})"), ok("null"));
  EXPECT_EQ(call("push_os_notification", R"({"title":"<b>Hi</b>","body":"a & b"})"), ok("null"));
  EXPECT_EQ(notifier_->shown(),
            (std::vector<platform::fake::ShownNotification>{{"", ""}, {"<b>Hi</b>", "a & b"}}));
  notifier_->fail_with("no notification server on the session bus");
  EXPECT_EQ(call("push_os_notification", R"({"title":"t","body":"b"})"),
            err("no notification server on the session bus"));
  // The answer names the missing key and not the notifier's failure set above.
  EXPECT_EQ(
      call("push_os_notification", R"({"title":"t"})"),
      err("invalid args `body` for command `push_os_notification`: command push_os_notification missing "
          "required key body"));
}

TEST_F(HostCommands, HotkeysRegisterThroughTheShortcutService) {
  EXPECT_EQ(call("register_hotkey", R"({"binding":{"id":"mic","accelerator":"Ctrl+Shift+M"}})"), ok("null"));
  EXPECT_TRUE(shortcuts_->grabbed("Ctrl+Shift+M"));
  // Arranges the refusal beforehand; the command must return this reason word for word.
  shortcuts_->refuse("Alt+F1", "the shortcut Alt+F1 is taken by another program");
  EXPECT_EQ(call("register_hotkey", R"({"binding":{"id":"x","accelerator":"Alt+F1"}})"),
            err("the shortcut Alt+F1 is taken by another program"));
  // A field missing inside `binding` is worded differently from a missing top-level argument,
  // which reads "missing required key".
  EXPECT_EQ(call("register_hotkey", R"({"binding":{"id":"x"}})"),
            err("invalid args `binding` for command `register_hotkey`: missing field `accelerator`"));
  // Just "mic" is recorded: neither the refused shortcut nor the malformed binding may leave an
  // entry behind.
  EXPECT_EQ(app_state().hotkeys.lock()->size(), 1u);
  // Removing an unknown id counts as success, so a caller need not track what it registered.
  EXPECT_EQ(call("unregister_hotkey", R"({"id":"nobody"})"), ok("null"));
  EXPECT_EQ(call("unregister_hotkey", R"({"id":"mic"})"), ok("null"));
  EXPECT_FALSE(shortcuts_->grabbed("Ctrl+Shift+M"));
}

TEST_F(HostCommands, OverlayAndRingRecordsAreCheckedBeforeAnythingHappens) {
  // The patch changes the fields it names and keeps the others. The opacity 2 is stored as given,
  // without a limit of 1, and comes back as 2.0.
  EXPECT_EQ(call("update_overlay_settings", R"({"patch":{"position":"bottom-left","opacity":2}})"),
            ok(R"({"enabled":false,"position":"bottom-left","opacity":2.0,"doNotDisturb":false})"));
  // A null patch changes nothing and answers the current settings, so it can serve as a read;
  // leaving the key out is an error, as the next call shows.
  EXPECT_EQ(call("update_overlay_settings", R"({"patch":null})"),
            ok(R"({"enabled":false,"position":"bottom-left","opacity":2.0,"doNotDisturb":false})"));
  EXPECT_EQ(call("update_overlay_settings"),
            err("invalid args `patch` for command `update_overlay_settings`: command update_overlay_settings "
                "missing "
                "required key patch"));
  EXPECT_EQ(call("show_overlay_notification",
                 R"({"payload":{"id":"n","kind":"k","title":"t","body":"b","createdAt":1}})"),
            ok("null"));
  EXPECT_EQ(call("show_overlay_notification", R"({"payload":{"id":"n","kind":"k","title":"t","body":"b"}})"),
            err("invalid args `payload` for command `show_overlay_notification`: missing field `createdAt`"));
  // expiresAt may be left out, but when present it must be a whole number, so 1.5 is refused
  // rather than rounded.
  EXPECT_EQ(call("open_ring_window",
                 R"({"payload":{"inviteId":"i","fromName":"Ann","kind":"voice","expiresAt":1.5}})"),
            err("invalid args `payload` for command `open_ring_window`: invalid type: floating point `1.5`, "
                "expected i64"));
  // The refused payload must not have opened a window on the way.
  EXPECT_EQ(harness_->handle().get_window("ring"), nullptr);
  EXPECT_EQ(call("ring_accept", R"({"payload":{"inviteId":null}})"),
            err("invalid args `payload` for command `ring_accept`: invalid type: null, expected a string"));
}

TEST_F(HostCommands, ActiveWindowAndProcessesComeFromTheServices) {
  // The start time is in seconds and the memory in bytes: 1700000000 becomes 1700000000000 ms, and
  // 5 << 20, that is 5242880 bytes, becomes 5 in memMb.
  processes_.set({platform::ProcessInfo{42, "Racer.exe", std::nullopt, 1700000000, 12.5F, 5u << 20}});
  // The answer is joined from two services: foreground id 9 leads to window 9, its pid 42 leads to
  // the process entry, and that supplies the name. The title comes from the window.
  windows_->foreground = 9;
  windows_->windows[9] = {std::nullopt, 42u, std::string("Racer"), false};
  EXPECT_EQ(
      call("active_window_info", R"({"ignored":true})"),
      ok(R"({"processName":"Racer.exe","title":"Racer","pid":42,"platform":"windows","supported":true})"));
  // An array in place of an argument object is accepted too, since this command reads no
  // arguments.
  EXPECT_EQ(call("list_running_processes", "[1,2]"),
            ok(R"([{"pid":42,"name":"Racer.exe","startedAt":1700000000000,"cpuPct":12.5,"memMb":5}])"));
}

// With gathering failed, the report is built from the executable path alone, which then also
// appears as the one discovered executable.
TEST_F(HostCommands, InstallDiagnosticsFallBackAndAlwaysNameTheHostsVersion) {
  EXPECT_EQ(
      call("desktop_install_diagnostics"),
      ok(R"({"currentExePath":"/opt/quorlane/quorlane","currentExeProductVersion":null,)"
         R"("currentExeFileVersion":null,"hostPackageVersion":"2.0.7","frameworkPackageVersion":"2.0.7",)"
         R"("installRegistryEntries":[],"discoveredExecutables":[{"path":"/opt/quorlane/quorlane",)"
         R"("productVersion":null,"fileVersion":null}],"shortcuts":[]})"));
  desktop::InstallDiagnostics found;
  found.currentExePath = "/x/quorlane";
  // Deliberately different from the running version, to show that the command overwrites what the
  // gathering step reported.
  found.hostPackageVersion = "1.0";
  gathered_ = found;
  const auto got = call("desktop_install_diagnostics");
  EXPECT_NE(got.value.find(R"("hostPackageVersion":"2.0.7","frameworkPackageVersion":"2.0.7")"),
            std::string::npos)
      << got.value;
}

// The program's own process table finds a child it did not start itself.
TEST(HostProcesses, ASpawnedChildIsListed) {
  ensure_core_application();
  // The process id keeps test runs going on at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("quorlane-procs-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // A name of its own tells the child apart from other sleep processes. Its 14 characters also fit
  // within the 15 that Linux keeps for a process name.
  const fs::path sleeper = dir / "qprobe-sleeper";
  fs::copy_file("/bin/sleep", sleeper, fs::copy_options::overwrite_existing);
  pid_t child = 0;
  const std::string program = sleeper.string();
  // posix_spawn takes non-const pointers but leaves the strings alone. `program` has to stay alive
  // until the call returns, and the null ends the list.
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);

  main_app::HostBackends backends;
  // The real table takes the place of the fake here, so the answer depends on the processes of
  // this machine.
  backends.processes = [] { return std::make_unique<platform::linux_backend::ProcProcessTable>(); };
  BridgeHarness harness(std::move(backends));
  // Asked while the child still sleeps. The child is then killed and reaped before anything is
  // asserted, because a failing ASSERT returns at once and would leave the process and its
  // directory behind.
  const auto got = harness.send_json("list_running_processes", "{}");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  fs::remove_all(dir);

  ASSERT_EQ(got.kind, "ok") << got.value;
  const auto list = wire::parse_json(got.value).value();
  ASSERT_TRUE(list.is_array());
  const auto now_s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Without this flag the loop would pass silently when no entry has the child's pid.
  bool found = false;
  for (const auto& p : list.elements()) {
    if (p["pid"] != static_cast<std::uint32_t>(child)) continue;
    found = true;
    EXPECT_EQ(p["name"], "qprobe-sleeper");
    const std::int64_t started = p["startedAt"].as_i64();
    // Start times are known in whole seconds and reported in milliseconds, so the last three
    // digits are zero.
    EXPECT_EQ(started % 1000, 0);
    // The margin of 60 s allows for rounding in the start time and for a slow machine, yet still
    // catches a wrong unit or epoch.
    EXPECT_LE(std::abs(started / 1000 - now_s), 60);
    EXPECT_TRUE(p["cpuPct"].is_number());
    EXPECT_TRUE(p["memMb"].is_number_unsigned());
  }
  EXPECT_TRUE(found) << "pid " << child << " not in " << got.value.substr(0, 500);
  // Shows that the list goes beyond the test process and its child.
  EXPECT_GT(list.size(), 2u);
}

}  // namespace
}  // namespace quorlane::testing
