// The detection service in the program's own set-up, on a Wine prefix made
// by real Wine (one per test run, copied here): a game started through
// `wine` is announced within a tick and its end too, also when its parent
// never reaps it; an unknown "-Win64-Shipping" game is scored, cached,
// named and still named after a restart; the launchers' services, overlays,
// anti-cheat and crash reporters running beside a game are never games; a
// burst of writes in a watched launcher folder is one rescan; games
// installed and uninstalled through the registry (`wine reg`) are listed
// and gone after a rescan and, without one, once the watcher's window has
// passed; a restart publishes the cached catalogue before any provider is
// scanned.
// The restarts run the harness program (quorlane_bridge_harness
// --with-detection --events).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "detection/cache_files.hpp"
#include "detection/unknown_games.hpp"
#include "main/bridge_harness.hpp"
#include "main/detection_setup.hpp"
#include "main/startup.hpp"
#include "platform/whole_file.hpp"
#include "wire/reader.hpp"

namespace quorlane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kTemplate = fs::path(QUORLANE_BINARY_DIR) / "wine-detection";

struct Event {
  std::string name;
  std::string payload;
  std::chrono::steady_clock::time_point at;
};

// The run's folders: a copy of the prefix and the per-user data home.
struct World {
  fs::path root;
  fs::path prefix() const { return root / "prefix"; }
  fs::path data_home() const { return root / "data"; }
  fs::path home() const { return root / "home"; }
  fs::path data_dir() const { return data_home() / "com.quorlane.pc"; }
};

// Programs that are no games, by their folder below C: and their file.
const std::vector<std::pair<std::string, std::string>>& helper_programs() {
  static const std::vector<std::pair<std::string, std::string>> programs = {
      {"Program Files (x86)/Epic Games/Epic Online Services", "EpicOnlineServicesUserHelper.exe"},
      {"Program Files (x86)/Epic Games/Epic Online Services", "EpicOnlineServicesHost.exe"},
      {"Program Files (x86)/Epic Games/Epic Online Services", "EOSOverlayRenderer-Win64-Shipping.exe"},
      {"Riot Games/Riot Client/RiotClientElectron", "Riot Client.exe"},
      {"Program Files/Rockstar Games/Launcher", "LauncherPatcher.exe"},
      {"Program Files/Rockstar Games/Launcher", "RockstarSteamHelper.exe"},
      {"Program Files/EA/AC", "EAAntiCheat.GameService.exe"},
      {"Games/Racer", "EAAntiCheat.GameServiceLauncher.exe"},
      {"Games/Racer", "BsSndRpt64.exe"},
      {"Games/Racer", "BlizzardError.exe"},
  };
  return programs;
}

// Set once the run's folders exist, so that the clean-up never makes them.
fs::path made_root;

