/*
 * Builds a Wine prefix on disk that looks as if a player had a given number of games installed
 * through many launchers, and replays the bare file access over it. The add_ functions write
 * manifests and game folders straight to disk through PrefixWriter, while registry keys gather in
 * two strings that reach the disk only with write_hives, so that call has to follow the last key.
 * Along the way the writer records the files and folders a scan is expected to read or list.
 * GeneratedLauncherPrefix runs these steps in order and takes over the record, and bare_read
 * opens, lists, resolves and stats the recorded paths without parsing anything.
 */
#include "launcher_prefix.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quorlane::bench {

namespace fs = std::filesystem;

namespace {

// Backslashes and quotes escaped, as Wine's hive text and JSON strings
// write them.
std::string escaped_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // The backslash goes in front of the character, so C:\A becomes C:\\A. Control characters such
    // as a line break pass through unchanged, so the texts given here have to be single lines.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Adds one key block to the end of the hive text. In the block's header only backslashes are
// doubled, while value names and data have their quotes escaped too. Blocks are not merged: a path
// given twice appears twice.
void append_key(std::string& hive, std::string_view path, const PrefixWriter::Values& values) {
  std::string name;
  for (const char c : path) {
    name.push_back(c);
    if (c == '\\') name.push_back('\\');
  }
  // The leading line break puts an empty line between blocks. The number is the key's modification
  // time, fixed so that the same games give the same text in each run.
  hive += fmt::format("\n[{}] 1700000000\n", name);
  for (const auto& [value, data] : values)
    hive += fmt::format("\"{}\"=\"{}\"\n", escaped_text(value), escaped_text(data));
}

// The header and the key blocks of a test hive that give the Windows
// folders (and Steam's folder), none of the test keys.
std::string windows_folder_blocks(const fs::path& hive) {
  // A hive that cannot be opened yields an empty text here rather than an error.
  std::ifstream in(hive, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string out;
  std::string line;
  // Lines between the header and the first key are kept as well; from then on each key line
  // decides for itself and for the values below it.
  bool keep = true;
  int number = 0;
  while (std::getline(text, line)) {
    // The first five lines are copied whatever they hold, as they are the hive's header and the
    // result has to start with it.
    if (++number <= 5) {
      out += line + "\n";
      continue;
    }
    if (line.starts_with('[')) {
      // Cuts the name out of the brackets and drops the time behind them: in "[Volatile
      // Environment] 1700000000" the last bracket is at index 21, so the 20 characters from index
      // 1 remain. Searching from the end copes with a bracket inside the name.
      const std::string_view name = std::string_view(line).substr(1, line.rfind(']') - 1);
      // The names carry doubled backslashes because they are compared with the hive's raw text.
      // ProfileList matches by prefix to take in its subkeys, one per user. CurrentVersion has to
      // match exactly, since a prefix match would also let through the Uninstall entries below it,
      // and with them games that are not part of the generated set.
      keep =
          name == R"(Software\\Microsoft\\Windows\\CurrentVersion)" ||
          name.starts_with(R"(Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList)") ||
          name.starts_with(R"(Software\\Wow6432Node\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList)") ||
          name == R"(Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders)" ||
          name == "Volatile Environment" || name == R"(Software\\Valve\\Steam)";
    }
    if (keep) out += line + "\n";
  }
  return out;
}

// "C:\Games\A b\" as dipinstallpath writes it.
std::string form_encoded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == ' ') {
      out.push_back('+');
    } else if (c == ':' || c == '\\') {
      // Gives lower-case hex, so "C:\EA Games" becomes "C%3a%5cEA+Games". Other reserved
      // characters, such as & and %, are not encoded; the paths made here contain none.
      out += fmt::format("%{:02x}", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The whole content of each program and library written below: the two bytes a Windows executable
// starts with. Such a file can be found and listed but not run.
constexpr std::string_view kExe = "MZ";
// Both paths end in a backslash, so an entry's name is appended directly. The second is the 32-bit
// view of the same place.
constexpr const char* kUninstall = R"(Software\Microsoft\Windows\CurrentVersion\Uninstall\)";
constexpr const char* kUninstall32 = R"(Software\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall\)";

// The launcher's name keeps titles apart between launchers, while the executables repeat: game 7
// is "EA Game 0007" or "GOG Game 0007", and Game0007.exe in both.
std::string game_name(std::string_view launcher, int i) { return fmt::format("{} Game {:04}", launcher, i); }
std::string exe_name(int i) { return fmt::format("Game{:04}.exe", i); }

// Steam: the client's own library on C: (listed in libraryfolders.vdf in
// the folder's letter case, as the client writes it, while SteamPath is
// lower case) and one on D:.
void add_steam_games(PrefixWriter& w, int count) {
  const std::string own = R"(C:\Program Files (x86)\Steam\steamapps)";
  const std::string second = R"(D:\SteamLibrary\steamapps)";
  // The two library paths in this text have to stay in step with the two folders above, which add
  // \steamapps to them.
  w.file(own + R"(\libraryfolders.vdf)",
         "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"C:\\\\Program Files (x86)\\\\Steam\"\n\t}\n"
         "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"D:\\\\SteamLibrary\"\n\t}\n}\n");
  w.listed_folder(own);
  w.listed_folder(second);
  for (int i = 0; i < count; ++i) {
    // Even numbers go to C:, odd ones to D:. Game 3, for example, is app 100003 in
    // D:\SteamLibrary, with its manifest in appmanifest_100003.acf and its files in common\Steam
    // Game 0003, the folder that installdir names.
    const std::string& library = i % 2 == 0 ? own : second;
    const std::string name = game_name("Steam", i);
    const int app = 100000 + i;
    w.file(fmt::format(R"({}\appmanifest_{}.acf)", library, app),
           fmt::format(
               "\"AppState\"\n{{\n\t\"appid\"\t\t\"{}\"\n\t\"Universe\"\t\t\"1\"\n\t\"name\"\t\t\"{}\"\n"
               "\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"{}\"\n\t\"LastPlayed\"\t\t\"1700000000\"\n"
               "\t\"SizeOnDisk\"\t\t\"{}\"\n\t\"buildid\"\t\t\"{}\"\n"
               "\t\"InstalledDepots\"\n\t{{\n\t\t\"{}\"\n\t\t{{\n\t\t\t\"manifest\"\t\t\"1\"\n"
               "\t\t\t\"size\"\t\t\"2\"\n\t\t}}\n\t}}\n}}\n",
               app, name, name, 1000000 + i, 5000 + i, app + 1));
    w.install_folder(fmt::format(R"({}\common\{})", library, name), exe_name(i));
  }
}

// EA: half the manifests in the EA app's root, half in Origin's; each
// install folder has its install data file; one in ten is in the
// uninstall registry too.
void add_ea_games(PrefixWriter& w, int count) {
  const std::string roots[] = {R"(C:\ProgramData\Electronic Arts\EA Services\Local Content)",
                               R"(C:\ProgramData\Origin\LocalContent)"};
  for (const std::string& root : roots) w.listed_folder(root);
  for (int i = 0; i < count; ++i) {
    const std::string name = game_name("EA", i);
    // The trailing backslash is part of the path, as the manifest and the registry value hold it,
    // and lets the installer data path be appended without a separator.
    const std::string install = fmt::format(R"(C:\Program Files\EA Games\{}\)", name);
    const std::string folder = fmt::format(R"({}\{})", roots[i % 2], name);
    // Each manifest sits in a folder of its own, so listing the root alone does not reach it; this
    // folder counts as listed too.
    w.listed_folder(folder);
    w.file(fmt::format(R"({}\Origin.OFR.50.{:04}.mfst)", folder, i),
           fmt::format("?dipinstallpath={}&id=Origin.OFR.50.{:04}&currentstate=kReadyToStart",
                       form_encoded(install), i));
    w.file(install + R"(__Installer\installerdata.xml)",
           fmt::format("<DiPManifest version=\"4.0\"><gameTitles><gameTitle locale=\"en_US\">{}</gameTitle>"
                       "</gameTitles></DiPManifest>\n",
                       name));
    w.install_folder(install, exe_name(i));
    // Multiples of ten are even, so the games that also have an uninstall entry all have their
    // manifest in the first root.
    if (i % 10 == 0) {
      w.machine_key(kUninstall + fmt::format("{{EA-{:04}}}", i),
                    {{"DisplayName", name}, {"Publisher", "Electronic Arts"}, {"InstallLocation", install}});
    }
  }
}

// Ubisoft Connect: one install key each in the 32-bit view.
void add_ubisoft_games(PrefixWriter& w, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string name = game_name("Ubisoft", i);
    const std::string install =
        fmt::format(R"(C:\Program Files (x86)\Ubisoft\Ubisoft Game Launcher\games\{}\)", name);
    // The number in the key's name returns in the uninstall entry: game 10 is Installs\1010 here
    // and "Uplay Install 1010" there.
    w.machine_key(fmt::format(R"(Software\Wow6432Node\Ubisoft\Launcher\Installs\{})", 1000 + i),
                  {{"InstallDir", install}, {"LastPlayedDate", "1700000000"}});
    w.install_folder(install, exe_name(i));
    if (i % 10 == 0) {
      w.machine_key(kUninstall32 + fmt::format("Uplay Install {}", 1000 + i),
                    {{"DisplayName", name}, {"Publisher", "Ubisoft"}, {"InstallLocation", install}});
    }
  }
}

// GOG Galaxy: one game key each in the 32-bit view; its folders are only
// walked for the games that the uninstall registry lists too.
void add_gog_games(PrefixWriter& w, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string name = game_name("GOG", i);
    const std::string install = fmt::format(R"(C:\GOG Games\{})", name);
    const bool uninstall = i % 10 == 0;
    w.machine_key(
        fmt::format(R"(Software\Wow6432Node\GOG.com\Games\{})", 1207000000 + i),
        {{"gameName", name}, {"path", install}, {"exe", install + "\\" + exe_name(i)}, {"ver", "1.0"}});
    // The last argument only decides whether the folders are recorded for bare_read; the files are
    // written either way.
    w.install_folder(install, exe_name(i), uninstall);
    if (uninstall) {
      w.machine_key(kUninstall32 + fmt::format("{}_is1", 1207000000 + i),
                    {{"DisplayName", name}, {"Publisher", "GOG.com"}, {"InstallLocation", install}});
    }
  }
}

// The Riot Client: its installs file and one product folder each, searched
// for its programs (the product's executable the scan names for a product it
// does not know is not there).
void add_riot_games(PrefixWriter& w, int count) {
  const std::string riot = R"(C:\ProgramData\Riot Games)";
  w.file(riot + R"(\RiotClientInstalls.json)",
         R"({"associated_client":{},"rc_default":"C:\\Riot Games\\Riot Client\\RiotClientServices.exe"})");
  // Written without being recorded, so bare_read does not open it.
  w.file(R"(C:\Riot Games\Riot Client\RiotClientServices.exe)", kExe, false);
  w.listed_folder(riot + R"(\Metadata)");
  for (int i = 0; i < count; ++i) {
    const std::string product = fmt::format("product{:04}.live", i);
    const std::string install = fmt::format(R"(C:\Riot Games\{}\live)", game_name("Riot", i));
    // The product's name is both the folder and the start of the file name, as in
    // Metadata\product0003.live\product0003.live.product_settings.yaml.
    w.file(
        fmt::format(R"({}\Metadata\{}\{}.product_settings.yaml)", riot, product, product),
        fmt::format("product_install_full_path: \"{}\"\nproduct_install_root: \"C:/Riot Games\"\n", install));
    const bool uninstall = i % 10 == 0;
    w.install_folder(install, exe_name(i));
    if (uninstall) {
      w.machine_key(kUninstall + fmt::format("Riot Game {}", product), {{"DisplayName", game_name("Riot", i)},
                                                                        {"Publisher", "Riot Games, Inc"},
                                                                        {"InstallLocation", install}});
    }
  }
}

// Rockstar: uninstall entries only.
void add_rockstar_games(PrefixWriter& w, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string name = game_name("Rockstar", i);
    const std::string install = fmt::format(R"(C:\Program Files\Rockstar Games\{})", name);
    w.machine_key(kUninstall + name,
                  {{"DisplayName", name}, {"Publisher", "Rockstar Games"}, {"InstallLocation", install}});
    w.install_folder(install, exe_name(i));
  }
}

