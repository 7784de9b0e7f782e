#pragma once
// The Windows uninstall registry as catalogue records for one launcher.
//
// Seven scans take the programs of the uninstall registry that belong to
// their launcher: each passes its source (the records' source and id
// prefix) and an UninstallFilter of lower-case words, both from its
// provider row. An entry belongs to the launcher when a publisher word is
// a substring of its lower-cased "Publisher", or an install-location word
// one of its lower-cased "InstallLocation" (Unicode lower-casing, plain
// substrings, backslashes part of the words); it must also have an install
// location that exists and holds an executable.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detection/scan/known_game.hpp"
#include "detection/scan/scan_context.hpp"
#include "platform/winside/windows_side.hpp"

namespace quorlane::detection::launchers {

struct UninstallFilter {
  std::span<const std::string_view> publisher_words;  // may be empty
  std::span<const std::string_view> location_words;
};

inline constexpr std::string_view kUninstallKeyPath =
    R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall)";

// Where the uninstall entries are read, in this order: below
// kUninstallKeyPath of each root.
struct UninstallRoot {
  platform::winside::RegistryHive hive;
  platform::winside::RegistryView view;
};
inline constexpr std::array<UninstallRoot, 3> kUninstallRoots = {{
    {platform::winside::RegistryHive::local_machine, platform::winside::RegistryView::wow64_64},
    {platform::winside::RegistryHive::local_machine, platform::winside::RegistryView::wow64_32},
    {platform::winside::RegistryHive::current_user, platform::winside::RegistryView::native},
}};

// Names that contain one of these (lower-cased) are no games.
inline constexpr std::array<std::string_view, 7> kUninstallExcludedWords = {
    "driver", "runtime", "redistributable", "visual c++", ".net ", "sdk", "update for "};

// Whether an entry's values pass the filter: the publisher words first,
// then the install-location words, each a substring of the lower-cased
// value (an absent value is the empty text). An absent install location
// never passes.
[[nodiscard]] bool uninstall_filter_matches(const UninstallFilter& filter,
                                            const std::optional<std::string>& publisher,
                                            const std::optional<std::string>& install_location);

// The records of the uninstall entries that pass the filter, from
// HKEY_LOCAL_MACHINE in the 64-bit view, HKEY_LOCAL_MACHINE in the 32-bit
// view and HKEY_CURRENT_USER, in that order, each root's entries in the
// registry's order. An entry gives no record when SystemComponent or
// WindowsInstaller is 1, its name holds an excluded word, it fails the
// filter, its install location is blank or does not exist, or no
// executable is found there. Nothing is de-duplicated: an entry under two
// roots gives two records with the same id. Records: id "<source>:<slug of
// the name>", the name (DisplayName, else the key's name), the first six
// executables, the install location as read (also as the "installDir"
// external id, with "publisher" when there is one), the executable path
// joined to the install location itself, confidence 0.6.
[[nodiscard]] std::vector<providers::KnownGame> scan_uninstall_registry(
    const platform::winside::WindowsSide& windows, std::string_view source, const UninstallFilter& filter);

// A launcher's scan: its own records, in their order, then the uninstall
// records that `filter` takes, under the scan's source, whose id is not
// listed yet (append_unlisted_ids).
[[nodiscard]] std::vector<providers::KnownGame> with_uninstall_records(const providers::ScanContext& context,
                                                                       std::vector<providers::KnownGame> own,
                                                                       const UninstallFilter& filter);

}  // namespace quorlane::detection::launchers
