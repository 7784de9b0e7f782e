/*
 * Pins down how Amazon installs become game records, from the library folders searched, through
 * the parsing of each fuel.json, to the ids, names and programs taken from it. The scan tests run
 * the provider row over a prefix or a fake Windows side, while the root and manifest tests call
 * those steps directly. Result order is part of what is checked, since lists are compared element
 * by element.
 */
#include "detection/launchers/amazon.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "detection/launchers/launcher_prefix.hpp"
#include "detection/launchers/provider_rows.hpp"
#include "detection/providers/scan_cache.hpp"
#include "detection/scan/icon_color.hpp"
#include "detection/scan/read_limits.hpp"
#include "platform/fake/fake_windows_side.hpp"

namespace ql = quorlane::detection::launchers;
namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;
using quorlane::testing::ids_of;
using Names = std::vector<std::string>;

namespace {

// fuel.json as the Amazon Games app installs it, with the metadata the
// scanner names the game by.
constexpr const char* kSkyFuel = R"({
    "SchemaVersion": "2",
    "Main": {
        "Command": "bin\\Game.exe",
        "Args": ["-windowed"],
        "WorkingSubdirOverride": null
    },
    "PostInstall": [
        {"Command": "_CommonRedist\\vcredist_x64.exe", "Args": ["/q", "/norestart"], "ValidReturns": [0, 3010]}
    ],
    "Metadata": {"Title": "Sky Racer", "Id": "amzn1.adg.product.8f1c", "Publisher": "Someone"}
})";

TEST(AmazonScan, TheLaunchersLibraryThenTheDriveLibrariesThroughRealWine) {
  quorlane::testing::LauncherPrefix prefix;
  const std::string own =
      R"(C:\users\root\AppData\Local\Amazon Games\Library)";  // from the Wine-written hive
  prefix.write(own + R"(\Sky Racer\fuel.json)", kSkyFuel);
  prefix.exe(own + R"(\Sky Racer\bin\Game.exe)");
  // This D: folder is made before the one for Third on C:, yet Third comes first in the result:
  // the order follows the library roots and not the order of creation.
  prefix.exe(R"(D:\Amazon Games\Library\Amazon Racer\racer\Racer.exe)");
  prefix.write(R"(C:\Program Files\Amazon Games\Library\Third\fuel.json)",
               R"({"Main": {"Command": "Third.exe"}, "Metadata": {"Id": ""}})");
  // The command has a forward slash, but the executable path expected below has backslashes
  // throughout. With no Metadata, the folder name serves as both id and name.
  prefix.write(R"(D:\Amazon Games\Library\Amazon Racer\fuel.json)",
               R"({"Main": {"Command": "racer/Racer.exe"}})");
  prefix.folder(R"(D:\Amazon Games\Library\Empty)");
  // As the app writes its own: a byte-order mark and trailing commas.
  prefix.write(
      R"(D:\Amazon Games\Library\Bom\fuel.json)",
      "\xEF\xBB\xBF{\"SchemaVersion\":\"2\",\"Main\":{\"Command\":\"Bin\\\\Game.exe\",\"Args\":[\"-amazon\"],"
      "\"WorkingSubdirOverride\":\"Bin\",},}");
  // A text where the other manifests have a list drops this folder's game. The empty Command and
  // the text Metadata below do the same, and in each case the neighbouring folders still give
  // theirs.
  prefix.write(R"(D:\Amazon Games\Library\Bad Args\fuel.json)",
               R"({"Main": {"Command": "a.exe", "Args": "-x"}})");
  prefix.write(R"(D:\Amazon Games\Library\No Command\fuel.json)",
               R"({"Main": {"Command": ""}, "Metadata": {}})");
  prefix.write(R"(D:\Amazon Games\Library\Text Metadata\fuel.json)",
               R"({"Main": {"Command": "t.exe"}, "Metadata": "x"})");
  prefix.write(R"(D:\Amazon Games\Library\readme.txt)", "not a game");
  prefix.write(R"(D:\Games\Linked\fuel.json)", R"({"Main": {"Command": "l.exe"}})");
  // The link's target lies outside the libraries, so this game can only be found through the link,
  // and its install folder is the link's path, not the target's.
  std::filesystem::create_directory_symlink(prefix.host(R"(D:\Games\Linked)"),
                                            prefix.host(R"(D:\Amazon Games\Library\Linked)"));

  const auto games = quorlane::testing::row_scan("amazon", {prefix.side()});
  // This must be an assertion that stops the test, because the checks below index up to games[4].
  ASSERT_EQ(ids_of(games), (Names{"amazon:amzn1.adg.product.8f1c", "amazon:", "amazon:Amazon Racer",
                                  "amazon:Bom", "amazon:Linked"}));
  EXPECT_EQ(games[3].executable_path, std::nullopt) << "the file the fuel names is not there";
  // The process name is the last part of the command, so Bin\Game.exe gives Game.exe even though
  // no such file exists.
  EXPECT_EQ(games[3].process_names, Names{"Game.exe"});

  const qp::KnownGame& sky = games[0];
  EXPECT_EQ(sky.name, "Sky Racer");
  EXPECT_EQ(sky.process_names, Names{"Game.exe"});
  EXPECT_EQ(sky.install_dir, own + R"(\Sky Racer)");
  EXPECT_EQ(sky.executable_path, own + R"(\Sky Racer\bin\Game.exe)");
  EXPECT_EQ(sky.external_ids, (std::map<std::string, std::string>{{"amazonAsin", "amzn1.adg.product.8f1c"}}));
  EXPECT_EQ(sky.launch_command, "amazon-games://play/amzn1.adg.product.8f1c");
  EXPECT_EQ(sky.icon_color, qp::icon_color_for(sky.id));
  EXPECT_EQ(sky.source, "amazon");
  EXPECT_FALSE(sky.uninstall_command || sky.version || sky.install_size_bytes);

  EXPECT_EQ(games[1].name, "Third") << "an empty Id is the key; the name falls back to the folder";
  EXPECT_EQ(games[1].launch_command, "amazon-games://play/");
  EXPECT_EQ(games[2].name, "Amazon Racer");
  EXPECT_EQ(games[2].process_names, Names{"Racer.exe"});
  EXPECT_EQ(games[2].executable_path, R"(D:\Amazon Games\Library\Amazon Racer\racer\Racer.exe)");
  EXPECT_EQ(games[4].install_dir, R"(D:\Amazon Games\Library\Linked)")
      << "a link to a folder is a game folder";
}

