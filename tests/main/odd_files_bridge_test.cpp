// The program's catalogue through the bridge harness
// (`providers_list_games --json '{"providerId":"steam"}' --with-detection
// --ready-timeout 60`) on a prefix laid out as wineboot leaves it, whose
// Steam folder holds one good app manifest and one odd thing beside it, or
// whose EA folder holds a link to the whole host: the deep scan publishes
// its catalogue with the good game within seconds, and the harness takes no
// more memory than on the prefix with the good manifest alone.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/winside/test_prefix.hpp"

// Each run starts the harness as a process of its own, reads its answer through a pipe and takes
// its time and peak memory from the system. A first run with only the good manifest gives the
// figures to compare with. Then one odd entry at a time is put into the prefix, the harness runs
// again on a new data home, and the entry is removed. A run passes if it still lists the good game
// and stays within a fixed margin of the first.
extern char** environ;

namespace quorlane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kHarness = fs::path(QUORLANE_BINARY_DIR) / "tests/main/quorlane_bridge_harness";

// The status of -1 does not count as a normal exit, so a run whose pipe or spawn failed is caught
// by the check in listed.
struct HarnessRun {
  int status = -1;
  std::string output;
  std::chrono::milliseconds took{0};
  std::uint64_t peak_bytes = 0;
};

// The harness on `prefix`, with a data home of its own.
HarnessRun run_harness(const fs::path& prefix, const fs::path& data_home) {
  std::vector<std::string> env_texts = {"WINEPREFIX=" + prefix.string(),
                                        "XDG_DATA_HOME=" + data_home.string(), "QT_QPA_PLATFORM=offscreen"};
  // The caller's environment is passed on without the three names set above, so each of them
  // occurs once and the test's value is the one used.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (!entry.starts_with("WINEPREFIX=") && !entry.starts_with("XDG_DATA_HOME=") &&
        !entry.starts_with("QT_QPA_PLATFORM=")) {
      env_texts.emplace_back(entry);
    }
  }
  // The pointers are taken only once env_texts is complete: adding a string could move the others
  // and leave them pointing at nothing. The list must end with a null pointer.
  std::vector<char*> env;
  for (std::string& text : env_texts) env.push_back(text.data());
  env.push_back(nullptr);
  std::vector<std::string> arg_texts = {
      kHarness.string(),  "providers_list_games", "--json", R"({"providerId":"steam"})",
      "--with-detection", "--ready-timeout",      "60"};
  std::vector<char*> args;
  for (std::string& text : arg_texts) args.push_back(text.data());
  args.push_back(nullptr);

  int out[2];
  HarnessRun run;
  // Both ends close by themselves in the new program. The copy made at descriptor 1 does not carry
  // the flag and stays open as its output.
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Log lines are dropped, so the output read back begins with the answer.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto began = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return run;
  }
  char buffer[4096];
  // Reading ends at 0, which comes only when no write end is open; that is why the parent closed
  // its own first. The output is read before the wait, since a harness with more to say than the
  // pipe holds would otherwise block and not exit.
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    run.output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  // wait4 gives the usage of this one child, so an earlier, larger run does not hide in the
  // figure.
  rusage usage{};
  ::wait4(pid, &run.status, 0, &usage);
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  // Linux counts ru_maxrss in KiB: 51200 becomes 52428800 bytes, which is 50 MiB.
  run.peak_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  return run;
}

constexpr std::string_view kGoodManifest =
    "\"AppState\"\n{\n\t\"appid\"\t\t\"10\"\n\t\"name\"\t\t\"Good\"\n\t\"installdir\"\t\t\"Good\"\n}\n";

class OddFilesBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    steamapps_ = prefix_.drive_c() / "Program Files (x86)" / "Steam" / "steamapps";
    fs::create_directories(steamapps_);
    std::ofstream(steamapps_ / "appmanifest_10.acf") << kGoodManifest;
    // The EA folder must exist before a link can be put into it, and it is already there in the
    // first run, so both measure the same layout.
    fs::create_directories(prefix_.drive_c() / "ProgramData" / "Electronic Arts" / "EA Services" /
                           "Local Content");
  }

  // One run on a fresh data home: it ends with the good game's catalogue.
  HarnessRun listed(const std::string& what) {
    // The counter gives data-0, data-1 and so on, so no run can answer from a catalogue stored by
    // an earlier one.
    const fs::path data = prefix_.root() / ("data-" + std::to_string(runs_++));
    HarnessRun run = run_harness(prefix_.root(), data);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << what << ": " << run.output;
    EXPECT_TRUE(run.output.starts_with("ok [")) << what << ": " << run.output;
    EXPECT_NE(run.output.find(R"("title":"Good")"), std::string::npos) << what << ": " << run.output;
    return run;
  }

  TestPrefix prefix_;
  fs::path steamapps_;
  int runs_ = 0;
};

TEST_F(OddFilesBridge, TheCatalogueHoldsTheGoodGameWithinSecondsAndFlatMemory) {
  if (!fs::exists(kHarness)) GTEST_SKIP() << "the harness is not built";
  // The measure for the rest: limits relative to this run hold on slow and fast machines alike.
  const HarnessRun alone = listed("the good manifest alone");
  struct Case {
    const char* what;
    fs::path path;
    std::function<bool(const fs::path&)> make;
  };
  const fs::path local_content =
      prefix_.drive_c() / "ProgramData" / "Electronic Arts" / "EA Services" / "Local Content";
  // Each entry punishes a plain read in its own way: the FIFO blocks without a writer, /dev/zero
  // has no end, the sparse file would fill memory, and the link to / leads a folder walk through
  // the whole host.
  const Case cases[] = {
      {"a FIFO named appmanifest_9.acf", steamapps_ / "appmanifest_9.acf",
       [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"appmanifest_11.acf a link to /dev/zero", steamapps_ / "appmanifest_11.acf",
       [](const fs::path& p) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
      {"a 2 GiB sparse appmanifest_12.acf", steamapps_ / "appmanifest_12.acf",
       [](const fs::path& p) {
         // truncate needs an existing file, so an empty one is made first. Growing it to
         // 2147483648 bytes then takes almost no disk space.
         std::ofstream(p).close();
         return ::truncate(p.c_str(), off_t{2} << 30) == 0;
       }},
      {"a link to / in EA's Local Content", local_content / "host",
       [](const fs::path& p) { return ::symlink("/", p.c_str()) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.make(c.path));
    const HarnessRun odd = listed(c.what);
    EXPECT_LT(odd.took, alone.took + 15s);
    // The allowance is 128 MiB, far below the 2 GiB file, so reading that one whole into memory
    // would fail here.
    EXPECT_LT(odd.peak_bytes, alone.peak_bytes + (std::uint64_t{128} << 20))
        << "peak " << (odd.peak_bytes >> 20) << " MiB against " << (alone.peak_bytes >> 20) << " MiB";
    // This removes the link itself, not what it points at, and leaves the prefix with the good
    // manifest alone for the next case.
    fs::remove(c.path);
  }
}

}  // namespace
}  // namespace quorlane::testing
