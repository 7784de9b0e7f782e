/*
 * Checks how records, enumerations, lists and maps are read from JSON and written back, using the
 * sample types. read_text works straight from text and puts a line and column in its errors;
 * read_value works from a parsed Json and gives the same kind of message without a place. A record
 * may come as an object or as an array of its fields in declared order, and both forms are tested
 * for missing, surplus and wrong values. Many cases append members to a fixed run of required
 * ones, so the expected columns depend on the exact length of that text.
 */
#include "wire/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "wire/sample_records.hpp"

namespace quorlane::wire {
namespace {

using sample::Action;
using sample::AssetCompression;
using sample::AssetKind;
using sample::AssetSpec;
using sample::Clip;
using sample::Game;

// Gives "read" on success, so tables can compare one string for cases that pass and cases that
// fail.
template <class T>
std::string text_error(std::string_view text) {
  auto value = read_text<T>(text);
  return value ? "read" : value.error();
}

// Members without the braces, so that tests can add more behind them. The text is 86 bytes long
// and expected columns count it: with the opening brace and ,"evidence":null the null ends at 1 +
// 86 + 16 = 103. Changing a single character's worth of length here shifts those columns.
constexpr const char* kRequired =
    R"("id":"steam:1","name":"N","processNames":["n.exe"],"iconColor":"#fff","source":"steam")";

// Uses values that are easily damaged on the way: quotes, a newline, backslashes, text beyond
// ASCII, the largest unsigned integer and a negative time. Fields not set here stay empty, so
// nulls make the trip as well.
Game full_game() {
  Game game;
  game.id = "steam:570";
  game.name = "Dota \"2\"\n";
  game.processNames = {"dota2.exe", "é.exe"};
  game.installDir = "C:\\Games\\Dota";
  game.iconColor = "#aabbcc";
  game.source = "steam";
  // One key has the same name as a field of the record, so a reader that mixed up the two levels
  // would overwrite installDir.
  game.externalIds = {{"steamAppId", "570"}, {"installDir", "C:\\x"}};
  game.installSizeBytes = std::numeric_limits<std::uint64_t>::max();
  game.lastPlayedAt = -1;
  // Must come back as exactly the same float, since the records are compared as a whole.
  game.confidence = 0.98F;
  game.evidence = {"steam:C:\\Games\\Dota"};
  return game;
}

TEST(Record, WrittenAndReadBackIsTheSameRecord) {
  const Game game = full_game();
  for (const Layout layout : {Layout::compact, Layout::pretty}) {
    auto back = read_text<Game>(to_json(game, layout));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, game);
  }
  // Takes the second path, through a parsed value whose members are in key order rather than in
  // the order the record wrote them.
  Json parsed = parse_json(to_json(game)).value();
  auto from_value = read_value<Game>(parsed);
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, game);
}

TEST(Record, FreshRecordWritesEveryKeyInDeclaredOrder) {
  // Empty optionals are written as null and not left out. The confidence of 0.6 belongs to a newly
  // made record; a record read without that member gets 0 instead.
  EXPECT_EQ(to_json(Game{}),
            R"({"id":"","name":"","processNames":[],"installDir":null,"iconUrl":null,"coverUrl":null,)"
            R"("iconColor":"#3aa1ff","source":"unknown","externalIds":{},"executablePath":null,)"
            R"("installSizeBytes":null,"version":null,"launchCommand":null,"uninstallCommand":null,)"
            R"("repairCommand":null,"lastPlayedAt":null,"confidence":0.6,"evidence":[]})");
}

