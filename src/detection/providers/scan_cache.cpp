/*
 * Decides whether a provider has to be scanned again and keeps what earlier scans gave.
 * FingerprintReads hashes the state of paths, RegistryReads hashes registry content, and
 * with_registry joins two such numbers into one fingerprint. provider_games looks that fingerprint
 * up in the cache; on a miss it runs the scan through run_provider_scan and stores the filtered
 * list. The cache's entries, last merge, registry hashes and last registry reads each have their
 * own lock, so work on one does not wait for another.
 */
#include "detection/providers/scan_cache.hpp"

#include "detection/providers/launcher_probe.hpp"
#include "detection/scan/read_limits.hpp"
#include "detection/scan/text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/fnv.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace quorlane::detection::providers {

using platform::Fnv1a64;

std::uint64_t fingerprint_paths_hash(const platform::winside::FileSystem& files,
                                     std::span<const std::string> paths) {
  return FingerprintReads(files).fingerprint(paths);
}

// A path without metadata is remembered too, so one created later still counts as missing for this
// object. The returned reference stays good while more paths are added, because unordered_map does
// not move its elements when it grows.
const FingerprintReads::Facts& FingerprintReads::facts(const std::string& path) {
  const auto known = known_.find(path);
  if (known != known_.end()) return known->second;
  Facts facts;
  if (auto metadata = files_.metadata(path)) {
    if (metadata->is_directory()) {
      // A folder that cannot be listed keeps its metadata but has no count, so its fingerprint
      // rests on its path and write time alone.
      if (const auto count = files_.count_entries(path)) facts.entries = *count;
    }
    facts.metadata = *metadata;
  }
  return known_.emplace(path, std::move(facts)).first->second;
}

bool FingerprintReads::exists(const std::string& path) { return facts(path).metadata.has_value(); }

std::uint64_t FingerprintReads::fingerprint(std::span<const std::string> paths) {
  Fnv1a64 hash;
  for (const std::string& path : paths) {
    // The path's text is hashed before the check for metadata, so a missing path still counts.
    // When it appears, its write time follows the text and the fingerprint changes.
    hash.bytes(platform::utf8_lossy(path));
    const Facts& known = facts(path);
    if (!known.metadata) continue;
    // A negative time is left out, as the cast would turn -1 into the largest 64-bit number.
    if (known.metadata->last_write_ms >= 0)
      hash.u64_le(static_cast<std::uint64_t>(known.metadata->last_write_ms));
    if (known.entries) hash.u64_le(*known.entries);
  }
  return hash.value();
}

