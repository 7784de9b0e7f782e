/*
 * Turns the provider table into one merged game list and a report of how it came about. A Build
 * object serves a single run: it visits the rows in table order, takes each row's games from the
 * cache or its scan, and gathers the lists that are not empty next to their default confidences.
 * The merge then reads those lists, and the totals are filled in from its result. The registry
 * hashes noted during the visits are what registry_changes later compares with the registry as it
 * stands.
 */
#include "detection/providers/catalog_build.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <set>

#include "detection/providers/merge.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"

namespace quorlane::detection::providers {

namespace {

// The generic facts, for a row that leaves them unstated: those of a
// provider the table does not know.
constexpr float kUnknownProviderConfidence = 0.60F;

// The first case that fits wins: no scanner, then probed paths, then the row's own text. A row
// with probed paths never shows its own empty_reason, because both path cases return before it.
std::string empty_reason(const ProviderDescriptor& row, const std::vector<PathCheck>& checks) {
  if (!row.scan) return std::string(kScannerNotBuiltReason);
  if (!checks.empty()) {
    if (std::any_of(checks.begin(), checks.end(), [](const PathCheck& c) { return c.exists; })) {
      return "Launcher paths exist but no games were parsed from them (empty library, unreadable manifests, "
             "or "
             "unsupported install layout).";
    }
    return fmt::format("Launcher not installed \u2014 none of the {} probed path(s) exist on disk.",
                       checks.size());
  }
  return std::string(row.empty_reason.empty() ? kNoFingerprintPathsReason : row.empty_reason);
}

// A confidence of 0 or below counts as unstated; so does NaN, for which the comparison is false.
float row_confidence(const ProviderDescriptor& row) {
  return row.default_confidence > 0.0F ? row.default_confidence : kUnknownProviderConfidence;
}

// An optional text the way the log lines show it: None, or Some("...")
// with quote, backslash and control characters escaped.
std::string debug_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (const char c : *text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "\")";
}

// The text before the first separator when it names a drive ("C:").
std::optional<std::string_view> drive_prefix(std::string_view path) {
  // "C:\Games" and a bare "C:" both give "C:", as a missing separator leaves the whole text;
  // "\\server\share" has an empty head and gives nothing. The result points into the caller's
  // text, so it must be copied before that text is moved.
  const std::string_view head = path.substr(0, path.find_first_of("/\\"));
  if (head.empty() || head.back() != ':') return std::nullopt;
  return head;
}

// An unstated counter falls through to the launcher manifests, so the per-source counts still add
// up to pre_dedup_total.
void count_games(ScanReport& report, ReportCounter counter, std::uint64_t n) {
  report.pre_dedup_total += n;
  switch (counter) {
    case ReportCounter::filesystem_scan:
      report.games_from_filesystem_scan += n;
      break;
    case ReportCounter::registry_fallback:
      report.games_from_registry_fallback += n;
      break;
    case ReportCounter::running_processes:
      report.games_from_running_processes += n;
      break;
    case ReportCounter::unstated:
    case ReportCounter::launcher_manifests:
      report.games_from_launcher_manifests += n;
      break;
  }
}

class Build {
 public:
  // The build reads the Windows side through a view of its own, which
  // lists a folder once for every name looked up in it, logs a refused
  // file once and answers every key from the hives as they were when the
  // build began; each fingerprint path is looked up once.
  Build(const CatalogSources& sources, platform::EventSink* events)
      : sources_(sources),
        scan_{sources.scan.windows.for_one_build(), sources.scan.clock, {}, &facts_},
        fingerprints_(scan_.windows.files()),
        registry_(scan_.windows.registry(), *sources.cache),
        events_(events) {}

