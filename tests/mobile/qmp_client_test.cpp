// The monitor client against a scripted server on a Unix socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "mobile/qmp/qmp_client.hpp"
#include "mobile_fixture.hpp"
#include "platform/fd.hpp"

namespace quorlane::mobile {
namespace {

using testing::FakeMonitor;
using Strings = std::vector<std::string>;

// Each test gets a folder of its own, so sockets of different tests do not meet.
class Qmp : public ::testing::Test {
 protected:
  // Gives just the path; the socket appears when a peer binds it, so a test without one can try a
  // missing file.
  std::filesystem::path socket() const { return temp_.path() / "qmp.sock"; }
  platform::testing::TempDir temp_;
};

TEST_F(Qmp, RequestsAreCompactWithKeysInOrderAndRepliesComeWhole) {
  FakeMonitor monitor(socket(), [](const std::string& request) {
    // Six lines answer one request: an event, a number, a string, an array and an object with
    // neither "return" nor "error", then the reply. A client that took the first line, or the
    // first object, would fail the status check.
    if (request.find("query-status") != std::string::npos) {
      return Strings{R"({"event": "STOP", "timestamp": {"seconds": 1}})",
                     "42",
                     R"("text")",
                     "[1]",
                     R"({"no": "reply"})",
                     R"({"return": {"status": "paused", "running": false}})"};
    }
    return Strings{R"({"return": {}})"};
  });
  auto client = qmp_connect(socket());
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_EQ(wire::dump_json(*qmp_execute(*client, "cont")), R"({"return":{}})");
  const auto status = qmp_execute(*client, "query-status");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ((*status)["return"]["status"], "paused") << "events and non-objects before the reply are skipped";
  wire::Json args = wire::Json::object();
  args["command-line"] = "info snapshots";
  EXPECT_TRUE(qmp_execute(*client, "human-monitor-command", args).has_value());
  // The first request is sent by qmp_connect itself. "arguments" stands before "execute" and is
  // left out where a command has none.
  EXPECT_EQ(
      monitor.requests(),
      (Strings{R"({"execute":"qmp_capabilities"})", R"({"execute":"cont"})", R"({"execute":"query-status"})",
               R"({"arguments":{"command-line":"info snapshots"},"execute":"human-monitor-command"})"}));
}

TEST_F(Qmp, ErrorsNameTheFailingStep) {
  {
    // The peers in these blocks share one socket path, so each is confined to its block and gone
    // before the next one starts.
    FakeMonitor monitor(socket(), [](const std::string&) {
      return Strings{R"({"error": {"desc": "Command \"x\" not found", "class": "CommandNotFound"}})"};
    });
    auto client = qmp_connect(socket());
    ASSERT_TRUE(client.has_value());
    // The peer sends "desc" before "class" while the error has them the other way round: the text
    // is the parsed object written out again, with its keys sorted, not the peer's bytes.
    EXPECT_EQ(qmp_execute(*client, "x"),
              std::unexpected(
                  std::string(R"(qmp error: {"class":"CommandNotFound","desc":"Command \"x\" not found"})")));
    EXPECT_TRUE(qmp_execute(*client, "y").error().starts_with("qmp error: ")) << "the client stays usable";
  }
  {
    // An empty list means no reply line. The failure expected is "qmp parse: ", unlike the "qmp
    // read: " of a peer that is merely slow.
    FakeMonitor closes(socket(), [](const std::string&) { return Strings{}; });
    auto client = qmp_connect(socket());
    ASSERT_TRUE(client.has_value());
    const auto ended = qmp_execute(*client, "stop");
    ASSERT_FALSE(ended.has_value());
    EXPECT_TRUE(ended.error().starts_with("qmp parse: ")) << ended.error();
  }
  {
    // The greeting is read and checked before anything is sent, so connecting fails here and the
    // peer has seen no request.
    FakeMonitor garbled(socket(), FakeMonitor::ok, "QEMU says hello");
    const auto refused = qmp_connect(socket());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("qmp parse: ")) << refused.error();
    EXPECT_TRUE(garbled.requests().empty()) << "no capabilities after a broken greeting";
  }
  {
    // The answer takes 400 ms against a read limit of 100 ms, the middle of the three timeouts.
    // Connecting still succeeds, so the handler's delay does not touch the capabilities exchange.
    FakeMonitor silent(socket(), [](const std::string&) -> Strings {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      return {R"({"return": {}})"};
    });
    auto client = qmp_connect(socket(), {std::chrono::milliseconds(500), std::chrono::milliseconds(100),
                                         std::chrono::milliseconds(500)});
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(qmp_execute(*client, "stop"),
              std::unexpected(std::string("qmp read: Connection timed out (os error 110)")));
  }
  // The last peer is gone but its socket file remains, which gives "refused" here and "No such
  // file" for the path below that was not bound.
  EXPECT_EQ(qmp_connect(socket()),
            std::unexpected(std::string("qmp connect: Connection refused (os error 111)")))
      << "a socket left behind with nobody listening";
  EXPECT_EQ(qmp_connect(temp_.path() / "none.sock"),
            std::unexpected(std::string("qmp connect: No such file or directory (os error 2)")));
  // The name's 120 characters alone exceed the 107 a socket address can hold, before the folder is
  // counted.
  EXPECT_EQ(qmp_connect(temp_.path() / std::string(120, 'x')),
            std::unexpected(std::string("qmp connect: File name too long (os error 36)")));
}

