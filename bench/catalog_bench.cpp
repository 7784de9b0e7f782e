// Catalogue builds over generated Wine prefixes, each against a bare read
// of what it must read (bench_support.hpp).
//   catalog_build_cold / _warm   2,000 games spread over ten launcher rows
//       with test scans (one manifest file per game, every game with a real
//       install folder, one game in ten also found by a second launcher),
//       plus the well-known games. Cold: the page cache dropped, a new
//       Windows side (the hives read again) and a fresh scan cache, which
//       with the catalogue outlives the build (they are let go between
//       rounds, untimed, as the program keeps both); baseline:
//       reading the hives and every manifest, listing the manifest folders,
//       and the final path and one listing of each folder that holds install
//       folders (what the merge needs for their keys). Warm: the same side
//       and the cache filled by an earlier build, so every launcher is
//       served from it after its fingerprint; baseline: listing the
//       manifest folders once, and the final path and one listing of each
//       folder that holds install folders.
//   launcher_catalog_cold / _warm   the program's own provider table over a
//       prefix with 2,000 games of the launchers in their real layouts
//       (launcher_prefix.hpp). Cold: the page cache dropped, a new Windows
//       side and a fresh scan cache; baseline: a bare read of the same
//       hives and files and a listing of the same folders. Warm: the same
//       side and the cache of an earlier build; baseline: the least a warm
//       build must read, each row's fingerprint paths once (the metadata of
//       each, one listing of each folder among them), what the rows without
//       fingerprint paths read (they are scanned at every build), and the
//       final path and one listing of each folder that holds install
//       folders (what the merge needs for their keys).
// Every build includes the merge.

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "detection/providers/catalog_build.hpp"
#include "detection/scan/text.hpp"
#include "detection/scan/walk.hpp"
#include "launcher_prefix.hpp"
#include "platform/log.hpp"
#include "platform/winside/test_prefix.hpp"
#include "platform/winside/win_path.hpp"
#include "platform/winside/wine_environment.hpp"
#include "platform/winside/wine_files.hpp"
#include "platform/winside/wine_registry.hpp"

namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;
namespace fs = std::filesystem;

namespace {

constexpr int kGames = 2000;

class NoLog final : public quorlane::platform::LogSink {
 public:
  void write_line(std::string_view) override {}
};

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "catalog_bench: {}\n", what);
  std::exit(1);
}