// The Epic Games Launcher: one install manifest each. The executable a
// manifest names is not in its install folder, so each install folder is
// listed for its programs (the one there named like the game settles it).
void add_epic_games(PrefixWriter& w, int count) {
  const std::string manifests = R"(C:\ProgramData\Epic\EpicGamesLauncher\Data\Manifests)";
  w.listed_folder(manifests);
  for (int i = 0; i < count; ++i) {
    const std::string name = game_name("Epic", i);
    const std::string install = fmt::format(R"(C:\Program Files\Epic Games\{})", name);
    // The manifest's file name is the game's number as 32 hex digits, so the names stay unique and
    // have one length.
    w.file(fmt::format(R"({}\{:032X}.item)", manifests, i),
           fmt::format("{{\n\t\"FormatVersion\": 0,\n\t\"bIsIncompleteInstall\": false,\n"
                       "\t\"LaunchExecutable\": \"Binaries/Win64/{}\",\n\t\"DisplayName\": \"{}\",\n"
                       "\t\"InstallLocation\": \"{}\",\n\t\"InstallSize\": {},\n\t\"AppCategories\": "
                       "[\"public\", \"games\"],\n\t\"CatalogNamespace\": \"ns{}\",\n"
                       "\t\"CatalogItemId\": \"{:032x}\",\n\t\"AppName\": \"App{}\",\n"
                       "\t\"AppVersionString\": \"1.0.{}\"\n}}",
                       exe_name(i), name, escaped_text(install), 1000000 + i, i, i, i, i));
    w.install_folder(install, exe_name(i), false);
    // Records the top folder alone. Passing true above would add bin and data as well, three
    // listings for each game instead of one.
    w.touched().folders.push_back(w.host(install));
  }
}

