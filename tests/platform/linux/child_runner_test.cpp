// The child runner with real programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/linux/posix_child_runner.hpp"
#include "support.hpp"

namespace quorlane::platform::linux_backend {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::wait_until;
using namespace std::chrono_literals;

// Starts real programs through PosixChildRunner and checks their output, their end and what is
// left of them. run() waits for the child and returns its status and captured text,
// spawn_detached() returns a handle at once, and hold_process() makes a handle for a running
// process from its id and start mark. In the last two cases the tests wait on the handle or poll
// /proc, as the end comes at a time of its own. Shell scripts built here capture both streams and
// get a limit of 20 seconds, so a stuck child cannot hang the tests.
ChildSpec sh(const std::string& script) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.out = Stdio::capture;
  spec.err = Stdio::capture;
  spec.time_limit = 20s;
  return spec;
}

// Leaves streams and time limit at their defaults; a test that wants output must set it on the
// result.
ChildSpec program(std::string name, std::vector<std::string> args) {
  ChildSpec spec;
  spec.program = std::move(name);
  spec.args = std::move(args);
  return spec;
}

// An ended child keeps its folder in /proc until it is reaped, so false means ended and reaped,
// not merely ended.
bool process_exists(std::uint32_t pid) { return fs::exists(fs::path("/proc") / std::to_string(pid)); }

TEST(ChildRunner, ReportsExitCodesAndSignals) {
  PosixChildRunner runner;
  struct Case {
    const char* script;
    ExitStatus status;
  };
  // $$ is the shell's own id, so in the last two scripts the shell signals itself and ends without
  // an exit code.
  for (const Case& c :
       {Case{"exit 0", {ExitStatus::Kind::exited, 0}}, Case{"exit 3", {ExitStatus::Kind::exited, 3}},
        Case{"kill -TERM $$", {ExitStatus::Kind::signaled, SIGTERM}},
        Case{"kill -KILL $$", {ExitStatus::Kind::signaled, SIGKILL}}}) {
    const auto result = runner.run(sh(c.script));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->status, c.status) << c.script;
    EXPECT_FALSE(result->timed_out);
  }
}

TEST(ChildRunner, PassesEachArgumentAsItIsWithNoShell) {
  PosixChildRunner runner;
  // printf is found along PATH.
  ChildSpec spec = program("printf", {"[%s]\\n", "two words", "$(echo injected)", "", "'\";|&>x"});
  spec.out = Stdio::capture;
  const auto result = runner.run(spec);
  ASSERT_TRUE(result.has_value()) << result.error();
  // printf repeats its format for each further argument, so four arguments give four lines. The
  // empty one survives as [], and nothing in the others was expanded or taken for a redirection.
  EXPECT_EQ(result->out, "[two words]\n[$(echo injected)]\n[]\n['\";|&>x]\n");
  EXPECT_TRUE(result->err.empty());
}

TEST(ChildRunner, SetsTheChildsOwnVariablesOverTheInheritedOnes) {
  PosixChildRunner runner;
  ::setenv("QUORLANE_CHILD_TEST_KEPT", "kept", 1);
  ::setenv("QUORLANE_CHILD_TEST_SET", "ours", 1);
  ChildSpec spec =
      sh("printf '%s|%s|%s' \"$QUORLANE_CHILD_TEST_KEPT\" \"$QUORLANE_CHILD_TEST_SET\" "
         "\"$QUORLANE_CHILD_TEST_NEW\"");
  // One name is given twice and is also inherited: the last value given wins over both the first
  // and the inherited one.
  spec.env = {{"QUORLANE_CHILD_TEST_SET", "first"},
              {"QUORLANE_CHILD_TEST_NEW", "new"},
              {"QUORLANE_CHILD_TEST_SET", "child's"}};
  const auto result = runner.run(spec);
  ::unsetenv("QUORLANE_CHILD_TEST_KEPT");
  ::unsetenv("QUORLANE_CHILD_TEST_SET");
  // Checked after the variables are unset, because a failed ASSERT leaves the test at once and
  // would keep them set for later tests.
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->out, "kept|child's|new");
}

