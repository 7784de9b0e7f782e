#include "detection/providers/launcher_probe.hpp"

#include "platform/winside/win_path.hpp"

namespace quorlane::detection::providers {

namespace winside = platform::winside;

namespace {

constexpr std::string_view kProgramFiles = "C:\\Program Files";
constexpr std::string_view kProgramFilesX86 = "C:\\Program Files (x86)";
constexpr std::string_view kProgramData = "C:\\ProgramData";
constexpr std::string_view kDriveRoot = "C:\\";

}  // namespace

LauncherPresence first_existing_launcher_dir(const winside::FileSystem& files, std::span<const std::string> candidates) {
  for (const std::string& candidate : candidates) {
    if (files.exists(candidate)) return {candidate, true, std::nullopt};
  }
  return {std::nullopt, false, std::string(kNotInstalled)};
}

std::string launcher_candidate(const winside::WindowsSide& side, std::string_view variable, std::string_view fallback,
                               std::initializer_list<std::string_view> parts) {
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
  return {
      launcher_candidate(side, "APPDATA", kDriveRoot, {".minecraft"}),
      launcher_candidate(side, "ProgramFiles(x86)", kProgramFilesX86, {"Minecraft Launcher"}),
      launcher_candidate(side, "ProgramFiles", kProgramFiles, {"Minecraft Launcher"}),
      launcher_candidate(side, "LOCALAPPDATA", kDriveRoot, {"Programs", "MinecraftLauncher"}),
      launcher_candidate(side, "LOCALAPPDATA", kDriveRoot, {"Packages", "Microsoft.MinecraftUWP_8wekyb3d8bbwe"}),
  };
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

}  // namespace quorlane::detection::providers
