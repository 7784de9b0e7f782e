/*
 * Checks how the arguments of a command call are decoded, down to the exact wording of failures.
 * The main test is a table: a row pairs a decoder with the JSON text of a call and the one string
 * it must produce, and a loop parses the text into CommandArgs, runs the decoder and compares. The
 * helpers above the table turn results of different types into strings, so that one loop serves
 * them all. Three smaller tests cover the echo of a very long value, plain member lookup and the
 * parser's own failures. The tests share no state.
 */
#include "wire/command_args.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "wire/sample_records.hpp"

namespace quorlane::wire {
namespace {

using sample::InstallRequest;
using sample::LaunchRequest;
using sample::PrunePolicy;
using sample::ReplaySettings;
using sample::StartProfile;

// A decoder under test, answering "ok <value as compact JSON>" or its failure.
using Decoder = std::function<std::string(const CommandArgs&)>;

// Binds a decoding function to one command and key and hides its result type behind a string.
// Success is marked with "ok ", while the failure texts in the table start with "invalid args", so
// a failure can't pass for a value: the text "30" gives a message, the number 30 gives "ok 30".
template <class Decode>
Decoder decoder(Decode decode, std::string command, std::string key) {
  // Captures by copy, because the Decoder is stored in a table row and called long after these
  // parameters are gone.
  return [=](const CommandArgs& args) -> std::string {
    auto value = decode(command, key, args);
    // The failure text is passed on unchanged, so the table pins its full wording, including the
    // command and key names.
    if (!value) return value.error();
    // An empty optional is encoded as null, so the optional decoders show "ok null" for an absent
    // argument.
    return "ok " + encode_reply(*value);
  };
}

// Goes through decode_arg<T>, where the type alone selects the decoding; the helpers below name a
// specific function instead. The last row of the table uses it with an optional record, and a null
// must give "ok null" just as optional_record_arg does.
template <class T>
Decoder arg(std::string command, std::string key) {
  return decoder([](auto c, auto k, const auto& a) { return decode_arg<T>(c, k, a); }, std::move(command),
                 std::move(key));
}

// A required string. Null and an absent key both fail, but with different texts: null is an
// invalid type, an absent key is a missing required key. The string itself is not trimmed: " t "
// comes back with both spaces.
Decoder text(std::string command, std::string key) { return decoder(decode_text_arg, command, key); }
// Takes JSON true and false only. The numbers 1 and 0 and the string "true" are refused as invalid
// types, not converted.
Decoder flag(std::string command, std::string key) { return decoder(decode_flag_arg, command, key); }
// Range and type fail differently. 4294967295 is the largest value accepted; 4294967296 and -1 are
// an "invalid value", being integers that don't fit. 30.0 is an "invalid type" although it is a
// whole number, and 3e1 is reported as `30.0` too, since the exponent makes it a floating point
// number.
Decoder u32(std::string command, std::string key) { return decoder(decode_u32_arg, command, key); }
// Absent and null both mean no value, but a value of the wrong type still fails: the number 5 is
// not treated as absent. Arguments that are not an object at all, such as 7, count as having no
// such key and so give null.
Decoder optional_text(std::string command, std::string key) {
  return decoder(decode_optional_text_arg, command, key);
}
// Zero is a value here and must stay apart from no value: 0 gives "ok 0", null gives "ok null".
// The range is still checked, so -2 fails.
Decoder optional_u32(std::string command, std::string key) {
  return decoder(decode_optional_u32_arg, command, key);
}
// Null is an ordinary value for this decoder, so only an absent key is reported as missing. An
// object comes back with its keys sorted: {"b":1,"a":[true]} gives {"a":[true],"b":1}. Inside such
// a value 2^64 turns into the double 1.8446744073709552e+19, while an integer of 400 digits, too
// large for a double, is a failure.
Decoder any_json(std::string command, std::string key) { return decoder(decode_json_arg, command, key); }
// A record is accepted as an object or as an array of its members in declared order. In an object
// unknown members are ignored and the last of two equal keys wins. An array must have the exact
// length: for the two members of LaunchRequest, ["steam"] fails with length 1 and three elements
// fail with length 3. This holds for members that may be null as well: InstallRequest takes
// ["com.x",null] but not ["com.x"].
template <class R>
Decoder record_arg(std::string command, std::string key) {
  return decoder(decode_record_arg<R>, command, key);
}
// Absent and null give no record, whereas an empty object gives a record whose optional member is
// null: {} becomes {"keep":null}. An empty array is neither; it fails with length 0.
template <class R>
Decoder optional_record_arg(std::string command, std::string key) {
  return decoder(decode_optional_record_arg<R>, command, key);
}

// Stands for a call whose payload is bytes instead of JSON. It is not valid JSON itself, so it
// can't be confused with the text of a real call.
constexpr const char* kBytes = "<raw bytes>";

// One row of the table: the call and the single string that the decoder must answer.
struct Case {
  // Shown with a failure, since the rows share one comparison line and would otherwise be hard to
  // tell apart.
  const char* what;
  Decoder decode;
  // Not owned: the text must outlive the row, which is why the long texts built at run time are
  // locals declared before the table.
  const char* args;  // JSON text of the call, or kBytes
  // Owned, so a text built at run time is copied into the row.
  std::string expected;
};

// Besides single values, the rows fix which of several faults is reported. A member of the wrong
// type comes before a missing one: {"providerGameId":null} complains about the null, not about the
// absent providerId. Of two faulty members the first by key is named: ramMb -1 is reported
// although the faulty vcpu stands earlier in the text. Of two missing members the first in
// declared order is named: without ramMb and gpuMode it is ramMb.
TEST(CommandArgs, DecodesEveryParameterTypeWithTheBridgeTexts) {
  // An integer of 400 digits: beyond every integer and beyond the doubles.
  const std::string huge = "1" + std::string(399, '0');
  const std::string huge_seconds = R"({"seconds":)" + huge + "}";
  // The digits are expected in full: an integer of 400 digits is not shortened in the message.
  const std::string huge_seconds_error =
      "invalid args `seconds` for command `save_instant_replay`: invalid value: integer `" + huge +
      "`, expected u32";
  // The minus sign stands before the digits, so this covers a number too large in the negative
  // direction.
  const std::string huge_patch = R"({"patch":-)" + huge + "}";
  // The wording follows the kind of fault. "invalid type" means the wrong kind of JSON value,
  // "invalid value" an integer outside the range of the target type, "missing required key" an
  // argument absent from the call, and "missing field" a member absent from a record. The same
  // number can therefore fail in two ways: 2^64 is an invalid value for a u32 but an invalid type
  // for a string.
  const std::vector<Case> cases = {
      // optional text
      {"url absent", optional_text("open_quorlane_web", "url"), "{}", "ok null"},
      {"url null", optional_text("open_quorlane_web", "url"), R"({"url":null})", "ok null"},
      {"url text", optional_text("open_quorlane_web", "url"), R"({"url":"https://q.test/a b"})",
       R"(ok "https://q.test/a b")"},
      {"url number", optional_text("open_quorlane_web", "url"), R"({"url":5})",
       "invalid args `url` for command `open_quorlane_web`: invalid type: integer `5`, expected a string"},
      // text: the first JSON parameter is reported, then the next
      {"title absent", text("push_os_notification", "title"), "{}",
       "invalid args `title` for command `push_os_notification`: "
       "command push_os_notification missing required key title"},
      {"title given", text("push_os_notification", "title"), R"({"title":" t "})", R"(ok " t ")"},
      {"body absent", text("push_os_notification", "body"), R"({"title":"t"})",
       "invalid args `body` for command `push_os_notification`: "
       "command push_os_notification missing required key body"},
      {"id null", text("open_clip_file", "id"), R"({"id":null})",
       "invalid args `id` for command `open_clip_file`: invalid type: null, expected a string"},
      {"id absent", text("open_clip_file", "id"), "{}",
       "invalid args `id` for command `open_clip_file`: command open_clip_file missing required key id"},
      {"further members ignored", text("open_clip_file", "id"), R"({"id":"c1","extra":[1,{"x":null}]})",
       R"(ok "c1")"},
      {"last duplicate wins", text("open_clip_file", "id"), R"({"id":5,"id":"second"})", R"(ok "second")"},
      {"id array", text("open_clip_file", "id"), R"({"id":["a"]})",
       "invalid args `id` for command `open_clip_file`: invalid type: sequence, expected a string"},
      {"id bytes", text("read_clip_bytes", "id"), kBytes,
       "invalid args `id` for command `read_clip_bytes`: "
       "command read_clip_bytes expected a value for key id but the IPC call used a bytes payload"},
      {"arguments not an object", text("open_clip_file", "id"), R"(["id"])",
       "invalid args `id` for command `open_clip_file`: command open_clip_file missing required key id"},
      {"optional in a non-object", optional_text("open_quorlane_web", "url"), "7", "ok null"},
      // flag
      {"on 1", flag("flash_taskbar", "on"), R"({"on":1})",
       "invalid args `on` for command `flash_taskbar`: invalid type: integer `1`, expected a boolean"},
      {"on 0", flag("flash_taskbar", "on"), R"({"on":0})",
       "invalid args `on` for command `flash_taskbar`: invalid type: integer `0`, expected a boolean"},
      {"on \"true\"", flag("flash_taskbar", "on"), R"({"on":"true"})",
       "invalid args `on` for command `flash_taskbar`: invalid type: string \"true\", expected a boolean"},
      {"on true", flag("flash_taskbar", "on"), R"({"on":true})", "ok true"},
      {"enabled false", flag("set_close_to_tray", "enabled"), R"({"enabled":false})", "ok false"},
      // u32
      {"seconds -1", u32("save_instant_replay", "seconds"), R"({"seconds":-1})",
       "invalid args `seconds` for command `save_instant_replay`: invalid value: integer `-1`, expected u32"},
      {"seconds 2^32", u32("save_instant_replay", "seconds"), R"({"seconds":4294967296})",
       "invalid args `seconds` for command `save_instant_replay`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"seconds 30.0", u32("save_instant_replay", "seconds"), R"({"seconds":30.0})",
       "invalid args `seconds` for command `save_instant_replay`: invalid type: floating point `30.0`, "
       "expected u32"},
      {"seconds 3e1", u32("save_instant_replay", "seconds"), R"({"seconds":3e1})",
       "invalid args `seconds` for command `save_instant_replay`: invalid type: floating point `30.0`, "
       "expected u32"},
      // Integers that no 64-bit integer holds are integers out of range,
      // written as they came; a float of that size is still a float.
      {"seconds 2^64", u32("save_instant_replay", "seconds"), R"({"seconds":18446744073709551616})",
       "invalid args `seconds` for command `save_instant_replay`: "
       "invalid value: integer `18446744073709551616`, expected u32"},
      {"seconds below -2^63", u32("save_instant_replay", "seconds"), R"({"seconds":-9223372036854775809})",
       "invalid args `seconds` for command `save_instant_replay`: "
       "invalid value: integer `-9223372036854775809`, expected u32"},
      {"seconds of 400 digits", u32("save_instant_replay", "seconds"), huge_seconds.c_str(),
       huge_seconds_error.c_str()},
      {"seconds 1.8e19", u32("save_instant_replay", "seconds"), R"({"seconds":1.8e19})",
       "invalid args `seconds` for command `save_instant_replay`: "
       "invalid type: floating point `18000000000000000000.0`, expected u32"},
      {"path 2^64", text("providers_extract_icon", "path"), R"({"path":18446744073709551616})",
       "invalid args `path` for command `providers_extract_icon`: "
       "invalid type: integer `18446744073709551616`, expected a string"},
      {"obsPort 2^64 in a record", record_arg<ReplaySettings>("set_replay_settings", "settings"),
       R"({"settings":["h",18446744073709551616,null,10,30]})",
       "invalid args `settings` for command `set_replay_settings`: "
       "invalid value: integer `18446744073709551616`, expected u16"},
      {"patch with 2^64", any_json("update_overlay_settings", "patch"),
       R"({"patch":{"n":[18446744073709551616]}})", R"(ok {"n":[1.8446744073709552e+19]})"},
      {"patch with 400 digits", any_json("update_overlay_settings", "patch"), huge_patch.c_str(),
       "invalid args `patch` for command `update_overlay_settings`: number out of range"},
      {"seconds \"30\"", u32("save_instant_replay", "seconds"), R"({"seconds":"30"})",
       "invalid args `seconds` for command `save_instant_replay`: invalid type: string \"30\", expected u32"},
      {"seconds null", u32("save_instant_replay", "seconds"), R"({"seconds":null})",
       "invalid args `seconds` for command `save_instant_replay`: invalid type: null, expected u32"},
      {"seconds 30", u32("save_instant_replay", "seconds"), R"({"seconds":30})", "ok 30"},
      {"seconds largest", u32("save_instant_replay", "seconds"), R"({"seconds":4294967295})",
       "ok 4294967295"},
      // optional u32
      {"n absent", optional_u32("mobile_runtime_logs_tail", "n"), "{}", "ok null"},
      {"n null", optional_u32("mobile_runtime_logs_tail", "n"), R"({"n":null})", "ok null"},
      {"n 0", optional_u32("mobile_runtime_logs_tail", "n"), R"({"n":0})", "ok 0"},
      {"n -2", optional_u32("mobile_runtime_logs_tail", "n"), R"({"n":-2})",
       "invalid args `n` for command `mobile_runtime_logs_tail`: invalid value: integer `-2`, expected u32"},
      // any JSON value
      {"patch null", any_json("update_overlay_settings", "patch"), R"({"patch":null})", "ok null"},
      {"patch object", any_json("update_overlay_settings", "patch"), R"({"patch":{"b":1,"a":[true]}})",
       R"(ok {"a":[true],"b":1})"},
      {"patch absent", any_json("update_overlay_settings", "patch"), "{}",
       "invalid args `patch` for command `update_overlay_settings`: "
       "command update_overlay_settings missing required key patch"},
      // records: object or array form
      {"request object", record_arg<LaunchRequest>("providers_launch", "request"),
       R"({"request":{"providerGameId":"570","providerId":"steam","x":1}})",
       R"(ok {"providerId":"steam","providerGameId":"570"})"},
      {"request array", record_arg<LaunchRequest>("providers_launch", "request"),
       R"({"request":["steam","570"]})", R"(ok {"providerId":"steam","providerGameId":"570"})"},
      {"request member given twice", record_arg<LaunchRequest>("providers_launch", "request"),
       R"({"request":{"providerId":"epic","providerGameId":"1","providerId":"steam"}})",
       R"(ok {"providerId":"steam","providerGameId":"1"})"},
      {"request empty", record_arg<LaunchRequest>("providers_launch", "request"), R"({"request":{}})",
       "invalid args `request` for command `providers_launch`: missing field `providerId`"},
      {"request without game id", record_arg<LaunchRequest>("providers_launch", "request"),
       R"({"request":{"providerId":"steam"}})",
       "invalid args `request` for command `providers_launch`: missing field `providerGameId`"},
      {"wrong type before missing member", record_arg<LaunchRequest>("providers_launch", "request"),
       R"({"request":{"providerGameId":null}})",
       "invalid args `request` for command `providers_launch`: invalid type: null, expected a string"},
      {"request number", record_arg<LaunchRequest>("providers_launch", "request"), R"({"request":5})",
       "invalid args `request` for command `providers_launch`: invalid type: integer `5`, expected struct "
       "LaunchRequest"},
      {"request short array", record_arg<LaunchRequest>("providers_launch", "request"),
       R"({"request":["steam"]})",
       "invalid args `request` for command `providers_launch`: invalid length 1, expected struct "
       "LaunchRequest "
       "with 2 elements"},
      {"request long array", record_arg<LaunchRequest>("providers_launch", "request"),
       R"({"request":["steam","570","x"]})",
       "invalid args `request` for command `providers_launch`: invalid length 3, expected fewer elements in "
       "array"},
      {"profile object", record_arg<StartProfile>("mobile_runtime_start", "profile"),
       R"({"profile":{"id":"balanced","ramMb":4096,"vcpu":4,"gpuMode":"host-vulkan"}})",
       R"(ok {"id":"balanced","ramMb":4096,"vcpu":4,"gpuMode":"host-vulkan"})"},
      {"profile array", record_arg<StartProfile>("mobile_runtime_start", "profile"),
       R"({"profile":["balanced",4096,4,"host-vulkan"]})",
       R"(ok {"id":"balanced","ramMb":4096,"vcpu":4,"gpuMode":"host-vulkan"})"},
      {"profile without ramMb and gpuMode", record_arg<StartProfile>("mobile_runtime_start", "profile"),
       R"({"profile":{"id":"b","vcpu":4}})",
       "invalid args `profile` for command `mobile_runtime_start`: missing field `ramMb`"},
      {"faulty members in key order", record_arg<StartProfile>("mobile_runtime_start", "profile"),
       R"({"profile":{"vcpu":"4","id":"b","ramMb":-1,"gpuMode":"g"}})",
       "invalid args `profile` for command `mobile_runtime_start`: invalid value: integer `-1`, expected "
       "u32"},
      {"vcpu text", record_arg<StartProfile>("mobile_runtime_start", "profile"),
       R"({"profile":{"vcpu":"4","id":"b","ramMb":1,"gpuMode":"g"}})",
       "invalid args `profile` for command `mobile_runtime_start`: invalid type: string \"4\", expected u32"},
      {"ramMb 4096.0", record_arg<StartProfile>("mobile_runtime_start", "profile"),
       R"({"profile":{"vcpu":4,"id":"b","ramMb":4096.0,"gpuMode":"g"}})",
       "invalid args `profile` for command `mobile_runtime_start`: invalid type: floating point `4096.0`, "
       "expected "
       "u32"},
      {"profile of two", record_arg<StartProfile>("mobile_runtime_start", "profile"),
       R"({"profile":["b",1]})",
       "invalid args `profile` for command `mobile_runtime_start`: invalid length 2, expected struct "
       "StartProfile "
       "with 4 elements"},
      {"profile of five", record_arg<StartProfile>("mobile_runtime_start", "profile"),
       R"({"profile":["b",1,2,"g",0]})",
       "invalid args `profile` for command `mobile_runtime_start`: invalid length 5, expected fewer elements "
       "in "
       "array"},
      {"settings without obsPort", record_arg<ReplaySettings>("set_replay_settings", "settings"),
       R"({"settings":{"obsHost":"h","maxStorageGb":1,"defaultSeconds":30}})",
       "invalid args `settings` for command `set_replay_settings`: missing field `obsPort`"},
      {"obsHost 5 and no obsPort", record_arg<ReplaySettings>("set_replay_settings", "settings"),
       R"({"settings":{"obsHost":5,"maxStorageGb":1,"defaultSeconds":30}})",
       "invalid args `settings` for command `set_replay_settings`: invalid type: integer `5`, expected a "
       "string"},
      {"obsPort 70000", record_arg<ReplaySettings>("set_replay_settings", "settings"),
       R"({"settings":{"obsHost":"h","obsPort":70000,"maxStorageGb":1,"defaultSeconds":30}})",
       "invalid args `settings` for command `set_replay_settings`: invalid value: integer `70000`, expected "
       "u16"},
      {"settings of four", record_arg<ReplaySettings>("set_replay_settings", "settings"),
       R"({"settings":["h",4455,null,10]})",
       "invalid args `settings` for command `set_replay_settings`: invalid length 4, expected struct "
       "ReplaySettings with 5 elements"},
      {"request with apkPath only", record_arg<InstallRequest>("mobile_app_install", "request"),
       R"({"request":{"apkPath":"/a.apk"}})",
       "invalid args `request` for command `mobile_app_install`: missing field `packageName`"},
      {"request array with null", record_arg<InstallRequest>("mobile_app_install", "request"),
       R"({"request":["com.x",null]})", R"(ok {"packageName":"com.x","apkPath":null})"},
      {"request array of one", record_arg<InstallRequest>("mobile_app_install", "request"),
       R"({"request":["com.x"]})",
       "invalid args `request` for command `mobile_app_install`: invalid length 1, expected struct "
       "InstallRequest "
       "with 2 elements"},
      // optional record
      {"policy absent", optional_record_arg<PrunePolicy>("mobile_runtime_snapshot_prune", "policy"), "{}",
       "ok null"},
      {"policy null", optional_record_arg<PrunePolicy>("mobile_runtime_snapshot_prune", "policy"),
       R"({"policy":null})", "ok null"},
      {"policy empty object", optional_record_arg<PrunePolicy>("mobile_runtime_snapshot_prune", "policy"),
       R"({"policy":{}})", R"(ok {"keep":null})"},
      {"policy [5]", optional_record_arg<PrunePolicy>("mobile_runtime_snapshot_prune", "policy"),
       R"({"policy":[5]})", R"(ok {"keep":5})"},
      {"policy []", optional_record_arg<PrunePolicy>("mobile_runtime_snapshot_prune", "policy"),
       R"({"policy":[]})",
       "invalid args `policy` for command `mobile_runtime_snapshot_prune`: invalid length 0, expected struct "
       "PrunePolicy with 1 element"},
      {"policy text", optional_record_arg<PrunePolicy>("mobile_runtime_snapshot_prune", "policy"),
       R"({"policy":"all"})",
       "invalid args `policy` for command `mobile_runtime_snapshot_prune`: invalid type: string \"all\", "
       "expected "
       "struct PrunePolicy"},
      {"generic form", arg<std::optional<LaunchRequest>>("providers_launch", "request"),
       R"({"request":null})", "ok null"},
  };
  // A wrong answer is recorded and the loop goes on to the next row, so one run shows the
  // mismatches together.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommandArgs args;
    // Compared as string_view to match the characters; comparing the two pointers would depend on
    // how the literals are stored.
    if (std::string_view(c.args) == kBytes) {
      // Skips the parser, as bytes are not JSON text. A decoder must then fail on the kind of
      // payload instead of reporting a missing key.
      args = CommandArgs(RawBytes{{0x89, 'P', 'N', 'G'}});
    } else {
      auto parsed = CommandArgs::parse(c.args);
      // A row whose text doesn't parse is a mistake in the table, so the whole test stops here;
      // without a parsed value there is nothing to decode.
      ASSERT_TRUE(parsed) << parsed.error();
      args = std::move(*parsed);
    }
    EXPECT_EQ(c.decode(args), c.expected);
  }
}

// A refused value is quoted in the failure text, so this checks that the quote stays short and
// printable whatever the caller sent.
TEST(CommandArgs, AHugeArgumentIsEchoedCutAndEscaped) {
  // 16 MiB of text that holds a NUL, CR LF and a right-to-left override.
  const std::string value = "\\u0000\\r\\n\u202E" + std::string(16 << 20, 'a');
  // The NUL, CR and LF are JSON escapes here and become real characters only when parsed, since
  // JSON forbids them raw in a string. The override character is put in directly as UTF-8.
  const std::string json = "{\"seconds\":\"" + value + "\"}";
  auto args = CommandArgs::parse(json);
  ASSERT_TRUE(args) << args.error();
  const std::string reason = u32("save_instant_replay", "seconds")(*args);
  const std::string head =
      "invalid args `seconds` for command `save_instant_replay`: invalid type: string \"";
  // Has to hold before going on, because the quoted value is read below at the offset head.size().
  // Only the first 200 bytes are printed, to keep a failure readable should the cut not work.
  ASSERT_TRUE(reason.starts_with(head)) << reason.substr(0, 200);
  // An ellipsis just before the closing quote marks the cut, and the expected type still follows
  // it.
  EXPECT_TRUE(reason.ends_with("\u2026\", expected u32")) << reason.substr(reason.size() - 100);
  // The bound covers the whole message, against a value of more than 16 million bytes.
  EXPECT_LT(reason.size(), 2048u);
  // The escapes take 2 + 2 + 2 + 8 = 14 characters, so 20 characters reach six letters into the
  // plain text and show that the letters follow unescaped.
  EXPECT_EQ(reason.substr(head.size(), 20), "\\0\\r\\n\\u{202e}aaaaaa");
  // The search runs over the full length of the string, so a NUL anywhere in the message would be
  // found, not taken for its end.
  EXPECT_EQ(reason.find('\0'), std::string::npos);
  EXPECT_EQ(reason.find("\u202E"), std::string::npos);
}

// The result has two levels: it can fail, and when it succeeds it holds a pointer that may be
// null. This keeps three cases apart: a member that is null, a member that is absent, and a
// payload that can't have members.
TEST(CommandArgs, LooksUpMembersWithoutDecodingThem) {
  auto args = CommandArgs::parse(R"({"a":{"b":1},"c":null})");
  ASSERT_TRUE(args);
  auto a = decode_command_arg("cmd_name", "a", *args);
  ASSERT_TRUE(a);
  // The pointer is checked before the next line follows it; success alone does not mean that the
  // member exists.
  ASSERT_NE(*a, nullptr);
  EXPECT_EQ(**a, parse_json(R"({"b":1})").value());
  auto c = decode_command_arg("cmd_name", "c", *args);
  ASSERT_TRUE(c);
  // A JSON null is a member that exists, so the pointer is set and leads to a null value.
  ASSERT_NE(*c, nullptr);
  EXPECT_TRUE((*c)->is_null());
  auto missing = decode_command_arg("cmd_name", "d", *args);
  ASSERT_TRUE(missing);
  // An absent key is no failure at this level. Whether it is allowed depends on the decoder: an
  // optional one answers null, a required one reports the missing key.
  EXPECT_EQ(*missing, nullptr);
  // Even an empty payload counts as bytes and fails, instead of looking like a call without
  // arguments. The text lacks the "invalid args" beginning that the table expects from the
  // decoders.
  auto bytes = decode_command_arg("cmd_name", "a", CommandArgs(RawBytes{}));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(),
            "command cmd_name expected a value for key a but the IPC call used a bytes payload");
}

// Positions in the failure texts are counted from 1.
TEST(CommandArgs, ParsesTheCallTextStrictly) {
  // A byte order mark is not skipped: its first byte is already the fault, hence column 1.
  EXPECT_EQ(CommandArgs::parse("\xEF\xBB\xBF{}").error(), "expected value at line 1 column 1");
  // The object takes columns 1 to 7 and the space column 8, which is allowed; the x in column 9 is
  // the first character that may not follow.
  EXPECT_EQ(CommandArgs::parse(R"({"a":1} x)").error(), "trailing characters at line 1 column 9");
  // The last duplicate wins at inner levels too. The second k replaces the 1 with an object, and
  // in that object z is 3, not 2.
  auto nested = CommandArgs::parse(R"({"p":{"k":1,"k":{"z":2,"z":3}}})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(dump_json(*nested->json()), R"({"p":{"k":{"z":3}}})");
}

}  // namespace
}  // namespace quorlane::wire