TEST(AmazonRoots, TheRegistryRootComparedByItsComponents) {
  struct Case {
    const char* location;
    Names roots;
  };
  const Case cases[] = {
      {R"(C:\Amazon Games)", {R"(C:\Amazon Games\Library)", R"(D:\Games\Amazon Games\Library)"}},
      {R"(c:\amazon games\)",
       {R"(c:\amazon games\Library)", R"(C:\Amazon Games\Library)", R"(D:\Games\Amazon Games\Library)"}},
      {R"(D:\Games\Amazon Games\)", {R"(D:\Games\Amazon Games\Library)", R"(C:\Amazon Games\Library)"}},
      {R"(E:\Nowhere)", {R"(C:\Amazon Games\Library)", R"(D:\Games\Amazon Games\Library)"}},
  };
  for (const Case& c : cases) {
    qw::FakeWindowsSide fake;
    fake.files->add_directory(R"(C:\Amazon Games\Library)");
    fake.files->add_directory(R"(c:\amazon games\Library)");  // the same folder: names compare without case
    fake.files->add_directory(R"(D:\Games\Amazon Games\Library)");
    fake.registry->set_string(qw::RegistryHive::current_user, ql::kAmazonLauncherKey, "InstallLocation",
                              c.location);
    EXPECT_EQ(ql::amazon_library_roots(fake.side()), c.roots) << c.location;
  }
}

TEST(AmazonManifest, NamesKeysAndExecutables) {
  // Each text given here has to parse, so an empty result comes from amazon_game_record and not
  // from the parser.
  const auto record = [](std::string_view json, std::string_view folder_name = "Folder") {
    const auto manifest = ql::parse_fuel_manifest(json);
    EXPECT_TRUE(manifest) << json;
    return ql::amazon_game_record(*manifest, std::string(R"(X:\Lib\)") + std::string(folder_name),
                                  folder_name, "amazon");
  };
  // A title alone is not enough: without a command there is no record.
  EXPECT_FALSE(record("{}"));
  EXPECT_FALSE(record(R"({"Metadata": {"Title": "T"}})"));
  // The folder name is written as two literals because a hex escape takes every hex digit after
  // it, and the b, a and d of "bad" would otherwise become part of the escape.
  const auto nameless = record(R"({"Main": {"Command": "a\\"}})",
                               "\xFF"
                               "bad");
  ASSERT_TRUE(nameless);
  EXPECT_EQ(nameless->id, "amazon:Amazon Game") << "a folder name that is no Unicode";
  EXPECT_EQ(nameless->name, "Amazon Game");
  EXPECT_EQ(nameless->process_names, Names{"a"}) << "a trailing separator is passed over";
  // An empty Title is kept as the name, unlike a missing one, which is replaced. The missing Id
  // falls back to the folder name.
  const auto parent = record(R"({"Main": {"Command": "bin\\.."}, "Metadata": {"Title": ""}})");
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->process_names, Names{R"(bin\..)"}) << "no last name: the whole command";
  EXPECT_EQ(parent->name, "");
  EXPECT_EQ(parent->id, "amazon:Folder");
}

TEST(AmazonScan, AManifestWhoseCommandIsPastItsLimitIsLeftOutAlone) {
  qw::FakeWindowsSide fake;
  // The command is kCommandTextLimit + 1 letters long, one past the limit, and the JSON around it
  // is valid, so only its length can be the reason for leaving it out.
  fake.files->add_file(R"(C:\Amazon Games\Library\Long\fuel.json)",
                       R"({"Main": {"Command": ")" + std::string(qp::kCommandTextLimit + 1, 'c') + R"("}})");
  fake.files->add_file(R"(C:\Amazon Games\Library\Short\fuel.json)", R"({"Main": {"Command": "game.exe"}})");
  EXPECT_EQ(ids_of(quorlane::testing::row_scan("amazon", {fake.side()})),
            (Names{"amazon:Long", "amazon:Short"}))
      << "the scanner gives every manifest it reads; the catalogue's scan leaves the long one out";
  // Here the same row goes through run_provider_scan, which applies the limit to each record: the
  // scan still has a value, and only the long game is gone.
  const auto games =
      qp::run_provider_scan("amazon", quorlane::testing::provider_row("amazon").scan, {fake.side()});
  ASSERT_TRUE(games.has_value());
  EXPECT_EQ(ids_of(*games), Names{"amazon:Short"});
}

}  // namespace