// Xbox: game folders of D:\XboxGames, each with its Content (no package
// is listed on the Wine side).
void add_xbox_games(PrefixWriter& w, int count) {
  w.listed_folder(R"(D:\XboxGames)");
  for (int i = 0; i < count; ++i) {
    // The install folder is Content itself, so the executable lies there and not in the folder
    // that carries the game's name.
    w.install_folder(fmt::format(R"(D:\XboxGames\{}\Content)", game_name("Xbox", i)), exe_name(i));
  }
}

// Battle.net: the Agent's product database (protocol-buffers wire form,
// each entry with its settings and version), its folders searched two
// levels deep; one in ten also in the uninstall registry.
void add_battlenet_games(PrefixWriter& w, int count) {
  // Writes one length-delimited field: a tag byte, the length, the bytes. The tag is the field
  // number shifted by three, plus wire type 2, so field 1 gives 0x0A and field 2 gives 0x12. One
  // byte holds field numbers up to 15; a larger one would need a longer tag.
  const auto length_delimited = [](int field, const std::string& value) {
    std::string out(1, static_cast<char>(field << 3 | 2));
    // The length is a varint, seven bits at a time from the lowest, with the top bit set on each
    // byte but the last. A length of 300 gives 0xAC (its low bits 0x2C with the top bit set), then
    // 0x02. The loop has no condition because it leaves at the last byte, which an empty value
    // also has: a single zero.
    for (std::size_t length = value.size();; length >>= 7) {
      const auto byte = static_cast<unsigned char>(length & 0x7F);
      if (length < 0x80) {
        out.push_back(static_cast<char>(byte));
        break;
      }
      out.push_back(static_cast<char>(byte | 0x80));
    }
    return out + value;
  };
  std::string database;
  for (int i = 0; i < count; ++i) {
    const std::string name = game_name("Battlenet", i);
    const std::string install = fmt::format(R"(C:\Program Files (x86)\{})", name);
    // The two bytes at the end are a field 3 of wire type 0 with the value 1. It is a plain
    // varint, so it does not go through the helper above.
    const std::string settings = length_delimited(1, install) + length_delimited(2, "enUS") + "\x18\x01";
    // Entries are simply joined: repeating field 1 at the top level is how the wire form writes a
    // list. That is why the file can be written once, after the loop.
    database +=
        length_delimited(1, length_delimited(1, fmt::format("bn{:04}", i)) + length_delimited(2, settings) +
                                length_delimited(3, fmt::format("1.{}.0", i)));
    w.install_folder(install, exe_name(i));
    if (i % 10 == 0) {
      w.machine_key(
          kUninstall32 + name,
          {{"DisplayName", name}, {"Publisher", "Blizzard Entertainment"}, {"InstallLocation", install}});
    }
  }
  w.file(R"(C:\ProgramData\Battle.net\Agent\product.db)", database);
}

