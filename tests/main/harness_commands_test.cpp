// Every one of the 81 commands called black-box through the bridge harness
// program, which runs an application on the offscreen platform: those that
// make windows (and web views) answer as the rest do.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "main/bridge_harness.hpp"
#include "main/command_table.hpp"
#include "support/test_folder.hpp"

namespace quorlane::testing {
namespace {

namespace fs = std::filesystem;

// Each test starts the harness as separate processes and judges it only by exit code and standard
// output. `run_all` turns (command, JSON) pairs into argument lists and hands them to
// `run_harness`, which returns one string per call, in call order, such as "0|ok null\n". The
// processes of one test share the folder `root_` as home, so files they leave there can be checked
// afterwards.
const QString kHarness = QUORLANE_BINARY_DIR "/tests/main/quorlane_bridge_harness";

struct Run {
  std::string command;
  std::string json;
  std::unique_ptr<QProcess> process;
};

class HarnessCommands : public ::testing::Test {
 protected:
  // The process id in the name keeps test programs running side by side apart; the removal clears
  // what an earlier process with the same id may have left.
  void SetUp() override {
    ensure_core_application();
    root_ = fs::temp_directory_path() / ("quorlane-harness-" + std::to_string(::getpid()));
    remove_test_folder(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "home");
    // Nothing reaches the desktop: a stand-in xdg-open that keeps its arguments.
    std::ofstream(root_ / "bin" / "xdg-open")
        << "#!/bin/sh\necho \"$@\" >> \"" << (root_ / "opened").string() << "\"\n";
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
  }
  void TearDown() override { remove_test_folder(root_); }

  // Runs the calls (command, JSON arguments), a few harness processes at a
  // time; answers each one's output ("<exit code>|<lines>").
  std::vector<std::string> run_all(const std::vector<std::pair<std::string, std::string>>& calls) {
    // The arguments reach the process as a list, without a shell, so the quotes in the JSON need
    // no escaping.
    std::vector<QStringList> argvs;
    for (const auto& [command, json] : calls) {
      argvs.push_back({QString::fromStdString(command), "--json", QString::fromStdString(json)});
    }
    return run_harness(argvs);
  }

  // The same for whole argument lists.
  std::vector<std::string> run_harness(const std::vector<QStringList>& calls) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString((root_ / "home").string()));
    // With the XDG folders unset, the defaults under HOME apply, which is why a test can look in
    // `home/.local/share`. Without the two display variables, no desktop session is named to the
    // child.
    for (const char* name :
         {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "DISPLAY", "WAYLAND_DISPLAY"}) {
      env.remove(name);
    }
    env.insert("WINEPREFIX", QString::fromStdString((root_ / "no-prefix").string()));
    // The runtime's manifest is asked of nothing listening on loopback, never the network.
    env.insert("QUORLANE_MOBILE_MANIFEST_URL", "https://127.0.0.1:9/runtime-manifest.json");
    env.insert("PATH", QString::fromStdString((root_ / "bin").string()) + ":" + env.value("PATH"));
    std::vector<std::string> out(calls.size());
    constexpr std::size_t kAtOnce = 6;
    // A batch starts only when the one before has ended: 81 calls make 13 batches of six and a
    // last one of three.
    for (std::size_t first = 0; first < calls.size(); first += kAtOnce) {
      std::vector<std::unique_ptr<QProcess>> batch;
      for (std::size_t i = first; i < std::min(calls.size(), first + kAtOnce); ++i) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env);
        // Standard error stays out of the answer; mixed in, a log line would break the exact
        // comparisons.
        p->setProcessChannelMode(QProcess::SeparateChannels);
        // `start` doesn't wait for the process to end, so the batch runs in parallel.
        p->start(kHarness, calls[i]);
        batch.push_back(std::move(p));
      }
      for (std::size_t j = 0; j < batch.size(); ++j) {
        QProcess& p = *batch[j];
        // After a kill, the second wait lets the process end, so that its exit status can be read
        // below; a killed one is reported as -1.
        if (!p.waitForFinished(60000)) p.kill(), p.waitForFinished();
        const int code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        // The index keeps answers in call order: the third process of the second batch fills
        // `out[8]`.
        out[first + j] = std::to_string(code) + "|" + p.readAllStandardOutput().toStdString();
      }
    }
    return out;
  }

  fs::path root_;
};