namespace {

namespace winside = platform::winside;

// What a read hashed first says of its key and value.
enum class ReadMark : std::uint8_t { no_key, whole_key, no_value, value };

// The read as the cache names it.
std::string read_name(const RegistryRead& read) {
  // The '=' keeps a value's name apart from the mark for a whole key: a value named "*" ends in
  // "=*", the whole key in "*". Hive and view are part of the name because the same key path can
  // hold different content under each.
  return fmt::format("{}:{}:{}:{}", static_cast<int>(read.hive), static_cast<int>(read.view), read.key,
                     read.value ? fmt::format("={}", *read.value) : std::string("*"));
}

// The value's type and bytes; none when it is not there. A value that
// grows between the size probe and the read is asked again.
std::optional<std::pair<std::uint32_t, std::vector<std::uint8_t>>> value_bytes(
    const winside::RegistryKey& key, std::u16string_view name) {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  // The null buffer asks for the type and size only.
  if (key.query_value(name, &type, nullptr, &size) != winside::reg_success) return std::nullopt;
  // Only reg_more_data leads to another try, with the size the failed call left in `size`. The
  // limit of four stops a value that keeps growing from holding the loop.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // At least one byte is allocated, because data() of an empty vector may be null and a null
    // buffer asks for the size only. For an empty value, the resize below brings the buffer back
    // to the size the read reported.
    std::vector<std::uint8_t> data(std::max<std::uint32_t>(size, 1));
    size = static_cast<std::uint32_t>(data.size());
    const winside::RegStatus status = key.query_value(name, &type, data.data(), &size);
    if (status == winside::reg_success) {
      data.resize(size);
      return std::pair{type, std::move(data)};
    }
    if (status != winside::reg_more_data) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

RegistryReads::RegistryReads(const winside::Registry& registry, ProviderScanCache& cache)
    : registry_(registry), cache_(cache) {
  // Without a snapshot, generation_ stays empty: reads go to the live registry and the cache's
  // kept hashes are neither used nor added to.
  if (auto snapshot = registry.snapshot()) {
    fixed_ = std::move(snapshot->registry);
    generation_ = snapshot->generation;
  }
}

std::uint64_t RegistryReads::hash(std::span<const RegistryRead> reads) {
  Fnv1a64 hash;
  for (const RegistryRead& read : reads) hash.u64_le(read_hash(read));
  return hash.value();
}

std::uint64_t RegistryReads::read_hash(const RegistryRead& read) {
  std::string name = read_name(read);
  // The hash is looked for in this object first, then in the cache for the same generation, and
  // only then is the registry read.
  if (const auto known = known_.find(name); known != known_.end()) return known->second;
  if (generation_) {
    if (const auto kept = cache_.registry_hash(*generation_, name))
      return known_.emplace(name, *kept).first->second;
  }
  const winside::Registry& registry = fixed_ ? *fixed_ : registry_;
  Fnv1a64 hash;
  const auto key = registry.open_key(read.hive, utf16_from_utf8(read.key), read.view);
  if (!key) {
    // A mark goes in first so that different outcomes do not feed the same input: a missing value
    // gives the mark 2 alone, while a value gives the mark 3, its type and its bytes.
    hash.u64_le(static_cast<std::uint64_t>(ReadMark::no_key));
  } else if (!read.value) {
    hash.u64_le(static_cast<std::uint64_t>(ReadMark::whole_key));
    hash.u64_le((*key)->content_hash());
  } else if (const auto value = value_bytes(**key, utf16_from_utf8(*read.value)); !value) {
    // This also covers a value that could not be read or that outgrew its buffer on all four
    // tries.
    hash.u64_le(static_cast<std::uint64_t>(ReadMark::no_value));
  } else {
    hash.u64_le(static_cast<std::uint64_t>(ReadMark::value));
    hash.u64_le(value->first);
    hash.bytes({reinterpret_cast<const char*>(value->second.data()), value->second.size()});
  }
  // The name is still needed here, so it is moved only in the line below.
  if (generation_) cache_.keep_registry_hash(*generation_, name, hash.value());
  return known_.emplace(std::move(name), hash.value()).first->second;
}

std::uint64_t with_registry(std::uint64_t fingerprint, std::uint64_t registry_hash) {
  // Hashing a 0 would give an ordinary-looking number, and a provider without a fingerprint would
  // then be cached.
  if (fingerprint == 0) return 0;
  Fnv1a64 hash;
  hash.u64_le(fingerprint);
  hash.u64_le(registry_hash);
  return hash.value();
}

SharedGames ProviderScanCache::shared(std::string_view provider_id, std::uint64_t fingerprint) {
  auto entries = entries_.lock();
  if (entries.poisoned()) return nullptr;
  const auto found = entries->find(std::string(provider_id));
  // An entry with another fingerprint is a miss but stays until store or invalidate changes it. On
  // a hit the caller shares ownership, so its list outlives a later replacement.
  if (found == entries->end() || found->second.fingerprint != fingerprint) return nullptr;
  return found->second.games;
}

void ProviderScanCache::store(std::string_view provider_id, std::uint64_t fingerprint, SharedGames games) {
  // A null list is refused because shared uses null to report a miss.
  if (!games) return;
  auto entries = entries_.lock();
  if (entries.poisoned()) return;
  (*entries)[std::string(provider_id)] = Entry{fingerprint, std::move(games)};
}

void ProviderScanCache::invalidate(std::string_view provider_id) {
  auto entries = entries_.lock();
  if (entries.poisoned()) return;
  entries->erase(std::string(provider_id));
}

bool MergeMemo::same_lists(std::span<const std::pair<std::string_view, SharedGames>> others) const {
  // With both ends given, lists of different lengths are unequal.
  return std::equal(lists.begin(), lists.end(), others.begin(), others.end(),
                    [](const std::pair<std::string, SharedGames>& mine,
                       const std::pair<std::string_view, SharedGames>& other) {
                      // Equal pointers settle it without comparing game by game. Where they
                      // differ, both are dereferenced, so neither may be null.
                      return mine.first == other.first &&
                             (mine.second == other.second || *mine.second == *other.second);
                    });
}

std::shared_ptr<const MergeMemo> ProviderScanCache::last_merge() {
  auto memo = merge_.lock();
  if (memo.poisoned()) return nullptr;
  return *memo;
}

void ProviderScanCache::keep_merge(std::shared_ptr<const MergeMemo> memo) {
  auto kept = merge_.lock();
  if (kept.poisoned()) return;
  *kept = std::move(memo);
}

std::optional<std::uint64_t> ProviderScanCache::registry_hash(std::uint64_t generation,
                                                              const std::string& read) {
  auto hashes = registry_hashes_.lock();
  if (hashes.poisoned() || hashes->generation != generation) return std::nullopt;
  const auto found = hashes->reads.find(read);
  if (found == hashes->reads.end()) return std::nullopt;
  return found->second;
}

void ProviderScanCache::keep_registry_hash(std::uint64_t generation, const std::string& read,
                                           std::uint64_t hash) {
  auto hashes = registry_hashes_.lock();
  if (hashes.poisoned()) return;
  // Any other generation, even a lower one, drops all kept hashes: with three reads kept for
  // generation 7, keeping one for 8 leaves just that one.
  if (hashes->generation != generation) *hashes = RegistryHashes{generation, {}};
  hashes->reads[read] = hash;
}

// This number is kept per provider with no generation, and invalidate leaves it in place.
void ProviderScanCache::note_registry_read(std::string_view provider_id, std::uint64_t hash) {
  auto seen = registry_read_.lock();
  if (seen.poisoned()) return;
  (*seen)[std::string(provider_id)] = hash;
}

std::optional<std::uint64_t> ProviderScanCache::registry_read(std::string_view provider_id) {
  auto seen = registry_read_.lock();
  if (seen.poisoned()) return std::nullopt;
  const auto found = seen->find(std::string(provider_id));
  if (found == seen->end()) return std::nullopt;
  return found->second;
}

ProviderScanCache& process_scan_cache() {
  // Built on the first call; the language makes that first construction happen once even when
  // threads race to it.
  static ProviderScanCache cache;
  return cache;
}

void invalidate_provider_cache(std::string_view provider_id) { process_scan_cache().invalidate(provider_id); }

std::optional<std::vector<KnownGame>> run_provider_scan(std::string_view provider_id,
                                                        const ScanFunction& scan,
                                                        const ScanContext& context) {
  try {
    std::vector<KnownGame> games = scan(context);
    // The filters run inside the try as well, so an exception from them counts as a failed scan.
    drop_oversized_records(games);
    if (context.facts != nullptr) {
      auto& folders = context.facts->launcher_folders;
      // The launcher folders are worked out once and kept in the shared facts, so later scans with
      // the same facts reuse them.
      if (!folders) folders = launcher_own_folders(context.windows);
      remove_launcher_entries(*folders, games);
    } else {
      remove_launcher_entries(context.windows, games);
    }
    return games;
  } catch (...) {
    platform::log_line(fmt::format("[detection] provider={} panicked; treating as empty", provider_id));
    // No list, rather than an empty one, lets provider_games tell a failure from a scan that found
    // nothing; only the latter may be stored.
    return std::nullopt;
  }
}

ProviderGames provider_games(ProviderScanCache& cache, std::string_view provider_id,
                             std::span<const std::string> paths, const ScanFunction& scan,
                             const ScanContext& context) {
  // Without paths the hash would be the same number on each visit, and the first stored list would
  // keep being reused; 0 turns caching off instead.
  const std::uint64_t fingerprint =
      paths.empty() ? 0 : fingerprint_paths_hash(context.windows.files(), paths);
  return provider_games(cache, provider_id, fingerprint, scan, context);
}

ProviderGames provider_games(ProviderScanCache& cache, std::string_view provider_id,
                             std::uint64_t fingerprint, const ScanFunction& scan,
                             const ScanContext& context) {
  if (fingerprint != 0) {
    if (SharedGames hit = cache.shared(provider_id, fingerprint)) return {std::move(hit), true};
  }
  auto scanned = run_provider_scan(provider_id, scan, context);
  // The default result holds an empty list, not a null one, so callers can read it without a
  // check.
  if (!scanned) return {};
  SharedGames games = std::make_shared<const std::vector<KnownGame>>(std::move(*scanned));
  // If a path changes while the scan runs, the next visit's fingerprint differs from this earlier
  // one and the provider is scanned again. The cache and the caller share the one list.
  if (fingerprint != 0) cache.store(provider_id, fingerprint, games);
  return {std::move(games), false};
}

}  // namespace quorlane::detection::providers
