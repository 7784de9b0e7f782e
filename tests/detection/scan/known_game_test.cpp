/*
 * Pins the JSON form of a KnownGame record, both as it is written and as it is read back. Writing
 * is compared as exact text; reading is checked through the record it yields or the start of its
 * error message. Two input shapes are covered, an object with named members and an array with
 * values by position, and then lists of records. The helpers written(), read() and error_of()
 * carry the traffic, and object() builds a valid record to which a case adds the members it is
 * about.
 */
#include "detection/scan/known_game.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace qp = quorlane::detection::providers;
namespace wire = quorlane::wire;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

std::string written(const qp::KnownGame& game) {
  std::string out;
  qp::serialize_known_game(game, out);
  return out;
}

// The record starts from plain member initialization and not from known_game_default(), so what
// the tests see for members left out is the reader's own doing. finish() comes last, after a whole
// record has been read, and its error counts like one from the record itself.
std::expected<qp::KnownGame, std::string> read(std::string_view text) {
  wire::TextReader reader(text);
  qp::KnownGame game;
  if (auto status = qp::deserialize_known_game(reader, game); !status) return std::unexpected(status.error());
  if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  return game;
}

// Gives the fixed word "read" on success, so a table can compare one string for both outcomes and
// a failure shows which of the two happened.
std::string error_of(std::string_view text) {
  const auto game = read(text);
  return game ? "read" : game.error();
}

// Has no braces, so that object() can append more members inside the same object.
constexpr const char* kRequired =
    R"("id":"steam:1","name":"N","processNames":["n.exe"],"iconColor":"#fff","source":"steam")";

// The extra members follow the required ones, so an extra "name" is the second of its kind and
// must be refused. The comma is added only when something follows, since a trailing comma would
// break the JSON.
std::string object(std::string_view extra) {
  std::string text = std::string("{") + kRequired;
  if (!extra.empty()) text += std::string(",") + std::string(extra);
  return text + "}";
}

// The whole text is compared, so a new, renamed or moved member fails here. Absent optionals are
// written as null and not left out, and the float 0.6 appears in its short form without the digits
// a conversion to double would add.
TEST(KnownGame, ANewRecordIsWrittenWithEveryMemberInOrder) {
  EXPECT_EQ(written(qp::known_game_default()),
            R"({"id":"","name":"","processNames":[],"installDir":null,"iconUrl":null,"coverUrl":null,)"
            R"("iconColor":"#3aa1ff","source":"unknown","externalIds":{},"executablePath":null,)"
            R"("installSizeBytes":null,"version":null,"launchCommand":null,"uninstallCommand":null,)"
            R"("repairCommand":null,"lastPlayedAt":null,"confidence":0.6,"evidence":[]})");
}

// The values are picked to strain the round trip: quotes and backslashes need escaping, and the
// largest 64-bit size and the smallest timestamp need whole integer parsing. Going through a
// double would turn 18446744073709551615 into 18446744073709551616, which no longer fits.
TEST(KnownGame, AFullRecordReadsBackEqual) {
  qp::KnownGame game = qp::known_game_default();
  game.id = "steam:570";
  game.name = "Dota \"2\"";
  game.process_names = {"dota2.exe", "Dota2_Launcher.EXE"};
  game.install_dir = R"(C:\Games\Dota)";
  game.icon_url = "https://cdn/icon.png";
  game.cover_url = "https://cdn/cover.png";
  game.icon_color = "#22d3ee";
  game.source = "steam";
  game.external_ids = {{"steamAppId", "570"}, {"publisher", "Valve"}};
  game.executable_path = R"(C:\Games\Dota\dota2.exe)";
  game.install_size_bytes = std::numeric_limits<std::uint64_t>::max();
  game.version = "7.35";
  game.launch_command = "steam://run/570";
  game.uninstall_command = "steam://uninstall/570";
  game.repair_command = "steam://validate/570";
  game.last_played_at = std::numeric_limits<std::int64_t>::min();
  game.confidence = 0.98F;
  game.evidence = {R"(steam:C:\Games\Dota)", "wellknown:wellknown:dota2"};
  const std::string text = written(game);
  // 0.98F must come out as 0.98 and not as 0.9800000190734863; the short form still reads back to
  // the same float.
  EXPECT_THAT(text, HasSubstr(R"("confidence":0.98,)"));
  const auto back = read(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, game);
}