World& world() {
  static World w = [] {
    std::string pattern = (fs::temp_directory_path() / "quorlane-wine-XXXXXX").string();
    World made{::mkdtemp(pattern.data())};
    made_root = made.root;
    fs::copy(kTemplate / "prefix", made.prefix(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path c = made.prefix() / "drive_c";
    // A game the local scan finds (the engine package marks it) and one it
    // does not, but that scores as a probable game when it runs.
    fs::create_directories(c / "Games/Racer");
    fs::copy_file(kTemplate / "game.exe", c / "Games/Racer/Racer.exe");
    std::ofstream(c / "Games/Racer/Racer.pak") << "pak";
    // What real installs run beside games, in their real folders: the
    // launchers' services, web helpers, overlays and patchers, anti-cheat
    // services and their launchers, crash reporters (some in the game's
    // own folder).
    for (const auto& [folder, exe] : helper_programs()) {
      fs::create_directories(c / folder);
      fs::copy_file(kTemplate / "game.exe", c / folder / exe);
    }
    fs::create_directories(c / "Odd/Games");
    fs::copy_file(kTemplate / "game.exe", c / "Odd/Games/Odd-Win64-Shipping.exe");
    // A launcher folder that the watcher watches.
    fs::create_directories(c / "Program Files (x86)/Steam/steamapps");
    // The launchers' own folders of GOG Galaxy, EA and Ubisoft Connect, so
    // that their scans are served from the cache while nothing changes.
    fs::create_directories(c / "ProgramData/GOG.com/Galaxy");
    fs::create_directories(c / "ProgramData/EA Desktop");
    for (const auto& user : fs::directory_iterator(c / "users")) {
      if (user.path().filename() != "Public" && fs::is_directory(user.path() / "AppData/Local"))
        fs::create_directories(user.path() / "AppData/Local/Ubisoft Game Launcher");
    }
    // Steam for Linux in the player's home: a game that Proton would run,
    // and Proton itself, whose programs are Linux ones (a copy of sleep
    // stands in for its wineserver).
    const fs::path steamapps = made.home() / ".local/share/Steam/steamapps";
    fs::create_directories(steamapps / "common/Hades");
    fs::copy_file(kTemplate / "game.exe", steamapps / "common/Hades/Hades.exe");
    std::ofstream(steamapps / "appmanifest_1145360.acf")
        << "\"AppState\"\n{"
           "\n\t\"appid\"\t\t\"1145360\"\n\t\"name\"\t\t\"Hades\"\n\t\"installdir\"\t\t\"Hades\"\n}\n";
    fs::create_directories(steamapps / "common/Proton 8.0/files/bin");
    std::ofstream(steamapps / "common/Proton 8.0/toolmanifest.vdf") << "\"manifest\"\n{\n}\n";
    fs::copy_file("/bin/sleep", steamapps / "common/Proton 8.0/files/bin/wineserver");
    std::ofstream(steamapps / "appmanifest_2348590.acf")
        << "\"AppState\"\n{\n\t\"appid\"\t\t\"2348590\"\n\t\"name\"\t\t\"Proton 8.0\"\n\t\"installdir\"\t\t"
           "\"Proton 8.0\"\n}\n";
    ::setenv("HOME", made.home().c_str(), 1);
    ::setenv("WINEPREFIX", made.prefix().c_str(), 1);
    ::setenv("WINEDEBUG", "-all", 1);
    ::setenv("XDG_DATA_HOME", made.data_home().c_str(), 1);
    return made;
  }();
  return w;
}

// A Windows program started as a player would: `wine Name.exe SECONDS` in
// its folder. The process id is the program's.
pid_t start_under_wine(const fs::path& folder, const std::string& exe, int seconds) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(folder.c_str()) != 0) ::_exit(127);
    const std::string arg = std::to_string(seconds);
    ::execlp("wine", "wine", exe.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Runs `lines` as one batch file of the prefix's cmd (one Wine start for
// them all); the numbers of the lines whose command failed (all of them if
// the batch did not run to its end).
std::vector<std::size_t> run_batch(const std::vector<std::string>& lines) {
  std::string batch = "@echo off\r\n";
  for (std::size_t i = 0; i < lines.size(); ++i)
    batch += lines[i] + "\r\nif errorlevel 1 echo failed " + std::to_string(i) + "\r\n";
  batch += "echo ran to the end\r\n";
  std::ofstream(world().prefix() / "drive_c/registry.bat", std::ios::binary) << batch;
  const fs::path said = world().prefix() / "drive_c/registry.out";
  fs::remove(said);
  const std::string env = "env WINEPREFIX='" + world().prefix().string() + "' WINEDEBUG=-all ";
  (void)std::system((env + "wine cmd /c 'C:\\registry.bat' >'" + said.string() + "' 2>/dev/null").c_str());
  std::vector<std::size_t> failed;
  bool ended = false;
  std::ifstream in(said);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("failed ")) failed.push_back(std::stoul(line.substr(7)));
    ended = ended || line.starts_with("ran to the end");
  }
  if (!ended) {
    failed.clear();
    for (std::size_t i = 0; i < lines.size(); ++i) failed.push_back(i);
  }
  return failed;
}

// Runs `lines` in the prefix, then waits until the prefix's server has
// ended, so that Wine has written the hives. A line whose command failed
// is run once more; the test fails, naming it, if it fails again.
void run_in_prefix(const std::vector<std::string>& lines) {
  std::vector<std::string> again;
  for (const std::size_t i : run_batch(lines)) again.push_back(lines.at(i));
  for (const std::string& line : again) std::cerr << "run again in the prefix: " << line << "\n";
  if (!again.empty()) {
    for (const std::size_t i : run_batch(again))
      ADD_FAILURE() << "failed twice in the prefix: " << again.at(i);
  }
  const std::string env = "env WINEPREFIX='" + world().prefix().string() + "' WINEDEBUG=-all ";
  ASSERT_EQ(std::system((env + "wineserver -w").c_str()), 0);
}