TEST(Record, ObjectFormTakesDefaultsForMissingMembers) {
  auto game = read_text<Game>(std::string("{") + kRequired + "}");
  ASSERT_TRUE(game) << game.error();
  // A missing member takes the default for reading, not the 0.6 of a newly made Game.
  EXPECT_EQ(game->confidence, 0.0F);
  EXPECT_TRUE(game->externalIds.empty());
  EXPECT_TRUE(game->evidence.empty());
  EXPECT_FALSE(game->installDir);
  EXPECT_FALSE(game->lastPlayedAt);

  // For optional fields an explicit null means the same as leaving the member out. Lists, maps and
  // numbers don't accept null, as the error table below shows.
  auto with_nulls =
      read_text<Game>(std::string("{") + kRequired + R"(,"installDir":null,"lastPlayedAt":null})");
  ASSERT_TRUE(with_nulls) << with_nulls.error();
  EXPECT_EQ(*with_nulls, *game);
}

TEST(Record, ObjectFormErrors) {
  const std::string required = kRequired;
  // A missing field is noticed at the closing brace, and the first one in declared order is named:
  // the first case lacks both id and source and reports id. A repeated field is reported at the
  // colon after its second key, before that value is read. Names must match in case, so ID doesn't
  // fill id. Unknown members may repeat and nest and needn't be valid UTF-8, but their form is
  // still checked. Integer fields refuse 1.0 and 1e3 although both are whole.
  const struct {
    std::string text;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"name":"N","processNames":[],"iconColor":"#fff"})", "missing field `id` at line 1 column 49"},
      {R"({"id":"a","processNames":[],"iconColor":"#fff"})", "missing field `name` at line 1 column 47"},
      {"{\"ID\":\"a\"," + required.substr(required.find("\"name\"")) + "}",
       "missing field `id` at line 1 column 82"},
      {R"({"id":"a","name":"N","name":"N"})", "duplicate field `name` at line 1 column 28"},
      {"{" + required + R"(,"installDir":null,"installDir":"x"})",
       "duplicate field `installDir` at line 1 column 119"},
      {"{" + required + R"(,"extra":1,"extra":{"deep":[null]}})", nullptr},
      {"{" + required + R"(,"evidence":null})",
       "invalid type: null, expected a sequence at line 1 column 103"},
      {"{" + required + R"(,"externalIds":null})", "invalid type: null, expected a map at line 1 column 106"},
      {"{" + required + R"(,"confidence":null})", "invalid type: null, expected f32 at line 1 column 105"},
      {"{" + required + R"(,"confidence":"0.5"})",
       "invalid type: string \"0.5\", expected f32 at line 1 column 106"},
      {"{" + required + R"(,"evidence":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 101"},
      {"{" + required + R"(,"installSizeBytes":18446744073709551615})", nullptr},
      {"{" + required + R"(,"installSizeBytes":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 109"},
      {"{" + required + R"(,"installSizeBytes":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 110"},
      {"{" + required + R"(,"installSizeBytes":1e3})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 110"},
      {"{" + required + R"(,"lastPlayedAt":-9223372036854775808})", nullptr},
      {"{" + required + R"(,"lastPlayedAt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 122"},
      {"{" + required + R"(,"installSizeBytes":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 127"},
      {"{" + required + R"(,"lastPlayedAt":-9223372036854775809})",
       "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 123"},
      {"{" + required + R"(,"confidence":18446744073709551616})", nullptr},
      {"{" + required + R"(,"unknown":[1,]})", "trailing comma at line 1 column 102"},
      {"{" + required + ",\"unknown\":\"\xFF\"}", nullptr},
      {"{" + required + ",\"version\":\"\xFF\"}", "invalid unicode code point at line 1 column 100"},
      {"5", "invalid type: integer `5`, expected struct KnownGame at line 1 column 1"},
      {" null", "invalid type: null, expected struct KnownGame at line 1 column 5"},
      {"\"x\"", "invalid type: string \"x\", expected struct KnownGame at line 1 column 3"},
      {"{" + required + "} {}", "trailing characters at line 1 column 90"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A null error marks a text that must be read, which text_error reports as "read".
    EXPECT_EQ(text_error<Game>(c.text), c.error == nullptr ? "read" : c.error);
  }
}

TEST(Record, ReadsValuesByTheirFieldType) {
  // The escaped key decodes to installDir before it is matched with the fields. The repeated k is
  // allowed because it is a key of a map and not a field of the record.
  auto game = read_text<Game>(
      std::string("{") + kRequired +
      R"(,"confidence":1,"externalIds":{"k":"a","k":"b"},"\u0069nstallDir":"D","lastPlayedAt":-1})");
  ASSERT_TRUE(game) << game.error();
  EXPECT_EQ(game->confidence, 1.0F);
  // In a map the last of a repeated key wins, whereas a repeated record field is an error.
  EXPECT_EQ(game->externalIds.at("k"), "b");
  EXPECT_EQ(game->installDir, "D");
  EXPECT_EQ(game->lastPlayedAt, -1);
  // An integer 1 was read into the float, and it is written with a fraction so that it stays a
  // float.
  EXPECT_EQ(to_json(game->confidence), "1.0");

  // 1e39 fits a double but not a float, so it turns into infinity and isn't refused.
  auto huge = read_text<Game>(std::string("{") + kRequired + R"(,"confidence":1e39})");
  ASSERT_TRUE(huge) << huge.error();
  EXPECT_TRUE(std::isinf(huge->confidence));
  // JSON has no infinity, so null is written. Such a record can't be read back, because confidence
  // doesn't accept null.
  EXPECT_EQ(to_json(*huge).find("\"confidence\":null") != std::string::npos, true);
  // Up to halfway to 2^128 a double narrows to the largest float; from there on to infinity.
  EXPECT_EQ(read_text<float>("3.4028235677973362e38").value(), std::numeric_limits<float>::max());
  EXPECT_TRUE(std::isinf(read_text<float>("3.4028235677973366e38").value()));
}

TEST(Record, ArrayFormFillsFieldsByPosition) {
  // Left without its closing bracket so that later cases can go on from it. Its eight values reach
  // as far as source, after which the remaining fields may be missing.
  const std::string eight = R"(["steam:1","N",["n.exe"],null,null,"c","#fff","steam")";
  auto short_game = read_text<Game>(eight + "]");
  ASSERT_TRUE(short_game) << short_game.error();
  EXPECT_EQ(short_game->coverUrl, "c");
  EXPECT_EQ(short_game->confidence, 0.0F);

  // Nine more values take the record up to confidence, leaving evidence as the one field without a
  // position filled.
  const std::string seventeen = eight + R"(,{"a":"b"},null,5,null,null,null,null,-7,0.5)";
  auto game = read_text<Game>(seventeen + "]");
  ASSERT_TRUE(game) << game.error();
  EXPECT_EQ(game->installSizeBytes, 5U);
  EXPECT_EQ(game->lastPlayedAt, -7);
  EXPECT_EQ(game->confidence, 0.5F);
  EXPECT_TRUE(game->evidence.empty());

  // Seven values stop just before source, which has no default. The error comes at the closing
  // bracket and gives the number of elements found beside the number of fields.
  EXPECT_EQ(text_error<Game>(R"(["steam:1","N",["n.exe"],null,null,"c","#fff"])"),
            "invalid length 7, expected struct KnownGame with 18 elements at line 1 column 46");
  EXPECT_EQ(text_error<Game>(R"(["a","b"])"),
            "invalid length 2, expected struct KnownGame with 18 elements at line 1 column 9");
  // After the eighteenth value nothing but the closing bracket may follow. A further element and a
  // bare comma give different messages, both at the byte after the comma, column 102.
  EXPECT_EQ(text_error<Game>(seventeen + R"(,[],"more"])"), "trailing characters at line 1 column 102");
  EXPECT_EQ(text_error<Game>(seventeen + R"(,[],])"), "trailing comma at line 1 column 102");
  // A wrong value inside a nested list is reported as itself, before the record's length is looked
  // at.
  EXPECT_EQ(text_error<Game>(R"(["a","b",[1]])"),
            "invalid type: integer `1`, expected a string at line 1 column 11");
}

TEST(Record, ListsFailAsAWhole) {
  const std::string good = std::string("{") + kRequired + "}";
  auto list = read_text<std::vector<Game>>("[" + good + ",\n" + good + "]");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->size(), 2U);
  EXPECT_TRUE(read_text<std::vector<Game>>(" [ ] ")->empty());
  // One bad element makes the whole read fail, even though the first was good. The list's bracket,
  // 88 bytes of good record and a comma come first, so the closing brace of the 12-byte second
  // record is at 90 + 12 = 102.
  EXPECT_EQ(text_error<std::vector<Game>>("[" + good + R"(,{"name":"x"}])"),
            "missing field `id` at line 1 column 102");
  EXPECT_EQ(text_error<std::vector<Game>>("[" + good + ",null]"),
            "invalid type: null, expected struct KnownGame at line 1 column 94");
  // The null is reported at its last letter, column 4, while the object in the next check is
  // reported where it opens, column 1.
  EXPECT_EQ(text_error<std::vector<Game>>("null"),
            "invalid type: null, expected a sequence at line 1 column 4");
  EXPECT_EQ(text_error<std::vector<Game>>("{}"), "invalid type: map, expected a sequence at line 1 column 1");
}

TEST(Record, MapsOfRecordsKeyedByText) {
  using ClipMap = std::unordered_map<std::string, Clip>;
  Clip clip;
  clip.id = "c1";
  clip.gameId = "g";
  clip.localPath = "p";
  const ClipMap clips = {{"c1", clip}};
  // The order in which an unordered map is written isn't fixed, so the test compares the maps
  // after reading and not the text.
  auto back = read_text<ClipMap>(to_json(clips, Layout::pretty));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, clips);
  // An empty map stays on one line even in the pretty layout.
  EXPECT_EQ(to_json(ClipMap{}, Layout::pretty), "{}");
  EXPECT_EQ(text_error<ClipMap>("[]"), "invalid type: sequence, expected a map at line 1 column 1");
}

