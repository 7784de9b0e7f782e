// The /proc reader on fixture trees: parsing, naming, refresh rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <limits>

#include "platform/linux/proc_process_table.hpp"
#include "support.hpp"

namespace quorlane::platform::linux_backend {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The name runs from the first opening parenthesis to the last closing one, so the fields can be
// counted only from there. User and system time, 7 and 5, add up to the 12 ticks expected.
TEST(ParseProcStat, CommMayHoldBlanksAndParentheses) {
  const std::string text =
      "42 (we (ird) name) S 1 42 42 0 -1 4194560 100 0 0 0 7 5 0 0 20 0 1 0 9000 1000 33 "
      "18446744073709551615\n";
  const auto stat = parse_proc_stat(text);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->comm, "we (ird) name");
  EXPECT_EQ(stat->state, 'S');
  EXPECT_EQ(stat->cpu_ticks, 12u);
  EXPECT_EQ(stat->start_ticks, 9000u);
  EXPECT_EQ(stat->rss_pages, 33u);
}

// Four ways to be unusable: empty, ending before the times, a name without parentheses, and a word
// where the user time belongs. Each gives no value rather than a half-filled record.
TEST(ParseProcStat, RefusesCutOffOrGarbledLines) {
  EXPECT_FALSE(parse_proc_stat("").has_value());
  EXPECT_FALSE(parse_proc_stat("42 (x) S 1 2 3").has_value());
  EXPECT_FALSE(parse_proc_stat("42 x S 1 42 42 0 -1 0 0 0 0 0 7 5 0 0 20 0 1 0 9000 1000 33").has_value());
  EXPECT_FALSE(
      parse_proc_stat("42 (x) S 1 42 42 0 -1 0 0 0 0 0 seven 5 0 0 20 0 1 0 9000 1000 33").has_value());
}

// The inputs of process_identity() and what it must answer: exe, cmdline, comm and cwd go in, name
// and path come out. An empty exe means that the link could not be read, as for another user's
// process or a kernel thread.
struct IdentityCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* label;
  std::optional<std::string> exe;
  std::string cmdline;
  std::string comm;
  std::string name;
  std::optional<std::string> path;
  // Stands last with a default so that only the cases with a relative program need to give it.
  std::optional<std::string> cwd = std::nullopt;
};

class ProcessIdentityTest : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(ProcessIdentityTest, NamesTheProcessAsWindowsWould) {
  const IdentityCase& c = GetParam();
  const auto identity = process_identity(c.exe, c.cmdline, c.comm, c.cwd);
  EXPECT_EQ(identity.name, c.name);
  EXPECT_EQ(identity.exe_path, c.path);
}

using namespace std::string_literals;

