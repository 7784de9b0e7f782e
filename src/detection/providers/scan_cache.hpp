#pragma once
// The provider scan cache: for each provider, the fingerprint of its
// fingerprint paths and the games its scan returned at that fingerprint.
// A later visit whose paths give the same fingerprint takes those games
// instead of scanning: a build shares the stored list, which nobody
// changes once stored. In memory only; one lock over the whole map,
// held for one lookup, store or removal at a time, never during a scan. A
// lock that a failing holder left poisoned makes the cache a pass-through
// for the rest of the run.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "detection/providers/merge.hpp"
#include "detection/providers/provider_table.hpp"
#include "detection/scan/known_game.hpp"
#include "detection/scan/scan_context.hpp"
#include "platform/poisonable.hpp"
#include "platform/winside/files.hpp"
#include "platform/winside/registry.hpp"

namespace quorlane::detection::providers {

// FNV-1a 64 over, for each path in order: its UTF-8 text; when its
// metadata (links followed) can be read, its last-write time in ms since
// the epoch as 8 little-endian bytes (nothing for a time before the
// epoch) and, for a folder that can be listed, its number of entries as 8
// little-endian bytes (a failed step counts as one entry and ends the
// count). 0 means "no fingerprint".
[[nodiscard]] std::uint64_t fingerprint_paths_hash(const platform::winside::FileSystem& files,
                                                   std::span<const std::string> paths);

// What one build learns of the fingerprint paths it checks: each path is
// looked up once (its metadata and, for a folder, its number of entries),
// however often the build asks of it. Lives for one build, so that the
// next build sees every change made meanwhile; one thread at a time.
class FingerprintReads {
 public:
  explicit FingerprintReads(const platform::winside::FileSystem& files) : files_(files) {}

  // Exists (a file or a folder, links followed).
  [[nodiscard]] bool exists(const std::string& path);
  // fingerprint_paths_hash of the paths.
  [[nodiscard]] std::uint64_t fingerprint(std::span<const std::string> paths);

 private:
  struct Facts {
    std::optional<platform::winside::FileMetadata> metadata;
    std::optional<std::uint64_t> entries;  // a folder that could be listed
  };
  const Facts& facts(const std::string& path);

  const platform::winside::FileSystem& files_;
  std::unordered_map<std::string, Facts> known_;
};

using SharedGames = std::shared_ptr<const std::vector<KnownGame>>;

// The last merge of the builds on one cache, with all it rested on: the
// providers' lists in order and the merge's reads of the file system. A
// later build whose lists are equal (the same stored list, or one with the
// same games) and whose reads give the same answers again gets the same
// catalogue: it takes this one instead of folding the lists again.
struct MergeMemo {
  std::vector<std::pair<std::string, SharedGames>> lists;
  std::vector<MergeRead> reads;
  SharedGames games = std::make_shared<const std::vector<KnownGame>>();  // the catalogue; never null
  std::uint64_t duplicates_merged = 0;
  std::uint64_t cross_source_merges = 0;

  // The lists are these (ids and games), in this order.
  [[nodiscard]] bool same_lists(std::span<const std::pair<std::string_view, SharedGames>> others) const;
};

class ProviderScanCache;

// What one piece of work (a build, a watcher's look) learns of the
// registry reads of its rows: the registry's content is fixed when it
// begins (Registry::snapshot, where the registry can fix one), and each
// read's hash is taken once; a hash the cache keeps for that content is
// taken from there, and one taken here is kept there for the next. One
// thread at a time.
class RegistryReads {
 public:
  RegistryReads(const platform::winside::Registry& registry, ProviderScanCache& cache);

  // One number for the content of the reads, in order: for each, whether
  // its key exists, then the value's type and bytes (or that it has none),
  // or the key's whole content (RegistryKey::content_hash).
  [[nodiscard]] std::uint64_t hash(std::span<const RegistryRead> reads);

 private:
  [[nodiscard]] std::uint64_t read_hash(const RegistryRead& read);

