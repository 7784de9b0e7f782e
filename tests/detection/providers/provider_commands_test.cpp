// The provider command bodies: launcher status, one provider's games, and
// launching through the launcher's URL (with a fake opener and child
// runner; the real xdg-open is driven by provider_launch_test, real Wine
// by main_launch_wine_test).
#include "detection/providers/provider_commands.hpp"
#include "detection/scan/registry_string.hpp"

#include <gtest/gtest.h>

#include "catalog_games.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "detection/launchers/launcher_prefix.hpp"
#include "platform/fake/fake_child_runner.hpp"
#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_windows_side.hpp"
#include "platform/fake/recording_sinks.hpp"
#include "wire/command_args.hpp"

namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;
namespace wire = quorlane::wire;
using Texts = std::vector<std::string>;

namespace {

using quorlane::testing::game;

// Keeps the order of the games, so a comparison with its result checks the order of a list as well
// as its members.
Texts ids_of(const std::vector<qp::ProviderGame>& games) {
  Texts ids;
  for (const auto& g : games) ids.push_back(g.provider_game_id);
  return ids;
}

// The fake machine has one launcher folder and the catalogue one riot game, yet four entries come
// out installed. gog is found by its folder, riot has nothing but its catalogue game to show for
// it, and xbox and local are installed with no trace of either in the setup. The legacy game adds
// no entry, since the list holds launchers and not the sources found in the catalogue.
TEST(ProvidersStatus, FifteenLaunchersInTheirOrder) {
  qw::FakeWindowsSide fake;
  fake.files->add_directory(R"(C:\Program Files (x86)\GOG Galaxy)");
  const std::vector<qp::KnownGame> catalog = {game("riot:valorant", "riot", "Valorant"),
                                              game("legacy:x", "legacy", "Old")};
  const auto statuses = qp::providers_status(fake.side(), catalog);
  Texts ids;
  for (const auto& status : statuses) ids.push_back(status.provider_id);
  // Compared as a sequence: moving a launcher fails here even when its status stays the same.
  EXPECT_EQ(ids, (Texts{"steam", "epic", "xbox", "ea", "ubisoft", "battlenet", "riot", "gog", "itch",
                        "minecraft", "amazon", "playnite", "heroic", "rockstar", "local"}));
  // Compares the whole text, which pins the key names, their order, and that absent values are
  // written as null rather than left out. Only gog has a path, so it also shows the backslashes
  // doubled for JSON.
  EXPECT_EQ(
      wire::to_json(statuses),
      R"([{"providerId":"steam","installed":false,"version":null,"installPath":null,"reason":"not-installed"},)"
      R"({"providerId":"epic","installed":false,"version":null,"installPath":null,"reason":"not-installed"},)"
      R"({"providerId":"xbox","installed":true,"version":null,"installPath":null,"reason":null},)"
      R"({"providerId":"ea","installed":false,"version":null,"installPath":null,"reason":"not-installed"},)"
      R"({"providerId":"ubisoft","installed":false,"version":null,"installPath":null,"reason":"not-installed"},)"
      R"({"providerId":"battlenet","installed":false,"version":null,"installPath":null,"reason":"not-installed"},)"
      R"({"providerId":"riot","installed":true,"version":null,"installPath":null,"reason":null},)"
      R"({"providerId":"gog","installed":true,"version":null,"installPath":"C:\\Program Files (x86)\\GOG Galaxy","reason":null},)"
      R"({"providerId":"itch","installed":false,"version":null,"installPath":null,"reason":"not-installed"},)"
      R"({"providerId":"minecraft","installed":false,"version":null,"installPath":null,"reason":"not-installed"},)"
      R"({"providerId":"amazon","installed":false,"version":null,"installPath":null,"reason":"not-installed"},)"
      R"({"providerId":"playnite","installed":false,"version":null,"installPath":null,"reason":"not-installed"},)"
      R"({"providerId":"heroic","installed":false,"version":null,"installPath":null,"reason":"not-installed"},)"
      R"({"providerId":"rockstar","installed":false,"version":null,"installPath":null,"reason":"not-installed"},)"
      R"({"providerId":"local","installed":true,"version":null,"installPath":null,"reason":null}])");
}

TEST(ProvidersListGames, LocalMinecraftAndTheLogLine) {
  qw::FakeWindowsSide fake;
  // Must exist before the first call, because the expected lines at the end begin with that call.
  quorlane::platform::fake::CapturedLog log;
  qp::KnownGame racer = game("local:racer", "local", "Racer");
  // A float holds 0.95 as roughly 0.94999999, so the JSON below also checks that the short form is
  // written and not the widened digits.
  racer.confidence = 0.95f;
  racer.install_dir = R"(C:\Games\Racer)";
  // The sources in the JSON come from the part of each entry before its first colon: local, steam,
  // local gives ["local","steam"], with the repeat dropped. The second colon, in C:\, plays no
  // part.
  racer.evidence = {"local:C:\\Games\\Racer", "steam:570", "local:x"};
  const std::vector<qp::KnownGame> catalog = {
      racer,
      game("launcher:old", "launcher", "Old Game"),
      game("wellknown:minecraft", "wellknown", "Minecraft"),
      game("minecraft:java", "minecraft", "Minecraft: Java Edition"),
      game("mc:other", "minecraft", "Other"),
      game("wellknown:doom", "wellknown", "Doom"),
      game("steam:570", "steam", "Dota 2", {{"steamAppId", "570"}}),
  };
  // The local provider also takes in games of the launcher and wellknown sources, which is why old
  // and doom appear. Minecraft is left out although it is wellknown too, and the ids lose what
  // stands before the colon: launcher:old becomes old.
  const auto local = qp::providers_list_games(fake.side(), catalog, "local");
  EXPECT_EQ(ids_of(local), (Texts{"racer", "old", "doom"}));
  EXPECT_EQ(
      wire::to_json(local[0]),
      R"({"providerGameId":"racer","title":"Racer","platform":"pc","edition":null,"installState":"installed",)"
      R"("installPath":"C:\\Games\\Racer","sizeBytes":null,"cover":null,"hero":null,"logo":null,)"
      R"("confidence":0.95,"sources":["local","steam"]})");

  EXPECT_TRUE(qp::providers_list_games(fake.side(), catalog, "minecraft").empty()) << "no Minecraft launcher";
  // The same call now finds a launcher, so minecraft:java is listed as java. The other minecraft
  // game, whose id starts with mc:, stays out, and so does the wellknown Minecraft entry.
  fake.files->add_directory(R"(C:\.minecraft)");
  EXPECT_EQ(ids_of(qp::providers_list_games(fake.side(), catalog, "minecraft")), Texts{"java"});
  // Ids that name no provider give an empty list and not an error. wellknown has games in this
  // catalogue but is only a source, and Steam fails because the match is case-sensitive.
  for (const char* id : {"wellknown", "legacy", "Steam", ""}) {
    EXPECT_TRUE(qp::providers_list_games(fake.side(), catalog, id).empty()) << id;
  }
  (void)qp::providers_list_games(fake.side(), {}, "steam\n[detection] forged");
  // One line for each call, in call order, including those that found nothing. The line break in
  // the last provider id is written as the two characters \n, so a caller's text cannot begin a
  // log line of its own. The three escaped bytes are the UTF-8 form of the arrow.
  EXPECT_EQ(log.lines(),
            (Texts{
                "[provider_runtime] list_games(provider=local, catalog_size=7) \xE2\x86\x92 3 entries",
                "[provider_runtime] list_games(provider=minecraft, catalog_size=7) \xE2\x86\x92 0 entries",
                "[provider_runtime] list_games(provider=minecraft, catalog_size=7) \xE2\x86\x92 1 entries",
                "[provider_runtime] list_games(provider=wellknown, catalog_size=7) \xE2\x86\x92 0 entries",
                "[provider_runtime] list_games(provider=legacy, catalog_size=7) \xE2\x86\x92 0 entries",
                "[provider_runtime] list_games(provider=Steam, catalog_size=7) \xE2\x86\x92 0 entries",
                "[provider_runtime] list_games(provider=, catalog_size=7) \xE2\x86\x92 0 entries",
                "[provider_runtime] list_games(provider=steam\\n[detection] forged, catalog_size=0) "
                "\xE2\x86\x92 0 entries",
            }));
}

TEST(LaunchUrl, EveryLauncherWithAValidId) {
  struct Case {
    const char* provider;
    const char* id;
    const char* url;
  };
  // With an empty catalogue each id has to pass on its form alone. The empty steam id passes, as a
  // rule of digits only is met by having none, and gives a URL that ends in the slash. Minecraft's
  // URL has no place for an id, so even text with spaces and an ampersand is accepted and ignored.
  const Case cases[] = {
      {"steam", "570", "steam://run/570"},
      {"steam", "", "steam://run/"},
      {"epic", "4fe75bbc5a674f4f9b356b5c90567da5",
       "com.epicgames.launcher://apps/4fe75bbc5a674f4f9b356b5c90567da5?action=launch&silent=true"},
      {"xbox", "Microsoft.624F8B84B80_8wekyb3d8bbwe",
       "ms-xbl-launch://game?PFN=Microsoft.624F8B84B80_8wekyb3d8bbwe"},
      {"ea", "Origin.OFR.50.0002694", "origin2://library/open/Origin.OFR.50.0002694"},
      {"ea", "OFB-EAST:109552316", "origin2://library/open/OFB-EAST:109552316"},
      {"ubisoft", "635", "uplay://launch/635/0"},
      {"battlenet", "s2", "battlenet://s2"},
      {"riot", "valorant", "riotclient://open?product=valorant"},
      {"itch", "0b6f3c2e-5a4d-4c3b-9a8f-7e6d5c4b3a21",
       "itch://caves/0b6f3c2e-5a4d-4c3b-9a8f-7e6d5c4b3a21/launch"},
      {"amazon", "amzn1.adg.product.1234", "amazon-games://play/amzn1.adg.product.1234"},
      {"rockstar", "gta5", "rockstar://launch/gta5"},
      {"heroic", "Fortnite", "heroic://launch/Fortnite"},
      {"playnite", "0c3b5c2e-6f1d-4f6e-9d56-0e8f8c4a7a11",
       "playnite://playnite/start/0c3b5c2e-6f1d-4f6e-9d56-0e8f8c4a7a11"},
      {"minecraft", "anything at all & more", "minecraft://"},
      {"minecraft", "", "minecraft://"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qp::launch_url({c.provider, c.id}, {}), c.url) << c.provider << " " << c.id;
}

TEST(LaunchUrl, ProvidersWithoutAUrlAndCraftedIds) {
  // gog and local have a launcher status but no URL to launch by. The capital S and the leading
  // space show that the provider is compared exactly, neither folded nor trimmed, and the error
  // repeats it as it was given.
  for (const char* provider : {"Steam", "gog", "local", "legacy", "wellknown", "", " steam"}) {
    EXPECT_EQ(qp::launch_url({provider, "570"}, {}).error(),
              std::string("no launch handler for provider ") + provider);
  }
  struct Case {
    const char* provider;
    // A std::string and not a C string, because one id below ends in a NUL byte that a plain
    // pointer would lose: gta would then arrive as an ordinary valid id.
    std::string id;
    // Null means that only the start of the message is checked; the full wording is pinned once
    // for each kind of id rule.
    const char* error;
  };
  // Most of these ids would change the meaning of the URL they are put into: a space, ? or & adds
  // arguments, and / or .. moves to another path. The itch id ending in 3a2 is a UUID one digit
  // short, with 11 in its last group instead of 12. The line break in the playnite id appears
  // escaped in the message, which keeps the error on one line.
  const Case cases[] = {
      {"steam", "570 -silent",
       R"(invalid game id "570 -silent" for provider steam: no steam game in the catalogue )"
       "has it, and steam game ids consist only of ASCII digits"},
      {"steam", "abc", nullptr},
      {"epic", "x?action=uninstall", nullptr},
      {"xbox", "pfn&Extra=1", nullptr},
      {"ubisoft", "635/../1", nullptr},
      {"ubisoft", "..", nullptr},
      {"itch", ".", nullptr},
      {"itch", "ancient-dungeon-vr",
       R"(invalid game id "ancient-dungeon-vr" for provider itch: no itch game in the catalogue has it as its )"
       "cave id, and itch cave ids are a UUID (8-4-4-4-12 hexadecimal digits)"},
      {"itch", "0b6f3c2e-5a4d-4c3b-9a8f-7e6d5c4b3a2", nullptr},
      {"itch", "0b6f3c2e-5a4d-4c3b-9a8f-7e6d5c4b3a21/../x", nullptr},
      {"riot", "valorant\"", nullptr},
      {"heroic", "a%20b", nullptr},
      {"amazon", "<script>", nullptr},
      {"battlenet", "s2^", nullptr},
      {"playnite", "id\nnext",
       R"(invalid game id "id\nnext" for provider playnite: no playnite game in the )"
       "catalogue has it, and playnite game ids consist only of ASCII letters, digits, "
       "'-', '_' and '.'"},
      {"rockstar", std::string("gta\0", 4), nullptr},
      {"ea", "a b", nullptr},
      {"epic", "caf\xC3\xA9", nullptr},
  };
  for (const Case& c : cases) {
    const auto url = qp::launch_url({c.provider, c.id}, {});
    // Has to stop the test, since the next line reads error(), which exists only when there is no
    // URL. The *url in the message is evaluated only on failure, when there is a value.
    ASSERT_FALSE(url.has_value()) << c.provider << " " << c.id << " gave " << *url;
    EXPECT_TRUE(url.error().starts_with("invalid game id ")) << url.error();
    if (c.error != nullptr) {
      EXPECT_EQ(url.error(), c.error);
    }
  }
}

// An id that breaks the form rule is still accepted when the catalogue has a game of that provider
// with exactly that id. What counts as the id differs: the battlenetUid for battlenet, the
// xboxTitle for the Xbox game, and for the ea game the part of its own id after the colon.
TEST(LaunchUrl, IdsTheCatalogueHandsOutForThatProvider) {
  const std::vector<qp::KnownGame> catalog = {
      game("battlenet: s2", "battlenet", "Blizzard — ", {{"battlenetUid", " s2"}}),
      game("xbox:halo", "xbox", "Halo", {{"xboxTitle", "Halo Infinite"}}),
      game("ea:AB%3a1", "ea", "Foo"),
      game("steam:Odd Id", "local", "Not Steam's"),
  };
  // The id goes into the URL as it stands: the space is not encoded, and in the ea case below %3a
  // is neither decoded nor encoded again.
  EXPECT_EQ(qp::launch_url({"battlenet", " s2"}, catalog), "battlenet:// s2");
  EXPECT_EQ(qp::launch_url({"xbox", "Halo Infinite"}, catalog), "ms-xbl-launch://game?PFN=Halo Infinite");
  EXPECT_EQ(qp::launch_url({"ea", "AB%3a1"}, catalog), "origin2://library/open/AB%3a1");
  EXPECT_FALSE(qp::launch_url({"xbox", "halo infinite"}, catalog)) << "compared exactly";
  EXPECT_FALSE(qp::launch_url({"steam", "Odd Id"}, catalog)) << "a game of another source does not count";
  // The catalogue has this id without the trailing space, so nothing is trimmed before comparing.
  EXPECT_FALSE(qp::launch_url({"battlenet", " s2 "}, catalog));

  // An itch game is launched by its cave only, never by the folder name a
  // game without a cave is listed by.
  const std::vector<qp::KnownGame> itch = {
      game("itch:caved", "itch", "Caved", {{"itchSlug", "caved"}, {"itchCaveId", "cave 1"}}),
      game("itch:ancient-dungeon-vr", "itch", "Ancient Dungeon VR", {{"itchSlug", "ancient-dungeon-vr"}}),
  };
  // Not a UUID, so it is accepted only because a catalogue game has it as its itchCaveId.
  EXPECT_EQ(qp::launch_url({"itch", "cave 1"}, itch), "itch://caves/cave 1/launch");
  EXPECT_FALSE(qp::launch_url({"itch", "ancient-dungeon-vr"}, itch));
  // This game does have a cave, but its slug is still no substitute for the cave id.
  EXPECT_FALSE(qp::launch_url({"itch", "caved"}, itch));
}

TEST(ProvidersLaunch, OpensTheUrlAndAnswersTheTime) {
  quorlane::platform::fake::FakeOpener opener;
  quorlane::platform::fake::FakeChildRunner children;
  quorlane::platform::fake::FakeClock clock;
  const qw::WindowsSide side = qw::WindowsSide::empty();
  // The fakes stay in the test's hands after this: later changes to the clock and the opener take
  // effect in launches made through the same services.
  const qp::LaunchServices services{side, opener, children, clock};
  // Microseconds with a remainder, to tell cutting off from rounding: ...123'456'789 has to become
  // ...123'456 milliseconds, where rounding would give ...123'457.
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'123'456'789)));
  const auto launched = qp::providers_launch({"ubisoft", "635"}, {}, services);
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_EQ(*launched, (qp::LaunchResult{std::nullopt, 1'700'000'123'456}));
  EXPECT_EQ(wire::to_json(*launched), R"({"pid":null,"startedAt":1700000123456})");
  EXPECT_EQ(opener.opened_urls(), Texts{"uplay://launch/635/0"});

  // One hour before 1970 would be -3,600,000 milliseconds; the answer is held at 0 instead of
  // going negative.
  clock.set_wall(std::chrono::system_clock::time_point(-std::chrono::hours(1)));
  EXPECT_EQ(qp::providers_launch({"minecraft", ""}, {}, services)->started_at, 0) << "before the epoch";

  EXPECT_EQ(qp::providers_launch({"gog", "1"}, {}, services).error(), "no launch handler for provider gog");
  EXPECT_FALSE(qp::providers_launch({"steam", "570 -applaunch 1"}, {}, services));
  // Set last, because it makes the opener refuse from here on. The opener's message comes back
  // unchanged as the launch error.
  opener.fail_with("no application is set to open steam://run/570");
  EXPECT_EQ(qp::providers_launch({"steam", "570"}, {}, services).error(),
            "no application is set to open steam://run/570");
  // Holds only the two successful launches. The gog and the malformed steam requests were turned
  // down before reaching the opener, and the open that failed is not recorded either.
  EXPECT_EQ(opener.opened_urls(), (Texts{"uplay://launch/635/0", "minecraft://"}))
      << "nothing refused was opened";
  EXPECT_TRUE(children.detached().empty()) << "without a prefix nothing runs Wine";
}

// A prefix whose registry names URL handlers, as `wine reg add` writes
// them: HKCR's keys lie in Software\Classes of system.reg (HKLM) and of
// user.reg (HKCU).
class PrefixHandlers : public ::testing::Test {
 protected:
  // Opens the file for appending, so further handlers can be added to one hive, each as its own
  // block after an empty line. The escaping is double: C++ turns four backslashes into two, and
  // the registry text reads those two as one. The @ line is the key's default value and reads back
  // as "C:\handler.exe" "%1".
  static void add_handler(const std::filesystem::path& hive, const std::string& scheme) {
    std::ofstream(hive, std::ios::app) << "\n[Software\\\\Classes\\\\" << scheme
                                       << "\\\\shell\\\\open\\\\command] 1797413738\n#time=1dd8d40cf724422\n"
                                          "@=\"\\\"C:\\\\handler.exe\\\" \\\"%1\\\"\"\n";
  }
  void SetUp() override {
    // One handler in each hive, so a lookup that reads only one of them fails. Uplay has a capital
    // letter while the launch URLs say uplay, which makes the lookup ignore case.
    add_handler(prefix_.root() / "system.reg", "steam");
    add_handler(prefix_.root() / "user.reg", "Uplay");
    // Steam in the prefix with app 570; Steam for Linux with 570 and 1145360.
    prefix_.write(R"(C:\Program Files (x86)\Steam\steamapps\appmanifest_570.acf)", "\"AppState\"{}");
    // The library file has to name its folder by full path, and the home folder is known only at
    // run time, so the text is put together here. It lists Steam's own folder as library 0, the
    // one that holds the two manifests below.
    const std::string linux_steam = (prefix_.linux_home() / ".local/share/Steam").string();
    prefix_.linux_write(
        ".local/share/Steam/steamapps/libraryfolders.vdf",
        "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + linux_steam + "\"\n\t}\n}\n");
    prefix_.linux_write(".local/share/Steam/steamapps/appmanifest_570.acf", "\"AppState\"{}");
    prefix_.linux_write(".local/share/Steam/steamapps/appmanifest_1145360.acf", "\"AppState\"{}");
  }
  // GoogleTest builds a new fixture for each test, so every test starts with its own prefix and
  // the files from SetUp.
  quorlane::testing::LauncherPrefix prefix_;
};

TEST_F(PrefixHandlers, AUrlGoesIntoThePrefixWhenItsRegistryHasTheSchemesHandler) {
  const qw::WindowsSide side = prefix_.side_with_linux_user();
  ASSERT_TRUE(side.prefix());
  // The value comes back with the registry file's escaping removed and its own quotation marks
  // kept.
  EXPECT_EQ(qp::url_scheme_handler(side.registry(), "steam"), R"("C:\handler.exe" "%1")") << "HKLM";
  EXPECT_EQ(qp::url_scheme_handler(side.registry(), "UPLAY"), R"("C:\handler.exe" "%1")") << "HKCU, any case";
  EXPECT_EQ(qp::url_scheme_handler(side.registry(), "itch"), std::nullopt);
  // A backslash separates registry keys, so this text would be a path and not the name of one key.
  EXPECT_EQ(qp::url_scheme_handler(side.registry(), "steam\\shell"), std::nullopt) << "no scheme";
  struct Case {
    qp::LaunchRequest request;
    const char* url;
    qp::LaunchTarget target;
  };
  // Two things decide: whether the prefix has a handler for the scheme, and for steam also which
  // Steam has the game. App 1145360 goes to the desktop despite the registered handler, as only
  // the Linux Steam has it. The itch id 7 is no UUID, which does not matter here because
  // launch_target is given a finished URL.
  const Case cases[] = {
      {{"steam", "570"}, "steam://run/570", qp::LaunchTarget::prefix},  // in both Steams: the prefix's
      {{"steam", "1145360"}, "steam://run/1145360", qp::LaunchTarget::desktop},  // Steam for Linux only
      {{"steam", "440"}, "steam://run/440", qp::LaunchTarget::prefix},  // in neither: the registered handler
      {{"ubisoft", "635"}, "uplay://launch/635/0", qp::LaunchTarget::prefix},
      {{"itch", "7"}, "itch://caves/7/launch", qp::LaunchTarget::desktop},  // registered nowhere
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qp::launch_target(side, c.request, c.url), c.target) << c.url;
  }
  EXPECT_EQ(qp::launch_target(qw::WindowsSide::empty(), {"steam", "570"}, "steam://run/570"),
            qp::LaunchTarget::desktop)
      << "no prefix";
}

// Follows one launch into the prefix from spawn to exit, next to one that goes to the desktop, so
// both the runner and the opener can be checked for receiving only their own.
TEST_F(PrefixHandlers, APrefixLaunchRunsWineStartThereAndLogsItsEnd) {
  const qw::WindowsSide side = prefix_.side_with_linux_user();
  quorlane::platform::fake::FakeOpener opener;
  quorlane::platform::fake::FakeChildRunner children;
  quorlane::platform::fake::FakeClock clock;
  const qp::LaunchServices services{side, opener, children, clock};
  // Created before the launches, so the later check that the log is empty covers the launches
  // themselves.
  const quorlane::platform::fake::CapturedLog log;

  ASSERT_TRUE(qp::providers_launch({"steam", "570"}, {}, services));
  ASSERT_TRUE(qp::providers_launch({"steam", "1145360"}, {}, services));
  // Two launches but one child: the second went to the opener. This also guards the access to
  // element 0 that follows.
  ASSERT_EQ(children.detached().size(), 1u);
  const auto& child = *children.detached()[0];
  EXPECT_EQ(child.spec().program, "wine");
  // The URL is an argument of its own and not part of a command line, so nothing has to be quoted.
  EXPECT_EQ(child.spec().args, (Texts{"start", "steam://run/570"}));
  // WINEPREFIX is the only variable given, and it points at the prefix whose registry was
  // consulted; otherwise wine would use its default prefix.
  ASSERT_EQ(child.spec().env.size(), 1u);
  EXPECT_EQ(child.spec().env[0],
            (std::pair<std::string, std::string>{"WINEPREFIX", prefix_.root().string()}));
  EXPECT_EQ(opener.opened_urls(), Texts{"steam://run/1145360"})
      << "Steam for Linux's game went to the desktop";
  EXPECT_TRUE(log.lines().empty()) << "nothing is said while it runs";
  // The fake child ends only when told to, which lets the test look at the log before and after.
  // The end is logged for a successful exit code 0 as well.
  children.detached()[0]->exit({quorlane::platform::ExitStatus::Kind::exited, 0});
  EXPECT_EQ(log.lines(), Texts{"[provider_runtime] wine start steam://run/570 (WINEPREFIX=" +
                               prefix_.root().string() + ") ended with exit code 0"});

  // Makes the next spawn fail. The launch after it uses ubisoft, whose uplay scheme has a handler
  // in user.reg, so it takes the Wine path; a scheme without one would go to the opener and never
  // meet this error.
  children.on_spawn([](const quorlane::platform::ChildSpec&) -> std::expected<void, std::string> {
    return std::unexpected("No such file or directory (os error 2)");
  });
  EXPECT_EQ(qp::providers_launch({"ubisoft", "635"}, {}, services).error(),
            "No such file or directory (os error 2)")
      << "a Wine that cannot start is the start's error";
}

TEST(LaunchRequest, DecodedAsTheCommandsArgument) {
  // Dereferences the parse result unchecked, so each text given to it has to be valid arguments;
  // the errors tested here come from decoding the request.
  const auto decode = [](const char* args) {
    return wire::decode_record_arg<qp::LaunchRequest>("providers_launch", "request",
                                                      *wire::CommandArgs::parse(args));
  };
  // The unknown field extra is ignored, not refused.
  EXPECT_EQ(decode(R"({"request":{"providerId":"steam","providerGameId":"570","extra":1}})"),
            (qp::LaunchRequest{"steam", "570"}));
  // An array is accepted too, with its elements taken by position: the provider first, then the
  // game id.
  EXPECT_EQ(decode(R"({"request":["epic","x"]})"), (qp::LaunchRequest{"epic", "x"}));
  const std::string prefix = "invalid args `request` for command `providers_launch`: ";
  struct Case {
    const char* args;
    const char* reason;
  };
  // Shows which error wins when there are several. An empty object reports providerId, the first
  // field. An object with a wrongly typed providerGameId and no providerId reports the type, so
  // values are checked as they are read and missing fields only afterwards.
  const Case cases[] = {
      {R"({"request":{"providerId":"steam"}})", "missing field `providerGameId`"},
      {R"({"request":{}})", "missing field `providerId`"},
      {R"({"request":{"providerId":"steam","providerGameId":null}})",
       "invalid type: null, expected a string"},
      {R"({"request":{"providerGameId":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"request":"steam"})", "invalid type: string \"steam\", expected struct LaunchRequest"},
      {R"({"request":["steam"]})", "invalid length 1, expected struct LaunchRequest with 2 elements"},
      {R"({})", "command providers_launch missing required key request"},
  };
  // The common prefix is expected even when the request key itself is absent, as in the last case.
  for (const Case& c : cases) EXPECT_EQ(decode(c.args).error(), prefix + c.reason) << c.args;
}

}  // namespace