TEST(ChildRunner, KeepsStandardOutputAndErrorApart) {
  PosixChildRunner runner;
  const auto result = runner.run(sh("printf out; printf err >&2; printf more"));
  ASSERT_TRUE(result.has_value()) << result.error();
  // Each stream keeps its own order; how the two were interleaved is not recorded.
  EXPECT_EQ(result->out, "outmore");
  EXPECT_EQ(result->err, "err");

  ChildSpec quiet = sh("printf out; printf err >&2");
  quiet.out = Stdio::null;
  quiet.err = Stdio::null;
  const auto nothing = runner.run(quiet);
  ASSERT_TRUE(nothing.has_value()) << nothing.error();
  EXPECT_TRUE(nothing->out.empty());
  EXPECT_TRUE(nothing->err.empty());
}

TEST(ChildRunner, AChildThatIgnoresItsInputAndFloodsStderrDoesNotBlock) {
  PosixChildRunner runner;
  // Far more than a pipe holds, in every direction at once.
  ChildSpec spec = sh("head -c 3000000 /dev/zero | tr '\\0' e >&2; printf done");
  // No command in the script reads this. The runner must write it and drain standard error at the
  // same time: waiting to finish the input first would leave both sides stuck on full pipes. The
  // write that fails once the child is gone must not count as an error of the run.
  spec.input = std::string(4'000'000, 'i');
  const auto result = runner.run(spec);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->status.success());
  EXPECT_FALSE(result->timed_out);
  EXPECT_EQ(result->out, "done");
  EXPECT_EQ(result->err.size(), 3'000'000u);
  EXPECT_EQ(result->err.find_first_not_of('e'), std::string::npos);
}

TEST(ChildRunner, KeepsTheHeadAndTheTailOfAChildsFlood) {
  PosixChildRunner runner;
  // 3 MB between a head and a tail, on both streams; 1000 bytes kept of each.
  ChildSpec spec =
      sh("printf HEAD; head -c 3000000 /dev/zero | tr '\\0' m; printf TAIL; "
         "printf head >&2; head -c 3000000 /dev/zero | tr '\\0' e >&2; printf tail >&2");
  // The limit is split in halves for each stream: 500 bytes from the start and 500 from the end.
  // "HEAD" leaves room for 496 bytes in the first half and "TAIL" for 496 in the second. Of 4 +
  // 3,000,000 + 4 bytes, 2,999,008 are dropped and counted.
  spec.capture_limit = 1000;
  const auto result = runner.run(spec);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->status.success());
  EXPECT_EQ(result->out, "HEAD" + std::string(496, 'm') + std::string(496, 'm') + "TAIL");
  EXPECT_EQ(result->out_dropped, 3'000'008u - 1000u);
  EXPECT_EQ(result->err, "head" + std::string(992, 'e') + "tail");
  EXPECT_EQ(result->err_dropped, 3'000'008u - 1000u);

  // Within the limit, nothing is left out.
  const auto small = runner.run(sh("printf small"));
  ASSERT_TRUE(small.has_value()) << small.error();
  EXPECT_EQ(small->out, "small");
  EXPECT_EQ(small->out_dropped, 0u);
}

TEST(ChildRunner, FeedsInputAndReadsItBack) {
  PosixChildRunner runner;
  std::string input;
  // Numbered lines, so a lost, doubled or misplaced piece changes the text, which a repeated
  // letter would not show.
  for (int i = 0; input.size() < 2'000'000; ++i) input += std::to_string(i) + '\n';
  ChildSpec spec = sh("cat; printf end >&2");
  spec.input = input;
  const auto echoed = runner.run(spec);
  ASSERT_TRUE(echoed.has_value()) << echoed.error();
  EXPECT_EQ(echoed->out, input);
  EXPECT_EQ(echoed->err, "end");

  // Without input the child reads the null device and ends at once.
  const auto empty = runner.run(sh("cat"));
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->status.success());
  EXPECT_TRUE(empty->out.empty());
}

