// The catalogue through the bridge on a Wine prefix whose registry real Wine
// wrote (tests/fixtures/launchers/real_prefix, make_real_prefix.sh), every
// launcher holding its files as the launcher writes them: Steam's escaped
// library lists in both forms and its lower-case SteamPath, Epic's manifests
// with a byte-order mark, Ubisoft's forward slashes, Riot's product settings,
// Battle.net's Agent database, itch's packed receipt, Amazon's lenient
// fuel.json, EA's manifests, and Steam for Linux, Heroic and Minecraft in the
// Linux user's home. The program's own detection service builds the
// catalogue; `providers_status`, `providers_list_games` and the catalogue
// cache answer clean records. The launchers themselves are installed too,
// with their own uninstall entries, database products and cache files, and
// their clients run: no launcher is listed, none is reported as a running
// game, and every Heroic game launches by its app name. Each record points
// at its game's main program as spelled on disk, and a native Linux game
// of Steam for Linux runs as its record. A last part runs
// the harness program with no prefix at all: Steam for Linux is still read.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "detection/cache_files.hpp"
#include "detection/launchers/protobuf_bytes.hpp"
#include "main/bridge_harness.hpp"
#include "main/detection_setup.hpp"
#include "main/startup.hpp"
#include "support/gzip_data.hpp"
#include "wire/reader.hpp"

namespace quorlane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kHives = fs::path(QUORLANE_SOURCE_DIR) / "tests/fixtures/launchers/real_prefix";
const fs::path kHarness = fs::path(QUORLANE_BINARY_DIR) / "tests/main/quorlane_bridge_harness";

void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The run's folders: a prefix laid out as wineboot leaves it (C: and a D:,
// Z: the host), the Linux user's home, the data home.
struct World {
  fs::path root;
  fs::path prefix() const { return root / "prefix"; }
  fs::path c() const { return prefix() / "drive_c"; }
  fs::path d() const { return prefix() / "drive_d"; }
  fs::path home() const { return root / "home"; }
  fs::path data_home() const { return root / "data"; }
  // The Windows path of a folder of the Linux user's home, through Z:.
  std::string z(const fs::path& host) const {
    std::string text = "Z:";
    for (const char c : host.string()) text.push_back(c == '/' ? '\\' : c);
    return text;
  }
  // The host file of a path on C:, D: or Z:, its names taken as written.
  fs::path host(std::string_view windows) const {
    fs::path out = windows.starts_with("C:") ? c() : windows.starts_with("D:") ? d() : fs::path("/");
    std::string rest(windows.substr(std::min<std::size_t>(3, windows.size())));
    std::replace(rest.begin(), rest.end(), '\\', '/');
    return out / rest;
  }
};

fs::path made_root;

// An install manifest of the Epic Games Launcher: tab-indented, after a
// UTF-8 byte-order mark.
std::string epic_item(std::string_view name, std::string_view location, std::string_view executable,
                      std::string_view app, std::string_view catalog) {
  return "\xEF\xBB\xBF{\n\t\"FormatVersion\": 0,\n\t\"bIsIncompleteInstall\": false,\n\t\"LaunchCommand\": "
         "\"\",\n"
         "\t\"LaunchExecutable\": \"" +
         std::string(executable) + "\",\n\t\"DisplayName\": \"" + std::string(name) +
         "\",\n\t\"InstallLocation\": \"" + std::string(location) +
         "\",\n\t\"InstallSize\": 26805846016,\n\t\"CatalogNamespace\": \"fn\",\n\t\"CatalogItemId\": \"" +
         std::string(catalog) + "\",\n\t\"AppName\": \"" + std::string(app) +
         "\",\n\t\"AppVersionString\": \"" + "++Fortnite+Release-28.10\"\n}";
}

std::string acf(std::string_view id, std::string_view name, std::string_view folder) {
  return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + std::string(id) +
         "\"\n\t\"Universe\"\t\t\"1\"\n\t\"name\"\t\t\"" + std::string(name) +
         "\"\n\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"" + std::string(folder) +
         "\"\n\t\"SizeOnDisk\"\t\t\"1024\"\n}\n";
}

