// The process table on the real /proc, with real children.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "platform/linux/posix_child_runner.hpp"
#include "platform/linux/proc_process_table.hpp"
#include "support.hpp"

extern char** environ;

namespace quorlane::platform::linux_backend {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::wait_until;

// Starts `program` with exactly this argv (argv[0] included).
pid_t spawn_raw(const fs::path& program, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, args.data(), environ), 0);
  return pid;
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

fs::path copy_of_sleep(const TempDir& dir, const std::string& name) {
  const fs::path copy = dir.path() / name;
  fs::copy_file("/bin/sleep", copy);
  fs::permissions(copy, fs::perms::owner_all);
  return copy;
}

TEST(RealProcessTable, FindsAChildByItsFullNameWithItsStartTime) {
  TempDir dir;
  const fs::path program = copy_of_sleep(dir, "quorlane-long-named-helper");
  const auto before = std::time(nullptr);
  const pid_t pid = spawn_raw(program, {program.string(), "30"});
  const auto after = std::time(nullptr);

  ProcProcessTable table;
  // The child has exec'd once its exe link names the copy, and runs the
  // copy once it holds memory: on a loaded machine the new image can be
  // seen before it has run at all, with nothing resident yet.
  ASSERT_TRUE(wait_until([&] {
    table.refresh();
    const ProcessInfo* p = table.find(static_cast<std::uint32_t>(pid));
    return p != nullptr && p->exe_path == program.string() && p->memory_bytes > 0;
  }));
  const ProcessInfo* found = table.find(static_cast<std::uint32_t>(pid));
  EXPECT_EQ(found->name, "quorlane-long-named-helper");  // not the 15-byte comm
  EXPECT_GE(found->start_time_s, before - 1);
  EXPECT_LE(found->start_time_s, after + 1);
  ASSERT_NE(table.find(static_cast<std::uint32_t>(::getpid())), nullptr);

  end(pid);
  table.refresh();
  EXPECT_EQ(table.find(static_cast<std::uint32_t>(pid)), nullptr);
}

// A child that ended and that its parent (this test) has not reaped yet
// is a zombie: it has ended, and the table no longer lists it.
TEST(RealProcessTable, AChildThatEndedIsGoneBeforeItIsReaped) {
  TempDir dir;
  const fs::path program = copy_of_sleep(dir, "racer-game");
  const pid_t pid = spawn_raw(program, {program.string(), "30"});
  ProcProcessTable table;
  ASSERT_TRUE(wait_until([&] {
    table.refresh();
    const ProcessInfo* p = table.find(static_cast<std::uint32_t>(pid));
    return p != nullptr && p->name == "racer-game";
  }));

  ::kill(pid, SIGKILL);
  ASSERT_TRUE(wait_until([&] {
    siginfo_t info{};
    // WNOWAIT: looks at the ended child and leaves it unreaped.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
           info.si_pid == pid;
  }));
  ASSERT_TRUE(fs::exists("/proc/" + std::to_string(pid))) << "a zombie keeps its entry";
  table.refresh();
  EXPECT_EQ(table.find(static_cast<std::uint32_t>(pid)), nullptr);
  table.refresh_process(static_cast<std::uint32_t>(pid));
  EXPECT_EQ(table.find(static_cast<std::uint32_t>(pid)), nullptr);
  ::waitpid(pid, nullptr, 0);
}

TEST(RealProcessTable, AWineProcessIsNamedAfterItsWindowsExecutable) {
  TempDir dir;
  // A Wine loader shows its Windows program as argv[0].
  const fs::path loader = copy_of_sleep(dir, "wine64-preloader");
  const std::string windows_path = "C:\\Games\\Racer\\Racer-Win64-Shipping.exe";
  const pid_t pid = spawn_raw(loader, {windows_path, "30"});

  ProcProcessTable table;
  ASSERT_TRUE(wait_until([&] {
    table.refresh_process(static_cast<std::uint32_t>(pid));
    const ProcessInfo* p = table.find(static_cast<std::uint32_t>(pid));
    return p != nullptr && p->name == "Racer-Win64-Shipping.exe";
  }));
  EXPECT_EQ(table.find(static_cast<std::uint32_t>(pid))->exe_path, windows_path);
  end(pid);
}

TEST(RealProcessTable, AnotherUsersProcessIsListedWithoutItsPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's view";
  const pid_t owner = ::getpid();
  const int code = testing::run_in_child([&] {
    // As nobody, this (root's) test process is another user's.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 10;
    ProcProcessTable table;
    table.refresh();
    const ProcessInfo* p = table.find(static_cast<std::uint32_t>(owner));
    if (p == nullptr) return 11;
    if (p->exe_path.has_value()) return 12;
    if (p->name != "platform_linux_processes_test") return 13;
    if (p->start_time_s <= 0) return 14;
    return 0;
  });
  EXPECT_EQ(code, 0) << "10/11: setup or lookup failed, 12: path shown, 13: wrong name, 14: no start";
}

TEST(RealProcessTable, ABusyChildShowsCpuUse) {
  PosixChildRunner runner;
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "while :; do :; done"};
  auto child = runner.spawn_detached(spec);
  ASSERT_TRUE(child.has_value()) << child.error();
  const auto pid = (*child)->pid();
  ProcProcessTable table;
  table.refresh_process(pid);
  ASSERT_NE(table.find(pid), nullptr);
  bool busy = false;
  for (int i = 0; i < 50 && !busy; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    table.refresh_process(pid);
    busy = table.find(pid) != nullptr && table.find(pid)->cpu_percent > 20.0F;
  }
  EXPECT_TRUE(busy);
  (void)(*child)->kill();
  EXPECT_TRUE((*child)->wait_for(std::chrono::milliseconds(5000)).has_value());
}

}  // namespace
}  // namespace quorlane::platform::linux_backend
