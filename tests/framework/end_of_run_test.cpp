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
};

Driver start_driver(const std::string& mode, const fs::path& dir) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  const std::string program = std::string(QUORLANE_BINARY_DIR) + "/tests/framework/end_of_run_driver";
  std::vector<std::string> argv = {program, mode, dir.string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return {};
  }
  return {pid, pipe_fds[0]};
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

}  // namespace
