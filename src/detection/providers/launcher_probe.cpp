#include "detection/providers/launcher_probe.hpp"

#include <algorithm>

#include "detection/launchers/minecraft.hpp"
#include "detection/launchers/steam.hpp"
#include "detection/scan/not_a_game.hpp"
#include "detection/scan/path_form.hpp"
#include "detection/scan/registry_string.hpp"
#include "detection/scan/text.hpp"
#include "platform/winside/win_path.hpp"

namespace quorlane::detection::providers {

namespace winside = platform::winside;

namespace {

constexpr std::string_view kProgramFiles = "C:\\Program Files";
constexpr std::string_view kProgramFilesX86 = "C:\\Program Files (x86)";
constexpr std::string_view kProgramData = "C:\\ProgramData";
constexpr std::string_view kDriveRoot = "C:\\";

// Every drive letter a launcher may sit on, C to Z.
void add_drive_candidates(std::vector<std::string>& candidates,
                          std::initializer_list<std::string_view> folders) {
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    for (const std::string_view folder : folders) {
      std::string path(1, letter);
      path.append(":\\").append(folder);
      candidates.push_back(std::move(path));
    }
  }
}

ProviderStatus from_presence(std::string_view provider_id, LauncherPresence presence) {
  return {std::string(provider_id), presence.installed, std::nullopt, std::move(presence.install_path),
          std::move(presence.reason)};
}

}  // namespace

LauncherPresence first_existing_launcher_dir(const winside::FileSystem& files,
                                             std::span<const std::string> candidates) {
  for (const std::string& candidate : candidates) {
    if (files.exists(candidate)) return {candidate, true, std::nullopt};
  }
  return {std::nullopt, false, std::string(kNotInstalled)};
}

std::string launcher_candidate(const winside::WindowsSide& side, std::string_view variable,
                               std::string_view fallback, std::initializer_list<std::string_view> parts) {
  std::string path = side.env(variable).unicode().value_or(std::string(fallback));
  for (const std::string_view part : parts) path = winside::join_path(path, part);
  return path;
}

std::vector<std::string> itch_install_candidates(const winside::WindowsSide& side) {
  std::vector<std::string> candidates = {
      launcher_candidate(side, "APPDATA", kDriveRoot, {"itch"}),
      launcher_candidate(side, "APPDATA", kDriveRoot, {"itch", "apps"}),
      launcher_candidate(side, "LOCALAPPDATA", kDriveRoot, {"itch"}),
  };
  // Directly in the profile folder; left out without a profile.
  if (const auto profile = side.env("USERPROFILE").unicode()) {
    candidates.push_back(winside::join_path(winside::join_path(*profile, "itch"), "apps"));
  }
  return candidates;
}

std::vector<std::string> riot_install_candidates(const winside::WindowsSide& side) {
  return {
      launcher_candidate(side, "ProgramFiles(x86)", kProgramFilesX86, {"Riot Vanguard"}),
      launcher_candidate(side, "ProgramFiles", kProgramFiles, {"Riot Games"}),
      launcher_candidate(side, "ProgramFiles(x86)", kProgramFilesX86, {"Riot Games"}),
      launcher_candidate(side, "ProgramData", kProgramData, {"Riot Games"}),
  };
}

