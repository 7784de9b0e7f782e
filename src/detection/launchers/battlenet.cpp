/*
 * Builds game records from the Agent's product database and then lets the uninstall registry add
 * to them. scan_battlenet reads the install entries, makes a record of each, and passes the list
 * on to with_uninstall_records. A database that is missing or cannot be read counts as an empty
 * one, so the registry step runs in either case.
 */
#include "detection/launchers/battlenet.hpp"

#include <algorithm>

#include "detection/launchers/shared.hpp"
#include "detection/launchers/uninstall_registry.hpp"
#include "detection/scan/walk.hpp"
#include "platform/winside/win_path.hpp"

namespace quorlane::detection::launchers {

namespace winside = platform::winside;
using providers::KnownGame;

namespace {

// The install folder and its direct subfolders.
constexpr unsigned kBattlenetSearchDepth = 2;

}  // namespace

std::string battlenet_title(std::string_view uid, std::optional<std::string_view> product_code) {
  const auto row = std::find_if(kBattlenetTitles.begin(), kBattlenetTitles.end(),
                                [uid](const BattlenetTitle& title) { return title.uid == uid; });
  // The uid wins over the product code, which is tried only when no row has this exact uid.
  if (row != kBattlenetTitles.end()) return std::string(row->title);
  if (product_code) {
    std::string code(*product_code);
    // Lower-casing makes "WoW" match the row "wow". This relies on the table's uids being lower
    // case: a row with a capital letter could not be reached by product code.
    for (char& c : code) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    const auto by_code = std::find_if(kBattlenetTitles.begin(), kBattlenetTitles.end(),
                                      [&code](const BattlenetTitle& title) { return title.uid == code; });
    if (by_code != kBattlenetTitles.end()) return std::string(by_code->title);
  }
  return "Blizzard \u2014 " + std::string(uid);
}

KnownGame battlenet_record(const winside::FileSystem& files, const BattlenetInstall& install,
                           std::string_view source) {
  KnownGame game = launcher_record(source, install.uid);
  game.name = battlenet_title(install.uid, install.product_code);
  // An entry whose folder was not found still becomes a record, with its name and commands but no
  // executables or install folder from here.
  if (install.install_folder) {
    set_install_executables(game, files, *install.install_folder, providers::kGameExeRules, kKeptProcessNames,
                            kBattlenetSearchDepth);
    game.install_dir = install.install_folder;
  }
  game.version = install.version;
  game.external_ids["battlenetUid"] = install.uid;
  if (install.version) game.external_ids["cachedVersion"] = *install.version;
  game.launch_command = "battlenet://" + install.uid;
  game.uninstall_command = "battlenet://uninstall/" + install.uid;
  return game;
}

std::vector<BattlenetInstall> read_battlenet_database(const winside::WindowsSide& windows) {
  const auto program_data = windows.env("ProgramData").unicode();
  if (!program_data) return {};
  const winside::FileSystem& files = windows.files();
  const std::string path = winside::join_path(
      winside::join_path(winside::join_path(*program_data, "Battle.net"), "Agent"), "product.db");
  if (!files.exists(path)) return {};
  const auto bytes = files.read_file(path, providers::kLibraryFileLimit);
  if (!bytes) return {};
  // The span only views the bytes read above; the installs returned hold their own strings, so
  // they may outlive the buffer.
  const std::span<const std::uint8_t> file(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                           bytes->size());
  // The callback lets the parser accept a path as the install folder only if it exists on disk
  // now.
  return read_battlenet_installs(file, [&files](std::string_view folder) { return files.exists(folder); });
}

std::vector<KnownGame> scan_battlenet(const providers::ScanContext& context,
                                      const UninstallFilter& uninstall) {
  std::vector<KnownGame> games;
  for (const BattlenetInstall& install : read_battlenet_database(context.windows)) {
    games.push_back(battlenet_record(context.windows.files(), install, context.source));
  }
  // The database records go in first, so they take precedence over registry entries with the same
  // id.
  return with_uninstall_records(context, std::move(games), uninstall);
}

}  // namespace quorlane::detection::launchers
