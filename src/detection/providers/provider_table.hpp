#pragma once
// The 17 game providers in scan order, one row each, and every fact about
// a provider in its row: what the catalogue build, the provider commands
// and the filters of what is never a game ask of it. Code asks the row;
// nothing compares a provider id. Adding a launcher is one scanner and one
// row (provider_table.cpp), and its tests.
//
// Each row names the provider, its scan function and the function that
// lists its fingerprint paths: the launcher folders (for Heroic also a
// file) whose change means that the provider's scan may now give another
// result. The cache fingerprints them, the build reports them, the
// file-system watcher watches them: each folder for its own entries only,
// together with the manifest folders and files below it that the row
// names (its watch targets), and never the games' install folders or Wine
// prefixes that lie below.
//
// A row's scan function hands its scanner the row's source in the scan's
// context (ScanContext::source): the scanners name no provider of their
// own. A row without a scan function scans nothing: the build says so in
// its report. The local file-system scan is installed into its row by the
// program at start-up (install_local_scan).
//
// The program's rows state every fact: a row that leaves one unstated
// fails the check the table runs when it is first built (provider_row_gaps),
// and the program does not start. Rows made elsewhere (tests, benchmarks)
// may leave facts unstated; each is then read as that of a provider the
// table does not know.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detection/launchers/uninstall_registry.hpp"
#include "detection/scan/not_a_game.hpp"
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

// What a provider's scan reads of the registry: one value of a key, or
// the key's whole content (its values and every key below it). A change
// there means that the scan may now give another result, as a change of
// its fingerprint paths does.
struct RegistryRead {
  platform::winside::RegistryHive hive = platform::winside::RegistryHive::local_machine;
  platform::winside::RegistryView view = platform::winside::RegistryView::native;
  std::string_view key;                                  // below the hive's root
  std::optional<std::string_view> value = std::nullopt;  // none: the whole key

  bool operator==(const RegistryRead&) const = default;
};

// Whether a launcher counts as present in the build's report.
enum class Presence : std::uint8_t {
  unstated,
  by_paths,  // one of its fingerprint paths exists
  by_games,  // its scan gave games
};

// The report's counter that a provider's games add to (beside the total).
enum class ReportCounter : std::uint8_t {
  unstated,
  launcher_manifests,
  filesystem_scan,
  registry_fallback,
  running_processes,
};

// Which builds visit the row.
enum class BuildPass : std::uint8_t {
  unstated,
  every_build,
  full_build_only,  // the quick build passes over it
};

// How providers_status reports the provider.
struct StatusReport {
  enum class Kind : std::uint8_t {
    unstated,
    not_reported,      // not among the statuses; asked for, "unsupported-provider"
    always_installed,  // installed, no folder
    probed,            // its folders, then the catalogue (LauncherProbe)
  };
  Kind kind = Kind::unstated;
  int order = 0;  // its place among the statuses, from 1; 0 when not reported
};

// A folder below a Windows environment folder: the variable's value when
// it is set and valid Unicode, else `fallback` (none: the folder is left
// out), joined with each '\'-separated part of `path` in turn.
struct ProbeFolder {
  std::string_view variable;
  std::optional<std::string_view> fallback;
  std::string_view path;
};

// Where a launcher is looked for, in this order: `registry_value` (the
// folder a value of HKEY_CURRENT_USER names, when it exists), then the
// candidates: `folders`, each of `on_every_drive` at the root of every
// drive letter C to Z (letter by letter), then what `more` appends.
struct LauncherProbe {
  struct RegistryValue {
    std::string_view key;
    std::string_view value;
  };
  std::optional<RegistryValue> registry_value = {};
  std::vector<ProbeFolder> folders = {};
  std::vector<std::string_view> on_every_drive = {};
  void (*more)(const platform::winside::WindowsSide& side, std::vector<std::string>& candidates) = nullptr;
  // The candidates are the launcher's own folders: an entry installed in
  // one is the launcher, no game.
  bool own_folders = true;
};

// How providers_list_games shows a provider's records.
struct ListRule {
  enum class Titles : std::uint8_t {
    any,
    with_word_while_installed,  // only titles with `word`, and only while the launcher is installed
    without_word,               // no title with `word`
  };
  // The provider whose list shows this row's records (a row's list shows
  // the records of every row listed under it, in table order).
  std::string_view listed_under;
  // The external ids that hold the launcher's own id of a record, tried
  // in order; none found: the part of the record's id after its first ':'.
  std::vector<std::string_view> id_keys = {};
  Titles titles = Titles::any;
  std::string_view word = {};  // lower case; a title has it when its name, else its id, lower-cased, does
};

// What a launcher's ids may consist of, and whether it has a launch URL.
enum class LaunchIds : std::uint8_t {
  unstated,
  no_launch,    // the provider has no launch URL
  not_taken,    // the URL takes no game id
  digits,       // 0-9
  plain,        // letters, digits, '-', '_', '.'
  plain_colon,  // plain and ':'
  cave,         // an itch cave id: a UUID, 8-4-4-4-12 hexadecimal digits
};