std::vector<std::string> minecraft_install_candidates(const winside::WindowsSide& side) {
  std::vector<std::string> candidates = {
      launcher_candidate(side, "APPDATA", kDriveRoot, {".minecraft"}),
      launcher_candidate(side, "ProgramFiles(x86)", kProgramFilesX86, {"Minecraft Launcher"}),
      launcher_candidate(side, "ProgramFiles", kProgramFiles, {"Minecraft Launcher"}),
      launcher_candidate(side, "LOCALAPPDATA", kDriveRoot, {"Programs", "MinecraftLauncher"}),
      launcher_candidate(side, "LOCALAPPDATA", kDriveRoot,
                         {"Packages", "Microsoft.MinecraftUWP_8wekyb3d8bbwe"}),
  };
  // Wherever the scanner finds a Minecraft: the Linux user's ~/.minecraft
  // and the other launchers' data folders.
  const auto add = [&candidates](std::string folder) {
    const bool listed = std::any_of(candidates.begin(), candidates.end(), [&](const std::string& known) {
      return winside::paths_equal(known, folder);
    });
    if (!listed) candidates.push_back(std::move(folder));
  };
  for (std::string& folder : launchers::minecraft_java_folders(side)) add(std::move(folder));
  for (const launchers::MinecraftLauncher& launcher : launchers::kMinecraftLaunchers) {
    if (auto folder = launchers::minecraft_launcher_folder(side, launcher)) add(std::move(*folder));
  }
  return candidates;
}

LauncherPresence probe_itch_install(const winside::WindowsSide& side) {
  return first_existing_launcher_dir(side.files(), itch_install_candidates(side));
}

LauncherPresence probe_riot_install(const winside::WindowsSide& side) {
  return first_existing_launcher_dir(side.files(), riot_install_candidates(side));
}

LauncherPresence probe_minecraft_install(const winside::WindowsSide& side) {
  return first_existing_launcher_dir(side.files(), minecraft_install_candidates(side));
}

std::vector<std::string> launcher_install_candidates(const winside::WindowsSide& side,
                                                     std::string_view provider_id) {
  const auto at = [&side](std::string_view variable, std::string_view fallback,
                          std::initializer_list<std::string_view> parts) {
    return launcher_candidate(side, variable, fallback, parts);
  };
  std::vector<std::string> candidates;
  if (provider_id == "steam") {
    candidates = {at("ProgramFiles(x86)", kProgramFilesX86, {"Steam"}),
                  at("ProgramFiles", kProgramFiles, {"Steam"})};
    add_drive_candidates(candidates, {"Steam", "SteamLibrary"});
    // Steam for Linux, read with or without a prefix.
    for (std::string& folder : launchers::steam_linux_folders(side)) candidates.push_back(std::move(folder));
  } else if (provider_id == "epic") {
    candidates = {at("ProgramFiles(x86)", kProgramFilesX86, {"Epic Games", "Launcher"}),
                  at("ProgramFiles", kProgramFiles, {"Epic Games", "Launcher"}),
                  at("ProgramData", kProgramData, {"Epic", "EpicGamesLauncher"})};
  } else if (provider_id == "ea") {
    candidates = {at("ProgramFiles", kProgramFiles, {"Electronic Arts", "EA Desktop"}),
                  at("ProgramFiles(x86)", kProgramFilesX86, {"Electronic Arts", "EA Desktop"}),
                  at("ProgramFiles(x86)", kProgramFilesX86, {"Origin"}),
                  at("ProgramData", kProgramData, {"EA Desktop"})};
  } else if (provider_id == "ubisoft") {
    candidates = {at("ProgramFiles(x86)", kProgramFilesX86, {"Ubisoft", "Ubisoft Game Launcher"}),
                  at("ProgramFiles", kProgramFiles, {"Ubisoft", "Ubisoft Game Launcher"}),
                  at("LOCALAPPDATA", kDriveRoot, {"Ubisoft Game Launcher"})};
  } else if (provider_id == "battlenet") {
    candidates = {at("ProgramFiles(x86)", kProgramFilesX86, {"Battle.net"}),
                  at("ProgramFiles", kProgramFiles, {"Battle.net"}),
                  at("ProgramData", kProgramData, {"Battle.net"})};
  } else if (provider_id == "gog") {
    candidates = {at("ProgramFiles(x86)", kProgramFilesX86, {"GOG Galaxy"}),
                  at("ProgramFiles", kProgramFiles, {"GOG Galaxy"}),
                  at("ProgramData", kProgramData, {"GOG.com", "Galaxy"})};
  } else if (provider_id == "amazon") {
    candidates = {at("LOCALAPPDATA", kDriveRoot, {"Amazon Games"}),
                  at("ProgramFiles", kProgramFiles, {"Amazon Games"})};
    add_drive_candidates(candidates, {"Amazon Games"});
  } else if (provider_id == "playnite") {
    candidates = {at("APPDATA", kDriveRoot, {"Playnite"}), at("LOCALAPPDATA", kDriveRoot, {"Playnite"}),
                  at("ProgramFiles", kProgramFiles, {"Playnite"})};
  } else if (provider_id == "heroic") {
    candidates = {at("APPDATA", kDriveRoot, {"heroic"}),
                  at("LOCALAPPDATA", kDriveRoot, {"Programs", "heroic"}),
                  at("ProgramFiles", kProgramFiles, {"Heroic Games Launcher"})};
    // The prefix has no HOME of its own: the Linux user's home, where Heroic
    // for Linux keeps its data, stands in for it.
    auto home = side.env("HOME").unicode();
    if (!home) home = side.host_home();
    if (home) {
      candidates.push_back(winside::join_path(winside::join_path(*home, ".config"), "heroic"));
      candidates.push_back(winside::join_path(*home, ".var/app/com.heroicgameslauncher.hgl"));
    }
  } else if (provider_id == "rockstar") {
    candidates = {at("ProgramFiles", kProgramFiles, {"Rockstar Games", "Launcher"}),
                  at("ProgramFiles(x86)", kProgramFilesX86, {"Rockstar Games", "Launcher"})};
  }
  return candidates;
}

