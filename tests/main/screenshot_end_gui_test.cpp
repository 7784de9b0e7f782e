// The real program ended while its page takes screenshots one after another
// (on the build's test origin): by SIGTERM, and killed outright. At the
// next start no screenshot file is left that no record names, every record
// names a file that is there, and what is no capture's file stays.

#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>
#include <QProcess>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "main/bridge_harness.hpp"
#include "media/screenshots.hpp"
#include "platform/linux/support.hpp"
#include "support/https_origin.hpp"
#include "support/program_env.hpp"

namespace quorlane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = QUORLANE_BINARY_DIR "/src/main/quorlane";

// The page: with mode.txt "capture", two screenshots at a time, over and
// over, and "ready" once four are done; otherwise "ready" at once.
constexpr char kPage[] = R"(<!doctype html><html><head><meta charset="utf-8"><title>Quorlane</title></head>
<body><script>
window.addEventListener('load', async () => {
  const invoke = window.__QUORLANE__.core.invoke;
  const report = (name, value) => fetch('/report/' + name, { method: 'POST', body: JSON.stringify(value) });
  const mode = (await (await fetch('/mode.txt', { cache: 'no-store' })).text()).trim();
  if (mode !== 'capture') return report('ready', { mode });
  let shots = 0;
  const capture = async () => {
    for (;;) {
      try {
        await invoke('capture_screenshot', { kind: 'fullscreen' });
      } catch (e) {
        return report('ready', { err: String(e) });
      }
      if (++shots === 4) report('ready', { shots });
    }
  };
  capture();
  capture();
});
</script></body></html>)";

class ScreenshotEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_core_application();
    if (const std::string why = test_origin_unavailable(); !why.empty()) GTEST_SKIP() << why;
    root_ = fs::temp_directory_path() / ("quorlane-shot-end-" + std::to_string(::getpid()));
    make_test_origin_root(root_);
    platform::testing::write_text(root_ / "www" / "index.html", kPage);
    server_ =
        std::make_unique<HttpsServer>(root_ / "www", root_ / "reports", root_ / "certs", 443, true, 600);
    folder_ = root_ / "home" / "data" / "com.quorlane.pc" / std::string(media::kScreenshotsFolder);
  }
  void TearDown() override {
    if (program_ && program_->state() != QProcess::NotRunning) {
      program_->kill();
      program_->waitForFinished(5000);
    }
    server_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Starts the program in `mode` and waits for its page's report.
  void start(const std::string& mode) {
    fs::remove(root_ / "reports" / "ready.json");
    platform::testing::write_text(root_ / "www" / "mode.txt", mode + "\n");
    program_ = std::make_unique<QProcess>();
    QProcessEnvironment env = isolated_program_env(root_);
    env.insert("QTWEBENGINE_CHROMIUM_FLAGS", kResolverFlags);
    env.insert("WINEPREFIX", QString::fromStdString((root_ / "no-prefix").string()));
    program_->setProcessEnvironment(env);
    program_->setProcessChannelMode(QProcess::MergedChannels);
    program_->start(QString::fromStdString(kProgram), {});
    ASSERT_TRUE(program_->waitForStarted(5000));
    const fs::path ready = root_ / "reports" / "ready.json";
    const bool reported = wait_until(
        [&] {
          if (program_->waitForReadyRead(1)) said_ += program_->readAll().toStdString();
          return fs::exists(ready) && fs::file_size(ready) > 0;
        },
        90s);
    ASSERT_TRUE(reported) << "the page did not report; program output:\n" << said_;
    std::ifstream in(ready);
    std::stringstream text;
    text << in.rdbuf();
    ASSERT_EQ(text.str().find("err"), std::string::npos) << text.str();
  }
  void end(int signal) {
    ::kill(static_cast<pid_t>(program_->processId()), signal);
    ASSERT_TRUE(program_->waitForFinished(15000)) << said_;
    said_ += program_->readAll().toStdString();
  }

  // The capture files of the folder and the files the records name.
  std::pair<std::set<std::string>, std::set<std::string>> files_and_records() const {
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".png") && name.size() == 40) files.insert(name);
    }
    media::MediaLibrary library(folder_.parent_path());
    std::set<std::string> named;
    const auto records = media::list_local_screenshots(library);
    EXPECT_TRUE(records.has_value()) << records.error();
    if (records) {
      for (const auto& record : *records) named.insert(fs::path(record.localPath).filename().string());
    }
    return {files, named};
  }

  fs::path root_;
  fs::path folder_;
  std::unique_ptr<HttpsServer> server_;
  std::unique_ptr<QProcess> program_;
  std::string said_;
};

TEST_F(ScreenshotEnd, NoFileWithoutItsRecordAfterTheNextStart) {
  // Ends at several moments of the captures under way.
  const std::pair<int, int> ends[] = {{SIGTERM, 40}, {SIGTERM, 170}, {SIGKILL, 60}, {SIGKILL, 230}};
  for (const auto& [signal, after_ms] : ends) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
    start("capture");
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
    end(signal);
    if (HasFatalFailure()) return;
  }
  // A file an earlier end left, and files of no capture's name.
  const std::string orphan = "0badf00d-1c2d-4e5f-8a9b-000000000001.png";
  platform::testing::write_text(folder_ / orphan, "no record names it");
  platform::testing::write_text(folder_ / "notes.png", "not a capture's name");
  platform::testing::write_text(folder_ / "0badf00d-1c2d-4e5f-8a9b-000000000002.PNG", "nor this");

  start("idle");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(wait_until([&] { return !fs::exists(folder_ / orphan); }, 30s)) << said_;
  const auto [files, named] = files_and_records();
  EXPECT_FALSE(named.empty()) << "no screenshot was taken";
  EXPECT_EQ(files, named);
  EXPECT_TRUE(fs::exists(folder_ / "notes.png"));
  EXPECT_TRUE(fs::exists(folder_ / "0badf00d-1c2d-4e5f-8a9b-000000000002.PNG"));
  end(SIGTERM);
}

}  // namespace
}  // namespace quorlane::testing