  std::shared_ptr<const platform::winside::Registry> fixed_;  // the snapshot's, when there is one
  const platform::winside::Registry& registry_;
  std::optional<std::uint64_t> generation_;
  ProviderScanCache& cache_;
  std::unordered_map<std::string, std::uint64_t> known_;
};

// A provider's fingerprint with the hash of its registry reads fed in;
// 0 stays 0 (no fingerprint).
[[nodiscard]] std::uint64_t with_registry(std::uint64_t fingerprint, std::uint64_t registry_hash);

class ProviderScanCache {
 public:
  // The list stored for `provider_id` at this fingerprint; null when there
  // is none.
  [[nodiscard]] SharedGames shared(std::string_view provider_id, std::uint64_t fingerprint);
  // Replaces whatever the provider had.
  void store(std::string_view provider_id, std::uint64_t fingerprint, SharedGames games);
  // Drops the provider's entry, if any.
  void invalidate(std::string_view provider_id);

  // The last merge kept here; null before the first.
  [[nodiscard]] std::shared_ptr<const MergeMemo> last_merge();
  void keep_merge(std::shared_ptr<const MergeMemo> memo);

  // The hash of one registry read (named by `read`) in the registry
  // content of `generation`, when one was kept; only the hashes of the
  // content kept last are kept.
  [[nodiscard]] std::optional<std::uint64_t> registry_hash(std::uint64_t generation, const std::string& read);
  void keep_registry_hash(std::uint64_t generation, const std::string& read, std::uint64_t hash);

  // The hash of a provider's registry reads as the last build read them
  // (RegistryReads::hash); none before a build has.
  void note_registry_read(std::string_view provider_id, std::uint64_t hash);
  [[nodiscard]] std::optional<std::uint64_t> registry_read(std::string_view provider_id);

 private:
  struct RegistryHashes {
    std::uint64_t generation = 0;
    std::unordered_map<std::string, std::uint64_t> reads;
  };
  struct Entry {
    std::uint64_t fingerprint = 0;
    SharedGames games;  // never null
  };
  platform::Poisonable<std::unordered_map<std::string, Entry>> entries_;
  platform::Poisonable<std::shared_ptr<const MergeMemo>> merge_;
  platform::Poisonable<RegistryHashes> registry_hashes_;
  platform::Poisonable<std::unordered_map<std::string, std::uint64_t>> registry_read_;
};

// The one cache of the process, shared by every build.
[[nodiscard]] ProviderScanCache& process_scan_cache();

// Drops one provider's entry from the process cache, so that the next
// build scans it again (the file-system watcher calls it).
void invalidate_provider_cache(std::string_view provider_id);

// Runs one provider's scan and leaves out its records with a text past its
// limit (read_limits.hpp) and those that are launchers rather than games
// (remove_launcher_entries). An exception escaping the scan is logged as
// "[detection] provider=<id> panicked; treating as empty" and gives no list.
[[nodiscard]] std::optional<std::vector<KnownGame>> run_provider_scan(std::string_view provider_id,
                                                                      const ScanFunction& scan,
                                                                      const ScanContext& context);

struct ProviderGames {
  SharedGames games = std::make_shared<const std::vector<KnownGame>>();  // never null
  bool cached = false;
};

// One provider visit's games: from the cache when the provider has paths,
// a fingerprint other than 0 and an entry at that fingerprint; otherwise
// from its scan, which is then stored under the fingerprint taken before
// it ran. A scan that threw contributes no games and is not stored, so
// that the next visit tries it again.
[[nodiscard]] ProviderGames provider_games(ProviderScanCache& cache, std::string_view provider_id,
                                           std::span<const std::string> paths, const ScanFunction& scan,
                                           const ScanContext& context);
// The same with the fingerprint of the provider's paths already taken (0
// for none).
[[nodiscard]] ProviderGames provider_games(ProviderScanCache& cache, std::string_view provider_id,
                                           std::uint64_t fingerprint, const ScanFunction& scan,
                                           const ScanContext& context);

}  // namespace quorlane::detection::providers