TEST(KnownGame, ObjectFormReadingRules) {
  struct Case {
    std::string text;
    std::string error;  // start of the error text; empty when the read succeeds
  };
  // Member names match by exact case, so "ID" is an unknown member and does not stand in for "id".
  // Unknown members are skipped with any value and may repeat, while a known one may not, even
  // when both values are null. Null is accepted for optional members such as installDir but
  // refused for evidence, externalIds and confidence. A number of the right kind but out of range
  // is an "invalid value", as with -1 or 9223372036854775808, one above the signed maximum; 1.0
  // for an integer is an "invalid type".
  const Case cases[] = {
      {object(""), ""},
      {object(R"("installDir":null,"ID":5,"extra":{"a":[1,2]},"extra":true)"), ""},
      {R"({"name":"N","processNames":[],"iconColor":"#fff"})", "missing field `id`"},
      {R"({"id":"a","processNames":[],"iconColor":"#fff"})", "missing field `name`"},
      {R"({"ID":"a","name":"N","processNames":[],"iconColor":"#fff","source":"s"})", "missing field `id`"},
      {object(R"("name":"N")"), "duplicate field `name`"},
      {object(R"("evidence":[],"evidence":[])"), "duplicate field `evidence`"},
      {object(R"("installDir":null,"installDir":null)"), "duplicate field `installDir`"},
      {object(R"("evidence":null)"), "invalid type: null, expected a sequence"},
      {object(R"("externalIds":null)"), "invalid type: null, expected a map"},
      {object(R"("confidence":null)"), "invalid type: null, expected f32"},
      {object(R"("externalIds":{"a":1})"), "invalid type: integer `1`, expected a string"},
      {object(R"("installSizeBytes":-1)"), "invalid value: integer `-1`, expected u64"},
      {object(R"("installSizeBytes":1.0)"), "invalid type: floating point `1.0`, expected u64"},
      {object(R"("lastPlayedAt":9223372036854775808)"), "invalid value: integer `9223372036854775808`"},
      {R"("steam:1")", R"(invalid type: string "steam:1", expected struct KnownGame)"},
      {"null", "invalid type: null, expected struct KnownGame"},
  };
  for (const Case& c : cases) {
    const std::string error = error_of(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(error, "read") << c.text;
    } else {
      EXPECT_THAT(error, StartsWith(c.error)) << c.text;
      // The position is added behind the message, which is why the table holds only its start; the
      // column itself is not pinned.
      EXPECT_THAT(error, HasSubstr(" at line 1 column ")) << c.text;
    }
  }
}

TEST(KnownGame, MissingDefaultedMembersTakeTheReaderDefaultsNotTheStartValues) {
  const auto game =
      read(object(R"("confidence":1,"lastPlayedAt":-1,"installSizeBytes":18446744073709551615)"));
  ASSERT_TRUE(game) << game.error();
  EXPECT_EQ(game->confidence, 1.0F);
  EXPECT_EQ(game->last_played_at, -1);
  EXPECT_EQ(game->install_size_bytes, std::numeric_limits<std::uint64_t>::max());
  // Only the required members are present. The confidence is then 0.0, although a new record from
  // known_game_default() starts at 0.6, so the two defaults must not be merged.
  const auto bare = read(object(""));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->confidence, 0.0F);
  EXPECT_TRUE(bare->external_ids.empty());
  EXPECT_TRUE(bare->evidence.empty());
  EXPECT_EQ(bare->install_dir, std::nullopt);
  EXPECT_EQ(bare->executable_path, std::nullopt);
}

TEST(KnownGame, PositionalFormNeedsTheFirstEightValues) {
  // The values follow the order in which the members are written: id, name, processNames,
  // installDir, iconUrl, coverUrl, iconColor, source.
  const std::string first8 = R"("steam:1","N",["n.exe"],null,null,null,"#fff","steam")";
  const auto eight = read("[" + first8 + "]");
  ASSERT_TRUE(eight) << eight.error();
  EXPECT_EQ(eight->source, "steam");
  EXPECT_EQ(eight->confidence, 0.0F);
  EXPECT_TRUE(eight->external_ids.empty());

  // Eight values and nine more make seventeen, everything but the evidence, which then falls back
  // to an empty list.
  const auto seventeen = read("[" + first8 + R"(,{"k":"v"},"x.exe",5,"1.0","run","un","fix",7,0.5])");
  ASSERT_TRUE(seventeen) << seventeen.error();
  EXPECT_EQ(seventeen->external_ids.at("k"), "v");
  EXPECT_EQ(seventeen->last_played_at, 7);
  EXPECT_EQ(seventeen->confidence, 0.5F);
  EXPECT_TRUE(seventeen->evidence.empty());

  // Ending before the eighth value is an error that names the count found, 7 here and 5 below,
  // against the full 18.
  EXPECT_THAT(error_of(R"(["steam:1","N",["n.exe"],null,null,null,"#fff"])"),
              StartsWith("invalid length 7, expected struct KnownGame with 18 elements"));
  EXPECT_THAT(error_of(R"(["a","b",[],null,null])"),
              StartsWith("invalid length 5, expected struct KnownGame with 18 elements"));
  // This array holds 19 values. The extra one is reported as trailing characters and not as a
  // wrong length.
  EXPECT_THAT(error_of("[" + first8 + R"(,{},null,null,null,null,null,null,null,0.5,[],"extra"])"),
              StartsWith("trailing characters"));
}

TEST(KnownGame, ANonFiniteConfidenceIsWrittenSoThatItReadsBack) {
  struct Case {
    float confidence;
    const char* text;
    float read_back;
  };
  // JSON has no spelling for NaN or the infinities, so they are written as the ends 0.0 and 1.0. A
  // finite value is not clamped: 1.5 goes out and comes back unchanged.
  const Case cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), "0.0", 0.0F},
      {std::numeric_limits<float>::infinity(), "1.0", 1.0F},
      {-std::numeric_limits<float>::infinity(), "0.0", 0.0F},
      {1.5F, "1.5", 1.5F},
  };
  for (const Case& c : cases) {
    qp::KnownGame game = qp::known_game_default();
    game.confidence = c.confidence;
    const std::string text = written(game);
    // The comma closes the match, so "1.0" cannot pass on a longer number such as 1.05. It is
    // there because evidence follows the confidence.
    EXPECT_THAT(text, HasSubstr(std::string(R"("confidence":)") + c.text + ",")) << c.text;
    const auto back = read(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->confidence, c.read_back);
  }
  // A value beyond the 32-bit range reads as infinite and is written finite again.
  const auto huge = read(object(R"("confidence":1e39)"));
  ASSERT_TRUE(huge);
  EXPECT_THAT(written(*huge), HasSubstr(R"("confidence":1.0,)"));
}

// One bad element costs the whole list: the first element here is valid, yet no part of the list
// is returned. Equal ids in two elements are no error at this level, so whoever needs them unique
// has to see to it after reading.
TEST(KnownGame, AListFailsWholeOnItsFirstBadElement) {
  const auto list = [](std::string_view text) -> std::expected<std::vector<qp::KnownGame>, std::string> {
    wire::TextReader reader(text);
    std::vector<qp::KnownGame> games;
    if (auto status = qp::deserialize_known_game_list(reader, games); !status) {
      return std::unexpected(status.error());
    }
    return games;
  };
  const auto two = list("[" + object("") + "," + object(R"("name":"M")") + "]");
  ASSERT_FALSE(two) << "the second element repeats `name`";
  EXPECT_THAT(two.error(), StartsWith("duplicate field `name`"));
  const auto same_ids = list("[" + object("") + "," + object("") + "]");
  ASSERT_TRUE(same_ids) << same_ids.error();
  EXPECT_EQ(same_ids->size(), 2U);
  EXPECT_EQ(list("[]").value().size(), 0U);
  EXPECT_THAT(list("null").error(), StartsWith("invalid type: null, expected a sequence"));
}

}  // namespace