TEST(ChildRunner, AProgramThatCannotStartIsAnErrorNotAnExitCode) {
  TempDir dir;
  const fs::path not_executable = dir.path() / "data.txt";
  // Valid as a script but not marked executable, which gives error 13 and not a child that fails.
  std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";
  const fs::path bad_interpreter = dir.path() / "script";
  std::ofstream(bad_interpreter) << "#!/nonexistent/interpreter\n";
  // Executable, yet the interpreter in its first line does not exist. The system then reports
  // error 2 although the script itself is there.
  fs::permissions(bad_interpreter, fs::perms::owner_all);

  PosixChildRunner runner;
  struct Case {
    std::string program;
    std::string error;
  };
  for (const Case& c : {Case{"/nonexistent/program", "No such file or directory (os error 2)"},
                        Case{"quorlane-no-such-program", "No such file or directory (os error 2)"},
                        Case{not_executable.string(), "Permission denied (os error 13)"},
                        Case{bad_interpreter.string(), "No such file or directory (os error 2)"}}) {
    ChildSpec spec;
    spec.program = c.program;
    const auto result = runner.run(spec);
    ASSERT_FALSE(result.has_value()) << c.program;
    EXPECT_EQ(result.error(), c.error) << c.program;
    // The detached way gives the same error straight from the call, so a caller gets no handle to
    // a child that did not start.
    const auto detached = runner.spawn_detached(spec);
    ASSERT_FALSE(detached.has_value()) << c.program;
    EXPECT_EQ(detached.error(), c.error) << c.program;
  }
}

TEST(ChildRunner, AChildPastItsTimeLimitIsKilled) {
  PosixChildRunner runner;
  // exec puts sleep in the shell's place, so the process that is killed is the one doing the
  // waiting. What was printed before the limit is still returned.
  ChildSpec spec = sh("printf started; exec sleep 30");
  spec.time_limit = 200ms;
  const auto start = std::chrono::steady_clock::now();
  const auto result = runner.run(spec);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->timed_out);
  EXPECT_EQ(result->status, (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}));
  EXPECT_EQ(result->out, "started");
  // Well below the 30 seconds of the sleep, so the run cannot have waited for it to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ChildRunner, ATimeLimitEndsTheChildsWholeProcessGroup) {
  PosixChildRunner runner;
  // The shell waits on a child of its own that holds no pipe of ours.
  ChildSpec spec = sh("sleep 30 >/dev/null 2>&1 & echo $!; wait");
  spec.time_limit = 300ms;
  const auto result = runner.run(spec);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->timed_out);
  // The shell printed the id of its background child; stoul stops at the line break after it.
  const auto grandchild = static_cast<std::uint32_t>(std::stoul(result->out));
  // Polled, because the orphan leaves /proc only when the process that inherits it has reaped it,
  // which may be after run() returns.
  EXPECT_TRUE(wait_until([&] { return !process_exists(grandchild); })) << "not left behind";
}

TEST(ChildRunner, ADescendantHoldingThePipesDoesNotHoldTheRunner) {
  PosixChildRunner runner;
  // The shell exits at once; its background child keeps both pipes open.
  const auto start = std::chrono::steady_clock::now();
  const auto result = runner.run(sh("sleep 5 & printf parent"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->out, "parent");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ChildRunner, TheChildGetsNoOtherDescriptorOfOurs) {
  // A descriptor without close-on-exec, as a careless library might leave.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // dup2 leaves close-on-exec off on the copy, and 57 is a number that would stand out in the
  // child's list.
  ASSERT_GE(::dup2(leaked, 57), 0);
  PosixChildRunner runner;
  ChildSpec spec = program("/bin/ls", {"/proc/self/fd"});
  spec.out = Stdio::capture;
  const auto result = runner.run(spec);
  ::close(57);
  ::close(leaked);
  ASSERT_TRUE(result.has_value()) << result.error();
  std::istringstream lines(result->out);
  std::set<std::string> fds;
  for (std::string fd; lines >> fd;) fds.insert(fd);
  // 0-2 and the one ls opened to read the folder.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
}

TEST(DetachedChild, RunsOnItsOwnUntilKilledAndIsReaped) {
  PosixChildRunner runner;
  auto child = runner.spawn_detached(program("sleep", {"30"}));
  ASSERT_TRUE(child.has_value()) << child.error();
  const std::uint32_t pid = (*child)->pid();
  EXPECT_TRUE(process_exists(pid));
  EXPECT_EQ((*child)->exit_status(), std::nullopt);
  // A wait of zero just asks whether the child has ended.
  EXPECT_EQ((*child)->wait_for(0ms), std::nullopt);
  // A session's id is the process id of its leader, so equality means that the child leads a
  // session of its own.
  EXPECT_EQ(::getsid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));  // its own session

  ASSERT_TRUE((*child)->kill().has_value());
  EXPECT_EQ((*child)->wait_for(10s), (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}));
  // Reaped, not left as a zombie.
  EXPECT_TRUE(wait_until([&] { return !process_exists(pid); }));
  // An ended child is never signalled again, whoever has its id now.
  EXPECT_TRUE((*child)->kill().has_value());
  // Asking an ended child to end counts as success, so callers need not check first.
  EXPECT_TRUE((*child)->terminate().has_value());
}

