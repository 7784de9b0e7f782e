// The local file-system scan over a generated Wine prefix, against a bare
// walk of the same folders (bench_support.hpp).
//   The tree: drive D: of the prefix holds about 20,000 folders,
//   D:\Library\Games\Gnnn\Snn, with 499 game folders among them (a real PE
//   with a version resource three levels down each, so that no folder above
//   claims it) and leaf folders with a text file each everywhere else. 499
//   stays below the run's 500-record cap, so the run walks every root to its
//   end; the tree lies below one scan root only (D:\; D:\Library is none of
//   the usual game folders), so no folder is walked twice.
//   Baseline: a getdents walk that lists every folder of the scanned drives
//   (each opened relative to its parent) and reads the first 4 KiB of every
//   .exe, as any scan must at least.
//   local_scan_warm: the tree is in the page cache.
//   local_scan_cold: the page cache is dropped before every timed run of
//   either side (needs the right to write /proc/sys/vm/drop_caches; skipped
//   with a message without it).

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "detection/providers/local_scan.hpp"
#include "platform/clock.hpp"
#include "platform/winside/test_prefix.hpp"
#include "quiet_run.hpp"

namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;
namespace fs = std::filesystem;

namespace {

using quorlane::bench::SetupFailed;

constexpr int kGroups = 100;
constexpr int kSubsPerGroup = 40;
constexpr int kGames = 499;

// D:\Library\Games\Gnnn\Snn: every eighth sub-folder is a game (bin\x64\game.exe) until
// there are kGames, the others hold four or five leaf folders with a text
// file each.
struct Tree {
  quorlane::testing::TestPrefix prefix;
  fs::path drive_d;
  int folders = 0;

  Tree() : drive_d(prefix.root() / "games_d") {
    fs::create_directories(drive_d);
    fs::create_directory_symlink("../games_d", prefix.root() / "dosdevices" / "d:");
    const std::string exe = quorlane::testing::winside_fixture("pe/racer64_signed.exe");
    if (exe.empty()) throw SetupFailed("the fixture executable pe/racer64_signed.exe is missing");
    int game = 0;
    int plain = 0;
    for (int g = 0; g < kGroups; ++g) {
      for (int s = 0; s < kSubsPerGroup; ++s) {
        const fs::path sub =
            drive_d / "Library" / "Games" / fmt::format("G{:03}", g) / fmt::format("S{:02}", s);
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
    folders += kGroups + 2;
  }
};

// The bare walk below the open folder `dir` (which it closes): every
// folder listed, the first 4 KiB of every .exe read. Answers the bytes read.
std::size_t bare_walk(int dir) {
  DIR* listing = fdopendir(dir);
  if (listing == nullptr) {
    ::close(dir);
    return 0;
  }
  std::size_t bytes = 0;
  std::array<char, 4096> head{};
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type == DT_DIR) {
      const int child = ::openat(dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (child >= 0) bytes += bare_walk(child);
    } else if (name.size() > 4 && strcasecmp(entry->d_name + name.size() - 4, ".exe") == 0) {
      const int file = ::openat(dirfd(listing), entry->d_name, O_RDONLY | O_CLOEXEC);
      if (file < 0) continue;
      const ssize_t got = ::read(file, head.data(), head.size());
      if (got > 0) bytes += static_cast<std::size_t>(got);
      ::close(file);
    }
  }
  closedir(listing);
  return bytes;
}

std::size_t bare_walk(const fs::path& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return dir < 0 ? 0 : bare_walk(dir);
}

std::optional<std::string> drop_page_cache() {
  ::sync();
  std::ofstream control("/proc/sys/vm/drop_caches");
  control << "3\n";
  control.flush();
  if (!control) return std::string("the page cache cannot be dropped here (needs root)");
  return std::nullopt;
}

int run(int argc, char** argv) {
  namespace bench = quorlane::bench;

  const Tree tree;
  const qp::ScanContext context{qw::WindowsSide::from_prefix(tree.prefix.root()),
                                &quorlane::platform::system_clock(), "local"};
  {
    const auto games = qp::local_scan_roots(context);
    fmt::print("tree: {} folders below D:\\, {} games found, budget hit: {}\n", tree.folders, games.size(),
               qp::local_scan_budget_hit.load() ? "yes" : "no");
    if (games.size() != static_cast<std::size_t>(kGames) || qp::local_scan_budget_hit.load()) {
      throw SetupFailed(
          fmt::format("the scan found {} games, {} expected, within the budget", games.size(), kGames));
    }
  }

  bench::Comparison warm;
  warm.name = "local_scan_warm";
  warm.target = 1.5;
  warm.measured = [&] { bench::keep(qp::local_scan_roots(context).size()); };
  warm.baseline = [&] { bench::keep(bare_walk(tree.prefix.drive_c()) + bare_walk(tree.drive_d)); };

  bench::Comparison cold = warm;
  cold.name = "local_scan_cold";
  cold.target = 1.2;
  cold.rounds = 5;
  cold.prepare = drop_page_cache;

  return bench::run(argc, argv, {warm, cold});
}

}  // namespace

int main(int argc, char** argv) { return quorlane::bench::run_quietly("local_scan_bench", argc, argv, run); }
