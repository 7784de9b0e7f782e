#pragma once
// Whether a game launcher is installed, and where: its usual install
// folders, the Steam registry value, and the catalogue as evidence.

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detection/providers/queries.hpp"
#include "detection/scan/known_game.hpp"
#include "platform/winside/windows_side.hpp"

namespace quorlane::detection::providers {

// The first candidate folder that exists, as it was built; "not-installed"
// when none does.
struct LauncherPresence {
  std::optional<std::string> install_path;
  bool installed = false;
  std::optional<std::string> reason;

  bool operator==(const LauncherPresence&) const = default;
};

inline constexpr std::string_view kNotInstalled = "not-installed";
inline constexpr std::string_view kUnsupportedProvider = "unsupported-provider";

// Tests the candidates in order (a file counts as well as a folder, links
// followed, any error counts as absent) and stops at the first that exists.
[[nodiscard]] LauncherPresence first_existing_launcher_dir(const platform::winside::FileSystem& files,
                                                           std::span<const std::string> candidates);

// A folder below a Windows environment folder: the variable's value when it
// is set and valid Unicode, else `fallback`, joined with each part in turn.
[[nodiscard]] std::string launcher_candidate(const platform::winside::WindowsSide& side,
                                             std::string_view variable, std::string_view fallback,
                                             std::initializer_list<std::string_view> parts);

// The candidate lists of the three launchers known by their folders alone,
// and their probes. Minecraft's list goes on with every folder where its
// scanner finds an installation (the Linux user's ~/.minecraft, the other
// launchers' data folders), so that a listing never hides what the scan
// found.
[[nodiscard]] std::vector<std::string> itch_install_candidates(const platform::winside::WindowsSide& side);
[[nodiscard]] std::vector<std::string> riot_install_candidates(const platform::winside::WindowsSide& side);
[[nodiscard]] std::vector<std::string> minecraft_install_candidates(
    const platform::winside::WindowsSide& side);

[[nodiscard]] LauncherPresence probe_itch_install(const platform::winside::WindowsSide& side);
[[nodiscard]] LauncherPresence probe_riot_install(const platform::winside::WindowsSide& side);
[[nodiscard]] LauncherPresence probe_minecraft_install(const platform::winside::WindowsSide& side);

// The status of one provider's launcher: `xbox` and `local` are always
// present; for the 13 other ids of kStatusProviderIds their folders (for
// Steam first the registry's SteamPath) and then the catalogue, where a game
// of that source proves the launcher (with the first such game's folder);
// any other id is an "unsupported-provider". Ids compare exactly. Reads
// the environment, registry and files anew on every call; never fails.
[[nodiscard]] ProviderStatus probe_launcher_status(const platform::winside::WindowsSide& side,
                                                   std::string_view provider_id,
                                                   std::span<const KnownGame> catalog);

// The candidate folders probe_launcher_status tries for a provider, in
// order (empty for the providers without folders of their own and for
// riot, itch and minecraft, whose lists are above). Steam's list ends with
// Steam for Linux's folders, which its scan reads with or without a prefix.
[[nodiscard]] std::vector<std::string> launcher_install_candidates(const platform::winside::WindowsSide& side,
                                                                   std::string_view provider_id);

// Every launcher's own install folders, as the probes above look for them
// (every provider's candidates, the Riot Client's and itch's), each in full
// lower case in the catalogue's path form, sorted, each once.
[[nodiscard]] std::vector<std::string> launcher_own_folders(const platform::winside::WindowsSide& side);

// Leaves out the entries that are launchers rather than games
// (launcher_entry_row over launcher_own_folders), keeping the order of the
// others.
void remove_launcher_entries(const platform::winside::WindowsSide& side, std::vector<KnownGame>& games);

}  // namespace quorlane::detection::providers
