// The provider commands through the headless bridge: the real dispatcher
// and bodies over the DetectionState the start-up registers. The Windows
// side is empty (WINEPREFIX names no folder); no launch reaches xdg-open.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "detection/detection_state.hpp"
#include "detection/providers/provider_table.hpp"
#include "main/bridge_harness.hpp"
#include "main/startup.hpp"

namespace quorlane::testing {
namespace {

// Sends commands as JSON text through a bridge harness and checks the answers for provider status,
// game listing and launching. Tests seed the catalogue through state(), which reaches the
// DetectionState held by the harness, and then call send_json, so a seeded game shows up in the
// next answer. Googletest builds a new fixture, and with it a new harness_, for each test. The
// last test needs no harness and looks at the provider table directly.
class ProviderCommands : public ::testing::Test {
 protected:
  // Runs before the first fixture is constructed, so the application object exists by the time
  // harness_ is built.
  static void SetUpTestSuite() { ensure_core_application(); }
  detection::DetectionState& state() { return harness_.handle().state<detection::DetectionState>(); }
  BridgeHarness harness_;
};

HarnessAnswer ok(std::string json) { return {"ok", std::move(json)}; }
HarnessAnswer err(std::string text) { return {"err", std::move(text)}; }

// Fields not set here keep the values of known_game_default(). The id carries its source as a
// prefix, as in "steam:570".
detection::providers::KnownGame game(const char* id, const char* source, const char* name) {
  auto g = detection::providers::known_game_default();
  g.id = id;
  g.source = source;
  g.name = name;
  return g;
}

TEST_F(ProviderCommands, StatusOfTheFifteenLaunchers) {
  const auto answer = harness_.send_json("providers_status", R"({"ignored":1})");
  ASSERT_EQ(answer.kind, "ok") << answer.value;
  const auto statuses = wire::parse_json(answer.value);
  ASSERT_TRUE(statuses && statuses->is_array());
  ASSERT_EQ(statuses->size(), 15u);
  EXPECT_EQ(
      wire::dump_json(statuses->elements()[0]),
      R"({"installPath":null,"installed":false,"providerId":"steam","reason":"not-installed","version":null})");
  EXPECT_EQ(statuses->elements()[2]["installed"], true);
  // Checked on the raw text, because the parsed and dumped form above puts installPath first and
  // so can't show the order sent.
  EXPECT_EQ(answer.value.substr(0, 14), R"([{"providerId")") << "keys in the record's order";

  *state().catalog.lock() = {game("gog:1", "gog", "Sky")};
  const auto with_catalog = wire::parse_json(harness_.send_json("providers_status", "{}").value);
  EXPECT_EQ(with_catalog->elements()[7]["providerId"], "gog");
  EXPECT_EQ(with_catalog->elements()[7]["installed"], true) << "a catalogue game proves its launcher";
}

TEST_F(ProviderCommands, ListingReadsTheCatalogueAndAPoisonedLockIsEmpty) {
  *state().catalog.lock() = {game("steam:570", "steam", "Dota 2"), game("local:racer", "local", "Racer")};
  // "steam:570" is listed as providerGameId "570", without its prefix, and the local game is
  // filtered out.
  EXPECT_EQ(
      harness_.send_json("providers_list_games", R"({"providerId":"steam"})"),
      ok(R"([{"providerGameId":"570","title":"Dota 2","platform":"pc","edition":null,"installState":"installed",)"
         R"("installPath":null,"sizeBytes":null,"cover":null,"hero":null,"logo":null,"confidence":0.6,"sources":[]}])"));
  EXPECT_EQ(harness_.send_json("providers_list_games", R"({"providerId":"legacy"})"), ok("[]"));
  EXPECT_EQ(harness_.send_json("providers_list_games", "{}"),
            err("invalid args `providerId` for command `providers_list_games`: "
                "command providers_list_games missing required key providerId"));
  try {
    // The guard needs a name and must live inside the try block: it is then destroyed while the
    // exception unwinds, which is what poisons the lock.
    auto held = state().catalog.lock();
    throw std::runtime_error("a publisher fails");
  } catch (const std::runtime_error&) {
  }
  // The same request listed Dota 2 above.
  EXPECT_EQ(harness_.send_json("providers_list_games", R"({"providerId":"steam"})"), ok("[]"));
}

TEST_F(ProviderCommands, LaunchErrorsAreAnsweredBeforeAnythingIsOpened) {
  const std::string prefix = "invalid args `request` for command `providers_launch`: ";
  EXPECT_EQ(harness_.send_json("providers_launch", R"({"request":{"providerId":"steam"}})"),
            err(prefix + "missing field `providerGameId`"));
  // The request may also be an array, read by position: "gog" is taken as the provider.
  EXPECT_EQ(harness_.send_json("providers_launch", R"({"request":["gog","1207658924"]})"),
            err("no launch handler for provider gog"));
  const auto crafted = harness_.send_json("providers_launch", R"({"request":{"providerId":"steam",)"
                                                              R"("providerGameId":"570 -applaunch 1"}})");
  EXPECT_EQ(crafted.kind, "err");
  EXPECT_TRUE(crafted.value.starts_with(R"(invalid game id "570 -applaunch 1" for provider steam)"))
      << crafted.value;
}

TEST(CatalogProviders, TheLocalScanIsInstalledIntoItsRow) {
  // Must come before the table is read, since it fills in the scan checked below.
  main_app::install_catalog_providers();
  const auto table = detection::providers::provider_table();
  const auto local =
      std::find_if(table.begin(), table.end(), [](const auto& row) { return row.id == "local"; });
  // Stops here if the row is absent, as local is dereferenced next.
  ASSERT_NE(local, table.end());
  EXPECT_TRUE(static_cast<bool>(local->scan));
}

}  // namespace
}  // namespace quorlane::testing
