// What the local origin serves, and the policy its pages carry.

#include <gtest/gtest.h>

#include "framework/local_scheme.hpp"
#include "framework/state_registry.hpp"

namespace quorlane::framework {
namespace {

// Each case pins where the tag lands. A head tag is found in upper case and with attributes, and
// `<header>` is not taken for one. A page without a head gets the tag in front of its whole text.
// The double quotes of the policy become `&quot;`, since the attribute that holds it is itself
// double-quoted.
TEST(PolicyMeta, GoesFirstIntoTheHeadEscaped) {
  struct Case {
    std::string html;
    std::string want;
  };
  const std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"script-src 'self' &quot;x&quot;\">";
  const Case cases[] = {
      {"<html><head><title>t</title></head></html>",
       "<html><head>" + meta + "<title>t</title></head></html>"},
      {"<html><HEAD data-x=\"1\"><style></style></HEAD>",
       "<html><HEAD data-x=\"1\">" + meta + "<style></style></HEAD>"},
      {"<html><header></header><head>x</head>", "<html><header></header><head>" + meta + "x</head>"},
      {"<p>no head</p>", meta + "<p>no head</p>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(insert_policy_meta(c.html, "script-src 'self' \"x\""), c.want) << c.html;
  }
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
  // Asking for a type that was not registered answers a null pointer, not an error.
  EXPECT_EQ(registry.find<int>(), nullptr);
  const auto again = registry.manage(std::make_unique<probe::SomeState>());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(),
            "state for type 'quorlane::framework::(anonymous namespace)::probe::SomeState' is already being "
            "managed");
  // The refused second object, whose value would be 0, must not displace the first.
  EXPECT_EQ(registry.find<probe::SomeState>()->value, 7);
}

}  // namespace
}  // namespace quorlane::framework
