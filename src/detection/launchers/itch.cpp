/*
 * Turns each folder below the itch apps folders into at most one game record, joining what its
 * receipt says with what a search of its files finds. The scan lists an apps folder, reads a
 * receipt for each directory in it and builds the record from both. A receipt that cannot be read
 * leaves its fields absent, so the folder name and the executable search can still carry the
 * record. The records of both apps folders are gathered in one list, which goes through
 * with_paths_in_form once at the end.
 */
#include "detection/launchers/itch.hpp"

#include <limits>

#include "detection/launchers/shared.hpp"
#include "detection/scan/not_a_game.hpp"
#include "detection/scan/path_form.hpp"
#include "detection/scan/text.hpp"
#include "platform/gzip.hpp"
#include "platform/winside/unicode.hpp"
#include "platform/winside/win_path.hpp"
#include "wire/reader.hpp"

namespace quorlane::detection::launchers {

namespace winside = platform::winside;
using providers::KnownGame;

namespace {

// The receipts as written by hand or by older apps, then the packed one the
// itch app writes.
constexpr std::array<std::string_view, 3> kReceipts = {".itch/receipt.json", ".itch/receipt.json.txt",
                                                       ".itch/receipt.json.gz"};

// The string at a path of member names, if every step is there.
std::optional<std::string> string_at(const wire::Json& document,
                                     std::initializer_list<std::string_view> path) {
  // The null test must come before the next step, which dereferences the pointer. A missing member
  // and a last value that is not a string both give nothing, so callers need no test of their own
  // for the receipt's layout.
  const wire::Json* value = &document;
  for (const std::string_view key : path) {
    value = value->find(key);
    if (value == nullptr) return std::nullopt;
  }
  if (!value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

bool is_receipt_executable(std::string_view name) {
  // Lower-casing first lets "UNINS000.EXE" be refused as "unins000.exe". The whole listed path is
  // searched, so "setup/game.exe" is refused for its folder too.
  const std::string lowered = providers::to_lower_unicode(name);
  return lowered.ends_with(".exe") && lowered.find("unins") == std::string::npos &&
         lowered.find("setup") == std::string::npos;
}

// The executable the receipt names: its first listed executable that is no
// helper (not_a_game.hpp). A listed path's file name tells a helper.
class ReceiptExecutable {
 public:
  void consider(std::string_view name) {
    // Once a name is taken, later ones are ignored, so the order of the receipt's list decides.
    if (game_ || !is_receipt_executable(name)) return;
    const auto file = platform::winside::last_named_component(name);
    if (providers::is_helper_executable(file ? *file : name)) return;
    // Keeps the name as listed, folders included, because itch_record looks it up below the game
    // folder.
    game_ = name;
  }
  [[nodiscard]] std::optional<std::string> chosen() const { return game_; }

 private:
  std::optional<std::string> game_;
};

void read_files(const wire::Json& document, ItchReceipt& receipt) {
  const wire::Json* files = document.find("files");
  if (files == nullptr || !files->is_array()) return;
  std::uint64_t total = 0;
  ReceiptExecutable executable;
  for (const wire::Json& file : files->elements()) {
    // The itch app lists the files as their relative paths alone.
    if (file.is_string()) {
      // Such an entry carries no size, so a list of bare paths leaves the total at 0 and
      // total_size absent.
      executable.consider(file.as_string());
      continue;
    }
    if (!file.is_object()) continue;
    if (const auto size = file.find("size"); size != nullptr && size->is_number_unsigned()) {
      const auto bytes = size->as_u64();
      // Compares with the room left instead of adding first, since an unsigned sum would wrap to a
      // small number. With 10 bytes of room and a file of 25, the total stays at the maximum.
      total = bytes > std::numeric_limits<std::uint64_t>::max() - total
                  ? std::numeric_limits<std::uint64_t>::max()
                  : total + bytes;
    }
    if (const auto name = file.find("name"); name != nullptr && name->is_string())
      executable.consider(name->as_string());
  }
  receipt.executable = executable.chosen();
  if (total > 0) receipt.total_size = total;
}

KnownGame itch_record(const winside::FileSystem& files, std::string_view source,
                      const std::string& folder_name, const std::string& folder, ItchReceipt receipt) {
  // The id's slug comes from the folder name even when the receipt has a title, so it is the same
  // with or without a receipt.
  KnownGame game = launcher_record(source, providers::slugify_title(folder_name));
  game.name = receipt.title ? std::move(*receipt.title) : itch_folder_title(folder_name);
  // The search runs before the receipt's executable is tried, so its choice stands when the
  // receipt names a file that named_executable does not find.
  set_install_executables(game, files, folder, kItchExeRules);
  // The receipt's executable first, when it is in the folder.
  if (receipt.executable) {
    if (auto named = named_executable(files, folder, *receipt.executable)) {
      game.executable_path = std::move(named);
      lead_with_executable(game);
    }
  }
  game.install_dir = folder;
  game.external_ids["itchSlug"] = folder_name;
  if (receipt.cave_id) {
    game.external_ids["itchCaveId"] = *receipt.cave_id;
    game.launch_command = "itch://caves/" + *receipt.cave_id + "/launch";
    game.uninstall_command = "itch://caves/" + *receipt.cave_id + "/uninstall";
  }
  game.install_size_bytes = receipt.total_size;
  game.version = std::move(receipt.version);
  return game;
}

}  // namespace

void find_itch_executables(const winside::FileSystem& files, std::string_view folder, unsigned depth,
                           std::vector<std::string>& names) {
  providers::find_executables(files, folder, depth, kItchExeRules, names);
}

ItchReceipt read_itch_receipt(const winside::FileSystem& files, std::string_view game_folder) {
  ItchReceipt receipt;
  // A candidate that is absent, unreadable, not unpackable or not JSON passes the turn to the next
  // one; when all fail, the receipt is returned empty.
  for (const std::string_view candidate : kReceipts) {
    const std::string path = winside::join_path(game_folder, candidate);
    if (!files.exists(path)) continue;
    auto bytes = files.read_file(path, providers::kManifestFileLimit);
    if (!bytes) continue;
    if (candidate.ends_with(".gz")) {
      // The limit is given again for the unpacked text, because a small gzip file can unpack to a
      // far larger one.
      bytes = platform::gunzip(*bytes, providers::kManifestFileLimit);
      if (!bytes) continue;
    }
    const auto document = wire::parse_json(*bytes);
    if (!document) continue;
    receipt.title = string_at(*document, {"cave", "game", "title"});
    // The itch app's own receipt names the game at its top level.
    if (!receipt.title && document->find("cave") == nullptr)
      receipt.title = string_at(*document, {"game", "title"});
    receipt.cave_id = string_at(*document, {"cave", "id"});
    receipt.version = string_at(*document, {"upload", "build", "version"});
    read_files(*document, receipt);
    // Stops even when the parsed receipt gave no field, so one result never mixes values of two
    // receipts.
    break;
  }
  return receipt;
}

std::string itch_folder_title(std::string_view folder_name) {
  std::string title;
  while (!folder_name.empty()) {
    // Without a further separator, end is npos and substr takes the whole rest. Empty pieces are
    // skipped, so "my-cool__game" becomes "My Cool Game", and a name of separators alone gives an
    // empty title.
    const std::size_t end = folder_name.find_first_of("-_");
    const std::string_view piece = folder_name.substr(0, end);
    if (!piece.empty()) {
      if (!title.empty()) title.push_back(' ');
      title += providers::upper_first_char(piece);
    }
    // Must leave before the next line: npos + 1 wraps to 0, nothing would be removed and the loop
    // would not end.
    if (end == std::string_view::npos) break;
    folder_name.remove_prefix(end + 1);
  }
  return title;
}

std::vector<std::string> itch_apps_folders(const winside::WindowsSide& windows) {
  std::vector<std::string> apps_folders;
  for (const char* variable : {"APPDATA", "USERPROFILE"}) {
    const auto base = windows.env(variable).unicode();
    // An unset variable skips only its own folder; the other is still tried.
    if (!base) continue;
    std::string apps = winside::join_path(winside::join_path(*base, "itch"), "apps");
    if (windows.files().exists(apps)) apps_folders.push_back(std::move(apps));
  }
  return apps_folders;
}

std::vector<KnownGame> scan_itch(const providers::ScanContext& context) {
  const winside::WindowsSide& windows = context.windows;
  const winside::FileSystem& files = windows.files();
  std::vector<KnownGame> games;
  for (const std::string& apps : itch_apps_folders(windows)) {
    const auto listing = files.list_entry_types(apps);
    if (!listing) continue;
    for (const winside::TypedEntry& entry : *listing) {
      // Loose files beside the game folders are passed over, as are names that are not valid
      // UTF-8, since the name goes into the record as text.
      if (!entry.directory || !winside::is_valid_utf8(entry.name)) continue;
      KnownGame game =
          itch_record(files, context.source, entry.name, entry.path, read_itch_receipt(files, entry.path));
      // Tested only after the record is built, because either the search or the receipt's
      // executable may have supplied a process name.
      if (game.process_names.empty()) continue;
      games.push_back(std::move(game));
    }
  }
  return providers::with_paths_in_form(windows, std::move(games));
}

}  // namespace quorlane::detection::launchers
