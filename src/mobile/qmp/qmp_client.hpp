#pragma once
// The client side of the QEMU Machine Protocol: one connection per host
// operation to the monitor socket of the instance (a Unix socket in a
// folder only this user may enter), the greeting read, capabilities
// negotiated, then commands, each answered by the first reply object after
// it (event lines in between are skipped).
//
// Error texts name the failing step: "qmp connect: ", "qmp write: ",
// "qmp read: " (a read timeout included), "qmp parse: " (also the end of
// the stream before a reply), "qmp error: " with the reply's error member
// as compact JSON, keys in byte order.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/result.hpp"
#include "wire/reader.hpp"

namespace quorlane::mobile {

struct QmpTimeouts {
  std::chrono::milliseconds connect{3'000};
  std::chrono::milliseconds read{10'000};  // each read
  std::chrono::milliseconds write{3'000};  // each request line
};

// One open, negotiated connection; closed when dropped.
class QmpClient {
 public:
  QmpClient(int fd, QmpTimeouts timeouts) : fd_(fd), timeouts_(timeouts) {}

  // The next line as one JSON value.
  Result<wire::Json> read_line();
  // Writes one whole request line.
  Status write_line(std::string_view line);

 private:
  platform::Fd fd_;
  QmpTimeouts timeouts_;
  std::string buffer_;  // bytes read past the last line
  bool at_end_ = false;
};

// Connects to the monitor socket, reads the greeting (any JSON value) and
// executes qmp_capabilities.
[[nodiscard]] Result<QmpClient> qmp_connect(const std::filesystem::path& socket,
                                            const QmpTimeouts& timeouts = {});

// Sends {"arguments":…,"execute":"name"} (compact, keys in byte order,
// "arguments" only when given) and answers the whole reply object.
[[nodiscard]] Result<wire::Json> qmp_execute(QmpClient& client, std::string_view command,
                                             std::optional<wire::Json> arguments = std::nullopt);

// The request line of a command, without its line feed.
[[nodiscard]] std::string qmp_request_line(std::string_view command,
                                           const std::optional<wire::Json>& arguments);

// A monitor command through "human-monitor-command". The monitor answers
// its own failures as text inside a successful reply ("Error: Snapshot
// 'x' does not exist…"); such a text fails as "qmp monitor: " and the
// text. Otherwise answers the monitor's text.
[[nodiscard]] Result<std::string> qmp_monitor_command(QmpClient& client, std::string_view command_line);

}  // namespace quorlane::mobile
