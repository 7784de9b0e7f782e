// Whether another process is writing a file, on real processes: writers
// seen through the lease, or through /proc where no lease can be tried
// (another user's file); readers never count; and probes that never
// disturb a program that opens the file meanwhile.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/file_use.hpp"
#include "support.hpp"

namespace quorlane::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A shell that holds `file` open as `redirect` says ("<", ">>" or "<>")
// until it is stopped.
testing::Daemon holder(const fs::path& file, const std::string& redirect) {
  auto started = testing::start_daemon(
      {"/bin/sh", "-c", fmt::format("exec 3{}'{}'; echo open; exec sleep 60", redirect, file.string())});
  EXPECT_TRUE(started) << (started ? "" : started.error());
  return started ? std::move(started->first) : testing::Daemon();
}

TEST(FileHeldForWriting, WritersHoldTheFileUntilTheyEndAndReadersNever) {
  TempDir temp;
  const fs::path file = temp.path() / "Replay.mkv";
  testing::write_text(file, "frames");
  EXPECT_FALSE(file_held_for_writing(file));
  EXPECT_FALSE(file_held_for_writing(temp.path() / "missing.mkv"));
  for (const auto& [redirect, writes] :
       std::vector<std::pair<std::string, bool>>{{">>", true}, {"<>", true}, {"<", false}}) {
    SCOPED_TRACE(redirect);
    testing::Daemon holding = holder(file, redirect);
    EXPECT_EQ(file_held_for_writing(file), writes);
    EXPECT_EQ(file_open_for_writing_by_a_process(file), writes);
    holding.stop();
    EXPECT_FALSE(file_held_for_writing(file));
    EXPECT_FALSE(file_open_for_writing_by_a_process(file));
  }
}

// As another user, without CAP_LEASE, on a file of root's: no lease can be
// taken, so the writers this user can see decide.
TEST(FileHeldForWriting, WithoutALeaseTheVisibleWritersDecide) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  TempDir temp;
  ::chmod(temp.path().c_str(), 0755);
  const fs::path file = temp.path() / "Recording.mkv";
  testing::write_text(file, "frames");
  ::chmod(file.c_str(), 0666);
  const int code = testing::run_in_child([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
    (void)::prctl(PR_SET_DUMPABLE, 1);
    if (file_held_for_writing(file)) return 11;
    for (const std::string redirect : {">>", "<"}) {
      int ready[2];
      if (::pipe(ready) != 0) return 12;
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::dup2(ready[1], 1);
        ::execl("/bin/sh", "sh", "-c",
                fmt::format("exec 3{}'{}'; echo open; exec sleep 60", redirect, file.string()).c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::close(ready[1]);
      char line[8];
      (void)::read(ready[0], line, sizeof line);
      ::close(ready[0]);
      const bool seen = file_held_for_writing(file);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      if (seen != (redirect == ">>")) return redirect == ">>" ? 13 : 14;
    }
    return file_held_for_writing(file) ? 15 : 0;
  });
  EXPECT_EQ(code, 0);
}

// A program that opens the file while a probe holds its lease (to write;
// a reader does not even wait) waits only for the moment of the probe, and
// the probing program is not signalled to death (the lease's break notice
// would be SIGIO).
TEST(FileHeldForWriting, ProbesDisturbNoProgramThatOpensTheFile) {
  TempDir temp;
  const fs::path file = temp.path() / "Replay.mkv";
  testing::write_text(file, "frames");
  const fs::path count = temp.path() / "opens";
  auto opener = testing::start_daemon(
      {"/bin/sh", "-c",
       fmt::format(
           "echo go; n=0; while [ $n -lt 400 ]; do cat '{0}' >/dev/null; : >>'{0}'; n=$((n+1)); done; "
           "echo $n >'{1}'",
           file.string(), count.string())});
  ASSERT_TRUE(opener) << opener.error();
  for (int i = 0; i < 20000 && !fs::exists(count); ++i) (void)file_held_for_writing(file);
  EXPECT_TRUE(
      testing::wait_until([&] { return testing::read_text(count) == "400\n"; }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace quorlane::platform
