// The OBS client against an OBS server in memory: identification, the
// version gate, request ids and answers, and every failure's text.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <thread>

#include "fake_obs.hpp"
#include "media/obs_client.hpp"
#include "support/tasks.hpp"

namespace quorlane::media::obs {
namespace {

using testing::FakeAnswer;
using testing::FakeObs;

// The expected text is built whole, so a test fails on any change of wording. The port stays at
// 4455 because no case here sets another one in its settings.
std::string unreachable(std::string_view why, std::string_view host = "127.0.0.1", int port = 4455) {
  return fmt::format(
      "Could not reach OBS at {}:{} ({}). Open OBS Studio, then Tools → WebSocket Server Settings → Enable "
      "WebSocket server.",
      host, port, why);
}

// The waits are short so that tests in which OBS stays silent end quickly. The 200 ms also stands
// in the text RequestFailuresAreDescribed expects, so the two change together. The version gate
// keeps its default.
Options quick() {
  Options options;
  options.timeouts.handshake = std::chrono::milliseconds(200);
  options.timeouts.request = std::chrono::milliseconds(200);
  return options;
}

// Every connection and request of a test runs on the test's own tasks.
class ObsClient : public ::testing::Test {
 protected:
  // Blocks until the connect has finished, so the temporaries behind the default arguments live
  // long enough for the task that refers to them.
  auto connect(FakeObs& obs, const ReplaySettings& settings = {}, const Options& options = quick()) {
    return tasks_.run(Connection::connect(obs, settings, options));
  }
  auto request(Connection& connection, std::string type) {
    return tasks_.run(connection.request(std::move(type)));
  }

