// Libraries opened at their first use: the library's own functions found
// and called, and a missing library or function said by name.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/linux/late_library.hpp"

namespace quorlane::platform::linux_backend {
namespace {

TEST(LateLibrary, FindsAndCallsAFunctionOfTheLibrary) {
  decltype(&curl_version) version = nullptr;
  const auto bound = bind_late_library("libcurl.so.4", {{version, "curl_version"}});
  ASSERT_TRUE(bound.has_value()) << bound.error();
  EXPECT_TRUE(std::string(version()).starts_with("libcurl/"));
}

TEST(LateLibrary, AMissingLibraryOrFunctionIsSaidByName) {
  decltype(&curl_version) unbound = nullptr;
  const auto missing = bind_late_library("libquorlane-absent.so.7", {{unbound, "curl_version"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("libquorlane-absent.so.7"), std::string::npos) << missing.error();
  EXPECT_EQ(unbound, nullptr);

  // The functions before the missing one are bound; the missing one fails the whole.
  decltype(&curl_version) version = nullptr;
  void (*absent)() = nullptr;
  const auto bound =
      bind_late_library("libcurl.so.4", {{version, "curl_version"}, {absent, "curl_quorlane_absent"}});
  ASSERT_FALSE(bound.has_value());
  EXPECT_NE(bound.error().find("curl_quorlane_absent"), std::string::npos) << bound.error();
  EXPECT_EQ(absent, nullptr);
}

}  // namespace
}  // namespace quorlane::platform::linux_backend