std::vector<std::string> launcher_own_folders(const winside::WindowsSide& side) {
  std::vector<std::string> folders;
  const auto add = [&folders](const std::vector<std::string>& candidates) {
    for (const std::string& candidate : candidates)
      folders.push_back(to_lower_unicode(windows_path_form(candidate)));
  };
  for (const std::string_view id : kStatusProviderIds) add(launcher_install_candidates(side, id));
  add(riot_install_candidates(side));
  add(itch_install_candidates(side));
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  return folders;
}

void remove_launcher_entries(const winside::WindowsSide& side, std::vector<KnownGame>& games) {
  const std::vector<std::string> folders = launcher_own_folders(side);
  std::erase_if(games,
                [&folders](const KnownGame& game) { return launcher_entry_row(game, folders) != nullptr; });
}

ProviderStatus probe_launcher_status(const winside::WindowsSide& side, std::string_view provider_id,
                                     std::span<const KnownGame> catalog) {
  if (provider_id == "xbox" || provider_id == "local") return {std::string(provider_id), true, {}, {}, {}};
  const bool known = std::find(kStatusProviderIds.begin(), kStatusProviderIds.end(), provider_id) !=
                     kStatusProviderIds.end();
  if (!known) return {std::string(provider_id), false, {}, {}, std::string(kUnsupportedProvider)};

  if (provider_id == "steam") {
    const auto steam_path = read_registry_string(side.registry(), "Software\\Valve\\Steam", "SteamPath");
    if (steam_path && side.files().exists(*steam_path))
      return {std::string(provider_id), true, {}, steam_path, {}};
  }

  LauncherPresence presence;
  if (provider_id == "riot") {
    presence = probe_riot_install(side);
  } else if (provider_id == "itch") {
    presence = probe_itch_install(side);
  } else if (provider_id == "minecraft") {
    presence = probe_minecraft_install(side);
  } else {
    presence = first_existing_launcher_dir(side.files(), launcher_install_candidates(side, provider_id));
  }
  if (presence.installed) return from_presence(provider_id, std::move(presence));

  // A game that this launcher's own scan produced proves it is there.
  const auto game = std::find_if(catalog.begin(), catalog.end(),
                                 [&](const KnownGame& g) { return g.source == provider_id; });
  if (game != catalog.end()) return {std::string(provider_id), true, {}, game->install_dir, {}};
  return from_presence(provider_id, std::move(presence));
}

}  // namespace quorlane::detection::providers