  // As a member of the fixture it outlives the connections, which the test bodies hold as locals.
  testing::TaskRunner tasks_;
};

// Connecting itself sends GetVersion as request 1, which is why the first request of a caller has
// id 2.
TEST_F(ObsClient, IdentifiesWithTheChallengeOnlyWhenAskedAndStartsRequestsAtTwo) {
  FakeObs obs;
  obs.password = "hunter2";
  ReplaySettings settings;
  settings.obsPassword = "hunter2";
  auto connection = connect(obs, settings);
  ASSERT_TRUE(connection) << connection.error();
  obs.set("StartRecord", {});
  ASSERT_TRUE(request(**connection, "StartRecord"));
  const auto seen = obs.seen();
  EXPECT_EQ(seen.types, (std::vector<std::string>{"GetVersion", "StartRecord"}));
  EXPECT_EQ(seen.ids, (std::vector<std::string>{"1", "2"}));
  ASSERT_EQ(seen.identify.size(), 1U);
  // The text on both sides of the authentication value is compared, not the value itself. That the
  // fake accepted it shows in the connect having succeeded.
  EXPECT_TRUE(seen.identify[0].starts_with(R"({"op":1,"d":{"rpcVersion":1,"authentication":")"));
  EXPECT_TRUE(seen.identify[0].ends_with(R"(","eventSubscriptions":0}})"));

  // A stored password that OBS does not ask for is not sent.
  FakeObs open;
  auto plain = connect(open, settings);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(open.seen().identify,
            (std::vector<std::string>{R"({"op":1,"d":{"rpcVersion":1,"eventSubscriptions":0}})"}));
}

TEST_F(ObsClient, EveryConnectFailureIsTheUserTextAndNeverShowsThePassword) {
  struct Case {
    std::string name;
    std::function<void(FakeObs&, ReplaySettings&)> setup;
    std::string why;
  };
  // The version cases sit just outside the gate. 31.0.0-beta1 is refused although 31 is above
  // 30.2, because a pre-release does not match a plain range. ^5.5 means from 5.5.0 up to but not
  // including 6.0.0, so 5.4.2 is too low and 6.0.0 too high. "30.2" has no patch number and fails
  // as unreadable before any comparison.
  const std::vector<Case> cases = {
      {"missing password", [](FakeObs& o, ReplaySettings&) { o.password = "pw-123456"; },
       "failed to execute the handshake with obs-websocket"},
      {"wrong password",
       [](FakeObs& o, ReplaySettings& s) {
         o.password = "pw-123456";
         s.obsPassword = "not-it-987";
       },
       "failed to execute the handshake with obs-websocket"},
      {"no Hello", [](FakeObs& o, ReplaySettings&) { o.say_hello = false; },
       "failed to execute the handshake with obs-websocket"},
      {"refused",
       [](FakeObs& o, ReplaySettings&) {
         // The kind of the open error picks the reason the user reads; its detail, "connection
         // refused", does not appear in the expected text.
         o.refuse =
             platform::WebSocketOpenError{platform::WebSocketOpenFailure::unreachable, "connection refused"};
       },
       "failed to connect to the obs-websocket plugin"},
      {"slow",
       [](FakeObs& o, ReplaySettings&) {
         o.refuse = platform::WebSocketOpenError{platform::WebSocketOpenFailure::timed_out, ""};
       },
       "timeout happened before the connection could be established"},
      {"OBS 30.1.2", [](FakeObs& o, ReplaySettings&) { o.obs_version = "30.1.2"; },
       "obs studio version 30.1.2 doesn't match required >=30.2"},
      {"OBS beta", [](FakeObs& o, ReplaySettings&) { o.obs_version = "31.0.0-beta1"; },
       "obs studio version 31.0.0-beta1 doesn't match required >=30.2"},
      {"websocket 5.4.2", [](FakeObs& o, ReplaySettings&) { o.websocket_version = "5.4.2"; },
       "obs-websocket version 5.4.2 doesn't match required ^5.5"},
      {"websocket 6.0.0", [](FakeObs& o, ReplaySettings&) { o.websocket_version = "6.0.0"; },
       "obs-websocket version 6.0.0 doesn't match required ^5.5"},
      {"rpc 2", [](FakeObs& o, ReplaySettings&) { o.rpc_version = 2; },
       "RPC version 1 requested, but server negotiated version 2"},
      {"unreadable version", [](FakeObs& o, ReplaySettings&) { o.obs_version = "30.2"; },
       "the response message could not be deserialized"},
      {"version refused", [](FakeObs& o, ReplaySettings&) { o.set("GetVersion", testing::refused(205)); },
       "API error: GenericError"},
      {"invalid URI", [](FakeObs&, ReplaySettings& s) { s.obsHost = "my host"; },
       "failed constructing a valid URI"},
  };
  // A new fake and new settings for each case keep one setup from leaking into the next.
  for (const auto& c : cases) {
    FakeObs obs;
    ReplaySettings settings;
    c.setup(obs, settings);
    auto connection = connect(obs, settings);
    ASSERT_FALSE(connection) << c.name;
    // The host comes from the settings because the invalid URI case changes it, and the text must
    // name the host as the user typed it.
    EXPECT_EQ(connection.error(), unreachable(c.why, settings.obsHost)) << c.name;
    EXPECT_EQ(connection.error().find("pw-123456"), std::string::npos);
    EXPECT_EQ(connection.error().find("not-it-987"), std::string::npos);
    // A host that makes no valid URI has to fail before a connection is opened.
    if (c.name == "invalid URI") {
      EXPECT_EQ(obs.seen().connections, 0);
    }
  }
}

TEST_F(ObsClient, VersionGateBoundaries) {
  // 30.2.0 with 5.5.0 is the lowest pair that passes, 5.6.3 shows that a higher minor version is
  // still within ^5.5, and the build suffix of 30.2.1+build.7 does not count in the comparison.
  for (const auto& [obs_version, websocket_version] : std::vector<std::pair<std::string, std::string>>{
           {"30.2.0", "5.5.0"}, {"31.0.0", "5.6.3"}, {"30.2.1+build.7", "5.5.0"}}) {
    FakeObs obs;
    obs.obs_version = obs_version;
    obs.websocket_version = websocket_version;
    EXPECT_TRUE(connect(obs)) << obs_version << " " << websocket_version;
  }
  // The gate the tests of a real OBS 29 use.
  FakeObs old;
  old.obs_version = "29.0.2";
  old.websocket_version = "5.1.0";
  Options lowered = quick();
  // Lowers the minimum to OBS 29.0 and obs-websocket 5.1, which 29.0.2 and 5.1.0 meet. The same
  // fake is refused under the default gate below, so it is the gate that decides.
  lowered.gate = VersionGate{29, 0, 5, 1};
  EXPECT_TRUE(connect(old, {}, lowered));
  EXPECT_FALSE(connect(old));
}

TEST_F(ObsClient, RequestFailuresAreDescribed) {
  FakeObs obs;
  obs.set("StopRecord", testing::refused(501));
  obs.set("StartRecord", testing::refused(500));
  // A code without a known name is shown as its number.
  obs.set("Odd", testing::refused(999));
  obs.set("Silent", testing::silent());
  // A string where OBS would send a boolean: request hands the response data back as it came and
  // leaves checking its fields to the caller.
  obs.set("GetReplayBufferStatus", testing::answered(R"({"outputActive":"yes"})"));
  auto connection = connect(obs);
  ASSERT_TRUE(connection) << connection.error();
  Connection& c = **connection;
  EXPECT_EQ(request(c, "StopRecord").error(), "API error: OutputNotRunning");
  EXPECT_EQ(request(c, "StartRecord").error(), "API error: OutputRunning");
  EXPECT_EQ(request(c, "Odd").error(), "API error: 999");
  // The timeout ends this request alone: the next one on the same connection is still answered.
  EXPECT_EQ(request(c, "Silent").error(), "the obs-websocket plugin did not answer Silent within 200 ms");
  EXPECT_EQ(request(c, "GetReplayBufferStatus").value(),
            wire::parse_json(R"({"outputActive":"yes"})").value());
  EXPECT_EQ(request_status_name(604), "InvalidResourceState");
}

TEST_F(ObsClient, AConnectionThatEndsFailsTheWaitingRequestAndEveryLaterOne) {
  FakeObs obs;
  obs.set("StopRecord", testing::closes());
  auto connection = connect(obs);
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_EQ(request(**connection, "StopRecord").error(), "send side is closed");
  // The closed state lasts: this type has no answer set in the fake, yet it fails with the same
  // text as the request that was waiting.
  EXPECT_EQ(request(**connection, "StartRecord").error(), "send side is closed");
}

// The task runs detached and holds references, so the connection, counter and text must outlive
// it. The text is written before the counter goes up, so a reader that sees the count also sees
// the text.
platform::Task<void> ask_silently(Connection& connection, std::atomic<int>& ended, std::string& last) {
  auto answer = co_await connection.request("Silent");
  last = answer ? std::string("answered") : answer.error();
  ++ended;
}

// Requests that wait for an answer are suspended: on a runner of one thread,
// four requests OBS never answers leave room for one it answers at once.
TEST(ObsClientTasks, WaitingRequestsHoldNoThread) {
  // With a single thread, one request that blocked while waiting would keep StartRecord from
  // running until its timeout.
  testing::TaskRunner one(1);
  FakeObs obs;
  obs.set("Silent", testing::silent());
  obs.set("StartRecord", {});
  Options options = quick();
  // Long enough for StartRecord to be answered before the first silent request times out, which
  // the check for zero ended requests relies on.
  options.timeouts.request = std::chrono::seconds(2);
  auto connection = one.run(Connection::connect(obs, {}, options));
  ASSERT_TRUE(connection) << connection.error();
  std::atomic<int> ended{0};
  std::string last;
  for (int i = 0; i < 4; ++i)
    boost::asio::co_spawn(one.executor(), ask_silently(**connection, ended, last), boost::asio::detached);
  EXPECT_TRUE(one.run((*connection)->request("StartRecord")));
  EXPECT_EQ(ended.load(), 0) << "the answered request had to wait for the silent ones";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The test's own thread polls here while the runner's thread lets the four timeouts expire; the
  // ten seconds only bound a hang.
  while (ended.load() < 4 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(last, "the obs-websocket plugin did not answer Silent within 2000 ms");
}

TEST(ObsHosts, HostsThatMakeAValidUri) {
  for (const char* host : {"127.0.0.1", "localhost", "obs.example", "[::1]", "my%20pc"}) {
    EXPECT_TRUE(valid_ws_host(host)) << host;
  }
  // A bare ::1 needs brackets, since its colons would read as the start of a port. The characters
  // / ? # would end the host, @ would turn what precedes it into user information, and %zz is not
  // a hexadecimal escape.
  for (const char* host : {"", "my host", "::1", "a/b", "a?b", "a#b", "%zz", "[::1", "a@b"}) {
    EXPECT_FALSE(valid_ws_host(host)) << host;
  }
}

// Whether OBS runs on this machine, as the host of the settings says.
TEST(ObsHosts, LoopbackHosts) {
  for (const char* host : {"127.0.0.1", "127.255.0.9", "localhost", "LocalHost.", "obs.localhost", "::1",
                           "[::1]", "::ffff:127.0.0.1", "[0:0:0:0:0:0:0:1]"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host :
       {"", "128.0.0.1", "127.0.0", "127.0.0.1.5", "127.0.0.256", "127.0.0.1x", "1127.0.0.1",
        "localhost.example", "mylocalhost", "192.0.2.7", "::2", "obs-pc.lan", "[::1"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

}  // namespace
}  // namespace quorlane::media::obs