// Minecraft: Java Edition with its profile file, Bedrock, two launchers.
void add_minecraft(PrefixWriter& w) {
  const std::string roaming = R"(C:\users\root\AppData\Roaming)";
  w.file(
      roaming + R"(\.minecraft\launcher_profiles.json)",
      R"({"profiles": {"a": {"name": "", "type": "latest-release"}}, "selectedProfile": "a", "version": 3})");
  w.listed_folder(R"(C:\users\root\AppData\Local\Packages)");
  // This folder and the two after it are created empty and not recorded; of these places only the
  // listing of Packages counts for bare_read.
  fs::create_directories(
      w.host(R"(C:\users\root\AppData\Local\Packages\Microsoft.MinecraftUWP_8wekyb3d8bbwe)"));
  fs::create_directories(w.host(roaming + R"(\PrismLauncher)"));
  fs::create_directories(w.host(roaming + R"(\ATLauncher)"));
}

// itch: a game folder with its receipt each, searched three levels deep.
void add_itch_games(PrefixWriter& w, int count) {
  const std::string apps = R"(C:\users\root\AppData\Roaming\itch\apps)";
  w.listed_folder(apps);
  for (int i = 0; i < count; ++i) {
    const std::string folder = fmt::format(R"({}\itch-game-{:04})", apps, i);
    // The receipt's file list agrees with what install_folder writes into the same folder: the
    // executable at the top and data/readme.txt, whose size of 6 is the length of its text with
    // the line break.
    w.file(folder + R"(\.itch\receipt.json)",
           fmt::format(
               R"({{"cave": {{"id": "cave{}", "game": {{"id": {}, "title": "{}"}}}}, )"
               R"("upload": {{"id": {}, "build": {{"version": "1.{}"}}}}, )"
               R"("files": [{{"name": "{}", "size": 1000}}, {{"name": "data/readme.txt", "size": 6}}]}})",
               i, i, game_name("itch", i), i, i, exe_name(i)));
    w.install_folder(folder, exe_name(i));
  }
}

