// The program's own front end as it is embedded: its files, the remote
// origin filled in, script hashes over what is served, the policy and style
// nonce of each page.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "context/web_assets.hpp"
#include "context_test_assets.hpp"

namespace quorlane::context {
namespace {

using testing_assets::sha256_source;
using testing_assets::text_of;

TEST(WebAssets, TheThreePagesWithTheirScriptsAndStyleSheet) {
  const EmbeddedAssetTable table = web_assets();
  std::vector<std::string_view> paths;
  for (const EmbeddedAsset& asset : table.list()) paths.push_back(asset.path);
  EXPECT_EQ(paths,
            (std::vector<std::string_view>{"/index.html", "/overlay.html", "/ring.html", "/src/App.js",
                                           "/src/colors.js", "/src/config.js", "/src/host.js", "/src/main.js",
                                           "/src/overlay.js", "/src/ring.js", "/src/styles.css"}));
  // One hash per script, over the served text, in path order; no page has
  // inline scripts.
  std::vector<std::string> want;
  for (const EmbeddedAsset& asset : table.list()) {
    if (asset.mime_type == "text/javascript") want.push_back(sha256_source(text_of(*table.get(asset.path))));
  }
  std::vector<std::string> got;
  for (const CspHash& hash : table.page_hashes("/overlay.html")) got.emplace_back(hash.source);
  EXPECT_EQ(got, want);
  EXPECT_EQ(table.page_hashes("/index.html").size(), 7u);
  EXPECT_EQ(table.page_hashes("/nowhere.html").size(), 7u);
}

TEST(WebAssets, TheLoaderKnowsTheRemoteOrigin) {
  const std::string config = text_of(*web_assets().get("/src/config.js"));
  EXPECT_NE(config.find("'" + remote_origin(built_in_domains()) + "'"), std::string::npos) << config;
  for (const EmbeddedAsset& asset : web_assets().list()) {
    EXPECT_EQ(text_of(*web_assets().get(asset.path)).find("@QUORLANE_"), std::string::npos) << asset.path;
  }
}

TEST(WebAssets, PagesAreServedUnderThePolicyWithAFreshStyleNonce) {
  const EmbeddedAssetTable table = web_assets();
  const std::string policy = content_security_policy(built_in_domains());
  for (const char* path : {"/overlay.html", "/ring.html"}) {
    const auto first = serve_local_request(table, policy, path, 1234567);
    const auto second = serve_local_request(table, policy, path, 7654321);
    ASSERT_TRUE(first && second) << path;
    const std::string body = text_of(first->body);
    EXPECT_NE(body.find("<style nonce=\"1234567\">"), std::string::npos) << path;
    EXPECT_EQ(body.find(kStyleNoncePlaceholder), std::string::npos) << path;
    EXPECT_NE(first->content_security_policy->find("'nonce-1234567'"), std::string::npos);
    EXPECT_NE(text_of(second->body).find("<style nonce=\"7654321\">"), std::string::npos);
  }
  EXPECT_EQ(serve_local_request(table, policy, "/ring", 1)->path, "/ring.html");
  EXPECT_EQ(serve_local_request(table, policy, "/ring%2Ehtml", 1)->path, "/ring.html");
  EXPECT_EQ(serve_local_request(table, policy, "/Ring.html", 1)->path, "/index.html");
  EXPECT_EQ(serve_local_request(table, policy, "", 1)->path, "/index.html");
  const std::string index = text_of(serve_local_request(table, policy, "/", 1)->body);
  EXPECT_NE(index.find("<title>Quorlane</title>"), std::string::npos);
  EXPECT_NE(index.find("lang=\"en\""), std::string::npos);
  EXPECT_NE(text_of(serve_local_request(table, policy, "/ring.html", 1)->body)
                .find("<title>Incoming Call \u2014 Quorlane</title>"),
            std::string::npos);
  EXPECT_NE(text_of(serve_local_request(table, policy, "/overlay.html", 1)->body)
                .find("<title>Quorlane Overlay</title>"),
            std::string::npos);
}

}  // namespace
}  // namespace quorlane::context
