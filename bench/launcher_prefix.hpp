#pragma once
// A generated Wine prefix holding the games of the launchers, for the
// catalogue benchmark: each launcher's files in its real layout, registry
// hives in Wine's text form, a second drive D: in dosdevices/, and every
// game with an install folder that holds executables.
//
// The prefix also records what a bare reader must touch for the same
// games (the hives, the launchers' files, the folders the scans list), so
// that a benchmark can set the scans against reading just those.
//
// Adding a launcher: a function like add_steam_games() that writes its
// files and keys through PrefixWriter, called from the constructor with
// its share of the games.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/winside/test_prefix.hpp"

namespace quorlane::bench {

// What the scans of the prefix read: files read whole (the hives
// included), folders listed, folders whose final path is taken and paths
// whose metadata is read, as host paths.
struct TouchedPaths {
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> folders;
  std::vector<std::filesystem::path> resolved;
  std::vector<std::filesystem::path> stated;
};

// Writes files by their Windows path (drives C: and D:) and collects
// registry keys for the two hives.
class PrefixWriter {
 public:
  explicit PrefixWriter(const testing::TestPrefix& prefix);

  [[nodiscard]] std::filesystem::path host(std::string_view windows_path) const;
  // A file the scans read (recorded as touched when `read` is set).
  void file(std::string_view windows_path, std::string_view content, bool read = true);
  // An install folder with executables and a data file below it; the
  // folders are recorded as listed when `listed` is set.
  void install_folder(std::string_view windows_path, std::string_view exe_name, bool listed = true);
  // A folder the scans list.
  void listed_folder(std::string_view windows_path);

  // A key with string values, below HKLM or HKCU ("Software\..."), in the
  // native view (the 32-bit view of HKLM is Software\Wow6432Node).
  using Values = std::vector<std::pair<std::string, std::string>>;
  void machine_key(std::string_view path, const Values& values);
  void user_key(std::string_view path, const Values& values);

  // Writes system.reg and user.reg: the Windows folders' keys of the test
  // hives, then the keys collected.
  void write_hives();

  [[nodiscard]] TouchedPaths& touched() { return touched_; }

 private:
  const testing::TestPrefix& prefix_;
  std::string machine_;
  std::string user_;
  TouchedPaths touched_;
};

class GeneratedLauncherPrefix {
 public:
  // `games` spread over the launchers (Steam 25 %, the Epic Games Launcher
  // 12 %, EA 10 %, Ubisoft Connect and GOG Galaxy 8 % each, Xbox, itch,
  // Amazon Games, Playnite and Heroic 5 % each, the Riot Client and
  // Battle.net 4 % each, the registry fallback 2 %, Rockstar the rest), one
  // in ten of EA, Ubisoft, GOG, Riot, Battle.net and Amazon also in the
  // uninstall registry, Minecraft's four installations, and a quarter as
  // many uninstall entries of other programs.
  explicit GeneratedLauncherPrefix(int games = 2000);

  [[nodiscard]] const std::filesystem::path& root() const { return prefix_.root(); }
  [[nodiscard]] const TouchedPaths& touched() const { return touched_; }
  [[nodiscard]] int games() const { return games_; }

 private:
  testing::TestPrefix prefix_{false};
  TouchedPaths touched_;
  int games_ = 0;
};

// Reads every touched file whole, lists every touched folder, takes the
// final path (realpath) of every resolved one and the metadata (stat) of
// every stated one with plain POSIX calls; answers the bytes, entries,
// path bytes and metadata seen.
std::size_t bare_read(const TouchedPaths& touched);

}  // namespace quorlane::bench