TEST(Record, EnumerationsAndDefaultedFieldsInTheMiddle) {
  // Leaves out platforms and compression, two fields with defaults that lie between others in
  // declared order. The size is 2^35 + 1, which would be cut off in a 32-bit field.
  const std::string required =
      R"("id":"qemu","kind":"optional","url":"u","sha256":"S","sizeBytes":34359738369,"extractTo":"q","entryFile":"e")";
  auto spec = read_text<AssetSpec>("{" + required + "}");
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(spec->kind, AssetKind::optional);
  EXPECT_EQ(spec->compression, AssetCompression::raw);
  EXPECT_TRUE(spec->platforms.empty());
  EXPECT_EQ(spec->sizeBytes, 34359738369U);

  // A variant can also be given as an object with its name as the one key and null as the value.
  // It is written back in the short form, as a plain string.
  auto zip = read_text<AssetSpec>("{" + required + R"(,"compression":{"zip":null}})");
  ASSERT_TRUE(zip) << zip.error();
  EXPECT_EQ(zip->compression, AssetCompression::zip);
  EXPECT_EQ(to_json(zip->compression), R"("zip")");

  // By position nothing can be left out of the middle, so the defaulted platforms and compression
  // appear in third and seventh place. Writing the two records compares all fields at once.
  auto positional = read_text<AssetSpec>(R"(["qemu","optional",[],"u","S",34359738369,"raw","q","e"])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(to_json(*positional), to_json(*spec));

  // The length in an error counts defaulted fields that were passed over. With two values given,
  // platforms takes its default as the third and url is then missing, so the length is 3; with six
  // given, compression is the seventh and extractTo is missing. In object form a bad variant is
  // reported as soon as it is read, ahead of any missing field, and platforms isn't named as
  // missing because it has a default.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"{" + required + R"(,"compression":"ZIP"})",
       "unknown variant `ZIP`, expected `raw` or `zip` at line 1 column 129"},
      {R"({"kind":"Required"})",
       "unknown variant `Required`, expected `required` or `optional` at line 1 column 18"},
      {"{" + required + R"(,"compression":null})", "expected value at line 1 column 125"},
      {"{" + required + R"(,"compression":{"tar":null}})",
       "unknown variant `tar`, expected `raw` or `zip` at line 1 column 131"},
      {"{" + required + R"(,"compression":{"zip":1}})",
       "invalid type: integer `1`, expected unit variant at line 1 column 132"},
      {"{" + required + R"(,"platforms":null})",
       "invalid type: null, expected a sequence at line 1 column 126"},
      {R"(["qemu","required"])",
       "invalid length 3, expected struct AssetSpec with 9 elements at line 1 column 19"},
      {R"(["qemu","required",[],"u","S",1])",
       "invalid length 7, expected struct AssetSpec with 9 elements at line 1 column 32"},
      {R"(["qemu","optional",[],"u","S",1,"raw","q","e",0])", "trailing characters at line 1 column 47"},
      {R"({"id":"a","url":"u","id":"b"})", "duplicate field `id` at line 1 column 25"},
      {R"({"kind":"required","id":"a"})", "missing field `url` at line 1 column 28"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_error<AssetSpec>(c.text), c.error);
  }

  // The same enumeration from a parsed value.
  EXPECT_EQ(read_value<AssetCompression>(Json("zip")).value(), AssetCompression::zip);
  // Errors from a parsed value end without a line and column, since the value no longer knows its
  // place in the text.
  EXPECT_EQ(read_value<AssetCompression>(Json(5)).error(),
            "invalid type: integer `5`, expected string or map");
  // The object form of a variant takes exactly one key, so two valid names together are refused as
  // well.
  EXPECT_EQ(read_value<AssetCompression>(parse_json(R"({"raw":null,"zip":null})").value()).error(),
            "invalid value: map, expected map with a single key");
}

