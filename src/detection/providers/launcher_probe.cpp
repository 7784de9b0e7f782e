/*
 * Turns each provider row's probe into a list of candidate folders and tests that list against the
 * Windows side's file system. The same lists serve two ends: telling whether a launcher is
 * installed, and recognising catalogue entries that are really launchers. A status query goes from
 * the registry value to the folders and then to the catalogue, stopping at the first proof.
 */
#include "detection/providers/launcher_probe.hpp"

#include <algorithm>

#include "detection/scan/not_a_game.hpp"
#include "detection/scan/path_form.hpp"
#include "detection/scan/registry_string.hpp"
#include "detection/scan/text.hpp"
#include "platform/winside/win_path.hpp"

namespace quorlane::detection::providers {

namespace winside = platform::winside;

namespace {

// Takes the presence by value so that its strings can be moved into the status.
ProviderStatus from_presence(std::string_view provider_id, LauncherPresence presence) {
  return {std::string(provider_id), presence.installed, std::nullopt, std::move(presence.install_path),
          std::move(presence.reason)};
}

// The '\\'-separated parts of a probe folder's path.
std::string joined_parts(std::string base, std::string_view path) {
  // "Epic Games\Launcher" is joined as "Epic Games" (0 to 10) and then "Launcher" (11 to 19);
  // begin becomes 20 and the loop ends. An empty path makes one pass with an empty part.
  std::size_t begin = 0;
  while (begin <= path.size()) {
    const std::size_t end = std::min(path.find('\\', begin), path.size());
    base = winside::join_path(base, path.substr(begin, end - begin));
    begin = end + 1;
  }
  return base;
}

}  // namespace

LauncherPresence first_existing_launcher_dir(const winside::FileSystem& files,
                                             std::span<const std::string> candidates) {
  for (const std::string& candidate : candidates) {
    if (files.exists(candidate)) return {candidate, true, std::nullopt};
  }
  return {std::nullopt, false, std::string(kNotInstalled)};
}

std::vector<std::string> launcher_install_candidates(const winside::WindowsSide& side,
                                                     const LauncherProbe& probe) {
  std::vector<std::string> candidates;
  // A folder whose variable gives no usable text falls back to the row's fixed base, and is left
  // out when the row has none.
  for (const ProbeFolder& folder : probe.folders) {
    auto base = side.env(folder.variable).unicode();
    if (!base && folder.fallback) base = std::string(*folder.fallback);
    if (base) candidates.push_back(joined_parts(std::move(*base), folder.path));
  }
  // Every drive letter a launcher may sit on, C to Z.
  if (!probe.on_every_drive.empty()) {
    // The drive is the outer loop, so all names are tried on C: before D:. Two names give 48
    // candidates, none of them tested for existence here.
    for (char letter = 'C'; letter <= 'Z'; ++letter) {
      for (const std::string_view name : probe.on_every_drive) {
        std::string path(1, letter);
        path.append(":\\").append(name);
        candidates.push_back(std::move(path));
      }
    }
  }
  // Runs last, so what the row's own function appends comes after the plain folders and the
  // drives.
  if (probe.more != nullptr) probe.more(side, candidates);
  return candidates;
}

std::vector<std::string> launcher_install_candidates(const winside::WindowsSide& side,
                                                     std::string_view provider_id) {
  const ProviderDescriptor* row = find_provider(provider_id);
  return row != nullptr ? launcher_install_candidates(side, row->probe) : std::vector<std::string>{};
}

LauncherPresence probe_launcher_install(const winside::WindowsSide& side, const LauncherProbe& probe) {
  return first_existing_launcher_dir(side.files(), launcher_install_candidates(side, probe));
}

// The folders need not exist: these are the places where launchers would be, used for comparing
// paths and not as a sign of installation.
std::vector<std::string> launcher_own_folders(const winside::WindowsSide& side) {
  std::vector<std::string> folders;
  for (const ProviderDescriptor& row : provider_rows()) {
    if (!row.probe.own_folders) continue;
    for (const std::string& candidate : launcher_install_candidates(side, row.probe))
      folders.push_back(to_lower_unicode(windows_path_form(candidate)));
  }
  // unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  return folders;
}

void remove_launcher_entries(const winside::WindowsSide& side, std::vector<KnownGame>& games) {
  remove_launcher_entries(launcher_own_folders(side), games);
}

void remove_launcher_entries(std::span<const std::string> folders, std::vector<KnownGame>& games) {
  const std::span<const NotAGameRow> rows = launcher_not_a_game_rows();
  std::erase_if(games,
                [&](const KnownGame& game) { return launcher_entry_row(game, folders, rows) != nullptr; });
  // Entries go first, so names are filtered only in games that stay. A game that loses all its
  // process names here is still kept.
  for (KnownGame& game : games) {
    std::erase_if(game.process_names, [rows](const std::string& name) {
      return not_a_game_process(name, std::nullopt, rows) != nullptr;
    });
  }
}

ProviderStatus probe_launcher_status(const winside::WindowsSide& side, std::string_view provider_id,
                                     std::span<const KnownGame> catalog) {
  using Kind = StatusReport::Kind;
  const ProviderDescriptor* row = find_provider(provider_id);
  // An unknown id is treated as not reported. Past the kind checks below the row is therefore
  // known to exist and can be used without a test.
  const Kind kind = row != nullptr ? row->status.kind : Kind::not_reported;
  if (kind == Kind::always_installed) return {std::string(provider_id), true, {}, {}, {}};
  if (kind != Kind::probed)
    return {std::string(provider_id), false, {}, {}, std::string(kUnsupportedProvider)};

  if (const auto& value = row->probe.registry_value) {
    // The folder as the file system spells it, in the catalogue's form,
    // whatever the case and separators the launcher wrote.
    const auto path = read_registry_string(side.registry(), value->key, value->value);
    // A registry value that names a folder no longer there proves nothing, so the search goes on
    // to the candidate folders.
    if (path && side.files().exists(*path))
      return {std::string(provider_id), true, {}, side_stored_path(side, *path), {}};
  }

  // Kept in a variable because its "not-installed" reason is the final answer if the catalogue has
  // no proof either.
  LauncherPresence presence = probe_launcher_install(side, row->probe);
  if (presence.installed) return from_presence(provider_id, std::move(presence));

  // A game that this launcher's own scan produced proves it is there.
  const auto game = std::find_if(catalog.begin(), catalog.end(),
                                 [&](const KnownGame& g) { return g.source == row->source; });
  // The folder is the game's own, not the launcher's, and stays unset if the game has none.
  if (game != catalog.end()) return {std::string(provider_id), true, {}, game->install_dir, {}};
  return from_presence(provider_id, std::move(presence));
}

}  // namespace quorlane::detection::providers
