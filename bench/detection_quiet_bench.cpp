// The detection service while a Proton game runs, against the same
// service while nothing is written:
//   detection_quiet_while_game_writes
//       the CPU time of the detection service's threads (its loop, its
//       file-system dispatch, its inotify reader) over 30 s of real time
//       while a game writes a line every 0.5 s into its Wine prefix
//       (steamapps/compatdata/<appid>/pfx, 660 folders) and its install
//       folder (steamapps/common/<game>), saves there by renaming and adds
//       shader cache files, against 30 s with nothing writing. Each run is
//       a fresh service (the real provider table, real inotify, the real
//       /proc) over one player's Steam: the prefix's two libraries and
//       Steam for Linux's. Target: 1.2.
//       limit: the catalogue rebuilds during the writes, 0.

#include <dirent.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "detection/detection_fixture.hpp"
#include "detection/service.hpp"
#include "detection/steam_play_prefix.hpp"
#include "detection/watcher.hpp"
#include "platform/linux/proc_process_table.hpp"
#include "platform/log.hpp"

namespace {

namespace fs = std::filesystem;
namespace qd = quorlane::detection;
namespace qt = quorlane::testing;
using namespace std::chrono_literals;

constexpr auto kWindow = 30s;

class NoLog final : public quorlane::platform::LogSink {
 public:
  void write_line(std::string_view) override {}
};

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "detection_quiet_bench: {}\n", what);
  std::exit(1);
}

// Whether a thread of this process is one of the detection service's: the
// service's own ("quorlane-det-…", the kernel's 15 bytes of their names)
// and the watcher's inotify reader.
bool detection_thread(std::string_view comm) {
  return comm.starts_with("quorlane-det") || comm == "quorlane-fswatch";
}

// The CPU time, in milliseconds, that the detection threads of this
// process have used so far (the scheduler's nanoseconds on a CPU).
double detection_cpu_ms() {
  double total_ns = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) fail("no /proc/self/task");
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    const fs::path base = fs::path("/proc/self/task") / task->d_name;
    std::string comm;
    std::getline(std::ifstream(base / "comm"), comm);
    if (!detection_thread(comm)) continue;
    double on_cpu_ns = 0;
    if (std::ifstream(base / "schedstat") >> on_cpu_ns) total_ns += on_cpu_ns;
  }
  ::closedir(tasks);
  return total_ns / 1e6;
}

std::size_t rebuilds(const qt::RealDetection& real) {
  return real.updates("fs-watch") + real.updates("periodic") + real.updates("manual-rescan");
}

}  // namespace

int main(int argc, char** argv) {
  NoLog quiet;
  quorlane::platform::set_log_sink(&quiet);
  qt::SteamPlayPrefix steam(660);
  qt::TempFolder data;
  int run = 0;
  std::size_t rebuilds_while_writing = 0;
  int writes = 0;
  std::size_t watched = 0;

  // One run: a fresh service, started and done with its start-up builds,
  // then `kWindow` with or without the game writing. Answers the detection
  // threads' CPU time in the window. The services of earlier runs stay
  // (their threads wait, as in the program) but use no CPU.
  const auto window = [&](bool writing) {
    qt::RealDetection real(steam, data.path() / fmt::format("run-{}", run++), [] {
      return std::make_unique<quorlane::platform::linux_backend::ProcProcessTable>();
    });
    qd::detection_service_init(real.services);
    if (!qt::DetectionRig::eventually([&] { return real.updates("deep-scan-complete") == 1; }, 120s)) {
      fail("the service did not finish its start");
    }
    watched = real.services->watches->folders_watched();
    const std::size_t before_rebuilds = rebuilds(real);
    const double before = detection_cpu_ms();
    if (writing) {
      qt::GameWriter game(steam);
      std::this_thread::sleep_for(kWindow);
      writes += game.rounds();
    } else {
      std::this_thread::sleep_for(kWindow);
    }
    const double used = detection_cpu_ms() - before;
    if (writing) rebuilds_while_writing += rebuilds(real) - before_rebuilds;
    return used;
  };

  quorlane::bench::Comparison writes_cmp;
  writes_cmp.name = "detection_quiet_while_game_writes";
  writes_cmp.target = 1.2;
  writes_cmp.rounds = 5;
  writes_cmp.warmup = 0;
  writes_cmp.measured_figure = [&] { return window(true); };
  writes_cmp.baseline_figure = [&] { return window(false); };
  writes_cmp.report = [&] {
    fmt::print(
        "  ({} rounds of game writes; {} folders watched for the three libraries; figures are ms of CPU in "
        "{} s)\n",
        writes, watched, kWindow.count());
  };
  writes_cmp.limits = [&](const quorlane::bench::Outcome&) {
    return std::vector<quorlane::bench::Limit>{{"detection_quiet_rebuilds_while_game_writes",
                                                static_cast<double>(rebuilds_while_writing), 0, "rebuilds"}};
  };
  const int status = quorlane::bench::run(argc, argv, {writes_cmp});
  // The services' threads wait for changes until the process ends; it ends
  // here without running destructors, so the prefix is removed first.
  std::error_code ignored;
  fs::remove_all(steam.launchers().root(), ignored);
  fs::remove_all(data.path(), ignored);
  std::fflush(stdout);
  std::_Exit(status);
}