TEST(Record, EveryFieldMayBeLeftOut) {
  // With no required fields, both an empty object and an empty array are complete records.
  auto empty = read_text<Action>("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Path || empty->IsPlayAction || empty->Type);
  EXPECT_TRUE(read_text<Action>("[]"));

  // Type takes JSON of any shape, so the nested object is kept as a value and written out again
  // with its integer and float apart.
  auto typed = read_text<Action>(R"({"Type":{"b":[1,2.5]},"IsPlayAction":true,"Path":"C:\\a.exe"})");
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(dump_json(*typed->Type), R"({"b":[1,2.5]})");
  EXPECT_EQ(typed->Path, "C:\\a.exe");

  // Null leaves the optional empty; it doesn't produce an optional that holds a JSON null.
  auto null_type = read_text<Action>(R"({"Type":null})");
  ASSERT_TRUE(null_type);
  EXPECT_FALSE(null_type->Type);

  // The array stops after the second field, and an explicit false must remain distinct from a
  // value that wasn't given.
  auto two = read_text<Action>(R"(["p",false])");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->IsPlayAction, false);
  EXPECT_FALSE(two->Type);

  // Three fields are filled, so the fourth element at column 13 is one too many.
  EXPECT_EQ(text_error<Action>(R"(["p",true,1,2])"), "trailing characters at line 1 column 13");
  // Booleans aren't converted from other types: neither the string "true" nor the number 1 is
  // accepted.
  EXPECT_EQ(text_error<Action>(R"({"IsPlayAction":"true"})"),
            "invalid type: string \"true\", expected a boolean at line 1 column 22");
  EXPECT_EQ(text_error<Action>(R"({"IsPlayAction":1})"),
            "invalid type: integer `1`, expected a boolean at line 1 column 17");
}

