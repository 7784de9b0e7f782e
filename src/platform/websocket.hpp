#pragma once
// WebSocket client connections (plain ws://, text and binary frames), as
// the OBS client uses them. Every operation is a task that waits suspended
// (holding no thread) and is bounded by the caller's timeout.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/task.hpp"

namespace quorlane::platform {

enum class WebSocketOpenFailure : std::uint8_t {
  unreachable,  // the host does not resolve, no address takes the connection, or the upgrade is refused
  timed_out,    // the timeout passed before the connection was open
};

struct WebSocketOpenError {
  WebSocketOpenFailure kind = WebSocketOpenFailure::unreachable;
  std::string detail;  // the cause, for logs and tests; never shown to users
};

struct WebSocketFrame {
  bool text = true;  // false: a binary frame
  std::string data;
};

enum class WebSocketReceiveFailure : std::uint8_t {
  timed_out,  // nothing arrived in time; the connection is closed
  ended,      // the peer closed the connection, the stream ended or reading failed
};

struct WebSocketReceiveError {
  WebSocketReceiveFailure kind = WebSocketReceiveFailure::ended;
  std::string detail;
};

// One open connection. One task may send while another receives; sends
// are taken one after the other. close() from any thread.
class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Sends one text frame, waiting at most `timeout`; a send that times out
  // closes the connection.
  virtual Task<Status> send_text(std::string text, std::chrono::milliseconds timeout) = 0;

  // The next frame, waiting at most `timeout` (none: until the connection
  // ends); a receive that times out closes the connection.
  virtual Task<Result<WebSocketFrame, WebSocketReceiveError>> receive(
      std::optional<std::chrono::milliseconds> timeout) = 0;

  // Closes the socket at once, with no close handshake; a receive that
  // waits ends with `ended`.
  virtual void close() = 0;
};

class WebSocketConnector {
 public:
  virtual ~WebSocketConnector() = default;

  // Resolves `host`, connects to the first address that accepts, and
  // upgrades to a WebSocket on the path "/", all within `timeout`. The
  // connection runs on the calling task's executor.
  virtual Task<Result<std::unique_ptr<WebSocket>, WebSocketOpenError>> open(
      std::string host, std::uint16_t port, std::chrono::milliseconds timeout) = 0;
};

}  // namespace quorlane::platform
