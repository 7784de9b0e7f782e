// The HTTPS client (libcurl) against the HTTPS test server on 127.0.0.1: a
// reader's handler that throws ends the transfer and get() answers it; the
// exception never unwinds through libcurl, and the client goes on serving.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/linux/curl_http_client.hpp"
#include "support.hpp"

namespace quorlane::platform::linux_backend {
namespace {

namespace fs = std::filesystem;

TEST(CurlHttpClient, AHandlerThatThrowsEndsTheTransferWithItsText) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "www");
  fs::create_directories(dir.path() / "reports");
  testing::make_loopback_certificates(dir.path());
  // Many chunks, so that a handler throws in the middle of the body.
  testing::write_text(dir.path() / "www" / "big.bin", std::string(4 << 20, 'b'));
  testing::write_text(dir.path() / "www" / "empty.txt", "");
  auto server = testing::start_https_test_server(dir.path() / "www", dir.path() / "reports", dir.path(), 120);
  ASSERT_TRUE(server) << server.error();
  CurlHttpClient client({"quorlane-test", dir.path() / "ca.crt"});

  struct Case {
    const char* name;
    const char* file;
    HttpBody body;
    std::string failure;  // after "<url>: "
  };
  int chunks = 0;
  const std::vector<Case> cases = {
      {"the status",
       "big.bin",
       {[](int) -> bool { throw std::runtime_error("status refused"); }, {}, {}},
       "reading the answer failed: status refused"},
      {"the start",
       "big.bin",
       {{}, [](std::optional<std::uint64_t>) { throw std::runtime_error("no room for the body"); }, {}},
       "reading the answer failed: no room for the body"},
      {"a chunk in the middle",
       "big.bin",
       {{},
        {},
        [&](std::string_view) -> bool {
          if (++chunks == 3) throw std::bad_alloc();
          return true;
        }},
       "reading the answer failed: std::bad_alloc"},
      {"a chunk, not an exception class",
       "big.bin",
       {{}, {}, [](std::string_view) -> bool { throw 7; }},
       "reading the answer failed: an unknown exception"},
      {"the status of an empty body",
       "empty.txt",
       {[](int) -> bool { throw std::runtime_error("status refused"); }, {}, {}},
       "reading the answer failed: status refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = server->origin + "/" + c.file;
    const Status got = client.get(request, c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), request.url + ": " + c.failure);
  }
  EXPECT_EQ(chunks, 3) << "the transfer ended at the chunk that threw";

  // The client goes on: the whole body of the next transfer arrives.
  HttpRequest request;
  request.url = server->origin + "/big.bin";
  std::uint64_t received = 0;
  const Status whole = client.get(request, {{}, {}, [&](std::string_view chunk) {
                                              received += chunk.size();
                                              return true;
                                            }});
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(received, std::uint64_t{4} << 20);
}

}  // namespace
}  // namespace quorlane::platform::linux_backend