// Amazon Games: a library on D: with a fuel.json per game; the folders are
// not searched. One in ten is in the uninstall registry (the fallback's).
void add_amazon_games(PrefixWriter& w, int count) {
  const std::string library = R"(D:\Amazon Games\Library)";
  w.listed_folder(library);
  for (int i = 0; i < count; ++i) {
    const std::string name = game_name("Amazon", i);
    const std::string folder = library + "\\" + name;
    w.file(folder + R"(\fuel.json)",
           fmt::format(R"({{"SchemaVersion": "2", "Main": {{"Command": "{}", "Args": []}}, )"
                       R"("Metadata": {{"Title": "{}", "Id": "amzn1.adg.product.{:04}"}}}})",
                       exe_name(i), name, i));
    const bool uninstall = i % 10 == 0;
    w.install_folder(folder, exe_name(i), uninstall);
    if (uninstall) {
      // These are the only keys that go to the user's hive; the other launchers' entries are in
      // the machine's.
      w.user_key(kUninstall + name,
                 {{"DisplayName", name}, {"Publisher", "Amazon"}, {"InstallLocation", folder}});
    }
  }
}

// Playnite: the library's game files; the folders are not searched.
void add_playnite_games(PrefixWriter& w, int count) {
  const std::string library = R"(C:\users\root\AppData\Roaming\Playnite\library\games)";
  w.listed_folder(library);
  for (int i = 0; i < count; ++i) {
    const std::string install = fmt::format(R"(C:\Games\Playnite\{})", game_name("Playnite", i));
    // The number forms the first eight hex digits of the id, which is the same in the file's name
    // and in its Id field. In the play action's path the doubled braces come out as a literal
    // {InstallDir}, followed by an escaped backslash.
    w.file(fmt::format(R"({}\{:08x}-0000-4000-8000-000000000000.json)", library, i),
           fmt::format(
               R"({{"Id": "{:08x}-0000-4000-8000-000000000000", "Name": "{}", "InstallDirectory": "{}", )"
               R"("IsInstalled": true, "GameActions": [{{"Type": 0, "Path": "{{InstallDir}}\\{}", )"
               R"("IsPlayAction": true}}], "Playtime": 0, "Version": "1.0"}})",
               i, game_name("Playnite", i), escaped_text(install), exe_name(i)));
    w.install_folder(install, exe_name(i), false);
  }
}

