#include "detection/launchers/uninstall_registry.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

#include "detection/launchers/shared.hpp"
#include "detection/scan/path_form.hpp"
#include "detection/scan/registry_values.hpp"
#include "detection/scan/text.hpp"
#include "platform/winside/byte_order.hpp"

namespace quorlane::detection::launchers {

namespace winside = platform::winside;
using providers::KnownGame;

namespace {

// Subkey names of an uninstall root are asked with this many UTF-16 units.
constexpr std::size_t kEntryNameCapacity = 512;

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [text](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

// A flag value read into four zeroed bytes: set when the read succeeds and
// they hold 1. A longer value does not fit and leaves the flag clear; the
// type is not looked at.
bool flag_is_one(const winside::RegistryKey& key, std::u16string_view name) {
  std::array<std::uint8_t, 4> data{};
  std::uint32_t size = data.size();
  if (key.query_value(name, nullptr, data.data(), &size) != winside::reg_success) return false;
  return winside::read_u32_le(data, 0) == 1;
}

// What one entry key holds that the scan looks at.
struct EntryValues {
  std::optional<std::string> publisher;
  std::optional<std::string> install_location;
  std::string name;
  bool hidden = false;
};

EntryValues read_entry(const winside::RegistryKey& key, std::string key_name) {
  EntryValues entry;
  entry.publisher = providers::read_registry_value_string(key, "Publisher");
  entry.install_location = providers::read_registry_value_string(key, "InstallLocation");
  auto display_name = providers::read_registry_value_string(key, "DisplayName");
  entry.name = display_name ? std::move(*display_name) : std::move(key_name);
  // Both flags are always asked.
  const bool system_component = flag_is_one(key, u"SystemComponent");
  const bool windows_installer = flag_is_one(key, u"WindowsInstaller");
  entry.hidden = system_component || windows_installer;
  return entry;
}

// An entry with the lower-cased texts the filters look at.
struct UninstallEntry {
  EntryValues values;
  std::string name_lower;
  std::string publisher_lower;  // empty when there is no publisher
  std::optional<std::string> location_lower;
};
using UninstallRoots = std::array<std::vector<UninstallEntry>, kUninstallRoots.size()>;

UninstallRoots read_uninstall_roots(const winside::Registry& registry) {
  UninstallRoots roots;
  for (std::size_t i = 0; i < kUninstallRoots.size(); ++i) {
    visit_subkeys(registry, kUninstallRoots[i].hive, kUninstallRoots[i].view, kUninstallKeyPath,
                  kEntryNameCapacity, [&](std::string key_name, const winside::RegistryKey& key) {
                    UninstallEntry entry;
                    entry.values = read_entry(key, std::move(key_name));
                    if (entry.values.hidden) return;
                    entry.name_lower = providers::to_lower_unicode(entry.values.name);
                    entry.publisher_lower = providers::to_lower_unicode(entry.values.publisher.value_or(""));
                    if (entry.values.install_location) {
                      entry.location_lower = providers::to_lower_unicode(*entry.values.install_location);
                    }
                    roots[i].push_back(std::move(entry));
                  });
  }
  return roots;
}

// The entries of the registry as it is now. Every launcher scans the same
// entries, and a catalogue build runs eight scans: a registry that can fix
// its content has them read once for that content.
std::shared_ptr<const UninstallRoots> uninstall_roots(const winside::Registry& registry) {
  const auto snapshot = registry.snapshot();
  if (!snapshot) return std::make_shared<const UninstallRoots>(read_uninstall_roots(registry));
  static std::mutex lock;
  static std::uint64_t kept_generation = 0;
  static std::shared_ptr<const UninstallRoots> kept;
  {
    const std::lock_guard hold(lock);
    if (kept && kept_generation == snapshot->generation) return kept;
  }
  auto roots = std::make_shared<const UninstallRoots>(read_uninstall_roots(*snapshot->registry));
  const std::lock_guard hold(lock);
  kept_generation = snapshot->generation;
  kept = roots;
  return roots;
}

bool filter_matches_lowered(const UninstallFilter& filter, std::string_view publisher_lower,
                            const std::optional<std::string>& location_lower) {
  if (!location_lower) return false;
  if (!filter.publisher_words.empty() && contains_any(publisher_lower, filter.publisher_words)) return true;
  return contains_any(*location_lower, filter.location_words);
}

// The record of an entry whose install folder holds `found`; none when
// the folder holds no game's program.
std::optional<KnownGame> uninstall_record(std::string_view tag, EntryValues entry,
                                          std::vector<providers::FoundExecutable> found) {
  KnownGame game = launcher_record(tag, providers::slugify_title(entry.name));
  game.name = std::move(entry.name);
  set_found_executables(game, *entry.install_location, std::move(found), kKeptProcessNames);
  if (game.process_names.empty()) return std::nullopt;
  game.install_dir = entry.install_location;
  if (entry.publisher) game.external_ids["publisher"] = std::move(*entry.publisher);
  game.external_ids["installDir"] = std::move(*entry.install_location);
  return game;
}

}  // namespace

bool uninstall_filter_matches(const UninstallFilter& filter, const std::optional<std::string>& publisher,
                              const std::optional<std::string>& install_location) {
  if (!install_location) return false;
  return filter_matches_lowered(filter, providers::to_lower_unicode(publisher.value_or("")),
                                providers::to_lower_unicode(*install_location));
}

std::vector<KnownGame> scan_uninstall_registry(const winside::WindowsSide& windows, std::string_view source,
                                               const UninstallFilter& filter) {
  std::vector<KnownGame> games;
  const winside::FileSystem& files = windows.files();
  const auto roots = uninstall_roots(windows.registry());
  for (const std::vector<UninstallEntry>& root : *roots) {
    for (const UninstallEntry& entry : root) {
      if (contains_any(entry.name_lower, kUninstallExcludedWords)) continue;
      if (!filter_matches_lowered(filter, entry.publisher_lower, entry.location_lower)) continue;
      // The registry's tests come first; only then the file system. A
      // location that does not exist, or is a file, holds no executable,
      // so the search alone drops it.
      const std::string& location = *entry.values.install_location;
      if (providers::trim_unicode_white_space(location).empty()) continue;
      auto game = uninstall_record(
          source, entry.values,
          providers::find_executable_files(files, location, kInstallSearchDepth, kUninstallExeRules));
      if (game) games.push_back(std::move(*game));
    }
  }
  providers::put_paths_in_form(windows, games);
  return games;
}

std::vector<KnownGame> with_uninstall_records(const providers::ScanContext& context,
                                              std::vector<KnownGame> own, const UninstallFilter& filter) {
  providers::put_paths_in_form(context.windows, own);
  settle_executable_paths(context.windows.files(), own, providers::kGameExeRules);
  append_unlisted_ids(own, scan_uninstall_registry(context.windows, context.source, filter));
  return own;
}

}  // namespace quorlane::detection::launchers