TEST(DetachedChild, TerminateAsksItToEnd) {
  PosixChildRunner runner;
  auto child = runner.spawn_detached(program("sleep", {"30"}));
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE((*child)->terminate().has_value());
  // sleep does not handle the request, so the signal itself ends it and the status says signaled,
  // not exited.
  EXPECT_EQ((*child)->wait_for(10s), (ExitStatus{ExitStatus::Kind::signaled, SIGTERM}));
}

TEST(DetachedChild, IsReapedEvenWhenNobodyHoldsItAndSaysHowItEnded) {
  PosixChildRunner runner;
  std::uint32_t pid = 0;
  std::mutex mutex;
  std::vector<ExitStatus> ended;
  {
    // The short sleep keeps the child running until the handle has gone out of scope at the end of
    // this block.
    ChildSpec spec = program("/bin/sh", {"-c", "sleep 0.2; exit 7"});
    // Refers to locals of the test, so the test must not return before the call has been made; the
    // second wait below sees to that. The lock is there because the call may come from another
    // thread.
    spec.on_exit = [&](const ExitStatus& status) {
      const std::lock_guard hold(mutex);
      ended.push_back(status);
    };
    auto child = runner.spawn_detached(spec);
    ASSERT_TRUE(child.has_value()) << child.error();
    pid = (*child)->pid();
  }
  EXPECT_TRUE(wait_until([&] { return !process_exists(pid); }));
  // A wait of its own, because the process being gone does not yet mean that the callback has run.
  EXPECT_TRUE(wait_until([&] {
    const std::lock_guard hold(mutex);
    return !ended.empty();
  }));
  const std::lock_guard hold(mutex);
  EXPECT_EQ(ended, (std::vector<ExitStatus>{{ExitStatus::Kind::exited, 7}})) << "once, with its exit code";
}

TEST(DetachedChild, ReportsItsOwnExitCode) {
  PosixChildRunner runner;
  auto child = runner.spawn_detached(program("/bin/sh", {"-c", "exit 7"}));
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ((*child)->wait_for(10s), (ExitStatus{ExitStatus::Kind::exited, 7}));
  // The status stays available after the wait and can be asked for again.
  EXPECT_EQ((*child)->exit_status(), (ExitStatus{ExitStatus::Kind::exited, 7}));
}

TEST(DetachedChild, WritesItsStandardErrorToAFileOfItsOwn) {
  TempDir dir;
  const fs::path log = dir.path() / "err.log";
  // Longer than what the child will write, so any rest of it would show after the new text.
  testing::write_text(log, "an earlier run's text that is longer\n");
  ::chmod(log.c_str(), 0644);
  PosixChildRunner runner;
  ChildSpec spec = program("/bin/sh", {"-c", "echo out; echo 'went wrong' >&2; exit 3"});
  spec.err = Stdio::file;
  spec.err_file = log.string();
  auto child = runner.spawn_detached(spec);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ((*child)->wait_for(10s), (ExitStatus{ExitStatus::Kind::exited, 3}));
  EXPECT_EQ(testing::read_text(log), "went wrong\n") << "cut to length zero, standard output not in it";

  // A new file is ours alone; a link in its place is not followed.
  const fs::path fresh = dir.path() / "fresh.log";
  spec.err_file = fresh.string();
  child = runner.spawn_detached(spec);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_TRUE((*child)->wait_for(10s).has_value());
  struct stat info {};
  ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const fs::path target = dir.path() / "target";
  testing::write_text(target, "kept");
  fs::create_symlink(target, dir.path() / "link.log");
  spec.err_file = (dir.path() / "link.log").string();
  EXPECT_FALSE(runner.spawn_detached(spec).has_value());
  // The refusal came before the link's target was opened for writing or cut.
  EXPECT_EQ(testing::read_text(target), "kept");
}