TEST(Record, NestingLimitCountsTheRecordButNotSkippedValues) {
  // The record's own object is the first level: 126 arrays inside Type make 127.
  const std::string ok = R"({"Type":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(read_text<Action>(ok));
  // One array more than the limit allows. The text before the arrays is 8 bytes long, so the
  // bracket that goes too deep is at 8 + 127 = 135.
  const std::string deep = R"({"Type":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(text_error<Action>(deep), "recursion limit exceeded at line 1 column 135");
  // The record has no field called Other, so its value is skipped and its depth doesn't count.
  const std::string skipped = R"({"Other":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_TRUE(read_text<Action>(skipped));
}

TEST(Record, FromAParsedValueMembersComeInKeyOrderWithoutPositions) {
  // Both members have the wrong type, so the error shows which was examined first. Parsing has put
  // id ahead of sha256, although the text has them the other way round.
  Json value = parse_json(R"({"sha256":5,"id":7})").value();
  EXPECT_EQ(read_value<AssetSpec>(value).error(), "invalid type: integer `7`, expected a string");
  // From text the same members are examined in text order.
  EXPECT_EQ(text_error<AssetSpec>(R"({"sha256":5,"id":7})"),
            "invalid type: integer `5`, expected a string at line 1 column 11");
  // With id present, name is the next field in declared order that has no default.
  EXPECT_EQ(read_value<Game>(parse_json(R"({"id":"x"})").value()).error(), "missing field `name`");
  EXPECT_EQ(read_value<Game>(Json(3.5)).error(),
            "invalid type: floating point `3.5`, expected struct KnownGame");
}

