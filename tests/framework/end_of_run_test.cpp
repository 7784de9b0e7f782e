// The end of a run, with the real async runtime busy on every lane: asked
// for by a signal (the session's end) or by the program itself (quit_app,
// the tray), it writes the store value that was set a moment before,
// ends the process with exit code 0 within 2 s, and no sanitizer sees a
// fault on the way (this test runs in the sanitizer trees).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/support.hpp"
#include "platform/whole_file.hpp"
#include "support/process_exit.hpp"
#include "wire/reader.hpp"
#include "wire/writer.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Driver {
  pid_t pid = -1;
  int out = -1;  // the driver's standard output
  int err = -1;  // its standard error, when that is a pipe
};

// The driver in `mode`; its standard error goes to DIR/stderr.txt, or to
// a pipe that the caller holds (`err` of the answer).
Driver start_driver(const std::string& mode, const fs::path& dir, bool error_pipe = false) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  int err_fds[2] = {-1, -1};
  if (error_pipe && ::pipe2(err_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  if (error_pipe) {
    posix_spawn_file_actions_adddup2(&actions, err_fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  const std::string program = std::string(QUORLANE_BINARY_DIR) + "/tests/framework/end_of_run_driver";
  std::vector<std::string> argv = {program, mode, dir.string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (error_pipe) ::close(err_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    if (error_pipe) ::close(err_fds[0]);
    return {};
  }
  return {pid, pipe_fds[0], err_fds[0]};
}

// The threads of `pid` but "quorlane-signals" (which takes them, and while
// it waits for them has them unblocked) that do not block all three quit
// signals, as "<tid> <SigBlk>" lines (none: every other thread blocks them).
std::string threads_taking_quit_signals(pid_t pid) {
  std::string found;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    if (quorlane::platform::testing::read_text(task.path() / "comm") == "quorlane-signal\n") continue;
    const std::string status = quorlane::platform::testing::read_text(task.path() / "status");
    const auto at = status.find("\nSigBlk:\t");
    if (at == std::string::npos) continue;  // the thread ended meanwhile
    const std::string mask = status.substr(at + 9, status.find('\n', at + 1) - at - 9);
    const unsigned long long bits = std::stoull(mask, nullptr, 16);
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
      if ((bits & (1ULL << (number - 1))) == 0) {
        found += task.path().filename().string() + " " + mask + "\n";
        break;
      }
    }
  }
  return found;
}

// The next line the driver prints, within `bound`.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds bound) {
  std::string line;
  const auto until = Clock::now() + bound;
  while (Clock::now() < until) {
    pollfd ready{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (::poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

// The driver's exit status, once it ended within `bound` (it is killed
// otherwise), and when it made its exit (see process_exit.hpp).
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds bound, Clock::time_point& exit_made_at) {
  const auto until = Clock::now() + bound;
  int status = 0;
  bool seen = false;
  while (Clock::now() < until) {
    if (!seen && quorlane::testing::exit_made(pid)) {
      seen = true;
      exit_made_at = Clock::now();
    }
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (!seen) exit_made_at = Clock::now();
      return status;
    }
    std::this_thread::sleep_for(2ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

TEST(EndOfRun, EveryEndWritesTheStoreAndExitsZeroWithinItsBound) {
  constexpr int kRounds = 40;
  for (const std::string mode : {"signal", "asked"}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(mode + " round " + std::to_string(round));
      quorlane::platform::testing::TempDir dir;
      Driver run = start_driver(mode, dir.path());
      ASSERT_GT(run.pid, 0);
      ASSERT_EQ(read_line(run.out, 60s), "ready")
          << quorlane::platform::testing::read_text(dir.path() / "stderr.txt");
      Clock::time_point asked_at = Clock::now();
      if (mode == "signal") {
        // No thread but the one that takes them can be interrupted by one.
        EXPECT_EQ(threads_taking_quit_signals(run.pid), "");
        // Each of the three quit signals in turn.
        static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
        ::kill(run.pid, kSignals[round % 3]);
      }
      const auto asked = read_line(run.out, 5s);
      if (mode == "asked") asked_at = Clock::now();
      EXPECT_EQ(asked, "asked");
      Clock::time_point exit_made_at;
      const auto status = wait_exit(run.pid, 10s, exit_made_at);
      const auto took = exit_made_at - asked_at;
      ::close(run.out);
      const std::string errors = quorlane::platform::testing::read_text(dir.path() / "stderr.txt");
      ASSERT_TRUE(status) << "the driver did not end";
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << errors;
      EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
      // The value set before the end, whole.
      const auto text = quorlane::platform::read_whole_file(dir.path() / "settings.json", 1 << 20);
      ASSERT_TRUE(text) << "the store was not written";
      auto stored = quorlane::wire::parse_json(*text);
      ASSERT_TRUE(stored) << *text;
      EXPECT_EQ(quorlane::wire::dump_json(*stored), R"({"volume":{"level":7,"muted":false}})") << *text;
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// An end that blocks on standard error (a pipe that nobody reads, the
// log's lock held by the thread blocked there) is ended by its bound: the
// bound's own line never holds it.
TEST(EndOfRun, TheBoundEndsAnEndStuckOnAFullStandardError) {
  quorlane::platform::testing::TempDir dir;
  Driver run = start_driver("stuck", dir.path(), true);
  ASSERT_GT(run.pid, 0);
  ASSERT_EQ(read_line(run.out, 60s), "ready");
  EXPECT_EQ(read_line(run.out, 5s), "asked");
  const Clock::time_point asked_at = Clock::now();
  Clock::time_point exit_made_at;
  const auto status = wait_exit(run.pid, 10s, exit_made_at);
  ::close(run.out);
  ::close(run.err);
  ASSERT_TRUE(status) << "the driver did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  const auto took = exit_made_at - asked_at;
  EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace
