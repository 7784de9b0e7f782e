// The monitor client against a scripted server on a Unix socket.
#include <gtest/gtest.h>

#include "mobile/qmp/qmp_client.hpp"
#include "mobile_fixture.hpp"

namespace quorlane::mobile {
namespace {

using testing::FakeMonitor;
using Strings = std::vector<std::string>;

class Qmp : public ::testing::Test {
 protected:
  std::filesystem::path socket() const { return temp_.path() / "qmp.sock"; }
  platform::testing::TempDir temp_;
};

TEST_F(Qmp, RequestsAreCompactWithKeysInOrderAndRepliesComeWhole) {
  FakeMonitor monitor(socket(), [](const std::string& request) {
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
  EXPECT_EQ(
      monitor.requests(),
      (Strings{R"({"execute":"qmp_capabilities"})", R"({"execute":"cont"})", R"({"execute":"query-status"})",
               R"({"arguments":{"command-line":"info snapshots"},"execute":"human-monitor-command"})"}));
}

TEST_F(Qmp, ErrorsNameTheFailingStep) {
  {
    FakeMonitor monitor(socket(), [](const std::string&) {
      return Strings{R"({"error": {"desc": "Command \"x\" not found", "class": "CommandNotFound"}})"};
    });
    auto client = qmp_connect(socket());
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(qmp_execute(*client, "x"),
              std::unexpected(
                  std::string(R"(qmp error: {"class":"CommandNotFound","desc":"Command \"x\" not found"})")));
    EXPECT_TRUE(qmp_execute(*client, "y").error().starts_with("qmp error: ")) << "the client stays usable";
  }
  {
    FakeMonitor closes(socket(), [](const std::string&) { return Strings{}; });
    auto client = qmp_connect(socket());
    ASSERT_TRUE(client.has_value());
    const auto ended = qmp_execute(*client, "stop");
    ASSERT_FALSE(ended.has_value());
    EXPECT_TRUE(ended.error().starts_with("qmp parse: ")) << ended.error();
  }
  {
    FakeMonitor garbled(socket(), FakeMonitor::ok, "QEMU says hello");
    const auto refused = qmp_connect(socket());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("qmp parse: ")) << refused.error();
    EXPECT_TRUE(garbled.requests().empty()) << "no capabilities after a broken greeting";
  }
  {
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
  EXPECT_EQ(qmp_connect(socket()),
            std::unexpected(std::string("qmp connect: Connection refused (os error 111)")))
      << "a socket left behind with nobody listening";
  EXPECT_EQ(qmp_connect(temp_.path() / "none.sock"),
            std::unexpected(std::string("qmp connect: No such file or directory (os error 2)")));
  EXPECT_EQ(qmp_connect(temp_.path() / std::string(120, 'x')),
            std::unexpected(std::string("qmp connect: File name too long (os error 36)")));
}

TEST_F(Qmp, MonitorTextsThatReportErrorsAreFailures) {
  FakeMonitor monitor(socket(), [](const std::string& request) {
    if (request.find("loadvm") != std::string::npos) {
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
