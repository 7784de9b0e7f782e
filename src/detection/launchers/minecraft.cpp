/*
 * Reports Minecraft as up to one Java Edition record, up to one Bedrock record and one record for
 * each listed launcher whose folder exists. Each is found by its own folder, not by a search for
 * executables, so the process names are fixed here. The three kinds are looked for independently,
 * and one that is absent does not stop the others. The Java version comes from the launcher's
 * profile file, with "java" standing in when no definite version can be read.
 */
#include "detection/launchers/minecraft.hpp"

#include "detection/launchers/shared.hpp"
#include "detection/scan/path_form.hpp"
#include "detection/scan/walk.hpp"
#include "platform/winside/win_path.hpp"
#include "wire/reader.hpp"

namespace quorlane::detection::launchers {

namespace winside = platform::winside;
using providers::KnownGame;

namespace {

// The Java Edition game folder: the first of its candidates that exists.
std::optional<std::string> java_game_folder(const winside::WindowsSide& windows) {
  for (std::string& folder : minecraft_java_folders(windows)) {
    // Moving out of the list is fine, as it is a temporary that belongs to this loop and is
    // dropped on return.
    if (windows.files().exists(folder)) return std::move(folder);
  }
  return std::nullopt;
}

std::optional<KnownGame> java_edition(const winside::WindowsSide& windows, std::string_view source) {
  const auto folder = java_game_folder(windows);
  if (!folder) return std::nullopt;
  const winside::FileSystem& files = windows.files();
  KnownGame game = launcher_record(source, "java");
  game.name = "Minecraft: Java Edition";
  game.process_names = {"javaw.exe", "MinecraftLauncher.exe"};
  game.install_dir = *folder;
  // The first path that exists wins. When none does, the record is still given, without an
  // executable path, since the game folder alone decides whether there is one.
  for (const std::string_view executable : kMinecraftLauncherExecutables) {
    if (files.exists(executable)) {
      game.executable_path = std::string(executable);
      break;
    }
  }
  const auto profiles =
      files.read_file(winside::join_path(*folder, "launcher_profiles.json"), providers::kManifestFileLimit);
  // An unreadable profile file gives the same "java" as one that holds no usable version.
  game.version = profiles ? minecraft_profile_version(*profiles) : std::string("java");
  game.launch_command = "minecraft://";
  game.external_ids["edition"] = "java";
  return game;
}

std::optional<KnownGame> bedrock(const winside::WindowsSide& windows, std::string_view source) {
  const auto local = windows.env("LOCALAPPDATA").unicode();
  if (!local) return std::nullopt;
  const auto listing = windows.files().list_entry_types(winside::join_path(*local, "Packages"));
  if (!listing) return std::nullopt;
  for (const winside::TypedEntry& entry : *listing) {
    // The first entry with the prefix ends the search, so several matching package folders still
    // give one record.
    if (!entry.name.starts_with(kBedrockPackagePrefix)) continue;
    KnownGame game = launcher_record(source, "bedrock");
    game.name = "Minecraft (Bedrock)";
    game.process_names = {"Minecraft.Windows.exe"};
    game.install_dir = path_text(entry.path);
    // Built from the fixed family name, not from the folder found, so it does not depend on which
    // entry matched.
    game.launch_command = "shell:AppsFolder\\" + std::string(kBedrockFamilyName) + "!App";
    game.external_ids["edition"] = "bedrock";
    game.external_ids["packageFamilyName"] = std::string(kBedrockFamilyName);
    return game;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> minecraft_java_folders(const winside::WindowsSide& windows) {
  std::vector<std::string> folders;
  if (const auto appdata = windows.env("APPDATA").unicode())
    folders.push_back(winside::join_path(*appdata, ".minecraft"));
  // Comes second, so java_game_folder uses it only when the APPDATA folder is unset or does not
  // exist.
  if (const auto& home = windows.host_home()) folders.push_back(winside::join_path(*home, ".minecraft"));
  return folders;
}

std::optional<std::string> minecraft_launcher_folder(const winside::WindowsSide& windows,
                                                     const MinecraftLauncher& launcher) {
  const auto base = windows.env(launcher.variable).unicode();
  if (!base) return std::nullopt;
  std::string folder = winside::join_path(*base, launcher.sub_path[0]);
  // An empty second part means the launcher's folder lies directly below the variable's; joining
  // is skipped then. Whether the folder exists is left to the caller.
  if (!launcher.sub_path[1].empty()) folder = winside::join_path(folder, launcher.sub_path[1]);
  return folder;
}

std::string minecraft_profile_version(std::string_view profile_file) {
  const auto document = wire::parse_json(profile_file);
  if (!document || !document->is_object()) return "java";
  const wire::Json* selected = document->find("selectedProfile");
  if (selected == nullptr || !selected->is_string()) return "java";
  // The launcher's older files name a profile of "profiles" here, whose
  // "lastVersionId" is the version it plays.
  const wire::Json* profiles = document->find("profiles");
  const wire::Json* profile =
      profiles != nullptr && profiles->is_object() ? profiles->find(selected->as_string()) : nullptr;
  // When the selected name matches no profile object, the name itself is taken as the version:
  // "1.20.1" with no such profile gives "1.20.1".
  if (profile == nullptr || !profile->is_object()) return std::string(selected->as_string());
  const wire::Json* version = profile->find("lastVersionId");
  // A value such as "latest-release" follows whatever is newest and names no definite version, so
  // it counts as none. A selected profile "Main" whose lastVersionId is "1.20.1" gives "1.20.1".
  if (version == nullptr || !version->is_string() || version->as_string().empty() ||
      version->as_string().starts_with("latest-")) {
    return "java";
  }
  return std::string(version->as_string());
}

std::vector<KnownGame> scan_minecraft(const providers::ScanContext& context) {
  const winside::WindowsSide& windows = context.windows;
  std::vector<KnownGame> games;
  // The order of these steps is the order of the records: Java, Bedrock, then the launchers as
  // their table lists them.
  if (auto java = java_edition(windows, context.source)) games.push_back(std::move(*java));
  if (auto uwp = bedrock(windows, context.source)) games.push_back(std::move(*uwp));
  for (const MinecraftLauncher& launcher : kMinecraftLaunchers) {
    auto folder = minecraft_launcher_folder(windows, launcher);
    if (!folder || !windows.files().exists(*folder)) continue;
    KnownGame game = launcher_record(context.source, launcher.id_suffix);
    game.name = std::string(launcher.title);
    // Both the launcher's own program and "javaw.exe" are listed, so this record shares the latter
    // with the Java Edition one.
    game.process_names = {std::string(launcher.executable), "javaw.exe"};
    game.install_dir = std::move(*folder);
    game.external_ids["launcher"] = std::string(launcher.id_suffix);
    games.push_back(std::move(game));
  }
  return providers::with_paths_in_form(windows, std::move(games));
}

}  // namespace quorlane::detection::launchers