void lay_out(const World& w) {
  fs::create_directories(w.prefix() / "dosdevices");
  for (const char* folder : {"Program Files", "Program Files (x86)", "ProgramData", "users/Public",
                             "users/root/AppData/Roaming", "users/root/AppData/Local", "windows"}) {
    fs::create_directories(w.c() / folder);
  }
  fs::create_directories(w.d());
  fs::create_directory_symlink("../drive_c", w.prefix() / "dosdevices" / "c:");
  fs::create_directory_symlink("../drive_d", w.prefix() / "dosdevices" / "d:");
  fs::create_directory_symlink("/", w.prefix() / "dosdevices" / "z:");
  fs::copy_file(kHives / "system.reg", w.prefix() / "system.reg");
  fs::copy_file(kHives / "user.reg", w.prefix() / "user.reg");
  // Copies of sleep: the launchers' clients are started from them.
  const fs::path exe = "/bin/sleep";
  const auto program = [&exe](const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::copy_file(exe, path, fs::copy_options::overwrite_existing);
  };

  // Steam: its own library listed by the form before 2021, with a second
  // library on D:.
  const fs::path steamapps = w.c() / "Program Files (x86)/Steam/steamapps";
  write(steamapps / "libraryfolders.vdf",
        "\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\t\"1609459200\"\n"
        "\t\"ContentStatsID\"\t\t\"-2134867322339958136\"\n\t\"1\"\t\t\"D:\\\\SteamLibrary\"\n}\n");
  write(steamapps / "appmanifest_570.acf", acf("570", "Dota 2", "dota 2 beta"));
  program(steamapps / "common/dota 2 beta/game/bin/win64/dota2.exe");
  write(w.d() / "SteamLibrary/steamapps/appmanifest_243750.acf",
        acf("243750", "Source SDK Base 2013 Multiplayer", "Source SDK Base 2013 Multiplayer"));
  program(w.d() / "SteamLibrary/steamapps/common/Source SDK Base 2013 Multiplayer/hl2.exe");
  // Team Fortress 2 as Steam installs it: hl2.exe at the top, the SDK's
  // tools in bin\ (listed first on most file systems).
  write(w.d() / "SteamLibrary/steamapps/appmanifest_440.acf",
        acf("440", "Team Fortress 2", "Team Fortress 2"));
  const fs::path tf2 = w.d() / "SteamLibrary/steamapps/common/Team Fortress 2";
  for (const char* tool :
       {"bspzip.exe", "captioncompiler.exe", "demoinfo.exe", "dmxconvert.exe", "dmxedit.exe", "glview.exe",
        "hammer.exe", "height2normal.exe", "hlfaceposer.exe", "hlmv.exe", "mksheet.exe", "motionmapper.exe",
        "qc_eyes.exe", "vbsp.exe", "vpk.exe", "vrad.exe", "vtex.exe", "vvis.exe"}) {
    program(tf2 / "bin" / tool);
  }
  program(tf2 / "hl2.exe");
  // ELDEN RING: the game and its anti-cheat start in Game\.
  write(w.d() / "SteamLibrary/steamapps/appmanifest_1245620.acf", acf("1245620", "ELDEN RING", "ELDEN RING"));
  const fs::path elden = w.d() / "SteamLibrary/steamapps/common/ELDEN RING";
  program(elden / "Game/start_protected_game.exe");
  program(elden / "Game/eldenring.exe");
  program(elden / "Game/EasyAntiCheat/EasyAntiCheat_EOS_Setup.exe");
  // Steam for Linux in the user's home, today's form.
  const fs::path linux_steam = w.home() / ".local/share/Steam";
  write(linux_steam / "steamapps/libraryfolders.vdf",
        "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + linux_steam.string() +
            "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"1145360\"\t\t\"15000000000\"\n\t\t}\n\t}\n}\n");
  write(linux_steam / "steamapps/appmanifest_1145360.acf", acf("1145360", "Hades", "Hades"));
  program(linux_steam / "steamapps/common/Hades/Hades.exe");
  // A native Linux game of Steam for Linux (a copy of sleep), its start
  // script and its libraries beside it.
  write(linux_steam / "steamapps/appmanifest_5000.acf", acf("5000", "Native Quest", "Native Quest"));
  program(linux_steam / "steamapps/common/Native Quest/NativeQuest.x86_64");
  write(linux_steam / "steamapps/common/Native Quest/start.sh", "#!/bin/sh\nexec ./NativeQuest.x86_64\n");
  fs::copy_file("/bin/sleep", linux_steam / "steamapps/common/Native Quest/libsteam_api.so");

  // Epic.
  write(w.c() / "ProgramData/Epic/EpicGamesLauncher/Data/Manifests/8A5D1D5A47E0C36B0A0B8D9EBF3A1D6C.item",
        epic_item("Fortnite", "D:\\\\Epic Games\\\\Fortnite",
                  "FortniteGame/Binaries/Win64/FortniteClient-Win64-Shipping.exe", "Fortnite",
                  "4fe75bbc5a674f4f9b356b5c90567da5"));
  program(w.d() / "Epic Games/Fortnite/FortniteGame/Binaries/Win64/FortniteClient-Win64-Shipping.exe");

  // Ubisoft Connect (the hive names Far Cry 3's folder).
  const fs::path ubisoft = w.c() / "Program Files (x86)/Ubisoft/Ubisoft Game Launcher";
  program(ubisoft / "games/Far Cry 3/farcry3.exe");

  // Riot.
  const fs::path riot = w.c() / "ProgramData/Riot Games";
  write(
      riot / "RiotClientInstalls.json",
      R"({"associated_client":{"C:/Riot Games/League of Legends/":"C:/Riot Games/Riot Client/RiotClientServices.exe"},)"
      R"("rc_default":"C:/Riot Games/Riot Client/RiotClientServices.exe",)"
      R"("rc_live":"C:/Riot Games/Riot Client/RiotClientServices.exe"})");
  program(w.c() / "Riot Games/Riot Client/RiotClientServices.exe");
  write(riot / "Metadata/league_of_legends.live/league_of_legends.live.product_settings.yaml",
        "auto_patching_enabled_by_player: true\nlocale_data:\n    available_locales:\n    - \"en_US\"\n"
        "patching_policy: \"manual\"\nproduct_install_full_path: \"C:/Riot Games/League of Legends\"\n"
        "product_install_root: \"C:/Riot Games\"\nshould_repair: false\n");
  program(w.c() / "Riot Games/League of Legends/LeagueClient.exe");

  // Battle.net: the Agent's database.
  // World of Warcraft twice, as the Agent writes it: a region in the uid,
  // the product code beside it; its crash reporter beside the game, the
  // old launcher at the top of the older install.
  const Bytes db =
      cat({agent_entry("prometheus", "Pro", "C:/Program Files (x86)/Overwatch", "2.13.0.0.125987"),
           agent_entry("wow_enus", "wow", "C:/Program Files (x86)/World of Warcraft", "10.2.5.52902"),
           agent_entry("wow_engb", "wow", "D:/World of Warcraft", "7.2.0.24015")});
  write(w.c() / "ProgramData/Battle.net/Agent/product.db", std::string(db.begin(), db.end()));
  program(w.c() / "Program Files (x86)/Overwatch/_retail_/Overwatch.exe");
  program(w.c() / "Program Files (x86)/World of Warcraft/_retail_/BlizzardError.exe");
  program(w.c() / "Program Files (x86)/World of Warcraft/_retail_/Wow.exe");
  program(w.d() / "World of Warcraft/BlizzardError.exe");
  program(w.d() / "World of Warcraft/World of Warcraft Launcher.exe");
  program(w.d() / "World of Warcraft/Wow-64.exe");

  // GOG Galaxy (the hive names the game).
  program(w.c() / "GOG Games/The Witcher Enhanced Edition/System/witcher.exe");

  // EA.
  write(w.c() /
            "ProgramData/Electronic Arts/EA Services/Local Content/Origin.OFR.50.0002694/"
            "Origin.OFR.50.0002694.mfst",
        "?currentstate=kReadyToStart&dipinstallpath=C%3a%5cProgram%20Files%5cEA%20Games%5cApex%5c"
        "&dipInstallPath=C%3a%5cProgram%20Files%5cEA%20Games%5cApex%5c&id=Origin.OFR.50.0002694"
        "&previousstate=kCompleted");
  write(w.c() / "Program Files/EA Games/Apex/__Installer/installerdata.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<DiPManifest version=\"4.0\">\r\n  <gameTitles>\r\n"
        "    <gameTitle locale=\"en_US\">Apex Legends</gameTitle>\r\n  </gameTitles>\r\n</DiPManifest>\r\n");
  program(w.c() / "Program Files/EA Games/Apex/r5apex.exe");
  // Command & Conquer Red Alert 2: EA's activation in Core\, listed first.
  write(w.c() /
            "ProgramData/Electronic Arts/EA Services/Local Content/Origin.OFR.50.0001248/"
            "Origin.OFR.50.0001248.mfst",
        "?dipInstallPath=C%3a%5cProgram%20Files%5cEA%20Games%5cCommand%20and%20Conquer%20Red%20Alert%20II"
        "&id=Origin.OFR.50.0001248");
  const fs::path ra2 = w.c() / "Program Files/EA Games/Command and Conquer Red Alert II";
  write(ra2 / "__Installer/installerdata.xml",
        "<DiPManifest><gameTitles><gameTitle locale=\"en_US\">Command &amp; Conquer Red Alert 2</gameTitle>"
        "</gameTitles></DiPManifest>");
  program(ra2 / "Core/ActivationUI.exe");
  program(ra2 / "Game.exe");
  program(ra2 / "RA2.exe");
  program(ra2 / "YURI.exe");

  // itch: the app's packed receipt.
  const fs::path itch = w.c() / "users/root/AppData/Roaming/itch/apps/ancient-dungeon-vr";
  write(
      itch / ".itch/receipt.json.gz",
      gzip_data(
          R"({"game": {"id": 1634521, "title": "Ancient Dungeon VR", "url": "https://erik-nd.itch.io/ancient-dungeon-vr",)"
          R"( "classification": "game"}, "upload": {"id": 5900001, "filename": "AncientDungeonVR.zip"},)"
          R"( "files": ["AncientDungeon_Data/app.info", "AncientDungeon.exe"], "installerName": "archive"})"));
  program(itch / "AncientDungeon.exe");

  // Amazon Games: a library on C:, the manifest as the app writes it.
  write(
      w.c() / "Amazon Games/Library/Sky Racer/fuel.json",
      "\xEF\xBB\xBF{\"SchemaVersion\":\"2\",\"Main\":{\"Command\":\"Bin\\\\Game.exe\",\"Args\":[\"-amazon\"],"
      "\"WorkingSubdirOverride\":\"Bin\",},\"Metadata\":{\"Id\":\"amzn1.adg.product.8f1c\",\"Title\":\"Sky "
      "Racer\",},}");
  program(w.c() / "Amazon Games/Library/Sky Racer/Bin/Game.exe");

  // Minecraft: the Java Edition installed on Linux, its launcher's older
  // profile file.
  write(w.home() / ".minecraft/launcher_profiles.json",
        R"({"profiles": {"Saved": {"name": "Saved", "lastVersionId": "1.12.2"}}, "selectedProfile": "Saved",)"
        R"( "clientToken": "5f2b"})");

  // Heroic for Linux: an Epic game installed in the home.
  const fs::path heroic_games = w.home() / "Games/Heroic";
  write(
      w.home() / ".config/heroic/legendaryConfig/legendary/installed.json",
      R"({"Sugar": {"app_name": "Sugar", "can_run_offline": true, "executable": "Binaries/Win64/RocketLeague.exe",)"
      R"( "install_path": ")" +
          (heroic_games / "rocketleague").string() +
          R"(", "install_size": 31277596672, "is_dlc": false, "platform": "Windows", "title": "Rocket League",)"
          R"( "version": "2.32"}})");
  program(heroic_games / "rocketleague/Binaries/Win64/RocketLeague.exe");

  // The launchers themselves, where their installers put them (the hives
  // hold their uninstall entries), and what they keep of their own.
  for (const char* client :
       {"Program Files (x86)/Battle.net/Battle.net Launcher.exe",
        "Program Files (x86)/Battle.net/Battle.net.exe", "ProgramData/Battle.net/Agent/Agent.9004/Agent.exe",
        "Program Files (x86)/Ubisoft/Ubisoft Game Launcher/upc.exe",
        "Program Files (x86)/Ubisoft/Ubisoft Game Launcher/UbisoftConnect.exe",
        "Program Files (x86)/GOG Galaxy/GalaxyClient.exe",
        "Program Files (x86)/GOG Galaxy/GalaxyClient Helper.exe", "Program Files/Riot Vanguard/vgc.exe",
        "Program Files/Electronic Arts/EA Desktop/EADesktop.exe",
        "Program Files/EA Games/Apex/EasyAntiCheat_launcher.exe"}) {
    program(w.c() / client);
  }
  write(
      riot / "Metadata/riot_client/riot_client.product_settings.yaml",
      "product_install_full_path: \"C:/Riot Games/Riot Client\"\nproduct_install_root: \"C:/Riot Games\"\n");
  const Bytes own =
      cat({agent_entry("agent", "agent", "C:/ProgramData/Battle.net/Agent", "2.40.0.13907"),
           agent_entry("battle.net", "bna", "C:/Program Files (x86)/Battle.net", "2.28.2.15011")});
  std::ofstream(w.c() / "ProgramData/Battle.net/Agent/product.db", std::ios::binary | std::ios::app)
      .write(reinterpret_cast<const char*>(own.data()), static_cast<std::streamsize>(own.size()));
  // Heroic's store caches and per-game settings: no games of their own.
  const fs::path heroic = w.home() / ".config/heroic";
  write(
      heroic / "store_cache/legendary_library.json",
      R"({"library": [{"app_name": "Sugar", "title": "Rocket League"}, {"app_name": "Fig", "title": "Unowned"}]})");
  write(heroic / "store_cache/gog_library.json",
        R"({"games": [{"app_name": "1440164514", "title": "Not Installed"}]})");
  write(heroic / "store_cache/nile_library.json", R"({"library": []})");
  write(heroic / "GamesConfig/Sugar.json",
        R"({"Sugar": {"winePrefix": "/home/p/Games/Heroic/Prefixes/Sugar"}, "version": "v0"})");
  write(heroic / "GamesConfig/1440164514.json", R"({"1440164514": {"autoInstallDxvk": true}})");
}

