/*
 * Compares the asset table built from the fixture folder, and the program that generates such
 * tables, with the files on disk. Expected bytes and hashes are worked out here from the folder
 * through file_text and sha256_source, so they do not come from the tool under test. Table tests
 * look up exact paths, the serving tests send request paths through serve_local_request with its
 * fallbacks, nonce and policy, and the last ones call brotli_decompress, add_policy_sources and
 * the generator directly. File names, the number of pages and the inline script are written into
 * the expectations, so a change to the folder needs a change here.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "context/embedded_assets.hpp"
#include "context_test_assets.hpp"

namespace quorlane::context {
namespace {

using testing_assets::sha256_source;
using testing_assets::text_of;

namespace fs = std::filesystem;

const fs::path kFixture = fs::path(QUORLANE_SOURCE_DIR) / "tests/context/fixture_web";

// Opening at the end makes tellg the file size; the read then starts again from 0. A file that
// cannot be opened gives an empty string, so it looks the same as an empty file.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string text(in ? static_cast<std::size_t>(in.tellg()) : 0, '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

// The two UTF-8 bytes of the accented letter. The second escape ends at the dot; a hex digit in
// that place would be read as part of it.
const std::string kCafe = "/assets/caf\xc3\xa9.txt";

TEST(EmbeddedAssetTable, HoldsEveryVisibleFileInPathOrder) {
  const EmbeddedAssetTable table = testing_assets::fixture_assets();
  std::vector<std::string_view> paths;
  for (const EmbeddedAsset& asset : table.list()) paths.push_back(asset.path);
  // The order is by bytes: main-a1.js comes before main-a1.js.map because a prefix sorts first,
  // and no name starting with a dot is listed.
  EXPECT_EQ(paths, (std::vector<std::string_view>{
                       "/assets/caf\xc3\xa9.txt", "/assets/core.js", "/assets/empty.txt",
                       "/assets/main-a1.js", "/assets/main-a1.js.map", "/assets/styles.css", "/index.html",
                       "/overlay.html", "/ring.html", "/sub/index.html"}));
}

TEST(EmbeddedAssetTable, RoundTripsEveryFile) {
  const EmbeddedAssetTable table = testing_assets::fixture_assets();
  for (const EmbeddedAsset& asset : table.list()) {
    // The leading slash has to go, since joining an absolute path would discard kFixture.
    const std::string original = file_text(kFixture / std::string(asset.path.substr(1)));
    const auto content = table.get(asset.path);
    ASSERT_TRUE(content) << asset.path;
    EXPECT_EQ(text_of(*content), original) << asset.path;
    // Holds for an empty file too, as a Brotli stream is at least one byte long.
    EXPECT_NE(std::string(asset.compressed.begin(), asset.compressed.end()), original) << "stored compressed";
  }
  EXPECT_EQ(table.find("/assets/styles.css")->mime_type, "text/css");
  EXPECT_EQ(table.find("/assets/core.js")->mime_type, "text/javascript");
  // The last ending decides here: the .js inside the name does not make the map a script.
  EXPECT_EQ(table.find("/assets/main-a1.js.map")->mime_type, "application/json");
  EXPECT_EQ(table.find("/index.html")->mime_type, "text/html");
  EXPECT_EQ(table.find(kCafe)->mime_type, "text/plain");
}

TEST(EmbeddedAssetTable, LookupsAreExact) {
  const EmbeddedAssetTable table = testing_assets::fixture_assets();
  // Near misses in case, slashes, ending and a trailing newline. Forms such as a missing leading
  // slash are accepted by serve_local_request, not by the table.
  for (std::string_view path : {"/Index.html", "index.html", "/index.html/", "/index", "/.hidden",
                                "/.cache/skip.js", "/assets", "", "/assets/core.js\n"}) {
    EXPECT_FALSE(table.get(path)) << path;
    EXPECT_EQ(table.find(path), nullptr) << path;
  }
}

TEST(EmbeddedAssetTable, ScriptHashesMatchTheScriptBytes) {
  const EmbeddedAssetTable table = testing_assets::fixture_assets();
  const std::vector<std::string> expected = {sha256_source(file_text(kFixture / "assets/core.js")),
                                             sha256_source(file_text(kFixture / "assets/main-a1.js"))};
  std::vector<std::string> global;
  for (const CspHash& hash : table.global_hashes()) {
    EXPECT_EQ(hash.kind, CspHashKind::script);
    // A quote and "sha256-" make 8 characters, 32 digest bytes make 44 in base64, and the closing
    // quote makes 53.
    EXPECT_EQ(hash.source.size(), 53u);
    global.emplace_back(hash.source);
  }
  EXPECT_EQ(global, expected);

  // The loader fixture has one inline script; the others none.
  const std::vector<CspHash> index = table.page_hashes("/index.html");
  // The two global hashes come first and the page's own inline script follows at index 2. A page
  // without inline scripts, or one that does not exist, still gets the two.
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(index[2].source, sha256_source("window.fixtureInline = 1;"));
  EXPECT_EQ(table.page_hashes("/overlay.html").size(), 2u);
  EXPECT_EQ(table.page_hashes("/ring.html").size(), 2u);
  EXPECT_EQ(table.page_hashes("/no-such-page.html").size(), 2u);
  ASSERT_EQ(table.pages().size(), 4u);
  EXPECT_EQ(table.pages()[3].path, "/sub/index.html");
}

struct ServeCase {
  std::string_view request;
  std::string_view served;
};

// Found by GoogleTest through the argument's namespace; without it a failing case would be printed
// as raw bytes.
void PrintTo(const ServeCase& c, std::ostream* os) { *os << "\"" << c.request << "\""; }

class ServeLocal : public testing::TestWithParam<ServeCase> {};

TEST_P(ServeLocal, FallsBackToPagesAndTheLoader) {
  const EmbeddedAssetTable table = testing_assets::fixture_assets();
  const auto response = serve_local_request(table, "default-src 'self'", GetParam().request, 7);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->path, GetParam().served);
  EXPECT_EQ(response->mime_type, table.find(response->path)->mime_type);
  // Comparing the two booleans checks both directions: a page must have a policy and any other
  // type must not.
  EXPECT_EQ(response->content_security_policy.has_value(), response->mime_type == "text/html");
}

// Escapes are decoded before the lookup, with hex digits in either case, so %2E and %2e both give
// a dot. A trailing slash, a missing .html and a folder with an index.html are all resolved; wrong
// case, a stray percent sign, dot names and missing assets end at /index.html.
INSTANTIATE_TEST_SUITE_P(
    Paths, ServeLocal,
    testing::Values(ServeCase{"", "/index.html"}, ServeCase{"/", "/index.html"},
                    ServeCase{"/ring", "/ring.html"}, ServeCase{"/ring.html", "/ring.html"},
                    ServeCase{"/ring.html/", "/ring.html"}, ServeCase{"/ring%2Ehtml", "/ring.html"},
                    ServeCase{"/ring%2ehtml", "/ring.html"}, ServeCase{"ring.html", "/ring.html"},
                    ServeCase{"/Ring.html", "/index.html"}, ServeCase{"/assets/missing-X1.js", "/index.html"},
                    ServeCase{"/sub", "/sub/index.html"}, ServeCase{"/sub/", "/sub/index.html"},
                    ServeCase{"/assets/core.js", "/assets/core.js"},
                    ServeCase{"/assets/caf%C3%A9.txt", "/assets/caf\xc3\xa9.txt"},
                    ServeCase{"/assets/core.js%", "/index.html"}, ServeCase{"//", "/index.html"},
                    ServeCase{"/../index.html", "/index.html"}, ServeCase{"/.hidden", "/index.html"}));

TEST(ServeLocalPages, PolicyCarriesHashesAndAFreshNonce) {
  const EmbeddedAssetTable table = testing_assets::fixture_assets();
  const std::string policy = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";
  const auto first = serve_local_request(table, policy, "/overlay.html", 1234567890123ULL);
  const auto second = serve_local_request(table, policy, "/overlay.html", 42);
  ASSERT_TRUE(first && second);
  const std::string hashes =
      fmt::format("{} {}", table.global_hashes()[0].source, table.global_hashes()[1].source);
  // The nonce joins style-src and the hashes join script-src, each after the sources already
  // there. Browsers ignore 'unsafe-inline' once a nonce is present, so the style tags in the body
  // must carry the same number.
  EXPECT_EQ(*first->content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-1234567890123'; script-src 'self' " +
                hashes);
  const std::string body = text_of(first->body);
  EXPECT_NE(body.find("<style nonce=\"1234567890123\">"), std::string::npos) << body;
  EXPECT_NE(body.find("data-nonce=\"1234567890123\""), std::string::npos);
  EXPECT_EQ(body.find(kStyleNoncePlaceholder), std::string::npos);
  // A second request for the same page gets its own nonce, so the first one left no trace in the
  // table.
  EXPECT_NE(text_of(second->body).find("<style nonce=\"42\">"), std::string::npos);
  EXPECT_NE(second->content_security_policy->find("'nonce-42'"), std::string::npos);

  const auto index = serve_local_request(table, policy, "/", 5);
  ASSERT_TRUE(index);
  EXPECT_NE(index->content_security_policy->find(sha256_source("window.fixtureInline = 1;")),
            std::string::npos);
  EXPECT_EQ(text_of(index->body), file_text(kFixture / "index.html"));
  EXPECT_FALSE(serve_local_request(table, policy, "/assets/styles.css", 5)->content_security_policy);
}

TEST(ServeLocalPages, CorruptOrMissingEntriesFallBack) {
  const EmbeddedAssetTable fixture = testing_assets::fixture_assets();
  const EmbeddedAsset& index = *fixture.find("/index.html");
  // The table entry only refers to these bytes, so they need storage that outlives it.
  static constexpr std::array<std::uint8_t, 4> kGarbage = {0xde, 0xad, 0xbe, 0xef};
  const std::array<EmbeddedAsset, 2> assets = {
      {{"/index.html", index.compressed, "text/html"}, {"/ring.html", kGarbage, "text/html"}}};
  const EmbeddedAssetTable table(assets, {}, {});
  EXPECT_FALSE(table.get("/ring.html"));
  // /ring leads to /ring.html, which is listed but does not decompress, so the loader page is
  // served instead.
  const auto response = serve_local_request(table, "", "/ring", 1);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->path, "/index.html");
  // With an empty policy and no hashes only the nonce directive remains: no leading separator and
  // no empty script-src.
  EXPECT_EQ(*response->content_security_policy, "style-src 'nonce-1'");

  const EmbeddedAssetTable empty({}, {}, {});
  // Without a loader page there is nothing left to fall back to, so no response comes back.
  EXPECT_FALSE(serve_local_request(empty, "", "/", 1));
  EXPECT_TRUE(empty.page_hashes("/index.html").empty());
}

TEST(Brotli, RefusesTruncatedAndTrailingData) {
  const EmbeddedAssetTable table = testing_assets::fixture_assets();
  const auto stored = table.find("/assets/main-a1.js")->compressed;
  ASSERT_TRUE(brotli_decompress(stored));
  // The stream must end exactly where the input ends: one byte less, one byte more and no bytes at
  // all are each refused.
  EXPECT_FALSE(brotli_decompress(stored.first(stored.size() - 1)));
  std::vector<std::uint8_t> trailing(stored.begin(), stored.end());
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decompress(trailing));
  EXPECT_FALSE(brotli_decompress({}));
}

TEST(PolicySources, AppendsToTheNamedDirective) {
  EXPECT_EQ(add_policy_sources("default-src 'self'; script-src 'self'", "script-src", {"'a'", "'b'"}),
            "default-src 'self'; script-src 'self' 'a' 'b'");
  // Separators are rewritten as "; " and the empty last directive is dropped, while the double
  // space inside a directive stays.
  EXPECT_EQ(add_policy_sources("default-src 'self';script-src  'self' ;", "script-src", {"'a'"}),
            "default-src 'self'; script-src  'self' 'a'");
  // A new directive starts with the given sources only; 'self' is not carried over from
  // default-src.
  EXPECT_EQ(add_policy_sources("default-src 'self'", "style-src", {"'n'"}),
            "default-src 'self'; style-src 'n'");
  EXPECT_EQ(add_policy_sources("script-srcx 'self'", "script-src", {"'a'"}),
            "script-srcx 'self'; script-src 'a'");
  // With no sources the policy stays as it is. An empty script-src would block every script.
  EXPECT_EQ(add_policy_sources("default-src 'self'", "script-src", {}), "default-src 'self'");
}

// The generator itself: it rewrites its output only when the folder
// changed, so that an unchanged front end does not rebuild the program.
TEST(EmbedTool, RewritesOnlyWhatChanged) {
  // The process id keeps parallel runs apart, and the removal clears what an earlier run with the
  // same id left.
  const fs::path dir = fs::temp_directory_path() / fmt::format("quorlane-embed-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir / "web");
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the tool runs.
  std::ofstream(dir / "web/a.js") << "export const a = 1;\n";
  const fs::path out = dir / "out.cpp";
  const std::string command = fmt::format("'{}' assets '{}' '{}' demo::table", QUORLANE_EMBED_TOOL,
                                          (dir / "web").string(), out.string());
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string first = file_text(out);
  EXPECT_NE(first.find("namespace demo {"), std::string::npos);
  EXPECT_NE(first.find("EmbeddedAssetTable table() {"), std::string::npos);
  EXPECT_NE(first.find(sha256_source("export const a = 1;\n")), std::string::npos);
  const auto stamp = fs::last_write_time(out);

  // Lets the clock move on, so that a rewrite would show as a different time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(fs::last_write_time(out), stamp);

  // Same length as before, so comparing sizes would not reveal the change.
  std::ofstream(dir / "web/a.js") << "export const a = 2;\n";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_NE(file_text(out), first);
  EXPECT_NE(file_text(out).find(sha256_source("export const a = 2;\n")), std::string::npos);

  EXPECT_NE(
      std::system(fmt::format("'{}' assets only-two-args > /dev/null 2>&1", QUORLANE_EMBED_TOOL).c_str()), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorlane::context