// The launch URL of a game: `before`, the game id, `after`.
struct LaunchPattern {
  LaunchIds ids = LaunchIds::unstated;
  std::string_view before = {};
  std::string_view after = {};
  // When set, only this external id of a catalogue game vouches for a
  // game id; else the id the provider's list hands out.
  std::string_view catalog_key = {};
  // A game that only the desktop's launcher has (Steam for Linux beside
  // the prefix's Steam): its URL goes to the desktop whatever the prefix
  // registers.
  bool (*desktop_only)(const platform::winside::WindowsSide& side, std::string_view game_id) = nullptr;
};

// What of a launcher is never a game (not_a_game.hpp): its own products and
// tools in its data, its folders, its programs, and the libraries that hold
// its games.
struct OwnEntries {
  std::string_view what = {};                    // what the entries stand for
  std::vector<std::string_view> entry_ids = {};  // whole catalogue ids, lower case
  std::vector<std::string_view> folder_names = {};
  std::vector<std::string_view> programs = {};  // never a running game, never an unknown game
  struct InFolder {
    std::string_view program;
    std::string_view folder;
  };
  std::vector<InFolder> programs_in_folder = {};
  std::vector<std::string_view> unscored_programs = {};  // never scored as an unknown game
  // Folders that hold its games (lower case): by their name, and when
  // `in` is given only in a folder of that name.
  struct Library {
    std::string_view name;
    std::string_view in = {};
  };
  std::vector<Library> libraries = {};
};

struct ProviderDescriptor {
  std::string_view id;
  std::string_view display_name;
  ScanFunction scan;  // empty: nothing is scanned for this row
  FingerprintPathsFunction fingerprint_paths;
  std::string_view method;  // where the provider takes its games from; a label only
  // Empty: the fingerprint paths hold the manifests themselves.
  ManifestTargetsFunction manifest_targets = {};

  // The catalogue build.
  bool installed_scan = false;   // the scan function comes in at start-up (install_local_scan)
  std::string_view source = {};  // the `source` of the scanner's records, the start of their ids
  // Its records fold into a record of another row whose install folder
  // holds their executable (a scan that guesses at folders yields to the
  // launchers, which know theirs).
  bool yields_to_covering = false;
  float default_confidence = 0.0F;  // of the records that bring none of their own; 0: unstated
  Presence presence = Presence::unstated;
  ReportCounter counter = ReportCounter::unstated;
  BuildPass pass = BuildPass::unstated;
  // The reason of a visit without games and without fingerprint paths.
  std::string_view empty_reason = {};
  // The uninstall entries its scanner takes (none: it takes none).
  const launchers::UninstallFilter* uninstall = nullptr;
  // What its scanner reads of the registry beside the uninstall entries
  // (registry_reads_of adds those).
  std::vector<RegistryRead> registry_reads = {};

  // The provider commands.
  StatusReport status = {};
  LauncherProbe probe = {};
  ListRule list = {};
  LaunchPattern launch = {};

  // What of the launcher is never a game.
  OwnEntries own = {};
};

// The reason of a provider without fingerprint paths that says nothing of
// its own.
inline constexpr std::string_view kNoFingerprintPathsReason =
    "Provider ran but returned no games and does not expose fingerprint paths.";

// The program's rows, in scan order, built and checked once; the row of
// the installed scan without its scan function (provider_table() puts it
// in).
[[nodiscard]] std::span<const ProviderDescriptor> provider_rows();

// The program's row of a provider id (compared exactly); none for an id
// it does not know.
[[nodiscard]] const ProviderDescriptor* find_provider(std::string_view provider_id);

// The program's row whose records carry this `source` (compared exactly).
[[nodiscard]] const ProviderDescriptor* find_provider_by_source(std::string_view source);

// What each row leaves unstated or states wrongly, one text per fault
// ("<id>: <fact>"), and the faults between rows (ids, sources and status
// places given twice, a list under a provider the rows do not hold);
// empty for a complete table.
[[nodiscard]] std::vector<std::string> provider_row_gaps(std::span<const ProviderDescriptor> rows);

// Everything the row's scan reads of the registry: its own reads, then
// the uninstall roots' keys when it takes uninstall entries.
[[nodiscard]] std::vector<RegistryRead> registry_reads_of(const ProviderDescriptor& row);

// The ids providers_status reports, in its order.
[[nodiscard]] std::vector<std::string_view> status_provider_ids();

// Every row's own entries as rows of what is never a game, in table order.
[[nodiscard]] std::span<const NotAGameRow> launcher_not_a_game_rows();

// The program's table, in scan order.
[[nodiscard]] std::vector<ProviderDescriptor> provider_table();

// Makes `scan` the scan function of the row of the installed scan (the
// local file-system scan) for every later provider_table() (an empty
// function takes it out again).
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