World& world() {
  static World w = [] {
    std::string pattern = (fs::temp_directory_path() / "quorlane-files-XXXXXX").string();
    World made{::mkdtemp(pattern.data())};
    made_root = made.root;
    lay_out(made);
    ::setenv("WINEPREFIX", made.prefix().c_str(), 1);
    ::setenv("HOME", made.home().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("XDG_DATA_HOME", made.data_home().c_str(), 1);
    // The desktop's opener records what it is given.
    fs::create_directories(made.root / "bin");
    std::ofstream(made.root / "bin/xdg-open")
        << "#!/bin/sh\nprintf '[%s]\\n' \"$@\" >> '" << (made.root / "opened").string() << "'\n";
    fs::permissions(made.root / "bin/xdg-open", fs::perms::owner_all);
    ::setenv("PATH", ((made.root / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
    return made;
  }();
  return w;
}

class LauncherFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    (void)world();
    ensure_core_application();
    main_app::install_catalog_providers();
    harness_ = new BridgeHarness();
    const auto handle = harness_->handle();
    handle.state<main_app::DetectionHost>().observe(handle, [](std::string_view name,
                                                               const std::string& payload) {
      const std::lock_guard<std::mutex> hold(mutex_);
      events_.emplace_back(name, payload);
      if (name == "detection://catalog-updated" && payload.find("deep-scan-complete") != std::string::npos)
        built_ = true;
      changed_.notify_all();
    });
    main_app::start_detection(handle);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 120s, [] { return built_; });
  }
  // The service's threads run on; the folders they read go.
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(made_root, ignored);
  }

  // The games of one provider, by their launcher ids.
  static std::map<std::string, wire::Json> listed(const std::string& provider) {
    const auto answer =
        harness_->send_json("providers_list_games", R"({"providerId":")" + provider + R"("})");
    EXPECT_EQ(answer.kind, "ok") << answer.value;
    std::map<std::string, wire::Json> games;
    const auto parsed = wire::parse_json(answer.value);
    if (!parsed || !parsed->is_array()) return games;
    for (const wire::Json& game : parsed->elements())
      games.emplace(std::string(game["providerGameId"].as_string()), game);
    return games;
  }
  static std::string install_path(const std::map<std::string, wire::Json>& games, const std::string& id) {
    const auto found = games.find(id);
    if (found == games.end() || !found->second["installPath"].is_string()) return "(none)";
    return std::string(found->second["installPath"].as_string());
  }

  static inline BridgeHarness* harness_ = nullptr;
  static inline std::mutex mutex_;
  static inline std::condition_variable changed_;
  static inline bool built_ = false;
  static inline std::vector<std::pair<std::string, std::string>> events_;
};