// The s suffix keeps the NULs inside the command lines; a plain literal would be cut at the first
// one. Where a digit follows a NUL the literal is split, since \0 and 30 written together would
// read as the single octal escape \030. Bytes that are not UTF-8 come back as U+FFFD, here EF BF
// BD.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessIdentityTest,
    ::testing::Values(
        IdentityCase{"host", "/usr/bin/bash", "bash\0-c\0true\0"s, "bash", "bash", "/usr/bin/bash"},
        IdentityCase{"long_name_not_comm", "/opt/tools/quorlane-long-named-helper",
                     "/opt/tools/quorlane-long-named-helper\0"s, "quorlane-long-n",
                     "quorlane-long-named-helper", "/opt/tools/quorlane-long-named-helper"},
        IdentityCase{"replaced_binary", "/opt/game/game.bin (deleted)", "./game.bin\0"s, "game.bin",
                     "game.bin", "/opt/game/game.bin"},
        IdentityCase{"wine", "/usr/lib/wine/wine64",
                     "C:\\Games\\Racer\\Racer-Win64-Shipping.exe\0\0\0\0\0\0"s, "Racer-Win64-Shi",
                     "Racer-Win64-Shipping.exe", "C:\\Games\\Racer\\Racer-Win64-Shipping.exe"},
        IdentityCase{"wine_preloader_forward_slashes", "/opt/wine-staging/bin/wine64-preloader",
                     "z:/home/p/Game Folder/Game.exe\0"s, "Game.exe", "Game.exe",
                     "z:/home/p/Game Folder/Game.exe"},
        IdentityCase{"wine_unc", "/usr/bin/wine", "\\\\server\\share\\tool.exe\0"s, "tool.exe", "tool.exe",
                     "\\\\server\\share\\tool.exe"},
        // While the loader still shows itself first, its program is the
        // next argument; a relative program lies in the process's folder.
        IdentityCase{"wine_loader_still_starting", "/usr/lib/wine/wine64",
                     "/usr/lib/wine/wine64\0C:\\Games\\Racer\\Racer.exe\0"
                     "30\0"s,
                     "wine64", "Racer.exe", "C:\\Games\\Racer\\Racer.exe"},
        IdentityCase{"wine_relative_in_folder", "/usr/lib/wine/wine64",
                     "Racer\\Racer.exe\0"
                     "30\0\0\0"s,
                     "Racer.exe", "Racer.exe", "/home/p/.wine/drive_c/Games/Racer/Racer.exe",
                     "/home/p/.wine/drive_c/Games"},
        IdentityCase{"wine_loader_relative_dotted", "/usr/lib/wine/wine64", "wine64\0./bin/../Game.exe\0"s,
                     "wine64", "Game.exe", "/srv/g/Game.exe", "/srv/g"},
        IdentityCase{"wine_relative_without_folder", "/usr/lib/wine/wine64", "Game.exe\0"s, "Game.exe",
                     "Game.exe", std::nullopt},
        IdentityCase{"wine_unix_path", "/usr/lib/wine/wine64",
                     "/srv/g/drive_c/Games/Racer.exe\0"
                     "5\0"s,
                     "Racer.exe", "Racer.exe", "/srv/g/drive_c/Games/Racer.exe", "/tmp"},
        // Nothing after the loader yet: the loader is all there is to name.
        IdentityCase{"wine_loader_alone", "/usr/lib/wine/wine64", "/usr/lib/wine/wine64\0"s, "wine64",
                     "wine64", "/usr/lib/wine/wine64"},
        IdentityCase{"other_user", std::nullopt, "/usr/sbin/sshd\0-D\0"s, "sshd", "sshd", std::nullopt},
        IdentityCase{"other_user_long_name", std::nullopt, "/opt/x/very-long-program-name\0--flag\0"s,
                     "very-long-progr", "very-long-program-name", std::nullopt},
        IdentityCase{"other_user_wine", std::nullopt, "C:\\Games\\Racer\\Racer-Win64-Shipping.exe\0\0"s,
                     "Racer-Win64-Shi", "Racer-Win64-Shipping.exe", std::nullopt},
        IdentityCase{"other_user_retitled", std::nullopt, "postgres: checkpointer\0\0"s, "postgres",
                     "postgres", std::nullopt},
        IdentityCase{"kernel_thread", std::nullopt, ""s, "kworker/0:1", "kworker/0:1", std::nullopt},
        IdentityCase{"not_utf8", "/opt/caf\xE9/gam\xE9", "x\0"s, "gam\xE9", "gam\xEF\xBF\xBD",
                     "/opt/caf\xEF\xBF\xBD/gam\xEF\xBF\xBD"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// A /proc-like tree with a controllable clock.
class FixtureProc : public ::testing::Test {
 protected:
  // Start times in /proc count from boot, so btime is what turns them into calendar time: each
  // expected start below is 1700000000 plus the seconds since boot.
  void SetUp() override {
    root_ = dir_.path() / "proc";
    fs::create_directories(root_);
    write(root_ / "stat", "cpu  1 2 3 4 5 6 7 8 0 0\nintr 0\nbtime 1700000000\nprocesses 9\n");
  }

  // Replaces the whole content, so a test can change a file between two refreshes. It makes no
  // folder; add() creates the process's folder first.
  void write(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  // One process: its stat line, command line and (when given) exe link.
  void add(std::uint32_t pid, const std::string& comm, std::uint64_t utime, std::uint64_t stime,
           std::uint64_t start_ticks, std::uint64_t rss_pages, const std::string& cmdline,
           const std::optional<std::string>& exe, char state = 'S') {
    const fs::path dir = root_ / std::to_string(pid);
    fs::create_directories(dir);
    // The positions matter, not the filler: user and system time are fields 14 and 15, the start
    // is field 22 and the resident pages are field 24, counted from the pid as field 1.
    write(dir / "stat", std::to_string(pid) + " (" + comm + ") " + state + " 1 1 1 0 -1 0 0 0 0 0 " +
                            std::to_string(utime) + " " + std::to_string(stime) + " 0 0 20 0 1 0 " +
                            std::to_string(start_ticks) + " 1000 " + std::to_string(rss_pages) + " 0\n");
    write(dir / "cmdline", cmdline);
    // The old link has to go first, because create_symlink fails on a name that exists. Without an
    // exe the entry stays without a link. The target need not exist, as only the link's text
    // matters here.
    fs::remove(dir / "exe");
    if (exe) fs::create_symlink(*exe, dir / "exe");
  }

  void remove(std::uint32_t pid) { fs::remove_all(root_ / std::to_string(pid)); }

  // The clock reads now_ through this fixture at each call, so a test moves time for an existing
  // table by adding to now_. The table must not outlive the fixture.
  ProcProcessTable table() {
    return ProcProcessTable(ProcTableOptions{root_, [this] { return now_; }});
  }

  TempDir dir_;
  fs::path root_;
  std::chrono::nanoseconds now_{std::chrono::seconds(1000)};
  // Tick rate and page size are asked of the system, and the expectations are worked out from
  // them, so the tests hold on machines where they differ.
  const long hz_ = ::sysconf(_SC_CLK_TCK);
  const std::uint64_t page_ = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
};

// Added in the opposite order to the one expected. With 50 whole seconds of ticks zsh starts at
// 1700000050; init has 2 seconds and one tick, and the tick is dropped.
TEST_F(FixtureProc, ListsProcessesInPidOrderWithStartTimeAndMemory) {
  add(300, "zsh", 0, 0, static_cast<std::uint64_t>(hz_) * 50, 10, "zsh\0"s, "/bin/zsh");
  add(20, "init", 0, 0, static_cast<std::uint64_t>(hz_) * 2 + 1, 3, "/sbin/init\0"s, "/sbin/init");
  ProcProcessTable t = table();
  t.refresh();
  ASSERT_EQ(t.processes().size(), 2u);
  EXPECT_EQ(t.processes()[0].pid, 20u);
  EXPECT_EQ(t.processes()[1].pid, 300u);
  const ProcessInfo* zsh = t.find(300);
  ASSERT_NE(zsh, nullptr);
  EXPECT_EQ(zsh->name, "zsh");
  EXPECT_EQ(zsh->exe_path, "/bin/zsh");
  EXPECT_EQ(zsh->start_time_s, 1700000050);
  EXPECT_EQ(zsh->memory_bytes, 10 * page_);
  // A part of a second since boot does not round the start up.
  EXPECT_EQ(t.find(20)->start_time_s, 1700000002);
  EXPECT_EQ(t.find(21), nullptr);
}

// CPU use is the growth in ticks between two refreshes divided by the wall time between them, so
// it needs an earlier reading and can pass 100 when several CPUs are busy.
TEST_F(FixtureProc, CpuIsTheShareOfOneCpuSinceTheLastRefresh) {
  add(7, "game", 10, 10, 500, 1, "game\0"s, "/g/game");
  ProcProcessTable t = table();
  t.refresh();
  EXPECT_EQ(t.find(7)->cpu_percent, 0.0F);  // nothing to compare with yet
  // At 100 ticks a second, for example, the 20 ticks are 200 ms.
  EXPECT_EQ(t.find(7)->cpu_time, std::chrono::nanoseconds(20LL * 1'000'000'000 / hz_))
      << "user + system so far";

  // One CPU-second in two seconds of wall time.
  add(7, "game", 10 + static_cast<std::uint64_t>(hz_) / 2, 10 + static_cast<std::uint64_t>(hz_) / 2, 500, 1,
      "game\0"s, "/g/game");
  // The total has grown from 20 ticks to 20 + hz_, one second of CPU, while the clock moved two:
  // 50 percent.
  now_ += std::chrono::seconds(2);
  t.refresh();
  EXPECT_NEAR(t.find(7)->cpu_percent, 50.0F, 0.01F);
  EXPECT_EQ(t.find(7)->cpu_time, std::chrono::nanoseconds((20LL + hz_) * 1'000'000'000 / hz_));

  // Two CPUs busy for a whole second.
  add(7, "game", 10 + static_cast<std::uint64_t>(hz_) * 3 / 2, 10 + static_cast<std::uint64_t>(hz_) * 3 / 2,
      500, 1, "game\0"s, "/g/game");
  // From 20 + hz_ to 20 + 3 * hz_ is two seconds of CPU in one second of wall time: 200 percent.
  now_ += std::chrono::seconds(1);
  t.refresh();
  EXPECT_NEAR(t.find(7)->cpu_percent, 200.0F, 0.01F);
}

// Large figures must stop at the largest value, not wrap around to small or negative ones. At 100
// ticks a second the CPU time here would be about 9.2e25 ns, while a signed 64-bit count ends near
// 9.2e18.
TEST_F(FixtureProc, FiguresPastWhatTheRecordsHoldReadAsTheirMost) {
  constexpr std::uint64_t kHuge = 18446744073709551615ULL;
  add(7, "game", kHuge / 2, 0, kHuge, 1, "game\0"s, "/g/game");
  ProcProcessTable t = table();
  t.refresh();
  ASSERT_NE(t.find(7), nullptr);
  EXPECT_EQ(t.find(7)->cpu_time, std::chrono::nanoseconds::max());
  EXPECT_EQ(t.find(7)->start_time_s,
            1700000000 + static_cast<std::int64_t>(kHuge / static_cast<std::uint64_t>(hz_)));

  // A boot time past the signed range is none; one just inside it does not
  // carry the start past it.
  write(root_ / "stat", "cpu  1 2 3\nbtime 9223372036854775808\n");
  // 9223372036854775808 is 2^63, one more than a signed 64-bit number holds. The boot time then
  // counts as zero, and the start is only the seconds since boot.
  ProcProcessTable past = table();
  past.refresh();
  EXPECT_EQ(past.find(7)->start_time_s, static_cast<std::int64_t>(kHuge / static_cast<std::uint64_t>(hz_)));
  write(root_ / "stat", "cpu  1 2 3\nbtime 9223372036854775807\n");
  // This boot time is exactly the signed maximum, so adding any seconds since boot would overflow;
  // the sum stays at the maximum.
  ProcProcessTable inside = table();
  inside.refresh();
  EXPECT_EQ(inside.find(7)->start_time_s, std::numeric_limits<std::int64_t>::max());
}

// A pid alone does not identify a process, because the kernel hands it out again. The pair of pid
// and start time does: pid 7 goes from start 500 to 900 and so must lose its old name, path and
// CPU reading.
TEST_F(FixtureProc, RefreshDropsEndedProcessesAndTreatsAReusedPidAsNew) {
  add(7, "old", 0, 0, 500, 1, "old\0"s, "/bin/old");
  add(8, "keep", 0, 0, 600, 1, "keep\0"s, "/bin/keep");
  add(9, "gone", 0, 0, 700, 1, "gone\0"s, "/bin/gone");
  ProcProcessTable t = table();
  t.refresh();
  ASSERT_EQ(t.processes().size(), 3u);

  remove(9);
  // Pid 7 now belongs to another program that started later.
  add(7, "new", 400, 0, 900, 1, "new\0"s, "/bin/new");
  now_ += std::chrono::seconds(1);
  t.refresh();
  ASSERT_EQ(t.processes().size(), 2u);
  EXPECT_EQ(t.find(9), nullptr);
  EXPECT_EQ(t.find(7)->name, "new");
  EXPECT_EQ(t.find(7)->exe_path, "/bin/new");
  // Compared with the old process's zero ticks, the 400 would show as 400 percent at 100 ticks a
  // second.
  EXPECT_EQ(t.find(7)->cpu_percent, 0.0F);  // not 400 ticks of "old"
}

// A process that has ended but that its parent has not reaped (a zombie,
// or one the kernel is tearing down) is no longer running: the kernel
// keeps its pid, start and name, but it runs nothing.
TEST_F(FixtureProc, AnEndedProcessThatIsNotReapedYetIsDropped) {
  add(7, "Racer-Win64-Shi", 0, 0, 500, 1, "C:\\Games\\Racer\\Racer-Win64-Shipping.exe\0"s,
      "/usr/lib/wine/wine64");
  add(8, "game", 0, 0, 600, 1, "game\0"s, "/g/game");
  add(9, "sleep", 0, 0, 700, 1, "sleep\0"s, "/bin/sleep");
  ProcProcessTable t = table();
  t.refresh();
  ASSERT_EQ(t.processes().size(), 3u);

  // What the kernel leaves of a zombie: no command line, no executable.
  add(7, "Racer-Win64-Shi", 0, 0, 500, 0, ""s, std::nullopt, 'Z');
  // X is the state of a process being torn down; it must be dropped just as Z is. Pid 10 below was
  // never seen alive, so it tests that a full refresh does not add such a process either.
  add(8, "game", 0, 0, 600, 0, ""s, std::nullopt, 'X');
  add(10, "other", 0, 0, 800, 0, ""s, std::nullopt, 'Z');
  now_ += std::chrono::seconds(3);
  t.refresh();
  ASSERT_EQ(t.processes().size(), 1u);
  EXPECT_EQ(t.processes()[0].pid, 9u);

  // The single-process refresh must keep the same rule in both directions: it removes a listed
  // process that has ended and does not add an unlisted one.
  add(9, "sleep", 0, 0, 700, 0, ""s, std::nullopt, 'Z');
  t.refresh_process(9);
  EXPECT_EQ(t.find(9), nullptr);
  t.refresh_process(10);
  EXPECT_TRUE(t.processes().empty()) << "nor is one first seen so added";
}

// Pid and start time both stay the same across an exec, so they cannot be the sign that the name
// is still good. A table that kept the name on their account would go on showing the launcher.
TEST_F(FixtureProc, AProcessThatExecsAnotherProgramIsNamedAnew) {
  // A launcher stub that execs the game keeps its pid and start time.
  add(7, "stub", 0, 0, 500, 1, "stub\0"s, "/bin/stub");
  ProcProcessTable t = table();
  t.refresh();
  EXPECT_EQ(t.find(7)->name, "stub");

  add(7, "Racer-Win64-Shi", 0, 0, 500, 1, "C:\\Games\\Racer\\Racer-Win64-Shipping.exe\0"s,
      "/usr/lib/wine/wine64");
  now_ += std::chrono::seconds(1);
  t.refresh_process(7);
  EXPECT_EQ(t.find(7)->name, "Racer-Win64-Shipping.exe");
  EXPECT_EQ(t.find(7)->exe_path, "C:\\Games\\Racer\\Racer-Win64-Shipping.exe");
}

TEST_F(FixtureProc, AProcessCaughtInTheMiddleOfAnExecIsReadAgain) {
  // The new image's exe link and short name are in place, its arguments
  // not yet: the command line reads empty for a moment.
  add(7, "wine64-preloade", 0, 0, 500, 1, ""s, "/usr/lib/wine/wine64-preloader");
  ProcProcessTable t = table();
  t.refresh();
  // With no arguments to take a Windows program from, the exe link gives the name. It is also
  // longer than the short name, which the kernel cuts to 15 bytes.
  EXPECT_EQ(t.find(7)->name, "wine64-preloader");

  // Only the command line differs from the first reading; the start, short name and exe link are
  // unchanged. A name kept because those match would stay that of the loader.
  add(7, "wine64-preloade", 0, 0, 500, 1, "C:\\Games\\Racer\\Racer-Win64-Shipping.exe\0"s,
      "/usr/lib/wine/wine64-preloader");
  now_ += std::chrono::seconds(1);
  t.refresh();
  EXPECT_EQ(t.find(7)->name, "Racer-Win64-Shipping.exe");
}

TEST_F(FixtureProc, RefreshingOneProcessLeavesTheOthersAlone) {
  add(7, "a", 0, 0, 500, 1, "a\0"s, "/bin/a");
  add(8, "b", 0, 0, 600, 1, "b\0"s, "/bin/b");
  ProcProcessTable t = table();
  // Pid 7 has a folder too, but on an empty table the refresh of 8 must add 8 alone.
  t.refresh_process(8);
  ASSERT_EQ(t.processes().size(), 1u);
  EXPECT_EQ(t.find(8)->name, "b");

  add(7, "a", 0, 0, 500, 5, "a\0"s, "/bin/a");
  t.refresh();
  add(7, "a", 0, 0, 500, 9, "a\0"s, "/bin/a");
  // The folder of 8 is gone before 7 is refreshed. Its entry must stay until a refresh looks at 8
  // itself, which the call further down does.
  remove(8);
  t.refresh_process(7);
  EXPECT_EQ(t.find(7)->memory_bytes, 9 * page_);
  ASSERT_NE(t.find(8), nullptr);  // not looked at

  t.refresh_process(8);
  EXPECT_EQ(t.find(8), nullptr);
  // A pid that is neither listed nor in the tree changes nothing and is no error.
  t.refresh_process(12345);  // never existed
  EXPECT_EQ(t.processes().size(), 1u);
}

TEST_F(FixtureProc, UnreadableEntriesAreSkipped) {
  add(7, "ok", 0, 0, 500, 1, "ok\0"s, "/bin/ok");
  fs::create_directories(root_ / "8");  // vanished between listing and reading
  write(root_ / "9" / "stat", "garbage");
  // Entries whose names are not numbers are part of a real /proc and are no processes.
  fs::create_directories(root_ / "self");
  ProcProcessTable t = table();
  t.refresh();
  ASSERT_EQ(t.processes().size(), 1u);
  EXPECT_EQ(t.processes()[0].pid, 7u);
}

}  // namespace
}  // namespace quorlane::platform::linux_backend