// Heroic: half the games in GamesConfig, half in the installed list of its
// Epic backend; the folders are not searched.
void add_heroic_games(PrefixWriter& w, int count) {
  const std::string heroic = R"(C:\users\root\AppData\Roaming\heroic)";
  w.listed_folder(heroic + R"(\GamesConfig)");
  // The list is put together by hand, as one JSON object with an entry for each odd game. It
  // starts as a lone brace, so a size above 1 means an entry is already there and the next needs a
  // comma. With no odd game the file is still written, as an empty object.
  std::string installed = "{";
  for (int i = 0; i < count; ++i) {
    const std::string install = fmt::format(R"(C:\Games\Heroic\{})", game_name("Heroic", i));
    if (i % 2 == 0) {
      w.file(fmt::format(R"({}\GamesConfig\HeroicApp{:04}.json)", heroic, i),
             fmt::format(R"({{"HeroicApp{:04}": {{"winePrefix": "", "language": ""}}, "install_path": "{}", )"
                         R"("executable": "{}", "version": "v0"}})",
                         i, escaped_text(install), exe_name(i)));
    } else {
      installed +=
          fmt::format(R"({}"HeroicApp{:04}": {{"app_name": "HeroicApp{:04}", "executable": "{}", )"
                      R"("install_path": "{}", "is_dlc": false, "platform": "Windows", "title": "{}"}})",
                      installed.size() > 1 ? ",\n" : "\n", i, i, exe_name(i), escaped_text(install),
                      game_name("Heroic", i));
    }
    w.install_folder(install, exe_name(i), false);
  }
  w.file(heroic + R"(\legendaryConfig\legendary\installed.json)", installed + "\n}");
}

// The registry fallback: games of the Bethesda.net Launcher, found through
// their uninstall entries.
void add_fallback_games(PrefixWriter& w, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string name = game_name("Bethesda", i);
    const std::string install = fmt::format(R"(C:\Program Files (x86)\Bethesda.net Launcher\games\{})", name);
    w.machine_key(kUninstall32 + name,
                  {{"DisplayName", name}, {"Publisher", "Bethesda Softworks"}, {"InstallLocation", install}});
    w.install_folder(install, exe_name(i));
  }
}