// Reads "<name>\n<install folder>\n" from every file of the provider's
// first fingerprint folder, listed by names and types as the launcher
// scans list their manifest folders.
qp::ScanFunction manifest_scan(std::string id, qp::FingerprintPathsFunction paths) {
  return [id, paths](const qp::ScanContext& context) {
    std::vector<qp::KnownGame> games;
    const auto& files = context.windows.files();
    const auto folders = paths(context.windows);
    if (folders.empty()) return games;
    const auto listing = files.list_entry_types(folders.front());
    if (!listing) return games;
    for (const qw::TypedEntry& entry : *listing) {
      const auto text = files.read_file(entry.path, UINT64_MAX);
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

struct ManifestFixture {
  quorlane::testing::TestPrefix prefix;
  std::vector<qp::ProviderDescriptor> table;
  qp::ScanContext scan;
  quorlane::bench::TouchedPaths touched;        // what a cold build must read
  quorlane::bench::TouchedPaths fingerprinted;  // what a warm build must read
  quorlane::bench::TouchedPaths each_folder;    // the same, each install folder resolved on its own

  ManifestFixture() {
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
    for (const auto& [id, folder] : launchers) {
      fs::create_directories(folder);
      touched.folders.push_back(folder);
      // The folder that holds the launcher's install folders.
      fs::create_directories(c / "Games" / id);
      fingerprinted.resolved.push_back(c / "Games" / id);
    }
    const std::vector<fs::path> launcher_folders = touched.folders;
    fingerprinted.folders = touched.folders;
    fingerprinted.folders.insert(fingerprinted.folders.end(), fingerprinted.resolved.begin(),
                                 fingerprinted.resolved.end());
    auto manifest = [&](const fs::path& path, const std::string& name, const std::string& install) {
      std::ofstream(path) << name << "\n" << install << "\n";
      touched.files.push_back(path);
    };
    for (int i = 0; i < kGames; ++i) {
      const auto& [id, folder] = launchers[static_cast<std::size_t>(i) % launchers.size()];
      const std::string name = fmt::format("Game {:04}", i);
      const std::string install = fmt::format(R"(C:\Games\{}\{})", id, name);
      fs::create_directories(c / "Games" / id / name);
      each_folder.resolved.push_back(c / "Games" / id / name);
      manifest(folder / fmt::format("{:04}.manifest", i), name, install);
      if (i % 10 == 0) {  // the same folder again, through the next launcher
        const auto& other_folder = launchers[(static_cast<std::size_t>(i) + 1) % launchers.size()].second;
        manifest(other_folder / fmt::format("dup{:04}.manifest", i), name, install);
      }
    }
    touched.files.push_back(prefix.root() / "system.reg");
    touched.files.push_back(prefix.root() / "user.reg");
    touched.folders.insert(touched.folders.end(), fingerprinted.resolved.begin(),
                           fingerprinted.resolved.end());
    touched.resolved = fingerprinted.resolved;
    each_folder.folders = launcher_folders;
    scan.windows = qw::WindowsSide::from_prefix(prefix.root());
    table = qp::provider_table();
    for (auto& row : table) {
      for (const auto& [id, folder] : launchers) {
        if (row.id == id) row.scan = manifest_scan(id, row.fingerprint_paths);
      }
    }
  }
};

std::optional<std::string> drop_page_cache() {
  ::sync();
  std::ofstream control("/proc/sys/vm/drop_caches");
  control << "3\n";
  control.flush();
  if (!control) return std::string("the page cache cannot be dropped here (needs root)");
  return std::nullopt;
}

qp::CatalogBuild build(const qw::WindowsSide& side, std::span<const qp::ProviderDescriptor> table,
                       qp::ProviderScanCache& cache) {
  return qp::build_catalog(qp::CatalogSources{{side}, table, &cache}, nullptr);
}

// A file system that notes, as host paths, what it is asked to list, read,
// resolve or look at, and answers from the prefix's own.
class NotingFiles final : public qw::FileSystem {
 public:
  explicit NotingFiles(std::shared_ptr<const qw::WineFileSystem> files) : files_(std::move(files)) {}

  std::vector<char> drive_letters() const override { return files_->drive_letters(); }
  bool has_drive(char letter) const override { return files_->has_drive(letter); }
  quorlane::Result<qw::FileMetadata> metadata(std::string_view path) const override {
    note(stated_, path);
    return files_->metadata(path);
  }
  quorlane::Result<qw::FileMetadata> link_metadata(std::string_view path) const override {
    note(stated_, path);
    return files_->link_metadata(path);
  }
  quorlane::Result<std::unique_ptr<qw::DirListing>> list_directory(std::string_view path) const override {
    note(listed_, path);
    return files_->list_directory(path);
  }
  quorlane::Result<std::vector<qw::TypedEntry>> list_entry_types(std::string_view path) const override {
    note(listed_, path);
    return files_->list_entry_types(path);
  }
  quorlane::Result<std::vector<qw::NamedLink>> list_names(std::string_view path) const override {
    note(listed_, path);
    return files_->list_names(path);
  }
  quorlane::Result<std::uint64_t> count_entries(std::string_view path) const override {
    note(listed_, path);
    return files_->count_entries(path);
  }
  quorlane::Result<std::string> read_file(std::string_view path, std::uint64_t limit) const override {
    note(read_, path);
    return files_->read_file(path, limit);
  }
  quorlane::Result<std::unique_ptr<qw::RandomAccessFile>> open_file(std::string_view path) const override {
    note(read_, path);
    return files_->open_file(path);
  }
  quorlane::Result<std::string> final_path(std::string_view path) const override {
    note(resolved_, path);
    return files_->final_path(path);
  }

  // Each path noted once, in the order first asked.
  void add_to(quorlane::bench::TouchedPaths& touched) const {
    std::set<fs::path> seen;
    const auto add = [&](const std::vector<fs::path>& from, std::vector<fs::path>& to) {
      for (const fs::path& path : from) {
        if (seen.insert(path).second) to.push_back(path);
      }
      seen.clear();
    };
    add(listed_, touched.folders);
    add(read_, touched.files);
    add(resolved_, touched.resolved);
    add(stated_, touched.stated);
  }

 private:
  void note(std::vector<fs::path>& to, std::string_view path) const {
    if (auto host = files_->host_path(path)) to.push_back(std::move(*host));
  }

  std::shared_ptr<const qw::WineFileSystem> files_;
  mutable std::vector<fs::path> listed_, read_, resolved_, stated_;
};

// What a warm build of `games` over the prefix must read at least: the
// fingerprint paths of every row (their metadata, and one listing of each
// folder among them); what the scans of the rows without fingerprint
// paths read, since those rows are scanned at every build (each path
// once, and the hives' metadata, which tells whether the registry
// changed); and the final path and one listing of each folder that holds
// install folders.
quorlane::bench::TouchedPaths warm_reads(const fs::path& prefix,
                                         std::span<const qp::ProviderDescriptor> table,
                                         const std::vector<qp::KnownGame>& games) {
  const qw::WindowsSide side = qw::WindowsSide::from_prefix(prefix);
  const qw::WineFileSystem files(qw::DriveMap::from_prefix(prefix));
  quorlane::bench::TouchedPaths least;
  std::set<fs::path> folders;
  const auto add = [&](std::string_view windows_path, bool resolved) {
    const auto host = files.host_path(windows_path);
    if (!host) return;
    std::error_code error;
    if (!resolved) least.stated.push_back(*host);
    if (fs::is_directory(*host, error) && folders.insert(*host).second) least.folders.push_back(*host);
    if (resolved) least.resolved.push_back(*host);
  };
  for (const auto& row : table) {
    if (!row.fingerprint_paths) continue;
    for (const std::string& path : row.fingerprint_paths(side)) add(path, false);
  }
  {
    auto registry = std::make_shared<qw::WineRegistry>(prefix);
    auto wine_files = std::make_shared<qw::WineFileSystem>(qw::DriveMap::from_prefix(prefix));
    auto noting = std::make_shared<NotingFiles>(wine_files);
    auto environment = std::make_shared<qw::WineEnvironment>(*registry, *wine_files, registry->wow64());
    const qp::ScanContext scan{qw::WindowsSide(registry, noting, environment)};
    for (const auto& row : table) {
      const bool unfingerprinted = !row.fingerprint_paths || row.fingerprint_paths(side).empty();
      if (row.scan && unfingerprinted) (void)row.scan(scan);
    }
    noting->add_to(least);
    least.stated.push_back(prefix / "system.reg");
    least.stated.push_back(prefix / "user.reg");
  }
  std::set<std::string> parents;
  for (const qp::KnownGame& game : games) {
    if (!game.install_dir) continue;
    const auto parent = qw::parent_path(*game.install_dir);
    if (parent && parents.emplace(*parent).second) add(*parent, true);
  }
  return least;
}

}  // namespace

int main(int argc, char** argv) {
  NoLog quiet;
  quorlane::platform::set_log_sink(&quiet);
  namespace bench = quorlane::bench;

  const ManifestFixture manifests;
  // A cold build fills a new scan cache and hands its catalogue on, as the
  // program's builds do; both are let go before the next round, untimed.
  std::unique_ptr<qp::ProviderScanCache> cold_cache;
  std::optional<qp::CatalogBuild> cold_result;
  bench::Comparison manifest_cold;
  manifest_cold.name = "catalog_build_cold";
  manifest_cold.target = 1.1;
  manifest_cold.rounds = 15;
  manifest_cold.prepare = [&] {
    cold_result.reset();
    cold_cache.reset();
    return drop_page_cache();
  };
  manifest_cold.measured = [&] {
    cold_cache = std::make_unique<qp::ProviderScanCache>();
    cold_result = build(qw::WindowsSide::from_prefix(manifests.prefix.root()), manifests.table, *cold_cache);
    bench::keep(cold_result->games->size());
  };
  manifest_cold.baseline = [&] { bench::keep(bench::bare_read(manifests.touched)); };

  qp::ProviderScanCache manifest_cache;
  (void)build(manifests.scan.windows, manifests.table, manifest_cache);
  // The warm build against a realpath of every install folder and one
  // listing of every launcher folder.
  bench::Comparison manifest_warm;
  manifest_warm.name = "catalog_build_warm";
  manifest_warm.target = 1.5;
  manifest_warm.measured = [&] {
    bench::keep(build(manifests.scan.windows, manifests.table, manifest_cache).games->size());
  };
  manifest_warm.baseline = [&] { bench::keep(bench::bare_read(manifests.each_folder)); };
  // Against the least a warm build can read, one final path and one
  // listing of each folder that holds install folders (besides the
  // launcher folders).
  bench::Comparison manifest_warm_least = manifest_warm;
  manifest_warm_least.name = "catalog_build_warm_vs_one_listing_per_folder";
  manifest_warm_least.target = 1.5;
  manifest_warm_least.baseline = [&] { bench::keep(bench::bare_read(manifests.fingerprinted)); };

  const bench::GeneratedLauncherPrefix launchers(kGames);
  const auto table = qp::provider_table();
  {
    qp::ProviderScanCache cache;
    const auto first = build(qw::WindowsSide::from_prefix(launchers.root()), table, cache);
    if (first.report.pre_dedup_total < static_cast<std::uint64_t>(kGames)) {
      fail(fmt::format("the launcher prefix gave {} games before the merge", first.report.pre_dedup_total));
    }
    fmt::print("launcher prefix: {} games before the merge, {} after, {} files and {} folders touched\n",
               first.report.pre_dedup_total, first.games->size(), launchers.touched().files.size(),
               launchers.touched().folders.size());
  }
  bench::Comparison launcher_cold;
  launcher_cold.name = "launcher_catalog_cold";
  launcher_cold.target = 1.5;
  launcher_cold.rounds = 7;
  launcher_cold.prepare = drop_page_cache;
  launcher_cold.measured = [&] {
    qp::ProviderScanCache cache;
    bench::keep(build(qw::WindowsSide::from_prefix(launchers.root()), table, cache).games->size());
  };
  launcher_cold.baseline = [&] { bench::keep(bench::bare_read(launchers.touched())); };

  const qw::WindowsSide warm_side = qw::WindowsSide::from_prefix(launchers.root());
  qp::ProviderScanCache launcher_cache;
  const auto warm_games = *build(warm_side, table, launcher_cache).games;
  const bench::TouchedPaths launcher_least = warm_reads(launchers.root(), table, warm_games);
  fmt::print("a warm build reads at least: {} paths' metadata, {} listings, {} final paths\n",
             launcher_least.stated.size(), launcher_least.folders.size(), launcher_least.resolved.size());
  bench::Comparison launcher_warm;
  launcher_warm.name = "launcher_catalog_warm";
  launcher_warm.target = 1.5;
  launcher_warm.measured = [&] { bench::keep(build(warm_side, table, launcher_cache).games->size()); };
  launcher_warm.baseline = [&] { bench::keep(bench::bare_read(launcher_least)); };

  return bench::run(argc, argv,
                    {manifest_cold, manifest_warm, manifest_warm_least, launcher_cold, launcher_warm});
}
