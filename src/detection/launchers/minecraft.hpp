#pragma once
// The Minecraft launchers: Java Edition (its game folder ".minecraft"),
// Minecraft for Windows (Bedrock, its app package's data folder) and six
// other launchers, each recognised by its data folder alone. At most eight
// records, in that order, none repeated.
//
// Java Edition's game folder is APPDATA\.minecraft; when the prefix has
// none, the Linux user's own ~/.minecraft (the Java Edition installed on
// Linux) counts, by its Windows path through the drive map (Z:\home\...).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/scan/known_game.hpp"
#include "detection/scan/scan_context.hpp"
#include "platform/winside/windows_side.hpp"

namespace quorlane::detection::launchers {

struct MinecraftLauncher {
  std::string_view variable;
  std::array<std::string_view, 2> sub_path;  // the second may be empty
  std::string_view id_suffix;
  std::string_view title;
  std::string_view executable;
};

inline constexpr std::array<MinecraftLauncher, 6> kMinecraftLaunchers = {{
    {"APPDATA", {"PrismLauncher", ""}, "prism", "Minecraft \u2014 Prism Launcher", "prismlauncher.exe"},
    {"APPDATA", {"MultiMC", ""}, "multimc", "Minecraft \u2014 MultiMC", "MultiMC.exe"},
    {"APPDATA", {"ATLauncher", ""}, "atlauncher", "Minecraft \u2014 ATLauncher", "ATLauncher.exe"},
    {"APPDATA", {"CurseForge", "Minecraft"}, "curseforge", "Minecraft \u2014 CurseForge", "CurseForge.exe"},
    {"APPDATA", {"com.modrinth.theseus", ""}, "modrinth", "Minecraft \u2014 Modrinth", "Modrinth App.exe"},
    {"LOCALAPPDATA", {"gdlauncher_next", ""}, "gdlauncher", "Minecraft \u2014 GDLauncher", "GDLauncher.exe"},
}};

// Where the Minecraft Launcher's executable may be, probed in order.
inline constexpr std::array<std::string_view, 3> kMinecraftLauncherExecutables = {
    R"(C:\Program Files (x86)\Minecraft Launcher\MinecraftLauncher.exe)",
    R"(C:\Program Files\WindowsApps\Microsoft.4297127D64EC6_8wekyb3d8bbwe\Minecraft.exe)",
    R"(C:\XboxGames\Minecraft Launcher\Content\Minecraft.exe)",
};

inline constexpr std::string_view kBedrockPackagePrefix = "Microsoft.MinecraftUWP_";
inline constexpr std::string_view kBedrockFamilyName = "Microsoft.MinecraftUWP_8wekyb3d8bbwe";

// The candidates of Java Edition's game folder, in order: APPDATA's
// ".minecraft", then the Linux user's ~/.minecraft (by its Windows path).
[[nodiscard]] std::vector<std::string> minecraft_java_folders(const platform::winside::WindowsSide& windows);

// A launcher row's data folder; none when its variable is unset.
[[nodiscard]] std::optional<std::string> minecraft_launcher_folder(
    const platform::winside::WindowsSide& windows, const MinecraftLauncher& launcher);

// The version text of a launcher_profiles.json: its top-level
// "selectedProfile" when that is a string (also an empty one), else "java".
// The launcher's older files name a profile there, not a version: when it
// is a key of "profiles", that profile's "lastVersionId" is the version
// ("java" when it has none, or only "latest-release" and the like).
[[nodiscard]] std::string minecraft_profile_version(std::string_view profile_file);

// The provider `minecraft`.
[[nodiscard]] std::vector<providers::KnownGame> scan_minecraft(const providers::ScanContext& context);

}  // namespace quorlane::detection::launchers