  CatalogBuild run(bool skip_local) {
    const platform::Clock& clock = *scan_.clock;
    // Durations come from the monotonic clock, so a change of the system time during a build
    // cannot distort them; the wall clock only stamps the start.
    const auto start = clock.monotonic_now();
    report_.scan_started_at_ms = static_cast<std::uint64_t>(platform::millis_since_epoch(clock.wall_now()));
    for (const ProviderDescriptor& row : sources_.providers) {
      // Skipped before visit, so the row leaves no report, event or cache count.
      if (skip_local && row.pass == BuildPass::full_build_only) continue;
      visit(row);
    }
    report_.drives_scanned.assign(drives_.begin(), drives_.end());
    report_.local_scan_budget_hit = local_scan_budget_hit.load(std::memory_order_relaxed);

    // The merge reads every provider's list in table order where it lies
    // (a list from the cache stays the cache's) and copies the games it keeps.
    const std::shared_ptr<const MergeMemo> merged = merge();
    // Only after merge(), whose list entries refer to the vectors held here; the memo keeps its
    // own shares.
    found_.clear();
    report_.final_library_count = merged->games->size();
    report_.duplicates_merged = merged->duplicates_merged;
    report_.cross_source_merges = merged->cross_source_merges;
    report_.scan_duration_ms = platform::elapsed_millis(start, clock.monotonic_now());
    // Sent before the return, which moves report_ away.
    emit_progress(events_, totals_payload(report_));
    return {merged->games, std::move(report_)};
  }

 private:
  void visit(const ProviderDescriptor& row) {
    emit_progress(events_, provider_scanning_payload(row.id, row.display_name));
    const platform::Clock& clock = *scan_.clock;
    const auto start = clock.monotonic_now();

    ProviderScanReport report;
    report.id = row.id;
    report.display_name = row.display_name;
    report.method = row.method;
    const std::vector<std::string> paths =
        row.fingerprint_paths ? row.fingerprint_paths(scan_.windows) : std::vector<std::string>{};
    for (const std::string& path : paths) {
      // The report gets valid UTF-8, while the existence check below uses the path unchanged,
      // since a replaced byte would name another file.
      std::string text = platform::utf8_lossy(path);
      if (const auto drive = drive_prefix(text)) drives_.emplace(*drive);
      report.paths_checked.push_back({text, fingerprints_.exists(path)});
      report.searched_paths.push_back(std::move(text));
    }

    // Confidences are settled as the merge takes the games in.
    ProviderGames found;
    if (row.scan) {
      std::uint64_t fingerprint = paths.empty() ? 0 : fingerprints_.fingerprint(paths);
      // What the scan reads of the registry counts as its paths do.
      if (const std::vector<RegistryRead> reads = registry_reads_of(row); !reads.empty()) {
        const std::uint64_t registry = registry_.hash(reads);
        // The hash describes the hives as they were when the build began, which is also what the
        // scan reads, so a later change shows up in registry_changes.
        sources_.cache->note_registry_read(row.id, registry);
        fingerprint = with_registry(fingerprint, registry);
      }
      found = provider_games(*sources_.cache, row.id, fingerprint, row.scan, scan_);
    }
    const std::uint64_t n = found.games->size();
    ++(found.cached ? report_.cache_hits : report_.cache_misses);
    report.duration_ms = platform::elapsed_millis(start, clock.monotonic_now());

    count_games(report_, row.counter, n);
    report.games_found = n;
    report.cached = found.cached;
    // A row judged by its games ignores the path checks; for the others one existing path is
    // enough, and a row without paths counts as absent.
    report.launcher_present = row.presence == Presence::by_games
                                  ? n > 0
                                  : std::any_of(report.paths_checked.begin(), report.paths_checked.end(),
                                                [](const PathCheck& check) { return check.exists; });
    if (n == 0) report.reason = empty_reason(row, report.paths_checked);

    platform::log_line(fmt::format(
        "[detection] provider={} returned {} game(s) in {}ms (cached={}, launcher_present={}, reason={})",
        row.id, n, report.duration_ms, report.cached, report.launcher_present, debug_text(report.reason)));
    emit_progress(events_, provider_done_payload(report));
    report_.providers.push_back(std::move(report));
    // found_ and confidences_ grow together, because merge() pairs them by index.
    if (!found.games->empty()) {
      found_.emplace_back(row.id, std::move(found.games));
      confidences_.push_back(row_confidence(row));
    }
  }

