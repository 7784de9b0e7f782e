// The real program as a single instance when starts race each other and
// when the running instance is stopped or killed. Every start gets the same
// private runtime, data and home folders; the main window's remote origin
// is not served (nothing here needs the page).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QProcess>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "framework/single_instance.hpp"
#include "main/bridge_harness.hpp"
#include "support/program_env.hpp"
#include "support/scoped_env.hpp"

namespace quorlane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = QUORLANE_BINARY_DIR "/src/main/quorlane";
constexpr int kRounds = 6;

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Instance : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_core_application();
    if (std::getenv("DISPLAY") == nullptr)
      GTEST_SKIP() << "needs an X server (run it inside scripts/with-desktop.sh)";
    root_ = fs::temp_directory_path() / ("quorlane-instance-" + std::to_string(::getpid()));
    remove_test_folder(root_);
    for (const char* dir : {"home", "run"}) fs::create_directories(root_ / dir);
    ::chmod((root_ / "run").c_str(), 0700);
    socket_ = root_ / "run" / "com.quorlane.pc.instance";
  }

  void TearDown() override {
    for (auto& process : processes_) {
      if (process->state() == QProcess::NotRunning) continue;
      ::kill(static_cast<pid_t>(process->processId()), SIGCONT);
      process->kill();
      process->waitForFinished(5000);
    }
    remove_test_folder(root_);
  }

  // A start of the program; `wait_ms` bounds how long it waits for an
  // instance that does not answer.
  QProcess& start(int wait_ms = 10000) {
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = isolated_program_env(root_);
    if (!runtime_.empty()) env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime_.string()));
    env.insert("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    env.insert("QUORLANE_INSTANCE_WAIT_MS", QString::number(wait_ms));
    process->setProcessEnvironment(env);
    process->start(QString::fromStdString(kProgram), {});
    EXPECT_TRUE(process->waitForStarted(5000));
    processes_.push_back(std::move(process));
    return *processes_.back();
  }

  static pid_t pid_of(const QProcess& process) { return static_cast<pid_t>(process.processId()); }

  // Waits until one of the two has ended (bounded); answers it, or nullptr.
  static QProcess* first_to_end(QProcess& a, QProcess& b, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (a.waitForFinished(20)) return &a;
      if (b.waitForFinished(20)) return &b;
    }
    return nullptr;
  }

  fs::path root_;
  fs::path socket_;
  fs::path runtime_;  // another runtime folder than root_/run
  std::vector<std::unique_ptr<QProcess>> processes_;
};

TEST_F(Instance, ARuntimeFolderTooLongForASocketStillMakesOneInstance) {
  // A runtime folder of 143 characters: "<it>/com.quorlane.pc.instance" would
  // not fit a Unix socket's 107 bytes.
  runtime_ = root_ / "run";
  runtime_ /= std::string(143 - runtime_.native().size() - 1, 'r');
  fs::create_directories(runtime_);
  ::chmod(runtime_.c_str(), 0700);
  ASSERT_EQ(runtime_.native().size(), 143u);
  const ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_.c_str());
  const fs::path socket = framework::single_instance_socket("com.quorlane.pc");
  ASSERT_LE(socket.native().size(), 107u);

  QProcess& first = start();
  ASSERT_TRUE(wait_until([&] { return fs::exists(socket) || first.state() != QProcess::Running; }, 60s));
  ASSERT_EQ(first.state(), QProcess::Running) << first.readAllStandardError().toStdString();
  QProcess& second = start();
  ASSERT_TRUE(second.waitForFinished(30000));
  EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
  EXPECT_EQ(first.state(), QProcess::Running);
  first.kill();
  ASSERT_TRUE(first.waitForFinished(10000));
  remove_test_folder(socket.parent_path());
}

