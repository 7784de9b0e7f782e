// The detection service's hot paths against the least work that gives the
// same facts:
//   detection_tick        one process tick (the process loop's table,
//                         refreshed in place) over a generated /proc of
//                         1,000 processes (20 games of a 2,000-game
//                         catalogue under Wine, 80 other Wine programs, 900
//                         native ones), against a bare read of the same
//                         /proc fields (stat, command line, executable
//                         link) of those processes.
//   detection_loop_ticks  the ticks of 60 s of the real loop (20) over the
//                         real /proc with 300 more processes running,
//                         against 20 bare reads of the same processes.
//                         Before it, the real loop runs for 60 s on real
//                         time; limit: its thread's CPU share at most
//                         0.5 % of one core.
//   detection_warm_start  the service start with a 2,000-game catalogue
//                         cache until the cached catalogue is published,
//                         against reading the file into a RapidJSON DOM;
//                         limit: 50 ms for the start itself.

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "detection/cache_files.hpp"
#include "detection/process_tick.hpp"
#include "detection/service.hpp"
#include "platform/fake/fake_processes.hpp"
#include "platform/fake/recording_sinks.hpp"
#include "platform/linux/proc_process_table.hpp"
#include "platform/log.hpp"
#include "platform/whole_file.hpp"
#include "platform/winside/test_prefix.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace qd = quorlane::detection;
namespace qp = quorlane::detection::providers;
namespace lb = quorlane::platform::linux_backend;

constexpr int kGames = 2000;

class NoLog final : public quorlane::platform::LogSink {
 public:
  void write_line(std::string_view) override {}
};

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "detection_bench: {}\n", what);
  std::exit(1);
}

std::vector<qp::KnownGame> catalogue() {
  std::vector<qp::KnownGame> games;
  for (int i = 0; i < kGames; ++i) {
    qp::KnownGame g = qp::known_game_default();
    const std::string folder = fmt::format(R"(C:\Games\Game {})", i);
    g.id = fmt::format("steam:{}", 100000 + i);
    g.name = fmt::format("Game {}", i);
    g.process_names = {fmt::format("game{}.exe", i), fmt::format("game{}-launcher.exe", i)};
    g.install_dir = folder;
    g.icon_color = "#22d3ee";
    g.source = "steam";
    g.external_ids = {{"steamAppId", std::to_string(100000 + i)}, {"installDir", folder}};
    g.executable_path = fmt::format(R"({}\game{}.exe)", folder, i);
    g.launch_command = fmt::format("steam://rungameid/{}", 100000 + i);
    g.confidence = 0.98F;
    g.evidence = {"steam:" + std::to_string(100000 + i)};
    games.push_back(std::move(g));
  }
  return games;
}

void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// A /proc of its own: <root>/proc/<pid>/{stat,cmdline,exe,cwd} and
// <root>/proc/stat, with the programs' files in a Wine prefix (PE files)
// and a folder of native ones.
struct GeneratedProc {
  quorlane::testing::TestPrefix prefix;
  fs::path proc = prefix.root() / "proc";
  std::vector<std::uint32_t> pids;

  GeneratedProc() {
    fs::create_directories(proc);
    write(proc / "stat", "cpu  1 2 3 4\nbtime 1700000000\n");
    const std::string pe = quorlane::testing::winside_fixture("pe/no_version64.exe");
    const std::string elf =
        "\x7f"
        "ELF" +
        std::string(16 * 1024, '\0');
    fs::create_directories(prefix.root() / "bin");
    for (std::uint32_t i = 0; i < 1000; ++i) {
      const std::uint32_t pid = 1000 + i * 3;
      std::string comm;
      std::string cmdline;
      std::string exe;
      if (i < 20) {  // games of the catalogue under Wine
        comm = fmt::format("game{}.exe", i * 97);
        cmdline = fmt::format(R"(C:\Games\Game {}\game{}.exe)", i * 97, i * 97) + std::string("\0\0", 2);
        exe = "/usr/lib/wine/wine64";
        prefix.write(fmt::format("drive_c/Games/Game {}/game{}.exe", i * 97, i * 97), pe);
      } else if (i < 100) {  // other Windows programs
        comm = fmt::format("tool{}.exe", i);
        cmdline = fmt::format(R"(C:\Program Files\Tool {}\tool{}.exe)", i, i) + std::string("\0", 1);
        exe = "/usr/lib/wine/wine64";
        prefix.write(fmt::format("drive_c/Program Files/Tool {}/tool{}.exe", i, i), pe);
      } else {  // native programs
        comm = fmt::format("prog{}", i);
        exe = (prefix.root() / "bin" / comm).string();
        cmdline = exe + std::string("\0--daemon\0", 10);
        write(exe, elf);
      }
      const fs::path dir = proc / std::to_string(pid);
      fs::create_directories(dir);
      write(dir / "stat", fmt::format("{} ({}) S 1 1 1 0 -1 0 0 0 0 0 7 5 0 0 20 0 1 0 {} 1000 33 0\n", pid,
                                      comm.substr(0, 15), 5000 + i));
      write(dir / "cmdline", cmdline);
      fs::create_symlink(exe, dir / "exe");
      fs::create_symlink(prefix.root(), dir / "cwd");
      pids.push_back(pid);
    }
  }
};

