// What the local origin serves, and the policy its pages carry.

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "framework/local_scheme.hpp"
#include "framework/state_registry.hpp"

namespace quorlane::framework {
namespace {

class LocalOrigin : public ::testing::Test {
 protected:
  LocalOrigin() {
    files_["/index.html"] = "<!doctype html><html lang=\"en\"><head><title>Quorlane</title></head><body></body></html>";
    files_["/ring.html"] = "<html><HEAD data-x=\"1\"><style nonce=\"NONCE_HERE\">p{}</style></HEAD>"
                           "<body nonce=\"NONCE_HERE\"></body></html>";
    files_["/assets/app.js"] = "console.log(1)";
    assets_.get = [this](std::string_view path) -> std::optional<Bytes> {
      const auto it = files_.find(std::string(path));
      if (it == files_.end()) return std::nullopt;
      return Bytes(it->second.begin(), it->second.end());
    };
    assets_.page_hashes = [](std::string_view) { return std::vector<std::string>{"'sha256-AAA='", "'sha256-BBB='"}; };
  }

  std::string serve(std::string_view path, std::string* type = nullptr) {
    auto served = serve_local_path(assets_, kPolicy, "NONCE_HERE", path, [this] { return std::to_string(++nonce_); });
    if (!served) return "<none>";
    if (type != nullptr) *type = served->content_type;
    return std::string(served->body.begin(), served->body.end());
  }

  static constexpr std::string_view kPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";
  std::map<std::string, std::string> files_;
  AssetSource assets_;
  int nonce_ = 0;
};

TEST_F(LocalOrigin, PathsFallBackToPagesAndTheLoader) {
  struct Case {
    std::string path;
    std::string want_title;  // a text only that file holds
  };
  const Case cases[] = {
      {"/", "<title>Quorlane"},       {"", "<title>Quorlane"},         {"/ring", "style nonce"},
      {"/ring.html/", "style nonce"}, {"/ring%2Ehtml", "style nonce"}, {"/Ring.html", "<title>Quorlane"},
      {"/assets/missing.js", "<title>Quorlane"},
  };
  for (const auto& c : cases) {
    std::string type;
    const std::string body = serve(c.path, &type);
    EXPECT_NE(body.find(c.want_title), std::string::npos) << c.path << ": " << body;
    EXPECT_EQ(type, "text/html; charset=utf-8") << c.path;
    EXPECT_NE(body.find("http-equiv=\"Content-Security-Policy\""), std::string::npos) << c.path;
  }
  std::string type;
  EXPECT_EQ(serve("/assets/app.js", &type), "console.log(1)");
  EXPECT_EQ(type, "text/javascript");
}

TEST_F(LocalOrigin, PagesCarryThePolicyWithHashesAndAFreshNonce) {
  const std::string first = serve("/ring.html");
  const std::string second = serve("/ring.html");
  const std::regex meta("^<html><HEAD data-x=\"1\"><meta http-equiv=\"Content-Security-Policy\" content=\"([^\"]*)\">");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first, m, meta)) << first;
  EXPECT_EQ(m[1].str(),
            "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-1'; "
            "script-src 'self' 'sha256-AAA=' 'sha256-BBB='");
  EXPECT_NE(first.find("<style nonce=\"1\">"), std::string::npos);
  EXPECT_NE(first.find("<body nonce=\"1\">"), std::string::npos);
  EXPECT_EQ(first.find("NONCE_HERE"), std::string::npos);
  EXPECT_NE(second.find("'nonce-2'"), std::string::npos);
  EXPECT_NE(second.find("<style nonce=\"2\">"), std::string::npos);
}

TEST(ComposeCsp, AddsMissingDirectives) {
  EXPECT_EQ(compose_csp("default-src 'self'", {"'sha256-X'"}, "7"),
            "default-src 'self'; script-src 'sha256-X'; style-src 'nonce-7'");
  EXPECT_EQ(compose_csp("script-src-elem x; script-src 'self'", {"'h'"}, ""),
            "script-src-elem x; script-src 'self' 'h'");
}

namespace probe {
struct SomeState {
  int value = 0;
};
}  // namespace probe

TEST(StateRegistry, OneObjectPerTypeNamedByItsQualifiedType) {
  StateRegistry registry;
  ASSERT_TRUE(registry.manage(std::make_unique<probe::SomeState>(probe::SomeState{7})).has_value());
  EXPECT_EQ(registry.find<probe::SomeState>()->value, 7);
  EXPECT_EQ(registry.find<int>(), nullptr);
  const auto again = registry.manage(std::make_unique<probe::SomeState>());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(),
            "state for type 'quorlane::framework::(anonymous namespace)::probe::SomeState' is already being managed");
  EXPECT_EQ(registry.find<probe::SomeState>()->value, 7);
}

}  // namespace
}  // namespace quorlane::framework