struct Harness {
  int status = -1;
  std::vector<std::string> lines;
};

// The harness program with --with-detection --events, its output lines.
Harness run_harness(const std::string& command, const std::string& json, const fs::path& data_home) {
  const fs::path program = fs::path(QUORLANE_BINARY_DIR) / "tests/main/quorlane_bridge_harness";
  const std::string line = "env XDG_DATA_HOME='" + data_home.string() + "' QT_QPA_PLATFORM=offscreen '" +
                           program.string() + "' " + command + " --json '" + json +
                           "' --with-detection --ready-timeout 120 --events 2>/dev/null";
  Harness out;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return out;
  std::string current;
  for (int c = std::fgetc(pipe); c != EOF; c = std::fgetc(pipe)) {
    if (c == '\n') {
      out.lines.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(c));
    }
  }
  out.status = ::pclose(pipe);
  return out;
}

// The launchers that read the registry, each with a game installed the way
// its installer leaves it: the keys (in the 32-bit view where its 32-bit
// installer writes them) and the game's folder.
struct RegistryGame {
  std::string_view list;     // the provider list it shows in
  std::string_view source;   // the source its records carry
  std::string_view game_id;  // its id in that list
  fs::path folder;           // below drive_c
  std::string key;
  std::vector<std::pair<std::string, std::string>> values;
  bool wow32 = false;
};

const std::vector<RegistryGame>& registry_games() {
  static const std::vector<RegistryGame> games = {
      {"gog",
       "gog",
       "1400000000",
       "GOG Games/Late Quest",
       R"(HKLM\SOFTWARE\GOG.com\Games\1400000000)",
       {{"gameName", "Late Quest"},
        {"path", R"(C:\GOG Games\Late Quest)"},
        {"exe", R"(C:\GOG Games\Late Quest\quest.exe)"}},
       true},
      {"ubisoft",
       "ubisoft",
       "4711",
       "Ubisoft Games/Far Shore",
       R"(HKLM\SOFTWARE\Ubisoft\Launcher\Installs\4711)",
       {{"InstallDir", R"(C:\Ubisoft Games\Far Shore)"}},
       true},
      {"ea",
       "ea",
       "late-racer-ea",
       "Program Files/EA Games/Late Racer EA",
       R"(HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\{EA-1400})",
       {{"DisplayName", "Late Racer EA"},
        {"Publisher", "Electronic Arts"},
        {"InstallLocation", R"(C:\Program Files\EA Games\Late Racer EA)"}}},
      {"rockstar",
       "rockstar",
       "late-heist",
       "Program Files/Rockstar Games/Late Heist",
       R"(HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Late Heist)",
       {{"DisplayName", "Late Heist"},
        {"Publisher", "Rockstar Games"},
        {"InstallLocation", R"(C:\Program Files\Rockstar Games\Late Heist)"}},
       true},
      // The uninstall registry's own provider, from the user's hive.
      {"local",
       "launcher",
       "late-vault",
       "Program Files/Bethesda.net Launcher/games/Late Vault",
       R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Late Vault)",
       {{"DisplayName", "Late Vault"},
        {"InstallLocation", R"(C:\Program Files\Bethesda.net Launcher\games\Late Vault)"}}},
  };
  return games;
}

