#pragma once
// Whether a game launcher is installed, and where, as its provider row's
// probe says: a registry value, its usual install folders, and the
// catalogue as evidence.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detection/providers/provider_table.hpp"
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

// The candidate folders of a row's probe, in the order tried (its
// registry value aside). Minecraft's list goes on with every folder where
// its scanner finds an installation (the Linux user's ~/.minecraft, the
// other launchers' data folders), so that a listing never hides what the
// scan found; Steam's with Steam for Linux's folders, which its scan reads
// with or without a prefix.
[[nodiscard]] std::vector<std::string> launcher_install_candidates(const platform::winside::WindowsSide& side,
                                                                   const LauncherProbe& probe);
// The same for a provider id; none for an id the table does not know.
[[nodiscard]] std::vector<std::string> launcher_install_candidates(const platform::winside::WindowsSide& side,
                                                                   std::string_view provider_id);

// The first candidate of the probe that exists.
[[nodiscard]] LauncherPresence probe_launcher_install(const platform::winside::WindowsSide& side,
                                                      const LauncherProbe& probe);

// The status of one provider's launcher, as its row says: not reported
// (and any id the table does not know) is an "unsupported-provider";
// always installed is installed without a folder; probed looks at the
// registry value of its probe (Steam's SteamPath), its candidate folders,
// and then the catalogue, where a game of the row's source proves the
// launcher (with the first such game's folder). Ids compare exactly.
// Reads the environment, registry and files anew on every call; never
// fails.
[[nodiscard]] ProviderStatus probe_launcher_status(const platform::winside::WindowsSide& side,
                                                   std::string_view provider_id,
                                                   std::span<const KnownGame> catalog);

// Every launcher's own install folders, as the probes above look for them
// (the candidates of every row whose probe folders are its own), each in
// full lower case in the catalogue's path form, sorted, each once.
[[nodiscard]] std::vector<std::string> launcher_own_folders(const platform::winside::WindowsSide& side);

// Leaves out the entries that are launchers rather than games
// (launcher_entry_row over launcher_own_folders and the rows' own
// entries), keeping the order of the others, and the process names of the
// others that are never a game's (not_a_game_process by the name alone:
// a launcher's program, a helper beside a game).
void remove_launcher_entries(const platform::winside::WindowsSide& side, std::vector<KnownGame>& games);
// The same against launcher folders already found (launcher_own_folders).
void remove_launcher_entries(std::span<const std::string> launcher_folders, std::vector<KnownGame>& games);

}  // namespace quorlane::detection::providers