// One Windows path in the catalogue's form: backslashes only, no doubled
// or trailing separator.
void expect_path_form(const std::string& path, const std::string& what) {
  EXPECT_EQ(path.find('/'), std::string::npos) << what << ": " << path;
  EXPECT_EQ(path.find("\\\\"), std::string::npos) << what << ": " << path;
  EXPECT_FALSE(path.ends_with('\\') && !(path.size() == 3 && path[1] == ':')) << what << ": " << path;
  EXPECT_TRUE(path.size() >= 3 && path[1] == ':' && path[0] >= 'A' && path[0] <= 'Z') << what << ": " << path;
}

TEST_F(LauncherFiles, EveryLauncherAnswersCleanRecords) {
  ASSERT_TRUE(built_) << "no full catalogue within 120 s";
  const World& w = world();
  const auto steam = listed("steam");
  EXPECT_EQ(install_path(steam, "570"), R"(C:\Program Files (x86)\Steam\steamapps\common\dota 2 beta)")
      << "the folders as spelled on disk, though SteamPath is written in lower case";
  EXPECT_EQ(install_path(steam, "243750"),
            R"(D:\SteamLibrary\steamapps\common\Source SDK Base 2013 Multiplayer)")
      << "the old library list's escaped folder";
  EXPECT_EQ(install_path(steam, "1145360"), w.z(w.home() / ".local/share/Steam/steamapps/common/Hades"));
  EXPECT_EQ(install_path(listed("epic"), "4fe75bbc5a674f4f9b356b5c90567da5"), R"(D:\Epic Games\Fortnite)");
  const auto ubisoft = listed("ubisoft");
  EXPECT_EQ(install_path(ubisoft, "46"),
            R"(C:\Program Files (x86)\Ubisoft\Ubisoft Game Launcher\games\Far Cry 3)");
  EXPECT_EQ(ubisoft.count("far-cry-3"), 0U) << "its uninstall entry is the same folder";
  EXPECT_EQ(install_path(listed("riot"), "league_of_legends"), R"(C:\Riot Games\League of Legends)");
  const auto battlenet = listed("battlenet");
  EXPECT_EQ(install_path(battlenet, "prometheus"), R"(C:\Program Files (x86)\Overwatch)");
  EXPECT_EQ(install_path(battlenet, "wow_enus"), R"(C:\Program Files (x86)\World of Warcraft)");
  EXPECT_EQ(install_path(battlenet, "wow_engb"), R"(D:\World of Warcraft)");
  EXPECT_EQ(battlenet.count("overwatch"), 0U) << "Overwatch once: its uninstall entry is the same folder";
  EXPECT_EQ(install_path(listed("gog"), "1207658924"), R"(C:\GOG Games\The Witcher Enhanced Edition)");
  EXPECT_EQ(install_path(listed("ea"), "Origin.OFR.50.0002694"), R"(C:\Program Files\EA Games\Apex)");
  const auto itch = listed("itch");
  ASSERT_EQ(itch.count("ancient-dungeon-vr"), 1U);
  EXPECT_EQ(itch.at("ancient-dungeon-vr")["title"], "Ancient Dungeon VR");
  EXPECT_EQ(install_path(listed("amazon"), "amzn1.adg.product.8f1c"), R"(C:\Amazon Games\Library\Sky Racer)");
  const auto minecraft = listed("minecraft");
  EXPECT_EQ(install_path(minecraft, "java"), w.z(w.home() / ".minecraft"))
      << "listed: the probe looks where the scanner found it";
  const auto heroic = listed("heroic");
  ASSERT_FALSE(heroic.empty());
  for (const auto& [id, game] : heroic) {
    EXPECT_EQ(game["installPath"], w.z(w.home() / "Games/Heroic/rocketleague")) << id;
  }

  const auto statuses = wire::parse_json(harness_->send_json("providers_status", "{}").value);
  ASSERT_TRUE(statuses && statuses->is_array());
  std::map<std::string, bool> installed;
  for (const wire::Json& status : statuses->elements())
    installed[std::string(status["providerId"].as_string())] = status["installed"] == true;
  for (const char* id : {"steam", "epic", "ea", "ubisoft", "battlenet", "riot", "gog", "itch", "minecraft",
                         "amazon", "heroic"}) {
    EXPECT_TRUE(installed[id]) << id;
  }
  for (const wire::Json& status : statuses->elements()) {
    if (status["providerId"] == "steam") {
      EXPECT_EQ(status["installPath"], R"(C:\Program Files (x86)\Steam)")
          << "SteamPath as the folder is spelled";
    }
  }

  // Every folder, executable and command path the catalogue keeps, in the
  // one form.
  const auto cached =
      detection::load_catalog_cache(w.data_home() / "com.quorlane.pc/detection-catalog-cache.json");
  ASSERT_FALSE(cached.empty());
  for (const auto& game : cached) {
    if (game.install_dir) expect_path_form(*game.install_dir, game.id + " installDir");
    if (game.executable_path) {
      expect_path_form(*game.executable_path, game.id + " executablePath");
      // A file that exists, in the letter case it has on disk, and the
      // first of the names its processes are known by.
      EXPECT_TRUE(fs::is_regular_file(w.host(*game.executable_path)))
          << game.id << " " << *game.executable_path;
      const std::string file = game.executable_path->substr(game.executable_path->rfind('\\') + 1);
      EXPECT_TRUE(!game.process_names.empty() && game.process_names.front() == file)
          << game.id << " " << ::testing::PrintToString(game.process_names);
    }
    for (const auto* command : {&game.launch_command, &game.uninstall_command, &game.repair_command}) {
      if (*command && (*command)->starts_with('"'))
        expect_path_form((*command)->substr(1, (*command)->find('"', 1) - 1), game.id + " command");
    }
  }
  // The records as the catalogue keeps them (null: not looked at).
  struct Expected {
    const char* id;
    std::optional<std::string> executable;
    std::optional<std::string> launch = std::nullopt;
    std::optional<std::string> version = std::nullopt;
    std::optional<std::string> name = std::nullopt;
    std::vector<std::string> processes = {};  // the names its processes are known by, if given
  };
  const std::string native_quest = w.z(w.home() / ".local/share/Steam/steamapps/common/Native Quest");
  const Expected expected[] = {
      {"epic:4fe75bbc5a674f4f9b356b5c90567da5",
       R"(D:\Epic Games\Fortnite\FortniteGame\Binaries\Win64\FortniteClient-Win64-Shipping.exe)"},
      {"riot:league_of_legends", R"(C:\Riot Games\League of Legends\LeagueClient.exe)",
       R"("C:\Riot Games\Riot Client\RiotClientServices.exe" --launch-product=league_of_legends )"
       "--launch-patchline=live"},
      {"ubisoft:46", R"(C:\Program Files (x86)\Ubisoft\Ubisoft Game Launcher\games\Far Cry 3\farcry3.exe)"},
      {"battlenet:prometheus", std::nullopt, std::nullopt, "2.13.0.0.125987"},
      {"minecraft:java", std::nullopt, std::nullopt, "1.12.2"},  // the saved profile's version, not its name
      {"amazon:amzn1.adg.product.8f1c", R"(C:\Amazon Games\Library\Sky Racer\Bin\Game.exe)"},
      // The main program, with its folder below the install folder, before
      // tools, launchers, reporters and anti-cheat.
      {.id = "steam:440",
       .executable = R"(D:\SteamLibrary\steamapps\common\Team Fortress 2\hl2.exe)",
       .name = "Team Fortress 2"},
      {.id = "steam:1245620",
       .executable = R"(D:\SteamLibrary\steamapps\common\ELDEN RING\Game\eldenring.exe)",
       .processes = {"eldenring.exe"}},
      {.id = "ea:Origin.OFR.50.0001248",
       .executable = R"(C:\Program Files\EA Games\Command and Conquer Red Alert II\RA2.exe)",
       .name = "Command & Conquer Red Alert 2",
       .processes = {"RA2.exe", "Game.exe", "YURI.exe"}},
      // Titled by the product code beside the region's uid.
      {.id = "battlenet:wow_enus",
       .executable = R"(C:\Program Files (x86)\World of Warcraft\_retail_\Wow.exe)",
       .name = "World of Warcraft",
       .processes = {"Wow.exe"}},
      {.id = "battlenet:wow_engb",
       .executable = R"(D:\World of Warcraft\Wow-64.exe)",
       .name = "World of Warcraft",
       .processes = {"Wow-64.exe", "World of Warcraft Launcher.exe"}},
      // A native game of Steam for Linux: its ELF program, no script, no
      // library.
      {.id = "steam:5000",
       .executable = native_quest + R"(\NativeQuest.x86_64)",
       .name = "Native Quest",
       .processes = {"NativeQuest.x86_64"}},
  };
  for (const Expected& e : expected) {
    const auto game =
        std::find_if(cached.begin(), cached.end(), [&](const auto& entry) { return entry.id == e.id; });
    ASSERT_NE(game, cached.end()) << e.id;
    if (e.executable) {
      EXPECT_EQ(game->executable_path, e.executable) << e.id;
    }
    if (e.launch) {
      EXPECT_EQ(game->launch_command, e.launch) << e.id;
    }
    if (e.version) {
      EXPECT_EQ(game->version, e.version) << e.id;
    }
    if (e.name) {
      EXPECT_EQ(game->name, *e.name) << e.id;
    }
    if (!e.processes.empty()) {
      EXPECT_EQ(game->process_names, e.processes) << e.id;
    }
  }
}

