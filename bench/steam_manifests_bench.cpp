// The catalogue build over Steam libraries whose install folders are all
// missing (steamapps\common is not there), where every manifest's install
// folder is looked up without regard to case in a folder of thousands of
// manifests (bench_support.hpp).
//   steam_missing_installs: the build (the provider row `steam` and the
//   merge) over 16,000 manifests, against a bare read of the same: the
//   folder listed once, each manifest read, each install folder looked up
//   once by its name as written. The build also parses every manifest,
//   makes and merges its record and looks each missing name up without
//   regard to case; about nine times the bare read on a busy machine.
//   steam_missing_installs_scaling: the build over 16,000 manifests against
//   the same build over 1,000: a lookup costs the same whatever the size
//   of its folder, so 16 times the manifests take about 16 times as long.

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "detection/providers/catalog_build.hpp"
#include "detection/providers/provider_table.hpp"
#include "platform/clock.hpp"
#include "platform/winside/test_prefix.hpp"
#include "quiet_run.hpp"

namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;
namespace fs = std::filesystem;

namespace {

using quorlane::bench::SetupFailed;

// A prefix without hives (Steam in its default folder) whose steamapps
// folder holds `count` manifests and no `common` folder.
struct Library {
  quorlane::testing::TestPrefix prefix{false};
  fs::path steamapps;
  std::size_t count;

  explicit Library(std::size_t manifests)
      : steamapps(prefix.drive_c() / "Program Files (x86)" / "Steam" / "steamapps"), count(manifests) {
    fs::create_directories(steamapps);
    // Ids of games only: Steam's own apps (its redistributables, app 1007
    // among them) are no games and the build leaves them out.
    constexpr std::size_t kFirstAppId = 10'000'001;
    for (std::size_t id = kFirstAppId; id < kFirstAppId + count; ++id) {
      std::ofstream(steamapps / fmt::format("appmanifest_{}.acf", id)) << fmt::format(
          "\"AppState\"\n{{\n\t\"appid\"\t\t\"{0}\"\n\t\"name\"\t\t\"Game {0}\"\n"
          "\t\"installdir\"\t\t\"Game {0}\"\n\t\"SizeOnDisk\"\t\t\"{0}000\"\n}}\n",
          id);
    }
  }
};

// The build as the program runs it, over the row `steam` only, with a cache
// of its own (every round scans).
std::size_t build(const qp::ScanContext& context, const std::vector<qp::ProviderDescriptor>& rows) {
  qp::ProviderScanCache cache;
  return qp::build_catalog(qp::CatalogSources{context, rows, &cache}, nullptr).games->size();
}

// The least any scan must do: list the folder, read each manifest, look its
// install folder up once.
std::size_t bare(const Library& library) {
  std::size_t read = 0;
  DIR* listing = ::opendir(library.steamapps.c_str());
  if (listing == nullptr) return 0;
  std::array<char, 4096> buffer{};
  const std::string common = (library.steamapps / "common").string() + "/";
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with("appmanifest_")) continue;
    const int file = ::openat(dirfd(listing), entry->d_name, O_RDONLY | O_CLOEXEC);
    if (file < 0) continue;
    const ssize_t got = ::read(file, buffer.data(), buffer.size());
    ::close(file);
    if (got <= 0) continue;
    struct stat st {};
    const std::string install = common + "Game " + std::string(name.substr(12, name.size() - 16));
    read += ::lstat(install.c_str(), &st) == 0 ? 0 : 1;
  }
  ::closedir(listing);
  return read;
}

int run(int argc, char** argv) {
  namespace bench = quorlane::bench;
  const qp::ProviderDescriptor* steam = qp::find_provider("steam");
  if (steam == nullptr) {
    std::fputs("the program's table has no Steam row\n", stderr);
    return 1;
  }
  const std::vector<qp::ProviderDescriptor> rows{*steam};
  const Library small(1'000);
  const Library large(16'000);
  const qp::ScanContext small_side{qw::WindowsSide::from_prefix(small.prefix.root()),
                                   &quorlane::platform::system_clock()};
  const qp::ScanContext large_side{qw::WindowsSide::from_prefix(large.prefix.root()),
                                   &quorlane::platform::system_clock()};
  for (const auto& [context, library] : {std::pair{&small_side, &small}, std::pair{&large_side, &large}}) {
    const std::size_t games = build(*context, rows);
    if (games != library->count || bare(*library) != library->count) {
      throw SetupFailed(fmt::format("the build found {} games of {}", games, library->count));
    }
  }

  bench::Comparison bare_read;
  bare_read.name = "steam_missing_installs";
  bare_read.target = 12;
  bare_read.rounds = 9;
  bare_read.item = "manifest";
  bare_read.items_per_round = static_cast<double>(large.count);
  bare_read.measured = [&] { bench::keep(build(large_side, rows)); };
  bare_read.baseline = [&] { bench::keep(bare(large)); };

  bench::Comparison scaling;
  scaling.name = "steam_missing_installs_scaling";
  scaling.target = 20;
  scaling.rounds = 9;
  scaling.measured = [&] { bench::keep(build(large_side, rows)); };
  scaling.baseline = [&] { bench::keep(build(small_side, rows)); };

  return bench::run(argc, argv, {bare_read, scaling});
}

}  // namespace

int main(int argc, char** argv) {
  return quorlane::bench::run_quietly("steam_manifests_bench", argc, argv, run);
}
