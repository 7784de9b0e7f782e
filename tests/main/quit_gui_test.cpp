// The real program ended again and again while its page keeps a call in
// flight on every lane (tests/main/quit_pages, on the build's test origin):
// ended by SIGTERM (the session's end), by its page's quit_app and by the
// tray's "Quit Quorlane". Every end is exit code 0 within 2 s, with no
// crash on the way, and the store value the page set (acknowledged, its
// autosave still pending) reads back at the next start.

#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>
#include <QProcess>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "main/bridge_harness.hpp"
#include "main/host_app.hpp"
#include "platform/linux/support.hpp"
#include "support/https_origin.hpp"
#include "support/lasting_stand_in.hpp"
#include "support/process_exit.hpp"
#include "support/program_env.hpp"
#include "support/silent_peer.hpp"
#include "support/test_folder.hpp"
#include "wire/reader.hpp"

namespace quorlane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kPages = QUORLANE_SOURCE_DIR "/tests/main/quit_pages";
const std::string kProgram = QUORLANE_BINARY_DIR "/src/main/quorlane";

enum class Way { signal, quit_app, tray };

class QuitLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_core_application();
    if (const std::string why = test_origin_unavailable(); !why.empty()) GTEST_SKIP() << why;
    root_ = fs::temp_directory_path() / ("quorlane-quit-" + std::to_string(::getpid()));
    make_test_origin_root(root_);
    fs::create_directories(root_ / "www");
    for (const char* page : {"index.html", "quit.js"}) fs::copy_file(kPages / page, root_ / "www" / page);
    server_ =
        std::make_unique<HttpsServer>(root_ / "www", root_ / "reports", root_ / "certs", 443, true, 1200);
    data_ = root_ / "home" / "data" / "com.quorlane.pc";
    fs::create_directories(data_);
    // OBS is a peer that accepts and never answers.
    platform::testing::write_text(
        data_ / "replay_settings.json",
        fmt::format(R"({{"obsHost":"127.0.0.1","obsPort":{},"maxStorageGb":1,"defaultSeconds":30}})",
                    obs_.port()));
    // The emulator's tools: a QEMU that runs and an adb that sees no device.
    platform::testing::write_text(root_ / "bin" / "qemu",
                                  "#!/bin/sh\n" + lasting_stand_in_body(root_ / "bin" / "qemu") + "\n", true);
    platform::testing::write_text(
        root_ / "bin" / "adb", "#!/bin/sh\n[ \"$1\" = devices ] && echo 'List of devices attached'\nexit 0\n",
        true);
    platform::testing::write_text(root_ / "bin" / "system.img", "image");
  }

  void TearDown() override {
    for (QProcess* p : {program_.get(), &tray_}) {
      if (p == nullptr || p->state() == QProcess::NotRunning) continue;
      p->kill();
      p->waitForFinished(5000);
    }
    // The emulators the starts left running, also one whose start was
    // under way when the program was killed.
    end_lasting_stand_ins(root_ / "bin" / "qemu");
    if (!root_.empty())
      for (const pid_t pid : processes_using(root_)) ::kill(pid, SIGKILL);
    server_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  std::optional<wire::Json> report(const std::string& name) const {
    const fs::path file = root_ / "reports" / (name + ".json");
    if (!fs::exists(file) || fs::file_size(file) == 0) return std::nullopt;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = wire::parse_json(text.str());
    if (!parsed) return std::nullopt;
    return *parsed;
  }

  std::string output() { return said_ += program_->readAll().toStdString(), said_; }

  // Starts the program and waits until its page has every call in flight;
  // answers the round number its store held (null at the first start).
  wire::Json start(Way way) {
    for (const char* name : {"ready", "quitting"})
      fs::remove(root_ / "reports" / (std::string(name) + ".json"));
    platform::testing::write_text(root_ / "www" / "mode.txt", way == Way::quit_app ? "quit_app\n" : "wait\n");
    said_.clear();
    program_ = std::make_unique<QProcess>();
    QProcessEnvironment env = isolated_program_env(root_);
    env.insert("QTWEBENGINE_CHROMIUM_FLAGS", kResolverFlags);
    env.insert("WINEPREFIX", QString::fromStdString((root_ / "no-prefix").string()));
    env.insert("QUORLANE_MOBILE_QEMU", QString::fromStdString((root_ / "bin" / "qemu").string()));
    env.insert("QUORLANE_MOBILE_ADB", QString::fromStdString((root_ / "bin" / "adb").string()));
    env.insert("QUORLANE_MOBILE_SYSTEM_IMAGE",
               QString::fromStdString((root_ / "bin" / "system.img").string()));
    env.insert("QUORLANE_MOBILE_MANIFEST_URL", "https://127.0.0.1:9/runtime-manifest.json");
    program_->setProcessEnvironment(env);
    program_->setProcessChannelMode(QProcess::MergedChannels);
    program_->start(QString::fromStdString(kProgram), {});
    EXPECT_TRUE(program_->waitForStarted(5000));
    std::optional<wire::Json> ready;
    // Its output is read meanwhile: the program must never wait on a full
    // pipe of ours.
    const auto ready_reported = [&] {
      if (program_->waitForReadyRead(1)) (void)output();
      return (ready = report("ready")).has_value();
    };
    if (!wait_until(ready_reported, 90s)) {
      ADD_FAILURE() << "the page did not report; program output:\n" << output();
      return nullptr;
    }
    return *ready;
  }

  // Ends the program `way`; how long it took from the request to its exit
  // (none when it did not make it within 10 s, or was not reaped within
  // 10 s more).
  std::optional<Clock::duration> end(Way way) {
    const auto pid = static_cast<pid_t>(program_->processId());
    // The program's output is read meanwhile: it must never wait on a full
    // pipe.
    const auto read_output = [&] {
      if (program_->waitForReadyRead(2)) (void)output();
    };
    const auto exited = [&](Clock::time_point since,
                            std::chrono::milliseconds bound) -> std::optional<Clock::duration> {
      const auto took = time_to_exit(pid, since, bound, read_output);
      if (!took || !program_->waitForFinished(10000)) return std::nullopt;
      return took;
    };
    Clock::time_point asked = Clock::now();
    switch (way) {
      case Way::signal:
        ::kill(pid, SIGTERM);
        break;
      case Way::quit_app:
        if (!wait_until([&] { return report("quitting").has_value(); }, 30s)) return std::nullopt;
        asked = Clock::now();
        break;
      case Way::tray: {
        // The icon's menu, then its last item. A menu that did not open on
        // a click before the panel settled (or opens too late, on a loaded
        // machine) is closed and opened again: the keys go to an open menu
        // only.
        for (int attempt = 0; attempt < 5; ++attempt) {
          if (!open_tray_menu(pid, read_output)) continue;
          (void)x_tool({"xdotool", "key", "Up"});
          asked = Clock::now();
          (void)x_tool({"xdotool", "key", "Return"});
          if (const auto took = time_to_exit(pid, asked, 3000ms, read_output))
            return program_->waitForFinished(10000) ? took : std::nullopt;
        }
        return std::nullopt;
      }
    }
    return exited(asked, 10000ms);
  }

  void loop(Way way, int rounds) {
    if (way == Way::tray) {
      tray_.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "100",
                             "--height", "24"});
      ASSERT_TRUE(tray_.waitForStarted(5000));
    }
    std::optional<std::int64_t> last;
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const wire::Json ready = start(way);
      ASSERT_TRUE(ready.is_object()) << wire::dump_json(ready);
      ASSERT_FALSE(ready.contains("err")) << wire::dump_json(ready);
      // What the page set before the last end, whole.
      if (last) {
        ASSERT_FALSE(ready["round"].is_null()) << "the value set before the end was lost";
        EXPECT_EQ(ready["round"].as_i64(), *last);
      }
      last = ready["next"].as_i64();
      // Give the calls a moment to be on their way (the start's device
      // wait, the catalogue build, the replay).
      std::this_thread::sleep_for(300ms);
      const auto took = end(way);
      const std::string said = output();
      ASSERT_TRUE(took.has_value()) << "the program did not end:\n" << said;
      EXPECT_EQ(program_->exitStatus(), QProcess::NormalExit) << said;
      EXPECT_EQ(program_->exitCode(), 0) << said;
      EXPECT_LT(*took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(*took).count() << " ms\n"
                           << said;
      for (const char* crash : {"terminate called", "Segmentation", "Aborted", "use-after-free"})
        EXPECT_EQ(said.find(crash), std::string::npos) << said;
      if (HasFailure()) return;
    }
  }

  SilentPeer obs_;
  fs::path root_;
  fs::path data_;
  std::unique_ptr<HttpsServer> server_;
  std::unique_ptr<QProcess> program_;
  QProcess tray_;
  std::string said_;
};

TEST_F(QuitLoop, BySignal) { loop(Way::signal, 10); }
TEST_F(QuitLoop, ByQuitApp) { loop(Way::quit_app, 10); }
TEST_F(QuitLoop, ByTheTray) { loop(Way::tray, 4); }

}  // namespace
}  // namespace quorlane::testing

// This test has an X server and window manager of its own, for the tray.
int main(int argc, char** argv) {
  return quorlane::testing::run_tests_on_own_x_server(argc, argv, "1280x800x24");
}
