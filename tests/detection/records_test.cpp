// The detection records' JSON forms and the primary order.
#include <gtest/gtest.h>

#include <limits>

#include "detection/cache_files.hpp"
#include "detection/records.hpp"

namespace quorlane::detection {
namespace {

// Fills the fields that the primary order reads, and uses the id as the name; the rest keep their
// defaults.
RunningGame running(std::string id, std::int64_t started_at, bool known, float confidence) {
  RunningGame game;
  game.id = std::move(id);
  game.name = game.id;
  game.started_at = started_at;
  game.known = known;
  game.confidence = confidence;
  return game;
}

TEST(RunningGameJson, EveryKeyInOrderAbsentValuesAsNull) {
  RunningGame game;
  game.id = "unknown:00000000000000ff";
  game.name = "Racer \"Deluxe\"\n";
  game.exe_name = "Racer.exe";
  // The largest value must print unsigned, as 4294967295 and not as -1.
  game.pid = std::numeric_limits<std::uint32_t>::max();
  game.started_at = -1000;
  game.icon_color = "#22d3ee";
  game.source = "unknown";
  // Widened to double this float would print as 0.550000011920929, so the expected 0.55 requires
  // the shortest text that fits a float.
  game.confidence = 0.55F;
  game.process_started_at = 77;  // not part of the form
  EXPECT_EQ(
      running_game_json(game),
      R"({"id":"unknown:00000000000000ff","name":"Racer \"Deluxe\"\n","exeName":"Racer.exe","exePath":null,)"
      R"("pid":4294967295,"startedAt":-1000,"iconUrl":null,"coverUrl":null,"iconColor":"#22d3ee",)"
      R"("source":"unknown","known":false,"confidence":0.55})");
  // JSON has no NaN, so the value becomes null while its key stays in place.
  game.confidence = std::numeric_limits<float>::quiet_NaN();
  game.known = true;
  EXPECT_TRUE(running_game_json(game).ends_with(R"("known":true,"confidence":null})"));
  // A whole number keeps its fraction, 1.0 and not 1, so the value still reads as a floating-point
  // number.
  game.confidence = 1.0F;
  EXPECT_TRUE(running_game_json(game).ends_with(R"("confidence":1.0})"));
}

TEST(SnapshotJson, AllFiveKeysAlsoWhenNothingRuns) {
  EXPECT_EQ(snapshot_json({}),
            R"({"running":[],"primary":null,"installedCount":0,"unknownCachedCount":0,"lastScanMs":0})");
  DetectionSnapshot snapshot;
  snapshot.running = {running("steam:1", 5, true, 1.0F)};
  // The primary is a full copy of the record, not a reference by id, so the same object appears
  // twice in the text.
  snapshot.primary = snapshot.running[0];
  snapshot.installed_count = 12;
  snapshot.unknown_cached_count = 3;
  snapshot.last_scan_ms = 4;
  const std::string text = snapshot_json(snapshot);
  EXPECT_TRUE(text.starts_with(R"({"running":[{"id":"steam:1",)")) << text;
  EXPECT_NE(text.find(R"(],"primary":{"id":"steam:1",)"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"(},"installedCount":12,"unknownCachedCount":3,"lastScanMs":4})")) << text;
}

TEST(PrimaryOrder, LaterStartThenCatalogueThenConfidenceAndStableOtherwise) {
  struct Case {
    const char* label;
    std::vector<RunningGame> games;
    std::vector<std::string> order;
  };
  // The cases follow the order of the keys, and a later key counts just when the earlier ones tie.
  // In the first, "b" starts at 2000 and beats "a" at 1000, although "a" is known and has the
  // higher confidence. A NaN confidence counts as equal to 0.9, so that pair keeps its input
  // order.
  const std::vector<Case> cases = {
      {"later start wins whatever its kind",
       {running("a", 1000, true, 1.0F), running("b", 2000, false, 0.6F)},
       {"b", "a"}},
      {"same second: catalogue first",
       {running("u", 1000, false, 0.9F), running("k", 1000, true, 1.0F)},
       {"k", "u"}},
      {"same kind: higher confidence",
       {running("lo", 1000, false, 0.6F), running("hi", 1000, false, 0.8F)},
       {"hi", "lo"}},
      {"full tie keeps the running order",
       {running("first", 1000, false, 0.7F), running("second", 1000, false, 0.7F)},
       {"first", "second"}},
      {"negative starts sort last",
       {running("neg", -5, true, 1.0F), running("zero", 0, false, 0.6F)},
       {"zero", "neg"}},
      {"NaN ties",
       {running("nan", 1, false, std::numeric_limits<float>::quiet_NaN()), running("x", 1, false, 0.9F)},
       {"nan", "x"}},
  };
  for (const Case& c : cases) {
    // The sort moves references and leaves the games where they are, so the vector they point into
    // must outlive them and must not grow meanwhile.
    std::vector<std::reference_wrapper<const RunningGame>> refs(c.games.begin(), c.games.end());
    sort_primary_candidates(refs);
    std::vector<std::string> got;
    for (const RunningGame& g : refs) got.push_back(g.id);
    EXPECT_EQ(got, c.order) << c.label;
  }
  // Longer lists take the merge path: the same order.
  std::vector<RunningGame> many;
  // Start times run from 0 to 2, the kinds alternate and confidences run from 0 to 4. Game 7, for
  // example, starts at 1, is not known and has confidence 2.
  for (int i = 0; i < 30; ++i)
    many.push_back(running(std::to_string(i), i % 3, i % 2 == 0, static_cast<float>(i % 5)));
  std::vector<std::reference_wrapper<const RunningGame>> long_refs(many.begin(), many.end());
  sort_primary_candidates(long_refs);
  for (std::size_t i = 1; i < long_refs.size(); ++i) {
    const RunningGame& a = long_refs[i - 1];
    const RunningGame& b = long_refs[i];
    // Restates the order independently of the sort, for neighbours: later start, then known before
    // unknown (true is greater than false), then higher confidence.
    const bool in_order = a.started_at > b.started_at ||
                          (a.started_at == b.started_at &&
                           (a.known > b.known || (a.known == b.known && a.confidence >= b.confidence)));
    EXPECT_TRUE(in_order) << i;
    if (a.started_at == b.started_at && a.known == b.known && a.confidence == b.confidence) {
      EXPECT_LT(std::stoi(a.id), std::stoi(b.id)) << "stable";
    }
  }
}

// Leaves the optional fields unset, so the written text shows them as null, and takes a negative
// first time to cover the sign.
UnknownGame unknown() {
  UnknownGame g;
  g.id = "unknown:0123456789abcdef";
  g.display_name = "Thing";
  g.exe_name = "Thing-Win64-Shipping.exe";
  g.exe_path = R"(C:\Games\Thing\Thing-Win64-Shipping.exe)";
  g.icon_color = "#a855f7";
  g.confidence = 0.7F;
  g.first_seen_at = -1;
  g.last_seen_at = 1'700'000'000'000;
  return g;
}

TEST(UnknownCache, WrittenIndentedWithNullsAndReadBack) {
  // An empty map stays on one line, without the indentation and line breaks used below.
  EXPECT_EQ(unknown_cache_text({}), "{}");
  UnknownGameMap map{{"unknown:0123456789abcdef", unknown()}};
  const std::string text = unknown_cache_text(map);
  // The whole text is compared, which fixes the key order, the two-space indentation, the doubled
  // backslashes and the absence of a final newline.
  EXPECT_EQ(
      text,
      "{\n  \"unknown:0123456789abcdef\": {\n    \"id\": \"unknown:0123456789abcdef\",\n"
      "    \"displayName\": \"Thing\",\n    \"exeName\": \"Thing-Win64-Shipping.exe\",\n"
      "    \"exePath\": \"C:\\\\Games\\\\Thing\\\\Thing-Win64-Shipping.exe\",\n    \"productName\": null,\n"
      "    \"company\": null,\n    \"fileDescription\": null,\n    \"signed\": null,\n"
      "    \"iconColor\": \"#a855f7\",\n    \"confidence\": 0.7,\n    \"firstSeenAt\": -1,\n"
      "    \"lastSeenAt\": 1700000000000,\n    \"userLabelledName\": null\n  }\n}");
  // Whole maps are compared, so unset fields must come back unset and 0.7 must come back as the
  // very same float.
  EXPECT_EQ(parse_unknown_cache(text), map);

  // A confidence that JSON cannot hold is written so that the file reads back.
  map.begin()->second.confidence = std::numeric_limits<float>::infinity();
  const auto back = parse_unknown_cache(unknown_cache_text(map));
  ASSERT_TRUE(back) << back.error();
  // Infinity comes back as 1, whereas running_game_json turns a NaN into null.
  EXPECT_EQ(back->begin()->second.confidence, 1.0F);
}

TEST(UnknownCache, WhatTheReaderTakesAndRefuses) {
  // Left without its closing brace so that a case can append more keys first. The five fields that
  // may be null are absent, and it must still read.
  const std::string record =
      R"({"id":"unknown:1","displayName":"A","exeName":"a.exe","exePath":"C:\\a.exe","iconColor":"#fff","confidence":1,"firstSeenAt":5,"lastSeenAt":6)";
  // The same record as an array of 13 values in the order of the written keys, also left open so
  // that a case can close it or add a fourteenth.
  const std::string positional =
      R"(["unknown:1","A","a.exe","C:\\a.exe",null,null,null,true,"#fff",0.5,5,6,null)";
  struct Case {
    std::string text;
    bool reads;
  };
  // Unknown keys are skipped, even when repeated, but a known key given twice is refused. The next
  // four refusals are a missing lastSeenAt, a confidence given as a string, a fractional time, and
  // 9223372036854775808, one more than a signed 64-bit integer holds. At the top level an empty
  // text, a byte order mark, an array and trailing text are refused as well.
  const std::vector<Case> cases = {
      {"{\"k\":" + record + "}}", true},
      {"{\"k\":" + record + R"(,"signed":null,"userLabelledName":"Mine"}})", true},
      {"{\"k\":" + record + R"(,"extra":[1,{"x":2}],"extra":null}})", true},
      {"{\"k\":" + positional + "]}", true},
      {"{\"k\":" + positional + ",7]}", false},  // 14 values
      {R"({"k":["unknown:1","A","a.exe","C:\\a.exe",null,null,null,true,"#fff",0.5,5,6]})", false},  // 12
      {"{\"k\":" + record + R"(,"displayName":"B"}})", false},  // a known key twice
      {R"({"k":{"id":"u","displayName":"A","exeName":"a","exePath":"p","iconColor":"#f","confidence":1,"firstSeenAt":5}})",
       false},
      {R"({"k":{"id":"u","displayName":"A","exeName":"a","exePath":"p","iconColor":"#f","confidence":"1","firstSeenAt":5,"lastSeenAt":6}})",
       false},
      {R"({"k":{"id":"u","displayName":"A","exeName":"a","exePath":"p","iconColor":"#f","confidence":1,"firstSeenAt":1.5,"lastSeenAt":6}})",
       false},
      {R"({"k":{"id":"u","displayName":"A","exeName":"a","exePath":"p","iconColor":"#f","confidence":1,"firstSeenAt":9223372036854775808,"lastSeenAt":6}})",
       false},
      {"", false},
      {"  \n", false},
      {"\xEF\xBB\xBF{}", false},
      {"[]", false},
      {"{} x", false},
      {"{}", true},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_unknown_cache(c.text).has_value(), c.reads) << c.text;

  // Both members hold a record with the id "unknown:1", so the reader must keep them apart by
  // member name.
  const auto read =
      parse_unknown_cache("{\"k\":" + record + R"(,"userLabelledName":"Mine"}, "other":)" + record + "}}");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->at("k").confidence, 1.0F);
  EXPECT_EQ(read->at("k").user_labelled_name, "Mine");
  EXPECT_EQ(read->at("other").id, "unknown:1") << "the member name is the key; the record keeps its own id";
  // Repeating a map key is accepted, unlike repeating a key inside a record. The first record has
  // no label and the second has one, which shows which of the two was kept.
  const auto twice =
      parse_unknown_cache(R"({"k":)" + record + R"(}, "k":)" + record + R"(,"userLabelledName":"Later"}})");
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(twice->at("k").user_labelled_name, "Later") << "an id given twice keeps the later record";
}

}  // namespace
}  // namespace quorlane::detection