class DetectionWithWine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      (void)world();
    } catch (const std::exception& error) {
      world_error_ = error.what();
      return;
    }
    ensure_core_application();
    main_app::install_catalog_providers();
    harness_ = new BridgeHarness();
    const auto handle = harness_->handle();
    handle.state<main_app::DetectionHost>().observe(
        handle, [](std::string_view name, const std::string& payload) {
          const std::lock_guard<std::mutex> hold(mutex_);
          events_.push_back({std::string(name), payload, std::chrono::steady_clock::now()});
          changed_.notify_all();
        });
    main_app::start_detection(handle);
  }
  static void TearDownTestSuite() {
    if (harness_ == nullptr) return;
    const std::string kill =
        "env WINEPREFIX='" + world().prefix().string() + "' wineserver -k >/dev/null 2>&1";
    (void)std::system(kill.c_str());
  }

  // Without the run's folders no test of the suite can run.
  void SetUp() override {
    if (harness_ == nullptr) GTEST_FAIL() << "the run's folders could not be made: " << world_error_;
  }

  // The first event after `from` whose name is `name` and whose payload
  // holds `part`, waited for at most `limit`.
  static std::optional<Event> wait_for(std::string_view name, std::string_view part, std::size_t from,
                                       std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Event> found;
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        if (events_[i].name == name && events_[i].payload.find(part) != std::string::npos) {
          found = events_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  static std::size_t event_count() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return events_.size();
  }
  static std::vector<Event> events_since(std::size_t from) {
    const std::lock_guard<std::mutex> hold(mutex_);
    return {events_.begin() + static_cast<std::ptrdiff_t>(std::min(from, events_.size())), events_.end()};
  }

  static void install() {
    std::vector<std::string> lines;
    for (const RegistryGame& game : registry_games()) {
      const fs::path folder = world().prefix() / "drive_c" / game.folder;
      fs::create_directories(folder);
      std::ofstream(folder / (std::string(game.game_id) + ".exe")) << "MZ";
      for (const auto& [name, data] : game.values) {
        lines.push_back("reg add \"" + game.key + "\" /v " + name + " /t REG_SZ /d \"" + data + "\" /f" +
                        (game.wow32 ? " /reg:32" : ""));
      }
    }
    run_in_prefix(lines);
  }
  static void uninstall() {
    std::vector<std::string> lines;
    for (const RegistryGame& game : registry_games()) {
      fs::remove_all(world().prefix() / "drive_c" / game.folder);
      lines.push_back("reg delete \"" + game.key + "\" /f" + (game.wow32 ? " /reg:32" : ""));
    }
    run_in_prefix(lines);
  }
  // The games of the table that their lists show, as "<list>:<id>", each
  // from its own provider's records.
  static std::vector<std::string> listed() {
    std::vector<std::string> found;
    for (const RegistryGame& game : registry_games()) {
      const auto list = wire::parse_json(
          harness_->send_json("providers_list_games", R"({"providerId":")" + std::string(game.list) + R"("})")
              .value);
      if (!list) continue;
      for (const auto& entry : list->elements()) {
        if (entry["providerGameId"] != game.game_id) continue;
        for (const auto& source : entry["sources"].elements()) {
          if (source == game.source)
            found.push_back(std::string(game.list) + ":" + std::string(game.game_id));
        }
      }
    }
    return found;
  }
  static std::vector<std::string> all_listed() {
    std::vector<std::string> all;
    for (const RegistryGame& game : registry_games())
      all.push_back(std::string(game.list) + ":" + std::string(game.game_id));
    return all;
  }
  // Whether each provider of the last build was served from the cache.
  static std::map<std::string, bool> cached() {
    std::map<std::string, bool> out;
    const auto dump = wire::parse_json(harness_->send_json("detection_debug_dump", "{}").value);
    if (!dump) return out;
    for (const auto& row : (*dump)["providers"].elements())
      out[std::string(row["id"].as_string())] = row["cached"] == true;
    return out;
  }
  // Waits for the watcher's rescans from event `from` on (no other rescan
  // runs meanwhile) until `done` holds after one of them; answers the
  // payload of that one.
  static std::optional<std::string> watcher_rescan_until(std::size_t from,
                                                         const std::function<bool()>& done) {
    for (int rescans = 0; rescans < 4; ++rescans) {
      std::unique_lock<std::mutex> lock(mutex_);
      std::optional<std::size_t> at;
      changed_.wait_for(lock, 60s, [&] {
        for (std::size_t i = from; i < events_.size(); ++i) {
          if (events_[i].name == "detection://catalog-updated" &&
              events_[i].payload.find(R"("trigger":"fs-watch")") != std::string::npos) {
            at = i;
            return true;
          }
        }
        return false;
      });
      if (!at) return std::nullopt;
      const std::string payload = events_[*at].payload;
      from = *at + 1;
      lock.unlock();
      if (done()) return payload;
    }
    return std::nullopt;
  }

  static inline BridgeHarness* harness_ = nullptr;
  static inline std::string world_error_;
  static inline std::mutex mutex_;
  static inline std::condition_variable changed_;
  static inline std::vector<Event> events_;
};