// A program started natively from its file, as the launchers' clients run:
// the process is named after the file.
pid_t start(const fs::path& program, int seconds) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string arg = std::to_string(seconds);
    ::execl(program.c_str(), program.filename().c_str(), arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

TEST_F(LauncherFiles, NoLauncherIsAGameAndEveryHeroicGameLaunchesByItsAppName) {
  ASSERT_TRUE(built_) << "no full catalogue within 120 s";
  const World& w = world();
  // No launcher is listed, under its own provider or under "local".
  const std::map<std::string, std::vector<std::string>> launchers = {
      {"battlenet", {"agent", "battle.net", "battle-net"}},
      {"ubisoft", {"ubisoft-connect"}},
      {"gog", {"gog-galaxy"}},
      {"riot", {"riot_client", "riot-vanguard"}},
      {"ea", {"ea-app"}},
  };
  for (const auto& [provider, ids] : launchers) {
    const auto games = listed(provider);
    EXPECT_FALSE(games.empty()) << provider << ": its games are still listed";
    for (const std::string& id : ids) EXPECT_EQ(games.count(id), 0U) << provider << ":" << id;
  }
  for (const auto& [id, game] : listed("local")) {
    const std::string folder(game["installPath"].is_string() ? game["installPath"].as_string() : "");
    for (const char* launcher :
         {"Battle.net", "GOG Galaxy", "Ubisoft Game Launcher", "Riot Vanguard", "EA Desktop"})
      EXPECT_EQ(folder.find(launcher), std::string::npos) << id << " " << folder;
  }
  // Apex's own executable, not its anti-cheat launcher.
  const auto cached =
      detection::load_catalog_cache(w.data_home() / "com.quorlane.pc/detection-catalog-cache.json");
  const auto apex = std::find_if(cached.begin(), cached.end(),
                                 [](const auto& game) { return game.id == "ea:Origin.OFR.50.0002694"; });
  ASSERT_NE(apex, cached.end());
  EXPECT_EQ(apex->executable_path, R"(C:\Program Files\EA Games\Apex\r5apex.exe)");

  // The clients run beside a game; only the game is reported.
  std::size_t from = 0;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    from = events_.size();
  }
  std::vector<pid_t> running;
  for (const char* client :
       {"Program Files (x86)/Battle.net/Battle.net Launcher.exe",
        "Program Files (x86)/Battle.net/Battle.net.exe", "ProgramData/Battle.net/Agent/Agent.9004/Agent.exe",
        "Program Files (x86)/Ubisoft/Ubisoft Game Launcher/upc.exe",
        "Program Files (x86)/GOG Galaxy/GalaxyClient Helper.exe", "Program Files/Riot Vanguard/vgc.exe",
        "Riot Games/Riot Client/RiotClientServices.exe",
        "Program Files/Electronic Arts/EA Desktop/EADesktop.exe",
        "Program Files/EA Games/Apex/EasyAntiCheat_launcher.exe"}) {
    running.push_back(start(w.c() / client, 30));
  }
  running.push_back(start(w.c() / "Program Files/EA Games/Apex/r5apex.exe", 30));
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool started = changed_.wait_for(lock, 30s, [from] {
      return std::any_of(events_.begin() + static_cast<std::ptrdiff_t>(from), events_.end(),
                         [](const auto& event) {
                           return event.first == "detection://started" &&
                                  event.second.find("r5apex.exe") != std::string::npos;
                         });
    });
    EXPECT_TRUE(started) << "the game is announced";
  }
  std::this_thread::sleep_for(7s);  // two more ticks
  // What was announced of these processes (other programs of the machine
  // may run meanwhile).
  std::vector<std::string> started;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    for (std::size_t i = from; i < events_.size(); ++i) {
      if (events_[i].first != "detection://started") continue;
      const auto game = wire::parse_json(events_[i].second);
      if (game && std::find(running.begin(), running.end(), (*game)["pid"].as_i64()) != running.end())
        started.push_back(events_[i].second);
    }
  }
  for (const pid_t pid : running) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_EQ(started.size(), 1U) << ::testing::PrintToString(started);
  EXPECT_NE(started[0].find(R"("id":"ea:Origin.OFR.50.0002694")"), std::string::npos) << started[0];

  // Heroic lists its installed game alone, and launches it by its app name.
  const auto heroic = listed("heroic");
  ASSERT_EQ(heroic.size(), 1U) << "neither its caches nor the settings of a game it has not installed";
  for (const auto& [id, game] : heroic) {
    EXPECT_EQ(id, "Sugar");
    EXPECT_EQ(game["title"], "Rocket League");
    const auto answer = harness_->send_json(
        "providers_launch", R"({"request":{"providerId":"heroic","providerGameId":")" + id + R"("}})");
    EXPECT_EQ(answer.kind, "ok") << answer.value;
  }
  const auto opened = [&w] {
    std::ifstream in(w.root / "opened");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (opened().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(opened(), "[heroic://launch/Sugar]\n");
}

// A native Linux game of Steam for Linux, started from its folder as Steam
// starts it, is its catalogue record, never an unknown game.
TEST_F(LauncherFiles, ANativeLinuxGameOfSteamForLinuxRunsAsItsRecord) {
  ASSERT_TRUE(built_) << "no full catalogue within 120 s";
  std::size_t from = 0;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    from = events_.size();
  }
  const pid_t pid =
      start(world().home() / ".local/share/Steam/steamapps/common/Native Quest/NativeQuest.x86_64", 30);
  std::optional<wire::Json> started;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 30s, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        if (events_[i].first != "detection://started") continue;
        auto game = wire::parse_json(events_[i].second);
        if (game && (*game)["pid"].as_i64() == pid) {
          started = std::move(*game);
          return true;
        }
      }
      return false;
    });
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(started) << "the game is announced";
  EXPECT_EQ((*started)["id"], "steam:5000") << wire::dump_json(*started);
  EXPECT_EQ((*started)["name"], "Native Quest");
  EXPECT_EQ((*started)["known"], true);
}