TEST(RecordLayout, PrettyMapOfRecordsIndentsEachLevel) {
  sample::PrunePolicy policy;
  policy.keep = 3;
  // An ordered map fixes the order of the entries, so the whole text can be compared. The second
  // policy is left at its default and shows that an empty field is written as null here too.
  const std::map<std::string, sample::PrunePolicy> cache = {{"unknown:00ff", policy}, {"unknown:0a", {}}};
  EXPECT_EQ(to_json(cache, Layout::pretty),
            "{\n"
            "  \"unknown:00ff\": {\n"
            "    \"keep\": 3\n"
            "  },\n"
            "  \"unknown:0a\": {\n"
            "    \"keep\": null\n"
            "  }\n"
            "}");
  std::string out = "[\n  ";
  // Level 1 means the record lies one level deep in text already written. The caller has indented
  // the opening brace itself, so just the following lines are indented: four spaces for the member
  // and two for the closing brace.
  append_json(out, policy, Layout::pretty, 1);
  EXPECT_EQ(out, "[\n  {\n    \"keep\": 3\n  }");
}

TEST(RecordLayout, ReadsElementsOneByOneFromAPositionedReader) {
  // How a list reader of its own (first failing element ends the read) uses the reader.
  const std::string text = R"( [ ["steam","1"], {"providerGameId":"2","providerId":"epic"}, ["x"] ] )";
  TextReader reader(text);
  auto cursor = reader.array();
  ASSERT_TRUE(cursor);
  std::vector<sample::LaunchRequest> requests;
  std::string error;
  // next() has to be called ahead of each element: it moves to the next one or says that the list
  // has ended, and it can fail itself when the text is malformed.
  while (true) {
    auto more = cursor->next();
    ASSERT_TRUE(more) << more.error();
    if (!*more) break;
    sample::LaunchRequest request;
    // A failed element leaves the reader somewhere inside it, so the loop ends here and doesn't
    // call next() again. The requests read before it are kept, unlike in a read of the whole list.
    if (auto status = read(cursor->value(), request); !status) {
      error = status.error();
      break;
    }
    requests.push_back(request);
  }
  ASSERT_EQ(requests.size(), 2U);
  // The object gave the game's id first, but its members are matched by name, so the provider
  // still ends up in the first field.
  EXPECT_EQ(requests[1], (sample::LaunchRequest{"epic", "2"}));
  // Column 67 is the closing bracket of the third element, counted from the start of the whole
  // text and not of the element.
  EXPECT_EQ(error, "invalid length 1, expected struct LaunchRequest with 2 elements at line 1 column 67");
}

}  // namespace
}  // namespace quorlane::wire
