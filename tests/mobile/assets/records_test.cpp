// The runtime manifest, the installed-assets file and the progress record:
// what is read, what is refused with which reason, and what is written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "mobile/assets/records.hpp"

namespace quorlane::mobile::assets {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A complete asset entry that leaves out "platforms" and "compression", so whoever reads it sees
// their defaults: an empty list and raw. The two literals join into one string without a break.
constexpr const char* kAsset =
    R"({"id":"qemu","kind":"required","url":"https://h/q.zip","sha256":"ab","sizeBytes":5,)"
    R"("extractTo":"qemu","entryFile":"bin/qemu-img"})";

// The argument goes between the brackets unchanged. It may therefore hold several entries
// separated by commas, or something that is no entry, such as null, which the refusal cases rely
// on.
std::string manifest_with_asset(const std::string& asset) {
  return R"({"runtimeVersion":"1.2.0","publishedAt":"2025-01-01","assets":[)" + asset + "]}";
}

TEST(RuntimeManifest, ReadsTheObjectAndArrayFormsWithTheirDefaults) {
  // An empty publishedAt counts as a value and an empty asset list is accepted, while notes may be
  // left out and then reads as an empty optional.
  auto minimal = deserialize_runtime_manifest(R"({"runtimeVersion":"1.0","publishedAt":"","assets":[]})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->runtimeVersion, "1.0");
  EXPECT_EQ(minimal->publishedAt, "");
  EXPECT_FALSE(minimal->notes);
  EXPECT_TRUE(minimal->assets.empty());

  // Whitespace around the document is allowed. The second entry gives compression as an object
  // with the variant as its key, {"zip":null}, which means the same as the string "zip", and
  // carries an unknown key "x" whose nested value has to be skipped whole. Its size is 2^64-1, the
  // largest u64, which would not survive a detour through a double.
  auto full = deserialize_runtime_manifest(
      " \n" +
      manifest_with_asset(std::string(kAsset) +
                          R"(,{"id":"img","kind":"optional","platforms":["x",)"
                          R"("linux-x86_64"],"url":"u","sha256":"s","sizeBytes":)"
                          R"(18446744073709551615,"compression":{"zip":null},)"
                          R"("extractTo":"image","entryFile":"system.img","x":{"y":[1]}})") +
      "\t\r\n");
  ASSERT_TRUE(full) << full.error();
  ASSERT_EQ(full->assets.size(), 2u);
  const AssetSpec& qemu = full->assets[0];
  EXPECT_EQ(qemu.id, "qemu");
  EXPECT_TRUE(qemu.platforms.empty());
  EXPECT_EQ(qemu.compression, AssetCompression::raw);
  EXPECT_EQ(qemu.entryFile, "bin/qemu-img");
  // No platform list means no restriction, so this holds on whatever platform the code is built
  // for.
  EXPECT_TRUE(applies_to_this_platform(qemu));
  const AssetSpec& image = full->assets[1];
  EXPECT_EQ(image.kind, AssetKind::optional);
  EXPECT_EQ(image.compression, AssetCompression::zip);
  EXPECT_EQ(image.sizeBytes, 18446744073709551615u);
  // One matching name is enough: "x" matches nothing, "linux-x86_64" does. This expectation ties
  // the test to a Linux x86_64 build.
  EXPECT_TRUE(applies_to_this_platform(image));

  // In the array form the position replaces the key: runtimeVersion, publishedAt, notes, assets.
  // The null in third place reads as no notes.
  auto array = deserialize_runtime_manifest(R"(["1.0","p",null,[]])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_FALSE(array->notes);
  // The nine positions are id, kind, platforms, url, sha256, sizeBytes, compression, extractTo and
  // entryFile. The same entry is then read as an object, so the two forms are compared with each
  // other.
  auto asset_array = deserialize_runtime_manifest(
      manifest_with_asset(R"(["qemu","required",[],"https://h/q.zip","ab",5,"raw","qemu","bin/qemu-img"])"));
  ASSERT_TRUE(asset_array) << asset_array.error();
  auto asset_object = deserialize_runtime_manifest(manifest_with_asset(kAsset));
  EXPECT_EQ(asset_array->assets[0].url, asset_object->assets[0].url);
  EXPECT_EQ(asset_array->assets[0].extractTo, asset_object->assets[0].extractTo);
}

// Each reason is compared from its beginning, and the position is only required to be there. Line
// and column numbers may thus shift without breaking a case, but the wording of a reason may not.
TEST(RuntimeManifest, RefusesWithTheReaderReasonAndPosition) {
  struct Case {
    std::string body;
    std::string reason;
  };
  // Two required fields without the braces, so that a case can add the field it is about and fail
  // on that one alone.
  const std::string base = R"("runtimeVersion":"1","publishedAt":"p")";
  // Values are judged as they are met and missing fields afterwards, so {"kind":"Required"} fails
  // on the variant although url and others are absent too. In the array form the number in
  // "invalid length" is the zero-based position of the first required element that is absent, not
  // the count given: ["a","required"] reports 3, because platforms at 2 may be left out and url at
  // 3 may not. With six elements compression at 6 is passed over in the same way and extractTo
  // gives 7.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"\xEF\xBB\xBF{}", "expected value"},
      {"5", "invalid type: integer `5`, expected struct RuntimeManifest"},
      {"{" + base + R"(,"notes":5,"assets":[]})", "invalid type: integer `5`, expected a string"},
      {R"({"runtimeVersion":7,"publishedAt":"p","assets":[]})",
       "invalid type: integer `7`, expected a string"},
      {R"({"publishedAt":"p"})", "missing field `runtimeVersion`"},
      {R"({"runtimeVersion":"1","assets":[]})", "missing field `publishedAt`"},
      {"{" + base + R"(,"assets":[],"assets":[]})", "duplicate field `assets`"},
      {"{" + base + R"(,"notes":null,"notes":null,"assets":[]})", "duplicate field `notes`"},
      {"{" + base + R"(,"assets":null})", "invalid type: null, expected a sequence"},
      {"{" + base + R"(,"x":[1,,2],"assets":[]})", "expected value"},
      {"{" + base + R"(,"assets":[]} x)", "trailing characters"},
      {R"(["1","p"])", "invalid length 3, expected struct RuntimeManifest with 4 elements"},
      {"[]", "invalid length 0, expected struct RuntimeManifest with 4 elements"},
      {R"(["1","p",null,[],5])", "trailing characters"},
      // Asset entries: one bad element fails the whole document.
      {manifest_with_asset("null"), "invalid type: null, expected struct AssetSpec"},
      {manifest_with_asset(R"({"id":"a","kind":"required"})"), "missing field `url`"},
      {manifest_with_asset(R"({"url":"u"})"), "missing field `id`"},
      {manifest_with_asset(R"({"id":"a","kind":"required","url":"u","sizeBytes":1,"extractTo":"e"})"),
       "missing field `sha256`"},
      {manifest_with_asset(R"({"url":"u","url":"u"})"), "duplicate field `url`"},
      {manifest_with_asset(R"({"kind":"Required"})"),
       "unknown variant `Required`, expected `required` or `optional`"},
      {manifest_with_asset(R"({"compression":"ZIP"})"), "unknown variant `ZIP`, expected `raw` or `zip`"},
      {manifest_with_asset(R"({"compression":null})"), "expected value"},
      {manifest_with_asset(R"({"platforms":null})"), "invalid type: null, expected a sequence"},
      {manifest_with_asset(R"({"sizeBytes":-1})"), "invalid value: integer `-1`, expected u64"},
      {manifest_with_asset(R"({"sizeBytes":1.5})"), "invalid type: floating point `1.5`, expected u64"},
      {manifest_with_asset(R"({"sizeBytes":1e3})"), "invalid type: floating point `1000.0`, expected u64"},
      {manifest_with_asset(R"({"sizeBytes":"5"})"), "invalid type: string \"5\", expected u64"},
      {manifest_with_asset(
           R"({"id":"a","kind":"required","url":"u","sha256":"s","SizeBytes":1,"extractTo":"e",)"
           R"("entryFile":"f"})"),
       "missing field `sizeBytes`"},
      {manifest_with_asset(R"(["a","required"])"),
       "invalid length 3, expected struct AssetSpec with 9 elements"},
      {manifest_with_asset(R"(["a","required",[],"u","s",1])"),
       "invalid length 7, expected struct AssetSpec with 9 elements"},
      {manifest_with_asset(R"(["a","required",[],"u","s",1,"raw","e","f",0])"), "trailing characters"},
  };
  for (const Case& c : cases) {
    auto read = deserialize_runtime_manifest(c.body);
    // This has to stop the test, because the next lines read the error, which exists only when the
    // read was refused.
    ASSERT_FALSE(read) << c.body;
    EXPECT_THAT(read.error(), StartsWith(c.reason)) << c.body;
    EXPECT_THAT(read.error(), HasSubstr(" at line ")) << c.body;
  }
}

// Names are compared whole and with their case, so "Linux-x86_64" does not match. An empty list
// applies everywhere, and in a longer list a single match suffices. The expected results assume a
// Linux x86_64 build.
TEST(RuntimeManifest, SelectsEntriesForThisPlatformExactly) {
  AssetSpec asset;
  EXPECT_TRUE(applies_to_this_platform(asset));
  asset.platforms = {"windows-x86_64"};
  EXPECT_FALSE(applies_to_this_platform(asset));
  asset.platforms = {"Linux-x86_64"};
  EXPECT_FALSE(applies_to_this_platform(asset));
  asset.platforms = {"windows-x86_64", "linux-x86_64"};
  EXPECT_TRUE(applies_to_this_platform(asset));
}

// The values are picked to strain the format: a negative time, the largest u64, a quote inside a
// string, and empty strings. last_repair_at stays unset so that a null is written for it.
InstalledManifest sample_manifest() {
  InstalledManifest m;
  m.runtime_version = "1.2.0";
  m.installed_at = 1700000000123;
  m.last_verified_at = -5;
  m.last_update_check_at = 1700000000999;
  m.signature_verified = true;
  // The second asset leaves compression out. That is a state of its own, written as null, and must
  // not turn into raw on the way.
  m.assets = {{"qemu", "AB\"cd", 18446744073709551615u, "qemu", "bin/qemu-img", AssetCompression::zip},
              {"", "", 0, "", ""}};
  return m;
}

TEST(InstalledManifestFile, WritesTheDocumentedLayoutAndReadsItBack) {
  const std::string pretty = serialize_installed_manifest(sample_manifest());
  // Key order, the indent of two spaces, the nulls for unset values and the missing newline at the
  // end are all part of the comparison, so a change to one of them shows here.
  EXPECT_EQ(pretty,
            "{\n"
            "  \"runtime_version\": \"1.2.0\",\n"
            "  \"installed_at\": 1700000000123,\n"
            "  \"last_verified_at\": -5,\n"
            "  \"last_repair_at\": null,\n"
            "  \"last_update_check_at\": 1700000000999,\n"
            "  \"signature_verified\": true,\n"
            "  \"assets\": [\n"
            "    {\n"
            "      \"id\": \"qemu\",\n"
            "      \"sha256\": \"AB\\\"cd\",\n"
            "      \"sizeBytes\": 18446744073709551615,\n"
            "      \"extractTo\": \"qemu\",\n"
            "      \"entryFile\": \"bin/qemu-img\",\n"
            "      \"compression\": \"zip\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"\",\n"
            "      \"sha256\": \"\",\n"
            "      \"sizeBytes\": 0,\n"
            "      \"extractTo\": \"\",\n"
            "      \"entryFile\": \"\",\n"
            "      \"compression\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  // Reading the text back shows that the escaped quote, the negative time and 18446744073709551615
  // return without loss.
  auto back = deserialize_installed_manifest(pretty);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, sample_manifest());

  InstalledManifest empty;
  EXPECT_EQ(serialize_installed_manifest(empty, wire::Layout::compact),
            R"({"runtime_version":"","installed_at":0,"last_verified_at":0,"last_repair_at":null,)"
            R"("last_update_check_at":null,"signature_verified":false,"assets":[]})");
  // An empty list stays on one line as [] even in the indented layout.
  EXPECT_THAT(serialize_installed_manifest(empty), HasSubstr("\"assets\": []\n}"));
}

TEST(InstalledManifestFile, ReadsOlderAndRicherFilesAndRejectsBrokenOnes) {
  // The keys come in reverse order, both optional times are absent, and unknown keys stand in the
  // record and in its asset. None of this may hinder the read.
  auto without_times = deserialize_installed_manifest(
      R"({"assets":[{"entryFile":"f","extra":{"a":[1]},"extractTo":"e","sizeBytes":0,"sha256":"s","id":"i"}],)"
      R"("signature_verified":false,"last_verified_at":2,"installed_at":1,"runtime_version":"v","other":[null]})");
  ASSERT_TRUE(without_times) << without_times.error();
  EXPECT_FALSE(without_times->last_repair_at);
  EXPECT_FALSE(without_times->last_update_check_at);
  EXPECT_EQ(without_times->assets.at(0), (InstalledAsset{"i", "s", 0, "e", "f"}))
      << "a record of an earlier version does not say how it was installed";
  // Unknown keys are skipped, not kept: once the record is written again, they are gone from the
  // text.
  EXPECT_EQ(serialize_installed_manifest(*without_times).find("other"), std::string::npos);
  // The positions are runtime_version, installed_at, last_verified_at, last_repair_at,
  // last_update_check_at, signature_verified and assets. The asset has five elements instead of
  // six, and the absent last one leaves compression empty.
  auto as_array = deserialize_installed_manifest(R"(["v",1,2,null,3,true,[["i","s",0,"e","f"]]])");
  ASSERT_TRUE(as_array) << as_array.error();
  EXPECT_EQ(as_array->last_update_check_at, 3);
  // Object and array entries may stand in the same list. An explicit "raw" is kept as raw, while
  // null in sixth place gives the same empty value as leaving it out.
  auto raw = deserialize_installed_manifest(
      R"({"runtime_version":"v","installed_at":1,"last_verified_at":2,"signature_verified":true,)"
      R"("assets":[{"id":"i","sha256":"s","sizeBytes":0,"extractTo":"e","entryFile":"i.bin","compression":"raw"},)"
      R"(["j","s",0,"e","f",null]]})");
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->assets.at(0).compression, AssetCompression::raw);
  EXPECT_FALSE(raw->assets.at(1).compression);

  // Readable by itself, so the two cases built on it are refused for the text after it or the byte
  // order mark before it, and for nothing else.
  const std::string good = serialize_installed_manifest(sample_manifest(), wire::Layout::compact);
  // Times must be written as plain integers: 1e3 is refused although its value is whole, and
  // 9223372036854775808 is one more than a signed 64-bit integer holds. signature_verified has no
  // default, so both its absence and a null fail the record. One bad asset, such as one with three
  // elements, fails the whole file.
  const std::string rejected[] = {
      "",
      "{}",
      R"({"runtime_version":"v","installed_at":1,"last_verified_at":2,"assets":[]})",
      R"({"runtime_version":"v","installed_at":1,"last_verified_at":2,"signature_verified":null,"assets":[]})",
      R"({"runtime_version":"v","installed_at":1.5,"last_verified_at":2,"signature_verified":true,"assets":[]})",
      R"({"runtime_version":"v","installed_at":1e3,"last_verified_at":2,"signature_verified":true,"assets":[]})",
      R"({"runtime_version":"v","installed_at":9223372036854775808,"last_verified_at":2,"signature_verified":true,)"
      R"("assets":[]})",
      R"({"runtime_version":"v","runtime_version":"v","installed_at":1,"last_verified_at":2,)"
      R"("signature_verified":true,"assets":[]})",
      R"({"runtime_version":"v","installed_at":1,"last_verified_at":2,"signature_verified":true,"assets":[null]})",
      R"({"runtime_version":"v","installed_at":1,"last_verified_at":2,"signature_verified":true,)"
      R"("assets":[["i","s",0]]})",
      R"({"runtime_version":"v","installed_at":1,"last_verified_at":2,"signature_verified":true,)"
      R"("assets":[{"id":"i","sha256":"s","sizeBytes":-1,"extractTo":"e","entryFile":"f"}]})",
      R"({"runtime_version":"v","installed_at":1,"last_verified_at":2,"signature_verified":true,)"
      R"("assets":[{"id":"i","sha256":"s","sizeBytes":0,"extractTo":"e","entryFile":"f","compression":"gz"}]})",
      good + " x",
      "\xEF\xBB\xBF" + good,
  };
  // Only the refusal is checked here, not its reason. The bytes are printed to tell which case
  // failed.
  for (const std::string& bytes : rejected) EXPECT_FALSE(deserialize_installed_manifest(bytes)) << bytes;
}

TEST(InstallProgress, WritesAllSevenKeysCompactWithNullsAndEscapes) {
  // A default record is written in full: the idle phase, zeros, and null for the two optional
  // strings, so no key ever drops out in this state.
  EXPECT_EQ(
      serialize_install_progress({}),
      R"({"phase":"idle","assetId":null,"bytesCompleted":0,"bytesTotal":0,"assetIndex":0,"assetCount":0,)"
      R"("message":null})");
  // The assetId is set but empty and must come out as "" and not as null. The line break in the
  // message becomes a backslash and an n, which keeps the record on one line.
  AssetInstallProgress p{"download", "", 10, 20, 1, 3, "a \"quoted\"\nline"};
  EXPECT_EQ(serialize_install_progress(p),
            R"({"phase":"download","assetId":"","bytesCompleted":10,"bytesTotal":20,"assetIndex":1,)"
            R"("assetCount":3,"message":"a \"quoted\"\nline"})");
}

}  // namespace
}  // namespace quorlane::mobile::assets
