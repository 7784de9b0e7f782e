/*
 * Checks how catalogue entries become what a client asks for: the game as one provider shows it,
 * the list of games for a requested provider id, and the status of each launcher. A request id is
 * first turned into its accepted sources, which then filter the catalogue, and the JSON checks pin
 * the field names and nulls of the result. Whether a launcher is installed comes in through probe
 * functions, so the tests count and steer those calls without a real launcher. The icon colour
 * hash is tested at the end.
 */
#include "detection/providers/queries.hpp"

#include <gtest/gtest.h>

#include "catalog_games.hpp"

#include <string>
#include <vector>

#include "detection/providers/provider_table.hpp"
#include "detection/scan/icon_color.hpp"

namespace qp = quorlane::detection::providers;
namespace wire = quorlane::wire;

namespace {

using quorlane::testing::game;

// Keeps the order and any repeats, so comparing the result also checks the order of a list.
std::vector<std::string> ids_of(const std::vector<qp::ProviderGame>& games) {
  std::vector<std::string> ids;
  for (const auto& g : games) ids.push_back(g.provider_game_id);
  return ids;
}

TEST(ProviderQueries, TheProviderGameIdComesFromTheSourcesOwnKey) {
  struct Case {
    qp::KnownGame game;
    const char* expected;
  };
  // The source's own key wins, even when its value is empty, and where a source has two keys the
  // cases show which goes first. Without such a key the id is cut after its first colon: local:a:b
  // gives a:b, and an id with no colon is used whole. A key of another source is ignored, so the
  // gog entry with a steamAppId still gives 1207.
  const Case cases[] = {
      {game("steam:570", "steam", "Dota", {{"steamAppId", "999"}}), "999"},
      {game("steam:570", "steam"), "570"},
      {game("steam:570", "steam", "Dota", {{"steamAppId", ""}}), ""},
      {game("epic:x", "epic", "G", {{"epicCatalogItemId", "cat"}}), "cat"},
      {game("xbox:a", "xbox", "G", {{"packageFamilyName", "pfn"}, {"xboxTitle", "t"}}), "pfn"},
      {game("xbox:a", "xbox", "G", {{"xboxTitle", "t"}}), "t"},
      {game("itch:a", "itch", "G", {{"itchCaveId", "cave"}, {"itchSlug", "s"}}), "cave"},
      {game("itch:a", "itch", "G", {{"itchSlug", "s"}}), "s"},
      {game("amazon:a", "amazon", "G", {{"amazonProductId", "p"}}), "p"},
      // The Amazon scanner's own key: the same product id reaches the launch.
      {game("amazon:amzn1.adg.product.8f1c", "amazon", "G", {{"amazonAsin", "amzn1.adg.product.8f1c"}}),
       "amzn1.adg.product.8f1c"},
      {game("amazon:a", "amazon", "G", {{"amazonAsin", "asin"}, {"amazonProductId", "p"}}), "p"},
      {game("heroic:a", "heroic", "G", {{"heroicAppName", "h"}}), "h"},
      {game("playnite:a", "playnite", "G", {{"playniteGameId", "g"}}), "g"},
      {game("rockstar:a", "rockstar", "G", {{"rockstarTitleId", "r"}}), "r"},
      {game("gog:1207", "gog", "G", {{"steamAppId", "5"}}), "1207"},
      {game("local:a:b", "local"), "a:b"},
      {game("plain", "launcher"), "plain"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qp::to_provider_game(c.game).provider_game_id, c.expected) << c.game.id;
}

TEST(ProviderQueries, AProviderGameCarriesTheEntrysFieldsAndItsDistinctSources) {
  qp::KnownGame g = game("steam:570", "steam", "Dota 2");
  g.install_dir = R"(C:\Games\Dota)";
  g.install_size_bytes = 1234;
  g.cover_url = "cover";
  g.icon_url = "icon";
  g.confidence = 0.95F;
  // Each entry counts up to its first colon, or whole if it has none. The two steam entries become
  // one source, the empty text stays as an empty source, and the result is sorted.
  g.evidence = {R"(steam:C:\Games\Dota)", "local:x", "", "plain", R"(steam:D:\other)"};
  const qp::ProviderGame out = qp::to_provider_game(g);
  EXPECT_EQ(out.sources, (std::vector<std::string>{"", "local", "plain", "steam"}));
  // Unset fields are written as null and not left out. The icon goes out as logo, and the float
  // confidence is written as 0.95, not with the digits it gains when widened to double.
  EXPECT_EQ(wire::to_json(out),
            R"({"providerGameId":"570","title":"Dota 2","platform":"pc","edition":null,)"
            R"("installState":"installed","installPath":"C:\\Games\\Dota","sizeBytes":1234,"cover":"cover",)"
            R"("hero":null,"logo":"icon","confidence":0.95,"sources":["","local","plain","steam"]})");
}

TEST(ProviderQueries, AcceptedSourcesByRequestedId) {
  const auto sources = [](std::string_view id) {
    const auto listed = qp::provider_accepted_sources(id);
    return std::vector<std::string>(listed.begin(), listed.end());
  };
  EXPECT_EQ(sources("gog"), std::vector<std::string>{"gog"});
  EXPECT_EQ(sources("minecraft"), std::vector<std::string>{"minecraft"});
  EXPECT_EQ(sources("rockstar"), std::vector<std::string>{"rockstar"});
  // The local list also takes in the sources of the legacy and wellknown rows. Those two ids
  // accept nothing when asked for themselves, as the loop below shows.
  EXPECT_EQ(sources("local"), (std::vector<std::string>{"local", "launcher", "wellknown"}));
  for (const char* none : {"legacy", "wellknown", "", "Steam", "unknown"}) {
    EXPECT_TRUE(sources(none).empty()) << none;
  }
}

TEST(ProviderQueries, ListsKeepCatalogueOrderAndApplyTheMinecraftRule) {
  const std::vector<qp::KnownGame> catalog = {
      game("steam:1", "steam", "Alpha"),      game("local:mc", "local", "MineCraft Dungeons"),
      game("launcher:b", "launcher", "Beta"), game("wellknown:minecraft", "wellknown", "Minecraft (Java)"),
      game("local:c", "local", "Gamma"),      game("minecraft:java", "minecraft", "Java Edition"),
      game("mc:x", "minecraft", "Other"),     game("steam:2", "STEAM", "Delta"),
      game("steam:3", "steam", "Alpha"),
  };
  int probes = 0;
  bool installed = true;
  // Counts its calls and reads installed by reference, so the test can change the answer between
  // two lists.
  const qp::LauncherInstalledProbe probe = [&] {
    ++probes;
    return installed;
  };
  const auto list = [&](std::string_view id) {
    return ids_of(qp::filter_provider_games(catalog, qp::provider_accepted_sources(id), id, probe));
  };
  // The entry with source STEAM is left out because sources are compared with case. Both games
  // titled Alpha stay, as equal titles are not merged.
  EXPECT_EQ(list("steam"), (std::vector<std::string>{"1", "3"}));
  // The two Minecraft titles drop out of the local list, whatever their case, although their
  // sources are accepted. This needs no probe, so the count stays 0.
  EXPECT_EQ(list("local"), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(probes, 0);
  // The game titled Other has the right source, but neither its id nor its title names Minecraft,
  // so it is dropped without asking the probe.
  EXPECT_EQ(list("minecraft"), std::vector<std::string>{"java"}) << "the id names minecraft";
  EXPECT_EQ(probes, 1) << "asked only for the Minecraft title of an accepted source";
  // The same entry now disappears, so the Minecraft list depends on the launcher being installed
  // and not on the catalogue alone.
  installed = false;
  EXPECT_TRUE(list("minecraft").empty());
  EXPECT_TRUE(list("legacy").empty());
  EXPECT_TRUE(list("wellknown").empty());
  EXPECT_TRUE(qp::filter_provider_games({}, qp::provider_accepted_sources("steam"), "steam", probe).empty());
}

TEST(ProviderQueries, StatusesFollowTheIdsOneProbeEach) {
  const std::vector<qp::KnownGame> catalog = {game("steam:1", "steam")};
  std::vector<std::string> asked;
  // Records the order of the calls and checks that the probe is handed the whole catalogue, even
  // for providers that have no game in it.
  const qp::LauncherStatusProbe probe = [&](std::string_view id, std::span<const qp::KnownGame> seen) {
    asked.emplace_back(id);
    EXPECT_EQ(seen.size(), 1U);
    qp::ProviderStatus status;
    status.provider_id = std::string(id);
    status.installed = id == "steam";
    if (!status.installed) status.reason = "not-installed";
    if (status.installed) status.install_path = R"(C:\Steam)";
    return status;
  };
  const auto ids = qp::status_provider_ids();
  const auto statuses = qp::collect_provider_statuses(ids, catalog, probe);
  // Stops the test on a wrong count, since the first two statuses are read by index below.
  ASSERT_EQ(statuses.size(), 15U);
  EXPECT_EQ(asked, (std::vector<std::string>{"steam", "epic", "xbox", "ea", "ubisoft", "battlenet", "riot",
                                             "gog", "itch", "minecraft", "amazon", "playnite", "heroic",
                                             "rockstar", "local"}));
  EXPECT_EQ(asked[8], "itch");
  EXPECT_EQ(asked[9], "minecraft");
  EXPECT_EQ(asked.back(), "local");
  EXPECT_EQ(
      wire::to_json(statuses[0]),
      R"({"providerId":"steam","installed":true,"version":null,"installPath":"C:\\Steam","reason":null})");
  EXPECT_EQ(
      wire::to_json(statuses[1]),
      R"({"providerId":"epic","installed":false,"version":null,"installPath":null,"reason":"not-installed"})");
}

TEST(IconColor, HashesTheUtf8BytesIntoTheFixedPalette) {
  // Empty text is valid input and gets a colour too.
  EXPECT_EQ(qp::icon_color_for(""), "#a855f7");
  // Case counts: the same letters in capitals give another colour.
  EXPECT_EQ(qp::icon_color_for("abc"), "#eab308");
  EXPECT_EQ(qp::icon_color_for("ABC"), "#22c55e");
  // FNV-1a of the UTF-8 bytes C3 A9 is 0x1e9de8c1, index 12.
  EXPECT_EQ(qp::icon_color_for("\xC3\xA9"), "#84cc16");
  // Equal text gives an equal colour on each call, so nothing is carried over from earlier calls.
  EXPECT_EQ(qp::icon_color_for("unknown:0123"), qp::icon_color_for("unknown:0123"));
}

}  // namespace