TEST_F(HarnessCommands, EveryCommandIsAnswered) {
  std::vector<std::pair<std::string, std::string>> calls;
  // Commands that need arguments get none here, so an "err" answer passes too.
  for (const main_app::CommandRow& row : main_app::command_table())
    calls.emplace_back(std::string(row.name), "{}");
  // Adding or removing a command means changing this number.
  ASSERT_EQ(calls.size(), 81u);
  const auto answers = run_all(calls);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string& got = answers[i];
    // One answer line, and the harness ended by itself with 0.
    const bool answered = got.starts_with("0|ok ") || got.starts_with("0|err ") || got.starts_with("0|bytes");
    EXPECT_TRUE(answered) << calls[i].first << ": " << got;
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << calls[i].first << ": " << got;
    // Every state a command needs is there, as in the program.
    EXPECT_EQ(got.find("is not registered"), std::string::npos) << calls[i].first << ": " << got;
  }
}

TEST_F(HarnessCommands, OptionsComeBeforeOrAfterTheCommandAndTheMobileHostIsThere) {
  const auto answers = run_harness({
      {"--json", R"({"n":0})", "mobile_runtime_logs_tail"},
      {"mobile_runtime_logs_tail", "--json", R"({"n":0})"},
      {"--with-health-watch", "mobile_runtime_snapshot_list", "--window", "main"},
      {"mobile_runtime_status", "mobile_runtime_health"},
      {"--json", "{}"},
  });
  EXPECT_EQ(answers[0], "0|ok []\n");
  EXPECT_EQ(answers[1], "0|ok []\n");
  EXPECT_EQ(answers[2], "0|ok []\n");
  // Exit code 2 with nothing on standard output marks a wrong command line, unlike a command's own
  // error, which exits with 0 and prints "err".
  EXPECT_EQ(answers[3], "2|") << "one command only";
  EXPECT_EQ(answers[4], "2|") << "no command";
  EXPECT_TRUE(fs::is_directory(root_ / "home/.local/share/com.quorlane.pc/mobile/instance/snapshots"))
      << "the host lies over the data folder";
}

TEST_F(HarnessCommands, CommandsThatMakeWindowsRunTheirBodies) {
  // These four calls fit in one batch and run at the same time, so none may rely on another's
  // effect.
  const auto answers = run_all({
      {"open_ring_window", R"({"payload":{"inviteId":"a","fromName":"Ann","kind":"voice"}})"},
      {"show_overlay_notification",
       R"({"payload":{"id":"n","kind":"k","title":"t","body":"b","createdAt":1}})"},
      {"update_overlay_settings", R"({"patch":{"enabled":true,"position":"bottom-left"}})"},
      {"open_ring_window", R"({"payload":{"inviteId":"a","fromName":"Ann","kind":"voice","expiresAt":1.5}})"},
  });
  EXPECT_EQ(answers[0], "0|ok null\n");
  EXPECT_EQ(answers[1], "0|ok null\n");
  EXPECT_TRUE(answers[2].starts_with("0|ok {\"enabled\":true,\"position\":\"bottom-left\"")) << answers[2];
  // This call differs from the first only in `expiresAt`, so the fractional 1.5 is what gets the
  // payload refused.
  EXPECT_TRUE(answers[3].starts_with("0|err invalid args `payload` for command `open_ring_window`"))
      << answers[3];
}

}  // namespace
}  // namespace quorlane::testing