// A peer on the monitor socket that sends the greeting and answers the
// capabilities at once, then dribbles `bytes`, one every `gap`, until the
// client hangs up (or, at most, for 5 s).
class DribblingPeer {
 public:
  // Binding and listening happen before the thread starts, so a client can connect as soon as the
  // constructor returns; the connection waits in the backlog until it is accepted.
  DribblingPeer(const std::filesystem::path& socket, std::string bytes, std::chrono::milliseconds gap)
      : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path keeps its closing zero.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 1), 0);
    // The bytes are moved into the lambda because the parameter is gone once the constructor
    // returns.
    thread_ = std::thread([this, bytes = std::move(bytes), gap] {
      platform::Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // Greeting and capabilities reply go out together without reading the request. That works
      // because the second line waits in the client's socket until the client has asked.
      const std::string opening = std::string(FakeMonitor::kGreeting) + "\n{\"return\": {}}\n";
      (void)!::send(peer.get(), opening.data(), opening.size(), MSG_NOSIGNAL);
      const auto stop_at = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // The index wraps to 0 after the last byte, so the text repeats without a gap.
      for (std::size_t at = 0; !done_ && std::chrono::steady_clock::now() < stop_at;
           at = (at + 1) % bytes.size()) {
        // MSG_NOSIGNAL makes a send to a client that hung up fail instead of raising SIGPIPE,
        // which would end the whole test program. The failed send ends the thread.
        if (::send(peer.get(), bytes.data() + at, 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(gap);
      }
    });
  }
  // The thread holds this object's address, so the object must not be copied.
  DribblingPeer(const DribblingPeer&) = delete;
  DribblingPeer& operator=(const DribblingPeer&) = delete;
  // The flag is set before the join, and the loop looks at it after each gap. The thread uses
  // listener_ and done_, so it has to end before they are destroyed.
  ~DribblingPeer() {
    done_ = true;
    thread_.join();
  }

 private:
  platform::Fd listener_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_F(Qmp, AnExchangeEndsAtItsDeadlineHoweverThePeerSpreadsItsBytes) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  // The middle value, 600 ms, bounds the exchange. Bytes come every 20 ms, so a limit that began
  // anew with each read would not run out while the peer is sending.
  const QmpTimeouts timeouts{milliseconds(500), milliseconds(600), milliseconds(500)};
  struct Case {
    const char* what;
    std::string bytes;  // sent over and over, a byte each 20 ms
  };
  // The first text has no newline, so no line is ever complete. The second is 15 bytes, a whole
  // event about every 300 ms, so complete lines must not extend the deadline either.
  const Case cases[] = {
      {"one line that never ends", "{\"return\": \"x"},
      {"events that never stop", "{\"event\": \"X\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The file of the round before would make bind fail with "address in use".
    std::filesystem::remove(socket());
    DribblingPeer peer(socket(), c.bytes, milliseconds(20));
    auto client = qmp_connect(socket(), timeouts);
    ASSERT_TRUE(client.has_value()) << client.error();
    // Started after connecting, so the time measured is that of the one exchange.
    const auto began = Clock::now();
    EXPECT_EQ(qmp_execute(*client, "stop"),
              std::unexpected(std::string("qmp read: Connection timed out (os error 110)")));
    const auto took = Clock::now() - began;
    EXPECT_GE(took, milliseconds(600));
    // The 900 ms above the deadline are slack for a busy machine, and still far below the 5 s for
    // which the peer would go on sending.
    EXPECT_LT(took, milliseconds(1500)) << "one deadline, not one per chunk";
  }
}

TEST_F(Qmp, ALineLongerThanTheCapFails) {
  // The text around the x's is 14 bytes, so this line is 14 over the cap. The one below has 20
  // fewer x's and ends 6 under it.
  const std::string huge = R"({"return": ")" + std::string(kMaxQmpLine, 'x') + "\"}";
  FakeMonitor monitor(socket(), [&](const std::string&) { return Strings{huge}; });
  auto client = qmp_connect(socket());
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(qmp_execute(*client, "stop"),
            std::unexpected("qmp read: a line longer than " + std::to_string(kMaxQmpLine) + " bytes"));

  // One just within the cap is read.
  const std::string fits = R"({"return": ")" + std::string(kMaxQmpLine - 20, 'x') + "\"}";
  // The first peer is still alive on the usual path, so this one gets its own.
  FakeMonitor near(temp_.path() / "near.sock", [&](const std::string&) { return Strings{fits}; });
  auto other = qmp_connect(temp_.path() / "near.sock");
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(qmp_execute(*other, "stop").has_value());
}

TEST_F(Qmp, MonitorTextsThatReportErrorsAreFailures) {
  FakeMonitor monitor(socket(), [](const std::string& request) {
    if (request.find("loadvm") != std::string::npos) {
      // The complaint sits in "return", so by protocol the reply is a success, and just its text
      // tells the failure. The \r\n at its end is missing from the expected error, while the
      // ordinary listing keeps its own.
      return Strings{R"({"return": "Error: Snapshot 'nope' does not exist in one or more devices\r\n"})"};
    }
    return Strings{R"({"return": "ID TAG\r\n"})"};
  });
  auto client = qmp_connect(socket());
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(qmp_monitor_command(*client, "info snapshots"), std::string("ID TAG\r\n"));
  EXPECT_EQ(qmp_monitor_command(*client, "loadvm nope"),
            std::unexpected(
                std::string("qmp monitor: Error: Snapshot 'nope' does not exist in one or more devices")));
}

}  // namespace
}  // namespace quorlane::mobile
