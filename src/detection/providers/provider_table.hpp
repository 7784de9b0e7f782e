#pragma once
// The 17 game providers in scan order. Each row names the provider, its
// scan function and the function that lists its fingerprint paths: the
// launcher folders (for "heroic" also a file) whose change means that the
// provider's scan may now give another result. The cache fingerprints
// them, the build reports them, the file-system watcher watches them:
// each folder for its own entries only, together with the manifest
// folders and files below it that the row names (its watch targets), and
// never the games' install folders or Wine prefixes that lie below.
//
// A row without a scan function scans nothing: the build says so in its
// report.
// The local file-system scan is installed into its row by the program at
// start-up (install_local_scan).

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detection/scan/scan_context.hpp"
#include "platform/winside/windows_side.hpp"

namespace quorlane::detection::providers {

// The existing fingerprint paths of one provider at this moment, in the
// provider's order. Reads the environment and the files anew every call.
using FingerprintPathsFunction =
    std::function<std::vector<std::string>(const platform::winside::WindowsSide&)>;

// What the watcher watches: a folder for its own entries (made, removed,
// renamed, written), or one entry of a folder by its name, which need not
// exist yet.
struct WatchTarget {
  enum class Kind { folder, entry };
  std::string path;  // Windows text
  Kind kind = Kind::folder;

  bool operator==(const WatchTarget&) const = default;
};

// The watch targets below a provider's fingerprint paths (given as just
// listed): the manifest folders and files whose change means an install,
// an uninstall or an update. Reads the files anew every call.
using ManifestTargetsFunction = std::function<std::vector<WatchTarget>(
    const platform::winside::WindowsSide&, std::span<const std::string> fingerprint_paths)>;

struct ProviderDescriptor {
  std::string_view id;
  std::string_view display_name;
  ScanFunction scan;  // empty: nothing is scanned for this row
  FingerprintPathsFunction fingerprint_paths;
  std::string_view method;  // where the provider takes its games from; a label only
  // Empty: the fingerprint paths hold the manifests themselves.
  ManifestTargetsFunction manifest_targets = {};
};

// The program's table, in scan order.
[[nodiscard]] std::vector<ProviderDescriptor> provider_table();

// Makes `scan` the scan function of the row "local" for every later
// provider_table() (an empty function takes it out again).
void install_local_scan(ScanFunction scan);

// One provider's fingerprint path, as the watcher watches it.
struct WatchPath {
  std::string provider_id;
  std::string path;

  bool operator==(const WatchPath&) const = default;
};

// Every fingerprint path of every row, in table order, paired with the
// row's id; a path that two providers list comes once for each.
[[nodiscard]] std::vector<WatchPath> collect_watch_paths(const platform::winside::WindowsSide& windows,
                                                         std::span<const ProviderDescriptor> providers);
[[nodiscard]] std::vector<WatchPath> collect_watch_paths(const platform::winside::WindowsSide& windows);

// One watch target of a provider; `fingerprint_path` when it is one of the
// provider's fingerprint paths itself.
struct ProviderWatchTarget {
  std::string provider_id;
  WatchTarget target;
  bool fingerprint_path = false;

  bool operator==(const ProviderWatchTarget&) const = default;
};

// What the watcher watches for the rows: first every row's fingerprint
// paths in table order (a folder as a folder, a file as an entry), then
// every row's manifest targets, so that a bound on the watches keeps the
// launchers' own folders first.
[[nodiscard]] std::vector<ProviderWatchTarget> collect_watch_targets(
    const platform::winside::WindowsSide& windows, std::span<const ProviderDescriptor> providers);

// The fingerprint-paths functions. A base folder is an environment
// variable that is set and valid Unicode (else nothing that hangs on it is
// listed); sub-paths are joined as Windows joins them and kept as written;
// a path is listed only when its metadata can be read, links followed.
// Where a launcher keeps its games in several libraries, every library its
// scanner reads is listed (after the launcher's usual folders), so that a
// manifest added to or removed from any of them changes the fingerprint:
// Steam's (each library of the prefix's Steam, then Steam for Linux's),
// EA's manifest folders, itch's apps folders, Amazon's library folders.
[[nodiscard]] std::vector<std::string> steam_fingerprint_paths(const platform::winside::WindowsSide& windows);
[[nodiscard]] std::vector<std::string> epic_fingerprint_paths(const platform::winside::WindowsSide& windows);
[[nodiscard]] std::vector<std::string> ea_fingerprint_paths(const platform::winside::WindowsSide& windows);
[[nodiscard]] std::vector<std::string> ubisoft_fingerprint_paths(
    const platform::winside::WindowsSide& windows);
[[nodiscard]] std::vector<std::string> battlenet_fingerprint_paths(
    const platform::winside::WindowsSide& windows);
[[nodiscard]] std::vector<std::string> riot_fingerprint_paths(const platform::winside::WindowsSide& windows);
[[nodiscard]] std::vector<std::string> gog_fingerprint_paths(const platform::winside::WindowsSide& windows);
[[nodiscard]] std::vector<std::string> itch_fingerprint_paths(const platform::winside::WindowsSide& windows);
[[nodiscard]] std::vector<std::string> amazon_fingerprint_paths(
    const platform::winside::WindowsSide& windows);
[[nodiscard]] std::vector<std::string> playnite_fingerprint_paths(
    const platform::winside::WindowsSide& windows);
[[nodiscard]] std::vector<std::string> heroic_fingerprint_paths(
    const platform::winside::WindowsSide& windows);
[[nodiscard]] std::vector<std::string> no_fingerprint_paths(const platform::winside::WindowsSide& windows);

// The manifest targets of the rows that have some: Battle.net's product
// database; Riot's Metadata folder and its product folders; every folder
// of EA's manifest walk; for each itch game folder its ".itch" folder of
// receipts (the name alone while it is not there); for each Amazon game
// folder its "fuel.json".
[[nodiscard]] std::vector<WatchTarget> battlenet_manifest_targets(
    const platform::winside::WindowsSide& windows, std::span<const std::string> paths);
[[nodiscard]] std::vector<WatchTarget> riot_manifest_targets(const platform::winside::WindowsSide& windows,
                                                             std::span<const std::string> paths);
[[nodiscard]] std::vector<WatchTarget> ea_manifest_targets(const platform::winside::WindowsSide& windows,
                                                           std::span<const std::string> paths);
[[nodiscard]] std::vector<WatchTarget> itch_manifest_targets(const platform::winside::WindowsSide& windows,
                                                             std::span<const std::string> paths);
[[nodiscard]] std::vector<WatchTarget> amazon_manifest_targets(const platform::winside::WindowsSide& windows,
                                                               std::span<const std::string> paths);

}  // namespace quorlane::detection::providers