  // The merge of the lists found, or the cache's last one when it rests on
  // the same lists and its reads of the file system still hold.
  std::shared_ptr<const MergeMemo> merge() {
    std::vector<MergeList> lists;
    lists.reserve(found_.size());
    for (std::size_t i = 0; i < found_.size(); ++i) {
      // The lists stay as the cache holds them; the merge is handed settled_confidence and the
      // row's default to apply by itself.
      lists.push_back(MergeList{*found_[i].second, found_[i].first, &settled_confidence, confidences_[i]});
    }
    const platform::winside::FileSystem& files = scan_.windows.files();
    ProviderScanCache& cache = *sources_.cache;
    // A reused merge is still announced, so listeners hear of it though nothing is merged again.
    if (auto memo = cache.last_merge();
        memo && memo->same_lists(found_) && reads_still_hold(memo->reads, files)) {
      (void)announce_merge(lists, events_);
      return memo;
    }
    auto memo = std::make_shared<MergeMemo>();
    // The file system reads of this merge are recorded in the memo, so that the next build can
    // check whether they still hold.
    MergedCatalog merged = merge_catalog_lists(lists, files, events_, &memo->reads);
    memo->games = std::make_shared<const std::vector<KnownGame>>(std::move(merged.games));
    memo->duplicates_merged = merged.duplicates_merged;
    memo->cross_source_merges = merged.cross_source_merges;
    memo->lists.reserve(found_.size());
    // The ids in found_ are views into the provider rows; the memo outlives this build and
    // therefore copies them.
    for (const auto& [id, games] : found_) memo->lists.emplace_back(std::string(id), games);
    cache.keep_merge(memo);
    return memo;
  }

  const CatalogSources& sources_;
  // Declared before scan_, which keeps its address; scan_ in turn comes before the two readers
  // built from its view. Members are initialised in this order.
  BuildFacts facts_;
  const ScanContext scan_;
  FingerprintReads fingerprints_;
  RegistryReads registry_;
  platform::EventSink* events_;
  ScanReport report_;
  std::vector<std::pair<std::string_view, SharedGames>> found_;  // each provider that gave games
  std::vector<float> confidences_;                               // the default confidence of each
  std::set<std::string, std::less<>> drives_;
};

}  // namespace

float default_confidence(std::string_view provider_id) {
  const ProviderDescriptor* row = find_provider(provider_id);
  return row != nullptr ? row_confidence(*row) : kUnknownProviderConfidence;
}

// With a default of 0.9, an entry at 0.6 or at 0 becomes 0.9 and one at 0.85 stays.
// finite_confidence has to come first, as NaN would fail both tests and be returned. An entry that
// really means 0.6 cannot be told from an unset one.
float settled_confidence(float confidence, float provider_default) {
  const float c = finite_confidence(confidence);
  const float distance = std::fabs(c - kStartConfidence);
  if (c <= 0.0F || distance < 1.1920929e-7F) return provider_default;
  return c;
}

CatalogBuild build_catalog(const CatalogSources& sources, platform::EventSink* events) {
  return Build(sources, events).run(false);
}

CatalogBuild build_catalog_fast(const CatalogSources& sources, platform::EventSink* events) {
  return Build(sources, events).run(true);
}

std::vector<std::string> registry_changes(const CatalogSources& sources) {
  // Reads through the sources' own registry, not a view frozen for one build, so the current
  // content is compared.
  RegistryReads registry(sources.scan.windows.registry(), *sources.cache);
  std::vector<std::string> changed;
  for (const ProviderDescriptor& row : sources.providers) {
    // visit notes a hash only for rows with a scanner; without this test the others would be
    // listed as changed every time.
    if (!row.scan) continue;
    const std::vector<RegistryRead> reads = registry_reads_of(row);
    if (reads.empty()) continue;
    const auto read = sources.cache->registry_read(row.id);
    // A row without a noted hash counts as changed. The new hash is not noted here, so the row
    // stays listed until a build visits it.
    if (!read || *read != registry.hash(reads)) changed.emplace_back(row.id);
  }
  return changed;
}

CatalogBuild build_catalog(const ScanContext& scan, platform::EventSink* events) {
  const auto table = provider_table();
  // Build keeps only a reference to these sources; the temporary lasts until the call has
  // returned. Its cache is left out and so defaults to the process cache.
  return build_catalog(CatalogSources{scan, table}, events);
}

CatalogBuild build_catalog_fast(const ScanContext& scan, platform::EventSink* events) {
  const auto table = provider_table();
  return build_catalog_fast(CatalogSources{scan, table}, events);
}

}  // namespace quorlane::detection::providers