// The least work that learns what the tick needs of each process: its
// stat line (name, start), its command line and its executable's path.
std::size_t bare_read(const fs::path& proc) {
  std::size_t bytes = 0;
  char buffer[4096];
  std::vector<std::string> pids;
  if (DIR* dir = ::opendir(proc.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') pids.emplace_back(entry->d_name);
    }
    ::closedir(dir);
  }
  for (const std::string& pid : pids) {
    const std::string base = proc.string() + "/" + pid + "/";
    for (const char* file : {"stat", "cmdline"}) {
      const int fd = ::open((base + file).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      ::close(fd);
      if (got > 0) {
        bytes += static_cast<std::size_t>(got);
        quorlane::bench::keep(std::string_view(buffer, static_cast<std::size_t>(got)).rfind(')'));
      }
    }
    const ssize_t link = ::readlink((base + "exe").c_str(), buffer, sizeof buffer);
    if (link > 0) bytes += static_cast<std::size_t>(link);
  }
  return bytes;
}

std::shared_ptr<qd::DetectionServices> services_over(const quorlane::testing::TestPrefix& prefix) {
  auto services = std::make_shared<qd::DetectionServices>();
  services->state = std::make_shared<qd::DetectionState>();
  services->scan.windows = quorlane::platform::winside::WindowsSide::from_prefix(prefix.root());
  services->paths = qd::SidePaths::for_side(services->scan.windows);
  *services->state->catalog.lock() = catalogue();
  return services;
}

double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The real loop on real time, ended after `length`; answers its thread's
// CPU time in milliseconds.
class TimedSleeper final : public qd::Sleeper {
 public:
  explicit TimedSleeper(std::chrono::seconds length) : until_(std::chrono::steady_clock::now() + length) {}
  bool sleep_for(std::chrono::nanoseconds duration) override {
    if (std::chrono::steady_clock::now() + duration >= until_) {
      cpu_ms = thread_cpu_ms();
      std::this_thread::sleep_until(until_);
      return false;
    }
    std::this_thread::sleep_for(duration);
    return true;
  }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  std::chrono::steady_clock::time_point deadline,
                  const std::function<bool()>& ready) override {
    cv.wait_until(lock, deadline, ready);
  }
  double cpu_ms = 0;

 private:
  std::chrono::steady_clock::time_point until_;
};

std::vector<pid_t> spawn_sleepers(int count) {
  std::vector<pid_t> pids;
  char sleep_name[] = "sleep";
  char seconds[] = "600";
  char* argv[] = {sleep_name, seconds, nullptr};
  for (int i = 0; i < count; ++i) {
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) == 0) pids.push_back(pid);
  }
  return pids;
}

}  // namespace