// Programs that are no games: their entries fail every filter.
void add_other_programs(PrefixWriter& w, int count) {
  for (int i = 0; i < count; ++i) {
    // The install locations are not created on disk, so these entries add registry text to read
    // and no folders.
    w.machine_key(kUninstall + fmt::format("Tool{:04}", i),
                  {{"DisplayName", fmt::format("Tool {:04}", i)},
                   {"Publisher", "Tool Makers"},
                   {"InstallLocation", fmt::format(R"(C:\Tools\Tool {:04})", i)}});
  }
}

}  // namespace

// The prefix needs its dosdevices folder and must not have a d: link yet, as creating the link
// throws otherwise. A second writer on the same prefix would therefore fail here.
PrefixWriter::PrefixWriter(const testing::TestPrefix& prefix) : prefix_(prefix) {
  fs::create_directories(prefix_.root() / "drive_d");
  fs::create_directory_symlink(prefix_.root() / "drive_d", prefix_.root() / "dosdevices" / "d:");
}

// Maps a Windows path to its place in the prefix: D:\XboxGames becomes drive_d/XboxGames. The path
// needs a drive, a colon and a backslash; a text shorter than three characters throws.
fs::path PrefixWriter::host(std::string_view windows_path) const {
  // The backslash after the colon has to go too: left in, it would become a leading slash, and
  // joining an absolute path would replace the prefix's root.
  std::string rest(windows_path.substr(3));
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  // Setting bit 0x20 makes an ASCII letter lower case, so C and c are the same drive. Any other
  // letter ends up in drive_d. The rest of the path keeps its letter case, which matters on a
  // case-sensitive file system.
  const bool c_drive = (windows_path[0] | 0x20) == 'c';
  return prefix_.root() / (c_drive ? "drive_c" : "drive_d") / rest;
}

// Creates the missing parent folders and replaces a file that is already there. With read set the
// path is recorded on each call, so writing a file twice would make bare_read read it twice.
void PrefixWriter::file(std::string_view windows_path, std::string_view content, bool read) {
  const fs::path path = host(windows_path);
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  if (read) touched_.files.push_back(path);
}

// Gives a game three folders and four small files. Only folders are recorded, and only when listed
// is set: the files are there to be found by name, not to be read.
void PrefixWriter::install_folder(std::string_view windows_path, std::string_view exe_name, bool listed) {
  const fs::path folder = host(windows_path);
  fs::create_directories(folder / "bin");
  fs::create_directories(folder / "data");
  std::ofstream(folder / std::string(exe_name), std::ios::binary) << kExe;
  std::ofstream(folder / "bin" / ("x64_" + std::string(exe_name)), std::ios::binary) << kExe;
  std::ofstream(folder / "bin" / "engine.dll", std::ios::binary) << kExe;
  std::ofstream(folder / "data" / "readme.txt") << "notes\n";
  if (!listed) return;
  for (const fs::path& listed_folder : {folder, folder / "bin", folder / "data"}) {
    touched_.folders.push_back(listed_folder);
  }
}

void PrefixWriter::listed_folder(std::string_view windows_path) {
  const fs::path folder = host(windows_path);
  fs::create_directories(folder);
  touched_.folders.push_back(folder);
}

// Only extends the text in memory; a key added after write_hives does not reach the disk.
void PrefixWriter::machine_key(std::string_view path, const Values& values) {
  append_key(machine_, path, values);
}
void PrefixWriter::user_key(std::string_view path, const Values& values) { append_key(user_, path, values); }

