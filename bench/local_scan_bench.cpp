// The local file-system scan over a generated Wine prefix: 20,000 folders
// below C:\Games holding 500 game folders (a real PE with a version
// resource three levels down each, so that no folder above claims it),
// read through the real Wine-side backend.
//   Cold: the page cache is dropped before every run (needs the right to
//         write /proc/sys/vm/drop_caches; the run is skipped without it).
//   Warm: the tree is in the page cache.
// The counters show what a run returned: the records, whether the budget
// flag was set (the 500th record is the result cap itself) and the run's
// milliseconds against the 120,000 ms budget.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "detection/providers/local_scan.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/winside/test_prefix.hpp"

namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;
namespace fs = std::filesystem;

namespace {

constexpr int kGroups = 100;
constexpr int kSubsPerGroup = 40;
constexpr int kGames = 500;
constexpr int kFolders = 20'000;

class NoLog final : public quorlane::platform::LogSink {
 public:
  void write_line(std::string_view) override {}
};

// C:\Games\Gnnn\Snn: every eighth sub-folder is a game (bin\x64\game.exe),
// the others hold four or five leaf folders with a text file each.
struct Tree {
  quorlane::testing::TestPrefix prefix;
  int folders = 0;

  Tree() {
    const std::string exe = quorlane::testing::winside_fixture("pe/racer64_signed.exe");
    const fs::path games = prefix.drive_c() / "Games";
    int game = 0;
    int plain = 0;
    for (int g = 0; g < kGroups; ++g) {
      for (int s = 0; s < kSubsPerGroup; ++s) {
        const fs::path sub = games / fmt::format("G{:03}", g) / fmt::format("S{:02}", s);
        if ((g * kSubsPerGroup + s) % 8 == 0 && game < kGames) {
          fs::create_directories(sub / "bin" / "x64");
          std::ofstream(sub / "bin" / "x64" / "game.exe", std::ios::binary) << exe;
          folders += 3;
          ++game;
          continue;
        }
        const int leaves = plain++ < 900 ? 5 : 4;
        for (int l = 0; l < leaves; ++l) {
          const fs::path leaf = sub / fmt::format("L{}", l);
          fs::create_directories(leaf);
          std::ofstream(leaf / "readme.txt") << "notes\n";
        }
        folders += 1 + leaves;
      }
    }
    folders += kGroups;
  }
};

Tree& tree() {
  static Tree generated;
  return generated;
}

bool drop_page_cache() {
  ::sync();
  std::ofstream control("/proc/sys/vm/drop_caches");
  control << "3\n";
  control.flush();
  return static_cast<bool>(control);
}

void run_scan(benchmark::State& state, bool cold) {
  NoLog quiet;
  quorlane::platform::LogSink* previous = quorlane::platform::set_log_sink(&quiet);
  Tree& generated = tree();
  const qp::ScanContext context{qw::WindowsSide::from_prefix(generated.prefix.root()), &quorlane::platform::system_clock()};
  std::size_t results = 0;
  double slowest_ms = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      if (!drop_page_cache()) {
        state.SkipWithError("the page cache cannot be dropped here");
        break;
      }
      state.ResumeTiming();
    }
    const auto start = std::chrono::steady_clock::now();
    const auto games = qp::local_scan_roots(context);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    slowest_ms = std::max(slowest_ms, took.count());
    results = games.size();
    benchmark::DoNotOptimize(games.data());
  }
  quorlane::platform::set_log_sink(previous);
  state.counters["folders"] = generated.folders;
  state.counters["results"] = static_cast<double>(results);
  state.counters["budget_hit"] = qp::local_scan_budget_hit.load() ? 1 : 0;
  state.counters["slowest_ms"] = slowest_ms;
}

void BM_LocalScan_Cold(benchmark::State& state) { run_scan(state, true); }
void BM_LocalScan_Warm(benchmark::State& state) { run_scan(state, false); }

BENCHMARK(BM_LocalScan_Cold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LocalScan_Warm)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
