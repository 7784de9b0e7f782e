#pragma once
// The client side of the QEMU Machine Protocol: one connection per host
// operation to the monitor socket of the instance (a Unix socket in a
// folder only this user may enter), the greeting read, capabilities
// negotiated, then commands, each answered by the first reply object after
// it (event lines in between are skipped).
//
// Every exchange has one deadline: a request line is written within
// `write`, and its reply, with the event lines before it, is read within
// `read`, however the peer spreads its bytes. A line holds at most
// kMaxQmpLine bytes.
//
// Error texts name the failing step: "qmp connect: ", "qmp write: ",
// "qmp read: " (the deadline and an overlong line included), "qmp parse: "
// (also the end of the stream before a reply), "qmp error: " with the
// reply's error member as compact JSON, keys in byte order.

#include <chrono>
#include <cstddef>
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
  std::chrono::milliseconds read{10'000};  // the greeting, or a reply with the events before it
  std::chrono::milliseconds write{3'000};  // each request line
};

// Far more than a reply of the commands the runtime sends; a peer that
// sends a longer line is not the monitor.
inline constexpr std::size_t kMaxQmpLine = 1024 * 1024;

// One open, negotiated connection; closed when dropped.
class QmpClient {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  QmpClient(int fd, QmpTimeouts timeouts) : fd_(fd), timeouts_(timeouts) {}

  // The next line, read by `deadline`, as one JSON value.
  Result<wire::Json> read_line(Deadline deadline);
  // Writes one whole request line by `deadline`.
  Status write_line(std::string_view line, Deadline deadline);
  [[nodiscard]] const QmpTimeouts& timeouts() const { return timeouts_; }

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

// Whether something accepts connections on the monitor socket within
// `bound`; a socket file nobody listens on any more does not. Nothing is
// read or sent.
[[nodiscard]] bool qmp_socket_live(const std::filesystem::path& socket, std::chrono::milliseconds bound);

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