// Writes each hive as the kept blocks of the test fixture followed by the gathered keys, in this
// order because the header has to come first. Any hive already in the prefix is replaced. It is
// meant to run once, since each call records both files again.
void PrefixWriter::write_hives() {
  const fs::path fixtures = testing::winside_fixtures().parent_path() / "launchers" / "prefix";
  std::ofstream(prefix_.root() / "system.reg", std::ios::binary)
      << windows_folder_blocks(fixtures / "system.reg") << machine_;
  std::ofstream(prefix_.root() / "user.reg", std::ios::binary)
      << windows_folder_blocks(fixtures / "user.reg") << user_;
  touched_.files.push_back(prefix_.root() / "system.reg");
  touched_.files.push_back(prefix_.root() / "user.reg");
}

GeneratedLauncherPrefix::GeneratedLauncherPrefix(int games) : games_(games) {
  PrefixWriter w(prefix_);
  // The launchers' own data folders, which the provider table fingerprints.
  for (const char* folder :
       {R"(C:\ProgramData\EA Desktop)", R"(C:\users\root\AppData\Local\Ubisoft Game Launcher)",
        R"(C:\ProgramData\GOG.com\Galaxy)"}) {
    fs::create_directories(w.host(folder));
  }
  // Shares of the games in percent, in this order: Steam, EA, Ubisoft,
  // GOG, Riot, Epic, Xbox, Battle.net, itch, Amazon, Playnite, Heroic, the
  // fallback; Rockstar, which publishes few games, takes the rest (about
  // one in fifty). Minecraft adds its four installations.
  const std::array<int, 13> percent = {25, 10, 8, 8, 4, 12, 5, 4, 5, 5, 5, 5, 2};
  std::array<int, 13> shares{};
  // Division rounds each share down, and what is lost goes to the rest, so the shares always add
  // up to games. For 1000 games the 98 percent leave 20; for 50 the shares come to 46 and leave 4.
  int rest = games;
  for (std::size_t i = 0; i < percent.size(); ++i) {
    shares[i] = games * percent[i] / 100;
    rest -= shares[i];
  }
  add_steam_games(w, shares[0]);
  add_ea_games(w, shares[1]);
  add_ubisoft_games(w, shares[2]);
  add_gog_games(w, shares[3]);
  add_riot_games(w, shares[4]);
  add_epic_games(w, shares[5]);
  add_xbox_games(w, shares[6]);
  add_battlenet_games(w, shares[7]);
  add_itch_games(w, shares[8]);
  add_amazon_games(w, shares[9]);
  add_playnite_games(w, shares[10]);
  add_heroic_games(w, shares[11]);
  add_fallback_games(w, shares[12]);
  add_minecraft(w);
  add_rockstar_games(w, rest);
  // These come on top of the requested number and are not part of the shares.
  add_other_programs(w, games / 4);
  // Has to stay behind the last add_ call, or keys are missing, and before the record is moved
  // out, as it adds the two hives to it.
  w.write_hives();
  touched_ = std::move(w.touched());
}

// Does the file access for the recorded paths and nothing else, one kind after the other. Paths
// that cannot be opened, resolved or examined are skipped without a report. The result mixes
// bytes, entries and path lengths, so it is no measure of anything; it gives the caller a value
// that depends on the work done.
std::size_t bare_read(const TouchedPaths& touched) {
  std::size_t seen = 0;
  std::array<char, 65536> buffer{};
  for (const fs::path& file : touched.files) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t got = 0;
    while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) seen += static_cast<std::size_t>(got);
    ::close(fd);
  }
  // Each entry counts, including "." and "..", so a bin folder with its two files adds 4.
  for (const fs::path& folder : touched.folders) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) continue;
    while (::readdir(dir) != nullptr) ++seen;
    ::closedir(dir);
  }
  for (const fs::path& folder : touched.resolved) {
    char final_path[PATH_MAX];
    if (::realpath(folder.c_str(), final_path) != nullptr) seen += std::strlen(final_path);
  }
  for (const fs::path& path : touched.stated) {
    // Adds 1 or 2 for each path that exists, depending on the lowest bit of its modification time,
    // so the sum uses what stat returned.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) seen += static_cast<std::size_t>(st.st_mtim.tv_nsec & 1) + 1;
  }
  return seen;
}

}  // namespace quorlane::bench