TEST_F(Instance, AFolderInTheSocketsPlaceIsNamedAndTheStartEndsWithOne) {
  fs::create_directories(socket_);
  QProcess& start_up = start();
  ASSERT_TRUE(start_up.waitForFinished(60000));
  EXPECT_EQ(start_up.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(start_up.exitCode(), 1);
  const std::string said = start_up.readAllStandardError().toStdString();
  EXPECT_NE(said.find("cannot listen on " + socket_.string() +
                      ": a folder is in the way; remove it and start again\n"),
            std::string::npos)
      << said;
  EXPECT_TRUE(fs::is_directory(socket_));
}

TEST_F(Instance, OneInstanceThroughRacesStopsAndKills) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Two starts at the same moment (from the second round on, beside the
    // socket file of the instance killed in the round before): one hands
    // over to the other and ends with 0.
    QProcess& a = start();
    QProcess& b = start();
    QProcess* loser = first_to_end(a, b, 60s);
    ASSERT_NE(loser, nullptr) << "both starts stayed alive";
    QProcess& owner = loser == &a ? b : a;
    EXPECT_EQ(loser->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(loser->exitCode(), 0) << loser->readAllStandardError().toStdString();
    ASSERT_EQ(owner.state(), QProcess::Running);
    ASSERT_TRUE(fs::exists(socket_));
    const ino_t socket = inode_of(socket_);

    // The instance stopped: a later start waits its bound, says so and
    // ends without touching the socket.
    ASSERT_EQ(::kill(pid_of(owner), SIGSTOP), 0);
    QProcess& late = start(1000);
    ASSERT_TRUE(late.waitForFinished(30000));
    EXPECT_EQ(late.exitCode(), 1);
    const std::string said = late.readAllStandardError().toStdString();
    EXPECT_NE(said.find("Quorlane is already running (process " + std::to_string(pid_of(owner)) +
                        ") but did not answer within 1000 ms; not starting a second instance\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(inode_of(socket_), socket) << "the stopped instance's socket was replaced";

    // Running again, it is still the one instance that later starts reach.
    ASSERT_EQ(::kill(pid_of(owner), SIGCONT), 0);
    QProcess& again = start();
    ASSERT_TRUE(again.waitForFinished(30000));
    EXPECT_EQ(again.exitCode(), 0) << again.readAllStandardError().toStdString();
    EXPECT_EQ(owner.state(), QProcess::Running);
    EXPECT_EQ(inode_of(socket_), socket);

    // Killed, it leaves its socket file for the next round's starts. It
    // took over 10 s to end once, with five test runs on one machine (a
    // process killed inside a write to a busy disk ends when the write does).
    owner.kill();
    ASSERT_TRUE(owner.waitForFinished(30000));
    EXPECT_TRUE(fs::exists(socket_));
  }
}

// Busy children beside the starts, one per core, for as long as it lives.
class Load {
 public:
  Load() {
    const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    for (long i = 0; i < cores; ++i) {
      auto spinner = std::make_unique<QProcess>();
      spinner->start("/bin/sh", {"-c", "while :; do :; done"});
      if (spinner->waitForStarted(5000)) spinners_.push_back(std::move(spinner));
    }
  }
  ~Load() {
    for (auto& spinner : spinners_) {
      spinner->kill();
      spinner->waitForFinished(5000);
    }
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  [[nodiscard]] std::size_t size() const { return spinners_.size(); }

 private:
  std::vector<std::unique_ptr<QProcess>> spinners_;
};

TEST_F(Instance, ALaterStartEndsWithinItsBoundOnALoadedMachine) {
  const Load load;
  ASSERT_GT(load.size(), 0u);
  for (int round = 0; round < kRounds + 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A pair of starts with the README's wait: the one that is not the
    // instance hands over and ends with 0, however long the instance's
    // own start takes (it answers from the moment it listens).
    QProcess& a = start();
    QProcess& b = start();
    QProcess* later = first_to_end(a, b, 11s);
    ASSERT_NE(later, nullptr) << "a later start was still alive 11 s after it started";
    QProcess& owner = later == &a ? b : a;
    EXPECT_EQ(later->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(later->exitCode(), 0) << later->readAllStandardError().toStdString();
    EXPECT_EQ(owner.state(), QProcess::Running);
    owner.kill();
    ASSERT_TRUE(owner.waitForFinished(10000));
  }
}

}  // namespace
}  // namespace quorlane::testing
