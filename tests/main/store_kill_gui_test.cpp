// The real program killed again and again while its page saves a large
// store (the page of tests/main/store_pages on the build's test origin):
// every kill in the middle of a save leaves a temporary file, and the next
// start's store clears it when it opens, so none pile up; the store file
// always reads back whole.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QProcess>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "main/bridge_harness.hpp"
#include "support/https_origin.hpp"
#include "support/program_env.hpp"
#include "wire/reader.hpp"

namespace quorlane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kPages = QUORLANE_SOURCE_DIR "/tests/main/store_pages";
const std::string kProgram = QUORLANE_BINARY_DIR "/src/main/quorlane";
constexpr int kRounds = 8;
constexpr std::string_view kTemporary = ".kill-loop.json.tmp-";

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class StoreKillLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_core_application();
    if (const std::string why = test_origin_unavailable(); !why.empty()) GTEST_SKIP() << why;
    root_ = fs::temp_directory_path() / ("quorlane-store-kill-" + std::to_string(::getpid()));
    make_test_origin_root(root_);
    server_ = std::make_unique<HttpsServer>(kPages, root_ / "reports", root_ / "certs", 443);
    data_ = root_ / "home" / "data" / "com.quorlane.pc";
  }

  void TearDown() override {
    if (program_ && program_->state() != QProcess::NotRunning) {
      program_->kill();
      program_->waitForFinished(5000);
    }
    server_.reset();
    remove_test_folder(root_);
  }

  // The store's temporary files: of the running program (`of_running`) or
  // of the others.
  int temporaries(bool of_running) const {
    const std::string running = program_ ? std::to_string(program_->processId()) + "-" : "";
    int count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data_, ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(kTemporary)) continue;
      const bool mine = !running.empty() && name.compare(kTemporary.size(), running.size(), running) == 0;
      count += mine == of_running ? 1 : 0;
    }
    return count;
  }

  // Starts the program and waits for its page's report of the loaded store.
  wire::Json start_and_load() {
    const fs::path report = root_ / "reports" / "loaded.json";
    fs::remove(report);
    program_ = std::make_unique<QProcess>();
    QProcessEnvironment env = isolated_program_env(root_);
    env.insert("QTWEBENGINE_CHROMIUM_FLAGS", kResolverFlags);
    program_->setProcessEnvironment(env);
    program_->setProcessChannelMode(QProcess::MergedChannels);
    program_->start(QString::fromStdString(kProgram), {});
    EXPECT_TRUE(program_->waitForStarted(5000));
    if (!wait_until([&] { return fs::exists(report) && fs::file_size(report) > 0; }, 90s)) {
      ADD_FAILURE() << "no report of the loaded store; program output:\n"
                    << program_->readAll().toStdString();
      return nullptr;
    }
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = wire::parse_json(text.str());
    EXPECT_TRUE(parsed.has_value()) << text.str();
    return parsed ? *parsed : wire::Json(nullptr);
  }

  fs::path root_;
  fs::path data_;
  std::unique_ptr<HttpsServer> server_;
  std::unique_ptr<QProcess> program_;
};

TEST_F(StoreKillLoop, KilledSavesLeaveNothingForTheNextStartToFind) {
  int left_behind = 0;
  std::int64_t last_count = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const wire::Json loaded = start_and_load();
    ASSERT_TRUE(loaded.is_object()) << wire::dump_json(loaded);
    ASSERT_FALSE(loaded.contains("err")) << wire::dump_json(loaded);
    // The file was whole: what an earlier round saved, never less.
    const std::int64_t count = loaded["count"].is_null() ? 0 : loaded["count"].as_i64();
    EXPECT_GE(count, last_count);
    last_count = count;
    EXPECT_EQ(temporaries(false), 0) << "temporary files of killed runs were not cleared";

    // Killed in the middle of one of its saves: every other round only
    // after a whole save has replaced the file, else at a moment that
    // moves from round to round.
    if (round % 2 == 1) {
      const ino_t loaded_file = inode_of(data_ / "kill-loop.json");
      ASSERT_TRUE(wait_until([&] { return inode_of(data_ / "kill-loop.json") != loaded_file; }, 60s))
          << "no save reached the file";
    } else {
      std::this_thread::sleep_for(round * 100ms);
    }
    ASSERT_TRUE(wait_until([&] { return temporaries(true) > 0; }, 30s, 1ms)) << "no save began";
    program_->kill();
    ASSERT_TRUE(program_->waitForFinished(10000));
    left_behind += temporaries(false);
  }
  EXPECT_GT(left_behind, 0) << "no kill landed in the middle of a save";
  EXPECT_GT(last_count, 0) << "no save reached the file";
}

}  // namespace
}  // namespace quorlane::testing
