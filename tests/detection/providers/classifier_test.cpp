/*
 * Exercises the two functions that judge an unidentified executable: one decides whether it may be
 * a game and how strongly, the other picks the name to show for it. Each test walks a table of
 * cases and prints the case's label or file name on failure. Scores are compared for exact float
 * equality, so the expected values are written as sums of the single bonuses instead of rounded
 * totals.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "detection/providers/classifier.hpp"

namespace qp = quorlane::detection::providers;

namespace {

// An absent text and an empty one are different inputs: an empty product name still earns its
// bonus.
struct Version {
  std::optional<std::string> product, description, company;
  bool is_signed = false;
};

// The result is optional so that it fits the tables' version column, where std::nullopt stands for
// an executable without version data. The fourth text is the same for every case, so no outcome
// can differ because of it.
std::optional<qp::ExeVersionInfo> info(const Version& v) {
  return qp::ExeVersionInfo{v.product, v.description, v.company, "1.0", v.is_signed};
}

TEST(ScoreUnknownCandidate, ExclusionsScoreZero) {
  struct Case {
    const char* what;
    const char* name;
    std::optional<std::string> path;
    std::optional<qp::ExeVersionInfo> version;
  };
  // Paired with Steam.exe below a Steam library path, this shows that an exclusion beats any sum
  // of bonuses.
  const Version every_bonus{"Big Game", "Unreal Engine title", "Studio", true};
  // Two rows rest on substring matches: "ASUS" and "ROG" only meet where product and description
  // are joined, and "FarmSim" holds "msi" across its capital S.
  const Case cases[] = {
      {"denylisted name in another case", "EXPLORER.EXE", std::nullopt, std::nullopt},
      {"denylisted launcher, with every bonus", "Steam.exe",
       R"(C:\Program Files\Steam\steamapps\common\x\steam.exe)", info(every_bonus)},
      {"the process named System", "System", std::nullopt, std::nullopt},
      {"this program", "quorlane.exe", std::nullopt, std::nullopt},
      {"system folder", "game.exe", R"(C:\Windows\System32\game.exe)", std::nullopt},
      {"Windows Defender folder", "x.exe", R"(C:\Program Files\Windows Defender\x.exe)", std::nullopt},
      {"vendor word across the joined texts", "rog.exe", std::nullopt,
       info({"Armoury ASUS", "ROG tool", std::nullopt})},
      {"msi inside a word", "farm.exe", R"(D:\Games\Farm\farm.exe)",
       info({"FarmSim", std::nullopt, std::nullopt})},
      {"a game by a denylisted company", "x.exe", R"(D:\Games\X\x.exe)",
       info({"Flight", std::nullopt, "MICROSOFT Corporation"})},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> path;
    if (c.path) path = *c.path;
    // Comparing the whole struct matters: a candidate that merely earned nothing also has score 0,
    // but with the flag false.
    EXPECT_EQ(qp::score_unknown_candidate(c.name, path, c.version), (qp::CandidateScore{true, 0.0f}))
        << c.what;
  }
}

TEST(ScoreUnknownCandidate, BonusesAddUpInSinglePrecision) {
  struct Case {
    const char* what;
    const char* name;
    std::optional<std::string> path;
    std::optional<qp::ExeVersionInfo> version;
    float score;
  };
  const Version every_bonus{"Big Game", "Unreal Engine title", "Studio", true};
  // The weights can be read off the rows: 0.55 root marker, 0.08 Program Files, 0.15 name hint,
  // 0.05 product name, 0.05 certificate. The hint comes from the name argument, since
  // "Run-Win64-Shipping.exe" earns it while its path ends in run.exe.
  const Case cases[] = {
      {"root marker only", "run.exe", R"(D:\Games\Run\run.exe)", std::nullopt, 0.55f},
      {"root marker and Program Files", "run.exe", R"(C:\Program Files\Epic Games\Run\run.exe)", std::nullopt,
       0.55f + 0.08f},
      {"root marker and a name hint", "Run-Win64-Shipping.exe", R"(D:\Games\Run\run.exe)", std::nullopt,
       0.55f + 0.15f},
      {"every bonus without a root marker", "MyGame.exe", R"(C:\Program Files (x86)\Studio\MyGame.exe)",
       info(every_bonus), 0.08f + 0.15f + 0.10f + 0.05f + 0.05f},
      {"every bonus without a path", "MyGame.exe", std::nullopt, info(every_bonus),
       0.15f + 0.10f + 0.05f + 0.05f},
      {"all six", "MyGame.exe", R"(C:\Program Files\Steam\steamapps\common\Big\MyGame.exe)",
       info(every_bonus), 0.55f + 0.08f + 0.15f + 0.10f + 0.05f + 0.05f},
      {"common files get no Program Files bonus", "run.exe", R"(C:\Program Files\Common Files\Games\run.exe)",
       std::nullopt, 0.55f},
      {"forward slashes match no marker", "run.exe", "D:/Games/Run/run.exe", std::nullopt, 0.0f},
      {"denylist entry inside a longer name", "explorer2.exe", std::nullopt, std::nullopt, 0.0f},
      {"an empty product name counts", "run.exe", std::nullopt, info({"", std::nullopt, std::nullopt}),
       0.05f},
      {"a certificate table without version texts", "run.exe", std::nullopt,
       info({std::nullopt, std::nullopt, std::nullopt, true}), 0.05f},
      {"empty name", "", std::nullopt, std::nullopt, 0.0f},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> path;
    if (c.path) path = *c.path;
    const qp::CandidateScore got = qp::score_unknown_candidate(c.name, path, c.version);
    // Several rows expect 0, so the flag is checked apart from the score.
    EXPECT_FALSE(got.excluded) << c.what;
    EXPECT_EQ(got.score, c.score) << c.what;
  }
  // The reference values, bit for bit.
  EXPECT_EQ(qp::score_unknown_candidate(
                "MyGame.exe", R"(C:\Program Files\Steam\steamapps\common\Big\MyGame.exe)", info(every_bonus))
                .score,
            0.98f);
  EXPECT_EQ(qp::score_unknown_candidate("a.exe", R"(C:\Games\a.exe)", std::nullopt).score, 0.55f);
}

TEST(UnknownDisplayName, VersionTextsFirstThenTheFileStem) {
  struct Case {
    const char* name;
    std::optional<qp::ExeVersionInfo> version;
    const char* display;
  };
  // "ClClientient" loses the inner "Client" once, and the "Client" this leaves is not stripped
  // again. Version texts are only trimmed at their ends, file stems are also cleaned and
  // capitalised, where ß becomes SS.
  const Case cases[] = {
      {"x.exe", info({"  Racer  Win64 Client ", "desc", std::nullopt}), "Racer  Win64 Client"},
      {"x.exe", info({" \t", " Racer Deluxe Game ", std::nullopt}), "Racer Deluxe Game"},
      {"x.exe", info({"", "", std::nullopt}), "X"},
      {"My_Game-Win64-Shipping.exe", std::nullopt, "My Game"},
      {"shooter_client.exe", std::nullopt, "Shooter Client"},
      {"GameClient.exe", std::nullopt, "Game"},
      {"Win64-Shipping.exe", std::nullopt, "Win64-Shipping"},
      {"my.game.exe", std::nullopt, "My.game"},
      {"ClClientient.exe", std::nullopt, "Client"},
      {R"(C:\Games\ßig\ßpiel.exe)", std::nullopt, "SSpiel"},
      {"a/b/ödland_zwei.exe", std::nullopt, "Ödland Zwei"},
      {".exe", std::nullopt, ".exe"},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(qp::unknown_display_name(c.name, c.version), c.display) << c.name;
}

}  // namespace
