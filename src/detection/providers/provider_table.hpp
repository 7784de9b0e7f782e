#pragma once
// The 17 game providers in scan order. Each row names the provider, its
// scan function and the function that lists its fingerprint paths: the
// launcher folders (for "heroic" also a file) whose change means that the
// provider's scan may now give another result. The cache fingerprints
// them, the build reports them, the file-system watcher watches them.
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

struct ProviderDescriptor {
  std::string_view id;
  std::string_view display_name;
  ScanFunction scan;  // empty: nothing is scanned for this row
  FingerprintPathsFunction fingerprint_paths;
  std::string_view method;  // where the provider takes its games from; a label only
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

// The fingerprint-paths functions. A base folder is an environment
// variable that is set and valid Unicode (else nothing that hangs on it is
// listed); sub-paths are joined as Windows joins them and kept as written;
// a path is listed only when its metadata can be read, links followed.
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

}  // namespace quorlane::detection::providers
