#include "detection/providers/scan_cache.hpp"

#include "detection/providers/launcher_probe.hpp"
#include "detection/scan/read_limits.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace quorlane::detection::providers {

namespace {

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

class Fnv1a64 {
 public:
  void bytes(std::string_view data) {
    for (const char c : data) {
      state_ ^= static_cast<unsigned char>(c);
      state_ *= kFnvPrime;
    }
  }
  void u64_le(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
      state_ ^= (value >> (8 * i)) & 0xFFU;
      state_ *= kFnvPrime;
    }
  }
  [[nodiscard]] std::uint64_t value() const { return state_; }

 private:
  std::uint64_t state_ = kFnvBasis;
};

}  // namespace

std::uint64_t fingerprint_paths_hash(const platform::winside::FileSystem& files,
                                     std::span<const std::string> paths) {
  return FingerprintReads(files).fingerprint(paths);
}

const FingerprintReads::Facts& FingerprintReads::facts(const std::string& path) {
  const auto known = known_.find(path);
  if (known != known_.end()) return known->second;
  Facts facts;
  if (auto metadata = files_.metadata(path)) {
    if (metadata->is_directory()) {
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
    hash.bytes(platform::utf8_lossy(path));
    const Facts& known = facts(path);
    if (!known.metadata) continue;
    if (known.metadata->last_write_ms >= 0)
      hash.u64_le(static_cast<std::uint64_t>(known.metadata->last_write_ms));
    if (known.entries) hash.u64_le(*known.entries);
  }
  return hash.value();
}

SharedGames ProviderScanCache::shared(std::string_view provider_id, std::uint64_t fingerprint) {
  auto entries = entries_.lock();
  if (entries.poisoned()) return nullptr;
  const auto found = entries->find(std::string(provider_id));
  if (found == entries->end() || found->second.fingerprint != fingerprint) return nullptr;
  return found->second.games;
}

void ProviderScanCache::store(std::string_view provider_id, std::uint64_t fingerprint, SharedGames games) {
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
  return std::equal(lists.begin(), lists.end(), others.begin(), others.end(),
                    [](const std::pair<std::string, SharedGames>& mine,
                       const std::pair<std::string_view, SharedGames>& other) {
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

ProviderScanCache& process_scan_cache() {
  static ProviderScanCache cache;
  return cache;
}

void invalidate_provider_cache(std::string_view provider_id) { process_scan_cache().invalidate(provider_id); }

std::optional<std::vector<KnownGame>> run_provider_scan(std::string_view provider_id,
                                                        const ScanFunction& scan,
                                                        const ScanContext& context) {
  try {
    std::vector<KnownGame> games = scan(context);
    drop_oversized_records(games);
    remove_launcher_entries(context.windows, games);
    return games;
  } catch (...) {
    platform::log_line(fmt::format("[detection] provider={} panicked; treating as empty", provider_id));
    return std::nullopt;
  }
}

ProviderGames provider_games(ProviderScanCache& cache, std::string_view provider_id,
                             std::span<const std::string> paths, const ScanFunction& scan,
                             const ScanContext& context) {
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
  if (!scanned) return {};
  SharedGames games = std::make_shared<const std::vector<KnownGame>>(std::move(*scanned));
  if (fingerprint != 0) cache.store(provider_id, fingerprint, games);
  return {std::move(games), false};
}

}  // namespace quorlane::detection::providers
