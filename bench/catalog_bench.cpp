// A catalogue build over a generated Wine prefix: 2,000 games spread over
// ten launcher providers with fingerprint folders (one manifest file per
// game, every game with a real install folder, one game in ten also found
// by a second launcher), plus the well-known games.
//   Cold: a fresh scan cache, so every launcher scans its manifests.
//   Warm: the cache filled by an earlier build, so every launcher is served
//         from it after its fingerprint.
// Both include the merge (one install-folder canonicalisation per entry).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "detection/providers/catalog_build.hpp"
#include "detection/providers/text.hpp"
#include "detection/providers/walk.hpp"
#include "platform/log.hpp"
#include "platform/winside/test_prefix.hpp"

namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;
namespace fs = std::filesystem;

namespace {

constexpr int kGames = 2000;

class NoLog final : public quorlane::platform::LogSink {
 public:
  void write_line(std::string_view) override {}
};

// Reads "<name>\n<install folder>\n" from every file of the provider's
// first fingerprint folder.
qp::ScanFunction manifest_scan(std::string id, qp::FingerprintPathsFunction paths) {
  return [id, paths](const qp::ScanContext& context) {
    std::vector<qp::KnownGame> games;
    const auto& files = context.windows.files();
    const auto folders = paths(context.windows);
    if (folders.empty()) return games;
    auto listing = files.list_directory(folders.front());
    if (!listing) return games;
    while (const auto entry = qp::next_dir_entry(**listing)) {
      const auto text = files.read_file(entry->path);
      if (!text) continue;
      const auto line_end = text->find('\n');
      qp::KnownGame game = qp::known_game_default();
      game.name = text->substr(0, line_end);
      game.install_dir = text->substr(line_end + 1, text->find('\n', line_end + 1) - line_end - 1);
      game.id = id + ":" + qp::slugify_title(game.name);
      game.source = id;
      game.process_names = {game.name + ".exe"};
      games.push_back(std::move(game));
    }
    return games;
  };
}

struct Fixture {
  quorlane::testing::TestPrefix prefix;
  std::vector<qp::ProviderDescriptor> table;
  qp::ScanContext scan;
  NoLog quiet;
  quorlane::platform::LogSink* previous = nullptr;

  Fixture() {
    const fs::path c = prefix.drive_c();
    // Where each provider keeps its manifests, as its fingerprint folder.
    const std::vector<std::pair<std::string, fs::path>> launchers = {
        {"steam", c / "Program Files (x86)/Steam/steamapps"},
        {"epic", c / "ProgramData/Epic/EpicGamesLauncher/Data/Manifests"},
        {"ea", c / "ProgramData/EA Desktop"},
        {"ubisoft", c / "users/root/AppData/Local/Ubisoft Game Launcher"},
        {"battlenet", c / "ProgramData/Battle.net"},
        {"riot", c / "ProgramData/Riot Games"},
        {"gog", c / "ProgramData/GOG.com/Galaxy"},
        {"itch", c / "users/root/AppData/Roaming/itch/apps"},
        {"amazon", c / "Amazon Games/Library"},
        {"heroic", c / "users/root/AppData/Roaming/heroic/GamesConfig"},
    };
    for (const auto& [id, folder] : launchers) fs::create_directories(folder);
    for (int i = 0; i < kGames; ++i) {
      const auto& [id, folder] = launchers[static_cast<std::size_t>(i) % launchers.size()];
      const std::string name = fmt::format("Game {:04}", i);
      const std::string install = fmt::format(R"(C:\Games\{}\{})", id, name);
      fs::create_directories(c / "Games" / id / name);
      std::ofstream(folder / fmt::format("{:04}.manifest", i)) << name << "\n" << install << "\n";
      if (i % 10 == 0) {  // the same folder again, through the next launcher
        const auto& [other_id, other_folder] = launchers[(static_cast<std::size_t>(i) + 1) % launchers.size()];
        std::ofstream(other_folder / fmt::format("dup{:04}.manifest", i)) << name << "\n" << install << "\n";
      }
    }
    scan.windows = qw::WindowsSide::from_prefix(prefix.root());
    table = qp::provider_table();
    for (auto& row : table) {
      for (const auto& [id, folder] : launchers) {
        if (row.id == id) row.scan = manifest_scan(id, row.fingerprint_paths);
      }
    }
    previous = quorlane::platform::set_log_sink(&quiet);
  }
  ~Fixture() { quorlane::platform::set_log_sink(previous); }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void report(benchmark::State& state, const qp::CatalogBuild& build) {
  state.counters["games"] = static_cast<double>(build.report.final_library_count);
  state.counters["preDedup"] = static_cast<double>(build.report.pre_dedup_total);
  state.counters["cacheHits"] = static_cast<double>(build.report.cache_hits);
}

void BM_CatalogBuild_Cold(benchmark::State& state) {
  Fixture& f = fixture();
  qp::CatalogBuild last;
  for (auto _ : state) {
    qp::ProviderScanCache cache;
    last = qp::build_catalog(qp::CatalogSources{f.scan, f.table, &cache}, nullptr);
    benchmark::DoNotOptimize(last);
  }
  report(state, last);
}
BENCHMARK(BM_CatalogBuild_Cold)->Unit(benchmark::kMillisecond);

void BM_CatalogBuild_Warm(benchmark::State& state) {
  Fixture& f = fixture();
  qp::ProviderScanCache cache;
  const qp::CatalogSources sources{f.scan, f.table, &cache};
  qp::CatalogBuild last = qp::build_catalog(sources, nullptr);
  for (auto _ : state) {
    last = qp::build_catalog(sources, nullptr);
    benchmark::DoNotOptimize(last);
  }
  report(state, last);
}
BENCHMARK(BM_CatalogBuild_Warm)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
