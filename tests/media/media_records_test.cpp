// The media records' one codec: the compact answer form, the pretty store
// form, and what the readers of the stores accept.
#include <gtest/gtest.h>

#include "media/media_records.hpp"

namespace quorlane::media {
namespace {

// Leaves gameId, remoteUrl, thumbnailColor and favorite unset, so the expected texts also pin
// their defaults: null three times, and false.
LocalClip new_clip() {
  LocalClip clip;
  clip.id = "0b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3";
  clip.title = "Instant replay (30s)";
  clip.durationSec = 30;
  clip.fileSizeMb = 2;
  clip.createdAt = 1'700'000'000'123;
  clip.localPath = "/d/clips/0b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3.mkv";
  clip.uploadStatus = "local";
  return clip;
}

TEST(MediaRecords, ClipIsWrittenWithAllElevenKeysInBothLayouts) {
  // The first raw string needs the j delimiter: the title holds a closing parenthesis followed by
  // a quote, which would end a plain one.
  EXPECT_EQ(wire::to_json(new_clip()),
            R"j({"id":"0b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3","title":"Instant replay (30s)","gameId":null,)j"
            R"("durationSec":30,"fileSizeMb":2,"createdAt":1700000000123,)"
            R"("localPath":"/d/clips/0b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3.mkv","favorite":false,)"
            R"("uploadStatus":"local","remoteUrl":null,"thumbnailColor":null})");
  LocalClip odd = new_clip();
  odd.title = "a \"q\"\ttab é\x01";
  odd.localPath = R"(C:\clips\a.mp4)";
  const std::vector<LocalClip> list{odd};
  EXPECT_EQ(wire::to_json(list, wire::Layout::pretty),
            "[\n  {\n    \"id\": \"0b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3\",\n    \"title\": \"a "
            "\\\"q\\\"\\ttab é\\u0001\",\n"
            "    \"gameId\": null,\n    \"durationSec\": 30,\n    \"fileSizeMb\": 2,\n    \"createdAt\": "
            "1700000000123,\n"
            "    \"localPath\": \"C:\\\\clips\\\\a.mp4\",\n    \"favorite\": false,\n    \"uploadStatus\": "
            "\"local\",\n"
            "    \"remoteUrl\": null,\n    \"thumbnailColor\": null\n  }\n]");
  // An empty list has no line breaks even in the pretty form, so it equals the "[]" that a fresh
  // store holds.
  EXPECT_EQ(wire::to_json(std::vector<LocalClip>{}, wire::Layout::pretty), "[]");
  // Reading back what was written must give an equal record, so the escapes above survive a full
  // round trip.
  EXPECT_EQ(wire::read_text<std::vector<LocalClip>>(wire::to_json(list, wire::Layout::pretty)).value(), list);
}

TEST(MediaRecords, ScreenshotIsWrittenWithAllElevenKeys) {
  // One optional is unset and one set, so both forms are seen, and the negative createdAt shows
  // that times before 1970 are kept.
  LocalScreenshot shot{"id-1", "Window capture", "window", std::nullopt, 640, 480, 12,
                       -5,     "/s/id-1.png",    true,     "#112233"};
  EXPECT_EQ(
      wire::to_json(shot),
      R"({"id":"id-1","title":"Window capture","kind":"window","gameId":null,"widthPx":640,"heightPx":480,)"
      R"("fileSizeKb":12,"createdAt":-5,"localPath":"/s/id-1.png","favorite":true,"thumbnailColor":"#112233"})");
  EXPECT_EQ(wire::read_text<LocalScreenshot>(wire::to_json(shot, wire::Layout::pretty)).value(), shot);
}

// The eight required members without their braces, so a case can append a ninth, a duplicate or an
// unknown key. The three optional ones are left out.
constexpr const char* kClipMembers =
    R"("id":"a","title":"t","durationSec":1,"fileSizeMb":0,"createdAt":0,"localPath":"/p","favorite":false,"uploadStatus":"local")";

// The reader is strict about the text as a whole: white space around the list is fine, but a byte
// order mark, a trailing comma, anything after the closing bracket or a raw control byte in a
// string refuses it. One bad record refuses the entire list, so a store is read completely or not
// at all.
TEST(MediaRecords, ClipListReaderAcceptsAndRefuses) {
  // Used on its own and inside larger cases, so a refusal there comes from what was put around it.
  const std::string good = std::string("{") + kClipMembers + "}";
  struct Case {
    std::string text;
    bool reads;
  };
  // A record may also be an array in key order, but then it needs all eleven values: ten or twelve
  // are refused, even if the one left out is optional. In an object, unknown keys are skipped and
  // case counts, so Title and ID are unknown, while a known key given twice is refused.
  // durationSec is an unsigned 32-bit integer: 4294967295 reads, 4294967296 and -1 do not, nor do
  // 30.0 and 3e1, though both are whole numbers. createdAt is signed 64-bit, and
  // 9223372036854775808 is one too many.
  const std::vector<Case> cases = {
      {"[" + good + "]", true},
      {" \t\r\n[" + good + " , " + good + "]\n ", true},
      {"[]", true},
      {R"([{"uploadStatus":"local","favorite":false,"localPath":"/p","createdAt":-1,"fileSizeMb":0,)"
       R"("durationSec":4294967295,"title":"t","id":"a","gameId":null,"extra":{"deep":[1,{"x":null}]}}])",
       true},
      {R"([["a","t",null,1,0,0,"/p",false,"local",null,null]])", true},
      {R"([["a","t",null,1,0,0,"/p",false,"local",null]])", false},
      {R"([["a","t",null,1,0,0,"/p",false,"local",null,null,1]])", false},
      {"[" + std::string("{") + kClipMembers + R"(,"Title":"skipped","ID":"x"})" + "]", true},
      {R"([{"title":"t","durationSec":1,"fileSizeMb":0,"createdAt":0,"localPath":"/p","favorite":false,"uploadStatus":"local"}])",
       false},
      {"[" + std::string("{") + kClipMembers + R"(,"id":"a"})" + "]", false},
      {"[" + std::string("{") + kClipMembers + R"(,"gameId":null,"gameId":null})" + "]", false},
      {R"([{"id":"a","title":"t","durationSec":4294967296,"fileSizeMb":0,"createdAt":0,"localPath":"/p","favorite":false,"uploadStatus":"local"}])",
       false},
      {R"([{"id":"a","title":"t","durationSec":-1,"fileSizeMb":0,"createdAt":0,"localPath":"/p","favorite":false,"uploadStatus":"local"}])",
       false},
      {R"([{"id":"a","title":"t","durationSec":30.0,"fileSizeMb":0,"createdAt":0,"localPath":"/p","favorite":false,"uploadStatus":"local"}])",
       false},
      {R"([{"id":"a","title":"t","durationSec":3e1,"fileSizeMb":0,"createdAt":0,"localPath":"/p","favorite":false,"uploadStatus":"local"}])",
       false},
      {R"([{"id":"a","title":"t","durationSec":"1","fileSizeMb":0,"createdAt":0,"localPath":"/p","favorite":false,"uploadStatus":"local"}])",
       false},
      {R"([{"id":"a","title":"t","durationSec":1,"fileSizeMb":0,"createdAt":9223372036854775808,"localPath":"/p","favorite":false,"uploadStatus":"local"}])",
       false},
      {R"([{"id":"a","title":"t","durationSec":1,"fileSizeMb":0,"createdAt":0,"localPath":"/p","favorite":1,"uploadStatus":"local"}])",
       false},
      {R"([{"id":"a","title":"t","durationSec":1,"fileSizeMb":0,"createdAt":0,"localPath":"/p","favorite":false}])",
       false},
      {R"([{"id":null,"title":"t","durationSec":1,"fileSizeMb":0,"createdAt":0,"localPath":"/p","favorite":false,"uploadStatus":"local"}])",
       false},
      {"[" + good + ",]", false},
      {"[" + good + ",null]", false},
      {"[" + good + "] x", false},
      {"[" + good + "][]", false},
      {"\xEF\xBB\xBF[]", false},
      {"{}", false},
      {"null", false},
      {"", false},
      {"[" + good, false},
      {std::string("[{") + kClipMembers + ",\"remoteUrl\":\"a\x01\"}]", false},
  };
  // Each failure prints the text of its case, as the line number is the same for all of them.
  for (const auto& c : cases) {
    EXPECT_EQ(wire::read_text<std::vector<LocalClip>>(c.text).has_value(), c.reads) << c.text;
  }
  // Absent optionals read as absent and are written back as null.
  const auto read = wire::read_text<std::vector<LocalClip>>("[" + good + "]").value();
  // One check covers three fields: a single optional that is set makes the whole expression true.
  EXPECT_FALSE(read[0].gameId || read[0].remoteUrl || read[0].thumbnailColor);
}

// The rules of the clip reader hold for screenshots too: exact integers, no repeated keys, and
// eleven values in the array form.
TEST(MediaRecords, ScreenshotReaderRules) {
  // The nine required members. heightPx sits at the top of the unsigned 32-bit range and createdAt
  // is below zero, so the cases that read also cover these two edges.
  const std::string members =
      R"("id":"s","title":"t","kind":"window","widthPx":0,"heightPx":4294967295,"fileSizeKb":1,"createdAt":-9,"localPath":"/p","favorite":false)";
  struct Case {
    std::string text;
    bool reads;
  };
  // The refusals change one thing each: ten array values for eleven, kind left out, widthPx given
  // twice, widthPx as 1.0, favorite as null, and a comma after the list. A null is fine for gameId
  // in the array form, but not for a required member.
  const std::vector<Case> cases = {
      {"[{" + members + "}]", true},
      {"[{" + members + R"(,"gameId":"g","thumbnailColor":"#fff"})" + "]", true},
      {R"([["s","t","window",null,1,2,3,4,"/p",false,null]])", true},
      {R"([["s","t","window",null,1,2,3,4,"/p",false]])", false},
      {R"([{"id":"s","title":"t","widthPx":0,"heightPx":0,"fileSizeKb":1,"createdAt":0,"localPath":"/p","favorite":false}])",
       false},
      {"[{" + members + R"(,"widthPx":1})" + "]", false},
      {R"([{"id":"s","title":"t","kind":"w","widthPx":1.0,"heightPx":0,"fileSizeKb":1,"createdAt":0,"localPath":"/p","favorite":false}])",
       false},
      {R"([{"id":"s","title":"t","kind":"w","widthPx":1,"heightPx":0,"fileSizeKb":1,"createdAt":0,"localPath":"/p","favorite":null}])",
       false},
      {"[{" + members + "}]  \n\t", true},
      {"[{" + members + "}] ,", false},
  };
  // Only whether the text reads is compared here; the values themselves are checked by the round
  // trip in the test above.
  for (const auto& c : cases) {
    EXPECT_EQ(wire::read_text<std::vector<LocalScreenshot>>(c.text).has_value(), c.reads) << c.text;
  }
}

TEST(MediaRecords, ReplayBufferStatusAndSettingsForms) {
  // An unset message is written as null and not left out, so a reader of the answer finds the key
  // each time.
  EXPECT_EQ(wire::to_json(ReplayBufferStatus{false, 30, "idle", std::nullopt}),
            R"({"enabled":false,"bufferSeconds":30,"status":"idle","message":null})");
  // Built with no arguments, so this pins the default settings as well as the key order: a changed
  // default fails here.
  EXPECT_EQ(wire::to_json(ReplaySettings{}, wire::Layout::pretty),
            "{\n  \"obsHost\": \"127.0.0.1\",\n  \"obsPort\": 4455,\n  \"obsPassword\": null,\n  "
            "\"maxStorageGb\": 10,\n"
            "  \"defaultSeconds\": 30\n}");
}

}  // namespace
}  // namespace quorlane::media