TEST_F(DetectionWithWine, AGameStartedThroughWineIsAnnouncedWithinATickAndItsEndToo) {
  ASSERT_TRUE(wait_for("detection://catalog-updated", "deep-scan-complete", 0, 120s)) << "the full catalogue";
  const auto dump = wire::parse_json(harness_->send_json("detection_debug_dump", "{}").value);
  ASSERT_TRUE(dump);
  bool listed = false;
  for (const auto& entry : (*dump)["catalogSample"].elements()) listed |= entry["id"] == "local:racer";
  ASSERT_TRUE(listed) << wire::dump_json(*dump);

  const std::size_t from = event_count();
  const auto launched = std::chrono::steady_clock::now();
  const pid_t pid = start_under_wine(world().prefix() / "drive_c/Games/Racer", "Racer.exe", 8);
  const auto started = wait_for("detection://started", R"("id":"local:racer")", from, 60s);
  ASSERT_TRUE(started) << "no start announced";
  const auto game = wire::parse_json(started->payload);
  EXPECT_EQ((*game)["pid"], pid) << started->payload;
  EXPECT_EQ((*game)["exeName"], "Racer.exe");
  EXPECT_EQ((*game)["exePath"], R"(C:\Games\Racer\Racer.exe)") << "the Windows path, never the loader's";
  EXPECT_EQ((*game)["known"], true);
  // The process shows as the game as soon as Wine runs it (at most a few
  // seconds in a fresh prefix); a tick comes every 3 seconds.
  EXPECT_LT(started->at - launched, 15s);

  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const auto exited = std::chrono::steady_clock::now();
  const auto stopped = wait_for("detection://stopped", R"("id":"local:racer")", from, 20s);
  ASSERT_TRUE(stopped) << "no stop announced";
  EXPECT_GT(stopped->at, exited - 1s);
  EXPECT_LT(stopped->at - exited, 4s) << "within one tick after the game ended";
  EXPECT_EQ((*wire::parse_json(stopped->payload))["pid"], pid);
}