int main(int argc, char** argv) {
  NoLog quiet;
  quorlane::platform::set_log_sink(&quiet);
  // The 60 s of the real loop run unless --only names another comparison.
  bool run_loop = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--only=")) run_loop = arg == "--only=detection_loop_ticks";
  }

  // --- one tick over the generated /proc
  GeneratedProc generated;
  auto tick_services = services_over(generated.prefix);
  lb::ProcProcessTable tick_table(lb::ProcTableOptions{generated.proc, {}});
  qd::detection_process_tick(*tick_services, tick_table);
  if (tick_table.processes().size() != 1000 || tick_services->state->running_games.lock()->size() != 20) {
    fail(fmt::format("the generated table did not read right: {} processes, {} games",
                     tick_table.processes().size(), tick_services->state->running_games.lock()->size()));
  }
  if (bare_read(generated.proc) == 0) fail("the bare read read nothing");

  quorlane::bench::Comparison tick;
  tick.name = "detection_tick";
  tick.target = 1.5;
  tick.rounds = 21;
  tick.measured = [&] { qd::detection_process_tick(*tick_services, tick_table); };
  tick.baseline = [&] { quorlane::bench::keep(bare_read(generated.proc)); };

  // --- the real loop: 60 s on real time, then its ticks against bare reads
  quorlane::testing::TestPrefix loop_prefix;
  auto loop_services = services_over(loop_prefix);
  loop_services->process_tables = [] { return std::make_unique<lb::ProcProcessTable>(); };
  std::vector<pid_t> sleepers;
  std::vector<quorlane::bench::Limit> measured_limits;
  if (run_loop) {
    sleepers = spawn_sleepers(300);
    if (sleepers.size() != 300) fail("could not start 300 processes");
    auto sleeper = std::make_shared<TimedSleeper>(std::chrono::seconds(60));
    loop_services->sleeper = sleeper;
    std::thread loop([&] { qd::process_watch_loop(loop_services); });
    loop.join();
    lb::ProcProcessTable now;
    now.refresh();
    const std::size_t processes = now.processes().size();
    quorlane::platform::set_log_sink(nullptr);
    fmt::print(
        "detection_loop_cpu_share: {:.1f} ms of CPU in 60 s with {} processes = {:.4f} % of one core\n",
        sleeper->cpu_ms, processes, sleeper->cpu_ms / 600.0);
    measured_limits.push_back({"detection_loop_cpu_share_percent", sleeper->cpu_ms / 600.0, 0.5, "%"});
    quorlane::platform::set_log_sink(&quiet);
  }
  lb::ProcProcessTable loop_table;
  qd::detection_process_tick(*loop_services, loop_table);
  quorlane::bench::Comparison loop_ticks;
  loop_ticks.name = "detection_loop_ticks";
  loop_ticks.rounds = 11;
  loop_ticks.item = "tick";
  loop_ticks.items_per_round = 20;
  loop_ticks.measured = [&] {
    for (int i = 0; i < 20; ++i) qd::detection_process_tick(*loop_services, loop_table);
  };
  loop_ticks.baseline = [] {
    for (int i = 0; i < 20; ++i) quorlane::bench::keep(bare_read("/proc"));
  };

  // --- the warm start from a 2,000-game cache
  quorlane::testing::TestPrefix warm_prefix;
  const fs::path master = warm_prefix.root() / "master.json";
  if (!qd::save_catalog_cache(master, catalogue(), 1)) fail("no cache written");
  // Each run starts on a folder of its own with the cache in it: the
  // service's own threads rewrite the cache of the run before.
  int run = 0;
  fs::path data;
  const auto fresh_folder = [&]() -> std::optional<std::string> {
    data = warm_prefix.root() / fmt::format("data-{}", run++);
    fs::create_directories(data);
    fs::copy_file(master, data / std::string(qd::kCatalogCacheFile));
    return std::nullopt;
  };
  quorlane::platform::fake::FakeProcesses no_processes;
  struct Quiet final : qd::Sleeper {
    bool sleep_for(std::chrono::nanoseconds) override { return false; }
    void wait_until(std::condition_variable&, std::unique_lock<std::mutex>&,
                    std::chrono::steady_clock::time_point, const std::function<bool()>&) override {}
  };
  const auto quiet_sleeper = std::make_shared<Quiet>();
  quorlane::bench::Comparison warm;
  warm.name = "detection_warm_start";
  warm.rounds = 21;
  warm.limits = [](const quorlane::bench::Outcome& o) {
    return std::vector<quorlane::bench::Limit>{{"detection_warm_start_ms", o.measured.median, 50}};
  };
  warm.prepare = fresh_folder;
  warm.measured = [&] {
    auto services = std::make_shared<qd::DetectionServices>();
    services->state = std::make_shared<qd::DetectionState>();
    services->data_dir = data;
    services->process_tables = no_processes.factory();
    services->sleeper = quiet_sleeper;
    auto events = std::make_shared<quorlane::platform::fake::RecordingEventSink>();
    services->events = events;
    qd::detection_service_init(services);
    // The start's own ready event carries the cached games' count.
    const auto sent = events->events();
    if (sent.size() < 3 || sent[2].name != qd::kReadyEvent || sent[2].payload != std::to_string(kGames)) {
      fail("the cached catalogue was not published");
    }
  };
  warm.baseline = [&] {
    const auto text =
        quorlane::platform::read_whole_file(data / std::string(qd::kCatalogCacheFile), UINT64_MAX);
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag>(text->data(), text->size());
    if (document.HasParseError() || document["games"].Size() != kGames)
      fail("RapidJSON did not read the cache");
  };

  // The ticks' log lines are formatted but not written out.
  const int status = quorlane::bench::run(argc, argv, {tick, loop_ticks, warm}, std::move(measured_limits));
  for (const pid_t pid : sleepers) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // The service's threads of the warm starts end on their own; the
  // process ends here without waiting for them. Ending so runs no
  // destructor, so the prefixes' folders are removed here first.
  for (const quorlane::testing::TestPrefix* prefix : {&generated.prefix, &loop_prefix, &warm_prefix}) {
    std::error_code ignored;
    fs::remove_all(prefix->root(), ignored);
  }
  std::fflush(stdout);
  std::_Exit(status);
}