TEST(DetachedChild, AppendsToItsFileWhichCanBeCutShortMeanwhile) {
  TempDir dir;
  const fs::path log = dir.path() / "err.log";
  testing::write_text(log, "an earlier run's\n");
  const fs::path fifo = dir.path() / "go";
  // The child stops at this pipe until something is written to it, which gives the test a definite
  // moment between its two lines to cut the file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  PosixChildRunner runner;
  // Writes once before the cut and once after it.
  ChildSpec spec =
      program("/bin/sh", {"-c", "echo one >&2; read -r go < '" + fifo.string() + "'; echo two >&2"});
  spec.err = Stdio::file;
  spec.err_file = log.string();
  spec.append = true;
  auto child = runner.spawn_detached(spec);
  ASSERT_TRUE(child.has_value()) << child.error();
  // Not an assertion: the child is let go on in any case.
  EXPECT_TRUE(wait_until([&] { return testing::read_text(log) == "one\n"; })) << "an earlier run's text cut";
  fs::resize_file(log, 0);
  // Lets the child go on. It has to come after the cut, or the second line might be written before
  // the file is shortened.
  testing::write_text(fifo, "go\n");
  EXPECT_EQ((*child)->wait_for(10s), (ExitStatus{ExitStatus::Kind::exited, 0}));
  // In append mode a write goes to the current end of the file. Otherwise it would go to offset 4,
  // after the former "one" line, and four zero bytes would precede "two".
  EXPECT_EQ(testing::read_text(log), "two\n") << "at the new end, with no gap before it";
}

TEST(HeldProcess, IsTheProcessItsMarkNamesAndNoOther) {
  PosixChildRunner runner;
  auto child = runner.spawn_detached(program("sleep", {"30"}));
  ASSERT_TRUE(child.has_value()) << child.error();
  const std::uint32_t pid = (*child)->pid();
  // An id can be given to another process later; together with this mark it names one particular
  // process.
  const auto mark = runner.process_start_mark(pid);
  ASSERT_TRUE(mark.has_value());
  EXPECT_EQ(runner.process_start_mark(pid), mark) << "the same each time it is asked";

  // Another runner, as a later run of the program would have.
  PosixChildRunner later;
  // The id is right but the mark differs by one character, so no handle is given; nor is one for
  // an empty mark.
  EXPECT_EQ(later.hold_process(pid, *mark + "0"), nullptr) << "a process started at another time";
  EXPECT_EQ(later.hold_process(pid, ""), nullptr);
  auto held = later.hold_process(pid, *mark);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->pid(), pid);
  EXPECT_EQ(held->exit_status(), std::nullopt);
  EXPECT_EQ(held->wait_for(0ms), std::nullopt);

  ASSERT_TRUE(held->kill().has_value());
  EXPECT_EQ(held->wait_for(10s), (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}))
      << "as the handle ended it";
  // Two handles from two runners agree on how the process ended.
  EXPECT_EQ((*child)->wait_for(10s), (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}));
  EXPECT_TRUE(held->terminate().has_value()) << "an ended process is not signalled again";
  EXPECT_TRUE(wait_until([&] { return !process_exists(pid); }));
  EXPECT_EQ(later.process_start_mark(pid), std::nullopt);
  // Id and mark were valid a moment ago, but the process is gone, so there is nothing to hold.
  EXPECT_EQ(later.hold_process(pid, *mark), nullptr);
}

TEST(HeldProcess, SeesTheEndOfAProcessItDidNotEnd) {
  PosixChildRunner runner;
  // Lives long enough for the mark to be read and the process to be held, then ends by itself. The
  // held handle must still learn its exit code.
  auto child = runner.spawn_detached(program("sleep", {"0.3"}));
  ASSERT_TRUE(child.has_value()) << child.error();
  const auto mark = runner.process_start_mark((*child)->pid());
  ASSERT_TRUE(mark.has_value());
  PosixChildRunner later;
  auto held = later.hold_process((*child)->pid(), *mark);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->wait_for(10s), (ExitStatus{ExitStatus::Kind::exited, 0}));
}

TEST(DetachedChild, CannotCaptureOrBeFed) {
  PosixChildRunner runner;
  ChildSpec capture;
  capture.program = "true";
  // A detached spawn returns a handle that carries no output, so a request to capture is refused
  // at the start; input for the child is refused likewise.
  capture.err = Stdio::capture;
  EXPECT_FALSE(runner.spawn_detached(capture).has_value());
  ChildSpec fed;
  fed.program = "true";
  fed.input = "x";
  EXPECT_FALSE(runner.spawn_detached(fed).has_value());
}

}  // namespace
}  // namespace quorlane::platform::linux_backend