// A game started by a Linux parent that never waits for it (a script
// launcher that goes on running) stays a zombie once it has ended; it is
// stopped all the same.
TEST_F(DetectionWithWine, AGameItsParentNeverReapsIsReportedStoppedWithinTwoTicks) {
  ASSERT_TRUE(wait_for("detection://catalog-updated", "deep-scan-complete", 0, 120s)) << "the full catalogue";
  const std::size_t from = event_count();
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const std::string folder = (world().prefix() / "drive_c/Games/Racer").string();
  const pid_t launcher = ::fork();
  if (launcher == 0) {
    ::close(pipe_ends[0]);
    const pid_t game = ::fork();
    if (game == 0) {
      if (::chdir(folder.c_str()) != 0) ::_exit(127);
      ::execlp("wine", "wine", "Racer.exe", "8", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)!::write(pipe_ends[1], &game, sizeof game);
    ::close(pipe_ends[1]);
    // The launcher goes on as another program, which knows nothing of its child.
    ::execlp("sleep", "sleep", "120", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  pid_t game = 0;
  ASSERT_EQ(::read(pipe_ends[0], &game, sizeof game), static_cast<ssize_t>(sizeof game));
  ::close(pipe_ends[0]);
  const auto end_launcher = [launcher] {
    ::kill(launcher, SIGKILL);
    ::waitpid(launcher, nullptr, 0);
  };

  const auto started = wait_for("detection://started", R"("id":"local:racer")", from, 60s);
  if (!started) end_launcher();
  ASSERT_TRUE(started) << "no start announced";
  EXPECT_EQ((*wire::parse_json(started->payload))["pid"], game);
  // The game has ended once the kernel shows it as a zombie.
  const auto zombie = [game] {
    std::ifstream stat("/proc/" + std::to_string(game) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return close != std::string::npos && text.compare(close, 3, ") Z") == 0;
  };
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!zombie() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
  const auto ended = std::chrono::steady_clock::now();
  const bool was_zombie = zombie();
  const auto stopped = wait_for("detection://stopped", R"("id":"local:racer")", from, 20s);
  const bool still_zombie = zombie();
  end_launcher();
  ASSERT_TRUE(was_zombie) << "the game did not end";
  ASSERT_TRUE(stopped) << "no stop announced for the ended game";
  EXPECT_TRUE(still_zombie) << "nobody reaped it meanwhile";
  EXPECT_EQ((*wire::parse_json(stopped->payload))["pid"], game);
  EXPECT_LT(stopped->at - ended, 2 * 3s + 1s) << "within two ticks after the game ended";
}

TEST_F(DetectionWithWine,
       RegistryInstallsAreListedAndGoneAfterTheNextRescanAndWithoutOneAfterTheWatchersWindow) {
  ASSERT_TRUE(wait_for("detection://catalog-updated", "deep-scan-complete", 0, 120s)) << "the full catalogue";
  EXPECT_EQ(harness_->send_json("detection_rescan_now", "{}"), (HarnessAnswer{"ok", "true"}));
  const auto before = cached();
  for (const char* id : {"gog", "ubisoft", "ea"})
    EXPECT_TRUE(before.at(id)) << id << " is served from the cache while nothing changes";
  ASSERT_EQ(listed(), std::vector<std::string>{});

  // The next rescan of any kind.
  install();
  EXPECT_EQ(harness_->send_json("detection_rescan_now", "{}"), (HarnessAnswer{"ok", "true"}));
  EXPECT_EQ(listed(), all_listed()) << "installed";
  uninstall();
  EXPECT_EQ(harness_->send_json("detection_rescan_now", "{}"), (HarnessAnswer{"ok", "true"}));
  EXPECT_EQ(listed(), std::vector<std::string>{}) << "uninstalled";

  // Without a rescan: the hives Wine wrote start one.
  std::size_t from = event_count();
  install();
  const auto installed = watcher_rescan_until(from, [] { return listed() == all_listed(); });
  ASSERT_TRUE(installed) << "no rescan listed them; listed: " << ::testing::PrintToString(listed());
  for (const char* id : {"gog", "ubisoft", "ea", "rockstar", "legacy"}) {
    EXPECT_NE(installed->find('"' + std::string(id) + '"'), std::string::npos) << *installed;
  }
  from = event_count();
  uninstall();
  const auto uninstalled = watcher_rescan_until(from, [] { return listed().empty(); });
  ASSERT_TRUE(uninstalled) << "no rescan let them go; listed: " << ::testing::PrintToString(listed());
}

TEST_F(DetectionWithWine, ServicesOverlaysAntiCheatAndReportersBesideARunningGameAreNoGames) {
  ASSERT_TRUE(wait_for("detection://catalog-updated", "deep-scan-complete", 0, 120s)) << "the full catalogue";
  const auto local =
      wire::parse_json(harness_->send_json("providers_list_games", R"({"providerId":"local"})").value);
  ASSERT_TRUE(local && local->is_array());
  for (const auto& game : local->elements()) {
    const std::string path(game["installPath"].is_string() ? game["installPath"].as_string() : "");
    for (const char* folder :
         {"Epic Online Services", "RiotClientElectron", R"(Rockstar Games\Launcher)", R"(EA\AC)"})
      EXPECT_EQ(path.find(folder), std::string::npos) << "listed: " << wire::dump_json(game);
  }

  const std::size_t from = event_count();
  const pid_t game = start_under_wine(world().prefix() / "drive_c/Games/Racer", "Racer.exe", 60);
  ASSERT_TRUE(wait_for("detection://started", R"("id":"local:racer")", from, 60s)) << "the game is announced";
  std::vector<pid_t> helpers;
  for (const auto& [folder, exe] : helper_programs())
    helpers.push_back(start_under_wine(world().prefix() / "drive_c" / folder, exe, 60));
  // Each helper shows under its own Windows path, then runs for two ticks.
  for (std::size_t i = 0; i < helpers.size(); ++i) {
    const std::string& exe = helper_programs()[i].second;
    const auto until = std::chrono::steady_clock::now() + 60s;
    const auto command_line = [pid = helpers[i]] {
      std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    };
    while (command_line().find(exe) == std::string::npos && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100ms);
    EXPECT_NE(command_line().find(exe), std::string::npos) << exe << " does not run";
  }
  std::this_thread::sleep_for(7s);
  const auto snapshot = wire::parse_json(harness_->send_json("detection_snapshot", "{}").value);
  ASSERT_TRUE(snapshot) << "no snapshot";
  EXPECT_EQ((*snapshot)["primary"]["pid"], game) << wire::dump_json(*snapshot);
  for (const auto& running : (*snapshot)["running"].elements()) {
    EXPECT_EQ(std::count(helpers.begin(), helpers.end(), running["pid"].as_i64()), 0)
        << "running: " << wire::dump_json(running);
  }

  // The game ends while its reporter and anti-cheat launcher run on: it
  // has stopped.
  ::kill(game, SIGKILL);
  ::waitpid(game, nullptr, 0);
  EXPECT_TRUE(wait_for("detection://stopped", R"("id":"local:racer")", from, 20s))
      << "a helper in its folder keeps the game running";
  for (const Event& e : events_since(from)) {
    if (e.name != "detection://started") continue;
    const auto started = wire::parse_json(e.payload);
    EXPECT_EQ(std::count(helpers.begin(), helpers.end(), (*started)["pid"].as_i64()), 0)
        << "taken for a game: " << e.payload;
  }
  for (const pid_t pid : helpers) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "a helper was not running all along";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  const auto cached = detection::load_unknown_cache(world().data_dir() / "detection-unknown-cache.json");
  for (const auto& [folder, exe] : helper_programs()) {
    std::string path = "C:\\" + folder + "\\" + exe;
    std::replace(path.begin(), path.end(), '/', '\\');
    EXPECT_FALSE(cached && cached->contains(detection::unknown_game_id(path))) << "cached: " << path;
  }
}

TEST_F(DetectionWithWine, AProtonGameOfSteamForLinuxIsAnnouncedAndProtonsOwnProgramsAreNot) {
  ASSERT_TRUE(wait_for("detection://catalog-updated", "deep-scan-complete", 0, 120s)) << "the full catalogue";
  const auto listed =
      wire::parse_json(harness_->send_json("providers_list_games", R"({"providerId":"steam"})").value);
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& game : listed->elements()) ids.emplace_back(game["providerGameId"].as_string());
  EXPECT_EQ(ids, std::vector<std::string>{"1145360"}) << "Proton is no game";

  const std::size_t from = event_count();
  const fs::path bin = world().home() / ".local/share/Steam/steamapps/common/Proton 8.0/files/bin";
  const pid_t tool = ::fork();
  if (tool == 0) {
    ::execl((bin / "wineserver").c_str(), "wineserver", "20", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const pid_t pid =
      start_under_wine(world().home() / ".local/share/Steam/steamapps/common/Hades", "Hades.exe", 8);
  const auto started = wait_for("detection://started", R"("id":"steam:1145360")", from, 60s);
  ASSERT_TRUE(started) << "no start announced";
  const auto game = wire::parse_json(started->payload);
  EXPECT_EQ((*game)["pid"], pid);
  EXPECT_EQ((*game)["exePath"], "Z:" + [] {
    std::string text = (world().home() / ".local/share/Steam/steamapps/common/Hades/Hades.exe").string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
  }()) << "its Linux folder through Z:";
  EXPECT_EQ((*game)["known"], true);
  std::this_thread::sleep_for(7s);  // two more ticks
  for (const Event& e : events_since(from)) {
    if (e.name != "detection://started") continue;
    EXPECT_NE((*wire::parse_json(e.payload))["pid"], tool)
        << "Proton's program was taken for a game: " << e.payload;
  }
  ::kill(tool, SIGKILL);
  ::waitpid(tool, nullptr, 0);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(DetectionWithWine, AnUnknownGameIsScoredCachedNamedAndStillNamedAfterARestart) {
  const std::string id = detection::unknown_game_id(R"(C:\Odd\Games\Odd-Win64-Shipping.exe)");
  const std::size_t from = event_count();
  const pid_t pid = start_under_wine(world().prefix() / "drive_c/Odd/Games", "Odd-Win64-Shipping.exe", 40);
  const auto started = wait_for("detection://started", id, from, 60s);
  ASSERT_TRUE(started) << "no unknown game announced";
  const auto game = wire::parse_json(started->payload);
  EXPECT_EQ((*game)["name"], "Odd");
  EXPECT_EQ((*game)["known"], false);
  EXPECT_EQ((*game)["source"], "unknown");
  const auto cached = detection::load_unknown_cache(world().data_dir() / "detection-unknown-cache.json");
  ASSERT_TRUE(cached && cached->contains(id)) << (cached ? "not in the cache" : cached.error());
  EXPECT_FLOAT_EQ(cached->at(id).confidence, 0.70F);

  EXPECT_EQ(harness_->send_json("detection_identify_unknown", R"({"id":")" + id + R"(","name":"Odd Racer"})"),
            (HarnessAnswer{"ok", "true"}));
  EXPECT_EQ(detection::load_unknown_cache(world().data_dir() / "detection-unknown-cache.json")
                ->at(id)
                .user_labelled_name,
            "Odd Racer");

  // A second program start reads the name back; its rescan's tick sees the
  // running game under it.
  const Harness restart = run_harness("detection_rescan_now", "{}", world().data_home());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_EQ(restart.status, 0);
  ASSERT_FALSE(restart.lines.empty());
  EXPECT_EQ(restart.lines.back(), "ok true");
  bool named = false;
  for (const auto& line : restart.lines) {
    named |= line.starts_with("event detection://started ") && line.find(id) != std::string::npos &&
             line.find(R"("name":"Odd Racer")") != std::string::npos;
  }
  EXPECT_TRUE(named) << "the restarted service knows the name";
}

TEST_F(DetectionWithWine, ABurstOfWritesInAWatchedFolderIsOneRescan) {
  const fs::path steamapps = world().prefix() / "drive_c/Program Files (x86)/Steam/steamapps";
  const std::size_t from = event_count();
  for (int i = 0; i < 100; ++i) std::ofstream(steamapps / ("appmanifest_" + std::to_string(i) + ".acf")) << i;
  ASSERT_TRUE(wait_for("detection://catalog-updated", "fs-watch", from, 30s));
  std::this_thread::sleep_for(4s);  // two more windows in which nothing may come
  std::vector<std::string> rescans;
  for (const Event& e : events_since(from)) {
    if (e.name == "detection://catalog-updated" && e.payload.find("fs-watch") != std::string::npos)
      rescans.push_back(e.payload);
  }
  ASSERT_EQ(rescans.size(), 1u);
  EXPECT_NE(rescans[0].find(R"("providers":["steam"])"), std::string::npos) << rescans[0];
}

TEST(DetectionRestart, PublishesTheCachedCatalogueBeforeAnyProviderScan) {
  (void)world();
  const fs::path home = world().root / "restart-data";
  const Harness first = run_harness("detection_is_ready", "{}", home);
  ASSERT_EQ(first.status, 0);
  EXPECT_EQ(first.lines.back(), "ok true");
  const auto cached = detection::load_catalog_cache(home / "com.quorlane.pc/detection-catalog-cache.json");
  ASSERT_FALSE(cached.empty());

  const Harness second = run_harness("detection_is_ready", "{}", home);
  ASSERT_EQ(second.status, 0);
  ASSERT_GE(second.lines.size(), 4u);
  EXPECT_EQ(second.lines[0], R"(event detection://phase "starting")");
  EXPECT_EQ(second.lines[1], R"(event detection://phase "catalog-ready")");
  EXPECT_EQ(second.lines[2], "event detection://ready " + std::to_string(cached.size()));
  const auto first_scan = std::ranges::find_if(second.lines, [](const std::string& l) {
    return l.starts_with("event detection://provider-progress");
  });
  EXPECT_GT(first_scan - second.lines.begin(), 2)
      << "no provider scanned before the cached catalogue was out";
}

TEST(DetectionHarness, ExitsWithThreeWhenTheDeepScanDoesNotCome) {
  (void)world();
  const fs::path program = fs::path(QUORLANE_BINARY_DIR) / "tests/main/quorlane_bridge_harness";
  const std::string line = "env XDG_DATA_HOME='" + (world().root / "timeout-data").string() +
                           "' QT_QPA_PLATFORM=offscreen '" + program.string() +
                           "' detection_is_ready --with-detection --ready-timeout 0 >/dev/null 2>&1";
  const int status = std::system(line.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

// The run's folders hold a copy of the prefix (hundreds of MB): they go
// once every test is done, whichever of them made them.
class RemoveWorld : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ignored;
    if (!made_root.empty()) fs::remove_all(made_root, ignored);
  }
};
const auto* const kRemoveWorld = ::testing::AddGlobalTestEnvironment(new RemoveWorld);

}  // namespace
}  // namespace quorlane::testing
