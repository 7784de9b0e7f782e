#include "detection/launchers/uninstall_registry.hpp"

#include <algorithm>
#include <cstdint>

#include "detection/launchers/shared.hpp"
#include "detection/providers/registry_values.hpp"
#include "detection/providers/text.hpp"
#include "platform/winside/byte_order.hpp"

namespace quorlane::detection::launchers {

namespace winside = platform::winside;
using providers::KnownGame;

namespace {

// Subkey names of an uninstall root are asked with this many UTF-16 units.
constexpr std::size_t kEntryNameCapacity = 512;

struct Root {
  winside::RegistryHive hive;
  winside::RegistryView view;
};
constexpr std::array<Root, 3> kRoots = {{
    {winside::RegistryHive::local_machine, winside::RegistryView::wow64_64},
    {winside::RegistryHive::local_machine, winside::RegistryView::wow64_32},
    {winside::RegistryHive::current_user, winside::RegistryView::native},
}};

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

KnownGame uninstall_record(std::string_view tag, EntryValues entry, std::vector<std::string> executables) {
  KnownGame game = launcher_record(tag, providers::slugify_title(entry.name));
  game.name = std::move(entry.name);
  game.executable_path = join_install_path(*entry.install_location, executables.front());
  game.process_names = std::move(executables);
  game.install_dir = entry.install_location;
  if (entry.publisher) game.external_ids["publisher"] = std::move(*entry.publisher);
  game.external_ids["installDir"] = std::move(*entry.install_location);
  return game;
}

}  // namespace

bool uninstall_filter_matches(const UninstallFilter& filter, const std::optional<std::string>& publisher,
                              const std::optional<std::string>& install_location) {
  if (!install_location) return false;
  if (!filter.publisher_words.empty() &&
      contains_any(providers::to_lower_unicode(publisher.value_or("")), filter.publisher_words)) {
    return true;
  }
  return contains_any(providers::to_lower_unicode(*install_location), filter.location_words);
}

std::vector<KnownGame> scan_uninstall_registry(const winside::WindowsSide& windows, std::string_view source_tag,
                                               const UninstallFilter& filter) {
  std::vector<KnownGame> games;
  const winside::Registry& registry = windows.registry();
  const winside::FileSystem& files = windows.files();
  for (const Root& root : kRoots) {
    visit_subkeys(registry, root.hive, root.view, kUninstallKeyPath, kEntryNameCapacity,
                  [&](std::string key_name, const winside::RegistryKey& key) {
                    EntryValues entry = read_entry(key, std::move(key_name));
                    if (entry.hidden) return;
                    if (contains_any(providers::to_lower_unicode(entry.name), kUninstallExcludedWords)) return;
                    if (!uninstall_filter_matches(filter, entry.publisher, entry.install_location)) return;
                    // The registry's tests come first; only then the file system. A
                    // location that does not exist, or is a file, holds no executable,
                    // so the search alone drops it.
                    if (providers::trim_unicode_white_space(*entry.install_location).empty()) return;
                    std::vector<std::string> executables =
                        first_install_executables(files, *entry.install_location, kUninstallExeRules);
                    if (executables.empty()) return;
                    games.push_back(uninstall_record(source_tag, std::move(entry), std::move(executables)));
                  });
  }
  return games;
}

std::vector<KnownGame> scan_uninstall_registry(const winside::WindowsSide& windows, const UninstallSource& source) {
  return scan_uninstall_registry(windows, source.tag, source.filter);
}

std::vector<KnownGame> with_uninstall_records(const winside::WindowsSide& windows, std::vector<KnownGame> own,
                                              const UninstallSource& source) {
  append_unlisted_ids(own, scan_uninstall_registry(windows, source));
  return own;
}

}  // namespace quorlane::detection::launchers