// Steam for Linux with Proton and no Wine prefix at all, through the
// harness program.
TEST_F(LauncherFiles, WithoutAPrefixSteamForLinuxIsStillRead) {
  if (!fs::exists(kHarness)) GTEST_SKIP() << "the harness is not built";
  const fs::path home = world().root / "no-prefix-home";
  const fs::path steam = home / ".local/share/Steam";
  write(steam / "steamapps/libraryfolders.vdf",
        "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() + "\"\n\t}\n}\n");
  write(steam / "steamapps/appmanifest_1145360.acf", acf("1145360", "Hades", "Hades"));
  write(steam / "steamapps/common/Hades/Hades.exe", "MZ");
  const auto run = [&](const std::string& command, const std::string& json) {
    const std::string line = "env -u WINEPREFIX HOME='" + home.string() + "' XDG_DATA_HOME='" +
                             (home / "data").string() + "' QT_QPA_PLATFORM=offscreen '" + kHarness.string() +
                             "' " + command + " --json '" + json +
                             "' --with-detection --ready-timeout 60 2>/dev/null";
    std::string out;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return out;
    for (int c = std::fgetc(pipe); c != EOF; c = std::fgetc(pipe)) out.push_back(static_cast<char>(c));
    EXPECT_EQ(::pclose(pipe), 0) << out;
    return out;
  };
  const std::string games = run("providers_list_games", R"({"providerId":"steam"})");
  EXPECT_NE(games.find(R"("providerGameId":"1145360")"), std::string::npos) << games;
  std::string hades = world().z(steam / "steamapps/common/Hades");
  std::string escaped;
  for (const char c : hades) {
    if (c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  EXPECT_NE(games.find(R"("installPath":")" + escaped + "\""), std::string::npos) << games;
  const std::string statuses = run("providers_status", "{}");
  EXPECT_NE(statuses.find(R"({"providerId":"steam","installed":true)"), std::string::npos) << statuses;
}

}  // namespace
}  // namespace quorlane::testing
