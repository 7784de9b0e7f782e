// The record readers of the launchers' data files: Epic install manifests,
// Amazon fuel manifests and Playnite library game files.
#include <gtest/gtest.h>

#include <string>

#include "detection/launchers/amazon.hpp"
#include "detection/launchers/epic.hpp"
#include "detection/launchers/playnite.hpp"
#include "platform/result.hpp"

namespace qp = quorlane::detection::launchers;

namespace {

using qp::EpicManifest;

// The reason of the reader's error without its position (" at line L
// column C", which every error carries), or "" when the read succeeded.
template <class T>
std::string error_of(const quorlane::Result<T>& result) {
  if (result) return {};
  // Searches from the end because a reason can quote text from the input, which might itself hold
  // " at line ". If the position is missing, substr takes the whole message, so the caller's
  // comparison still shows it.
  const std::size_t at = result.error().rfind(" at line ");
  EXPECT_NE(at, std::string::npos) << result.error();
  return result.error().substr(0, at);
}

// One row of a table for expect_reads. T needs operator==, and a nullopt member in expected means
// the text gave no value for it.
template <class T>
struct ReadCase {
  const char* text;
  T expected;
};

// Each text reads as its record.
template <class T, std::size_t N>
void expect_reads(quorlane::Result<T> (*read)(std::string_view), const ReadCase<T> (&cases)[N]) {
  for (const ReadCase<T>& c : cases) {
    const auto got = read(c.text);
    // Guards the dereference below. It returns from this helper at the first text that fails to
    // read, so later rows go unchecked, while a wrong value is only reported and the loop goes on.
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

TEST(EpicManifest, ReadsTheFiveMembersAndSkipsTheRest) {
  const auto full = qp::deserialize_epic_manifest(R"({
    "FormatVersion": 0, "bIsIncompleteInstall": false,
    "LaunchCommand": "", "DisplayName": "Racer \u00e9",
    "InstallLocation": "D:\\Games\\Racer\\", "LaunchExecutable": "Bin/Racer.exe",
    "AppName": "Fir", "CatalogItemId": "4fe75bbc5a674f4f9b356b5c90567da5",
    "InstallTags": [{"deep": [[[{}]]]}], "InstallTags": null,
    "displayName": "lower case is another key"
  }  )");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (EpicManifest{"Racer \xC3\xA9", R"(D:\Games\Racer\)", "Bin/Racer.exe", "Fir",
                                 "4fe75bbc5a674f4f9b356b5c90567da5"}));

  // An empty text is kept as a value, while null or a missing member leaves nullopt. Keys are
  // matched after their escapes are decoded. An array fills the members by position, in the order
  // of the struct: in ["Title", null, "Game.exe"] the third element is LaunchExecutable, and the
  // slots beyond its end stay empty.
  const ReadCase<EpicManifest> cases[] = {
      {"{}", {}},
      {"[]", {}},
      {R"({"DisplayName": ""})", {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"DisplayName": null, "AppName": null})", {}},
      {R"({"Displ\u0061yName": "escaped key"})",
       {"escaped key", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {R"(["Title", null, "Game.exe"])", {"Title", std::nullopt, "Game.exe", std::nullopt, std::nullopt}},
      {"[\"a\",\"b\",\"c\",\"d\",\"e\"]\r\n\t ", {"a", "b", "c", "d", "e"}},
      // The launcher may start its files with a UTF-8 byte-order mark.
      {"\xEF\xBB\xBF{\n\t\"DisplayName\": \"Marked\"\n}",
       {"Marked", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  expect_reads(&qp::deserialize_epic_manifest, cases);
}

TEST(EpicManifest, FailuresEndTheRead) {
  struct Case {
    std::string text;
    const char* error;
  };
  // A null still counts as the member's one appearance, so AppName after a null AppName is a
  // duplicate. An array longer than the five members fails at its sixth element. Skipping an
  // unknown member does not excuse its grammar: the comma in [1, 2,] ends the read.
  const Case cases[] = {
      {R"({"AppName": null, "AppName": "Fir"})", "duplicate field `AppName`"},
      {R"({"InstallLocation": 5})", "invalid type: integer `5`, expected a string"},
      {R"("just text")", "invalid type: string \"just text\", expected struct EpicManifest"},
      {"[\"a\",\"b\",\"c\",\"d\",\"e\",\"f\"]", "trailing characters"},
      {"{} {}", "trailing characters"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "expected value"},  // one mark is left out, not two
      {"", "EOF while parsing a value"},
      {R"({"Other": [1, 2,]})", "trailing comma"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(qp::deserialize_epic_manifest(c.text)), c.error) << c.text;
}

TEST(FuelManifest, ReadsMainAndMetadataInEitherForm) {
  // TITLE holds a number, yet causes no type error: it is not the key Title and is skipped. The
  // empty argument in Args is kept.
  const auto full = qp::parse_fuel_manifest(R"({
    "SchemaVersion": "2", "Main": {"Command": "Bin\\Game.exe", "Args": ["-a", ""], "WorkingSubdirOverride": null},
    "Metadata": {"Title": "Sky Racer", "Id": "amzn1.adg.product.1234", "TITLE": 5}, "PostInstall": [{"x": [[]]}]
  })");
  ASSERT_TRUE(full) << full.error();
  const qp::FuelManifest expected{qp::FuelMain{"Bin\\Game.exe", std::vector<std::string>{"-a", ""}},
                                  qp::FuelMetadata{"Sky Racer", "amzn1.adg.product.1234"}};
  EXPECT_EQ(*full, expected);

  // An empty Args list is a value, unlike a missing one, which stays nullopt. The array form works
  // at both levels: [["a.exe"], ["T", ""]] gives Command, then Title and Id. In the last row white
  // space stands on both sides of the dropped commas.
  const ReadCase<qp::FuelManifest> cases[] = {
      {"{}", {}},
      {"[]", {}},
      {R"({"main": {}, "Metadata": null})", {}},
      {R"({"M\u0061in": {"Args": []}})",
       {qp::FuelMain{std::nullopt, std::vector<std::string>{}}, std::nullopt}},
      {R"([{"Command": "a.exe"}])", {qp::FuelMain{"a.exe", std::nullopt}, std::nullopt}},
      {R"([["a.exe"], ["T", ""]])", {qp::FuelMain{"a.exe", std::nullopt}, qp::FuelMetadata{"T", ""}}},
      // As the Amazon Games app writes its own files: a byte-order mark and
      // commas before '}' and ']'; a comma inside a text stays.
      {"\xEF\xBB\xBF{\"SchemaVersion\":\"2\",\"Main\":{\"Command\":\"Bin\\\\Game.exe\",\"Args\":[\"-amazon\","
       "],"
       "\"WorkingSubdirOverride\":\"Bin\",},}",
       {qp::FuelMain{"Bin\\Game.exe", std::vector<std::string>{"-amazon"}}, std::nullopt}},
      {"{\"Metadata\": {\"Title\": \"a,}\" ,\r\n }\t,\n}",
       {std::nullopt, qp::FuelMetadata{"a,}", std::nullopt}}},
  };
  expect_reads(&qp::parse_fuel_manifest, cases);
}

TEST(FuelManifest, FailuresEndTheRead) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Null may stand for a whole member but not for an element of Args. A third array element
  // exceeds Main and Metadata. A comma is forgiven only singly and after a value, so both {,} and
  // a doubled comma fail.
  const Case cases[] = {
      {R"({"Main": null, "Main": {}})", "duplicate field `Main`"},
      {R"({"Main": {"Args": ["a", null]}})", "invalid type: null, expected a string"},
      {R"({"Main": {"Args": "a"}})", "invalid type: string \"a\", expected a sequence"},
      {R"({"Metadata": {"Id": 7}})", "invalid type: integer `7`, expected a string"},
      {R"({"Main": true})", "invalid type: boolean `true`, expected struct FuelMain"},
      {"[{}, {}, {}]", "trailing characters"},
      {"{}x", "trailing characters"},
      // Nothing is lenient but the mark and the trailing commas.
      {"{,}", "key must be a string"},
      {R"({"Main": {"Command": "a.exe",,}})", "key must be a string"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "expected value"},
      {"{} // note", "trailing characters"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(qp::parse_fuel_manifest(c.text)), c.error) << c.text;
}

TEST(PlayniteGame, ReadsTheGameAndItsActions) {
  // Actions take the array form too, in the order Path, IsPlayAction, Type. Type keeps whatever
  // JSON it finds, here a number and then an object.
  const auto full = qp::deserialize_playnite_game(R"({
    "Id": "0c3b5c2e-6f1d-4f6e-9d56-0e8f8c4a7a11", "Name": "Sky", "InstallDirectory": "D:\\Games\\Sky",
    "IsInstalled": true, "CoverImage": "c.jpg", "Icon": "i.png", "Version": "1.2", "PluginId": "00000000",
    "GameActions": [
      {"Path": "{InstallDir}\\sky.exe", "IsPlayAction": true, "Type": 0, "Arguments": "-x"},
      ["tool.exe", false, {"nested": [1, "a"]}],
      {"Type": null}
    ],
    "Tags": {"deep": [[[[{"a": null}]]]]}
  })");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->id, "0c3b5c2e-6f1d-4f6e-9d56-0e8f8c4a7a11");
  EXPECT_EQ(full->name, "Sky");
  EXPECT_EQ(full->install_directory, R"(D:\Games\Sky)");
  EXPECT_EQ(full->is_installed, true);
  EXPECT_EQ(full->cover_image, "c.jpg");
  EXPECT_EQ(full->icon, "i.png");
  EXPECT_EQ(full->version, "1.2");
  EXPECT_EQ(full->plugin_id, "00000000");
  ASSERT_TRUE(full->game_actions);
  ASSERT_EQ(full->game_actions->size(), 3u);
  EXPECT_EQ((*full->game_actions)[0],
            (qp::PlayniteAction{R"({InstallDir}\sky.exe)", true, quorlane::wire::Json(0)}));
  // Compared as parsed JSON, so the different spacing of the two texts does not matter.
  EXPECT_EQ(
      (*full->game_actions)[1],
      (qp::PlayniteAction{"tool.exe", false, quorlane::wire::parse_json(R"({"nested":[1,"a"]})").value()}));
  // A null Type equals no Type at all.
  EXPECT_EQ((*full->game_actions)[2], qp::PlayniteAction{});

  const auto empty = qp::deserialize_playnite_game("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, qp::PlayniteGame{});
  const auto lower_keys = qp::deserialize_playnite_game(R"({"name": "x", "isinstalled": true})");
  ASSERT_TRUE(lower_keys);
  EXPECT_EQ(*lower_keys, qp::PlayniteGame{});
  // The first two slots are Id and Name; members past the array's end stay empty.
  const auto array = qp::deserialize_playnite_game(R"(["id", "name"] )");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->id, "id");
  EXPECT_EQ(array->name, "name");
  EXPECT_FALSE(array->install_directory);
  // An empty list is still present, which differs from a file without GameActions.
  const auto no_actions = qp::deserialize_playnite_game(R"({"GameActions": []})");
  ASSERT_TRUE(no_actions);
  EXPECT_EQ(no_actions->game_actions, std::vector<qp::PlayniteAction>{});
}

TEST(PlayniteGame, FailuresEndTheRead) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Unlike the Epic and fuel readers, this one does not accept even a single byte-order mark.
  // Nulls are refused for an action and for the game itself, though they are fine for a member.
  // The ten-element array fails at "h", one past the nine members; the action ["a", true, 0, 0]
  // likewise has one element more than its three.
  const Case cases[] = {
      {R"({"IsInstalled": "true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"Version": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"Name": null, "Name": "x"})", "duplicate field `Name`"},
      {R"({"GameActions": [null]})", "invalid type: null, expected struct PlayniteAction"},
      {R"({"GameActions": {}})", "invalid type: map, expected a sequence"},
      {R"({"GameActions": [[1]]})", "invalid type: integer `1`, expected a string"},
      {R"({"GameActions": [["a", true, 0, 0]]})", "trailing characters"},
      {R"(["a","b","c",true,[],"d","e","f","g","h"])", "trailing characters"},
      {R"({"Other": [1 2]})", "expected `,` or `]`"},
      {"null", "invalid type: null, expected struct PlayniteGame"},
      {"\xEF\xBB\xBF{}", "expected value"},
      {"{} []", "trailing characters"},
      {"  \n ", "EOF while parsing a value"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(qp::deserialize_playnite_game(c.text)), c.error) << c.text;
}

}  // namespace
