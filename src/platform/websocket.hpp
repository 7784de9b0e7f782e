#pragma once
// WebSocket client connections (plain ws://, text and binary frames), as
// the OBS client uses them. Every wait is bounded by the caller's timeout.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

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
  timed_out,  // nothing arrived in time; the connection stays usable
  ended,      // the peer closed the connection, the stream ended or reading failed
};

struct WebSocketReceiveError {
  WebSocketReceiveFailure kind = WebSocketReceiveFailure::ended;
  std::string detail;
};

// One open connection. send_text() and receive() may be called from two
// threads at once (one sender, one receiver); close() from any thread.
class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Sends one text frame, waiting at most `timeout`; a send that times out
  // closes the connection.
  virtual std::expected<void, std::string> send_text(std::string_view text, std::chrono::milliseconds timeout) = 0;

  // The next frame, waiting at most `timeout`.
  virtual std::expected<WebSocketFrame, WebSocketReceiveError> receive(std::chrono::milliseconds timeout) = 0;

  // Closes the socket at once, with no close handshake; a receive() that
  // waits ends with `ended`.
  virtual void close() = 0;
};

class WebSocketConnector {
 public:
  virtual ~WebSocketConnector() = default;

  // Resolves `host`, connects to the first address that accepts, and
  // upgrades to a WebSocket on the path "/", all within `timeout`.
  virtual std::expected<std::unique_ptr<WebSocket>, WebSocketOpenError> open(std::string_view host,
                                                                              std::uint16_t port,
                                                                              std::chrono::milliseconds timeout) = 0;
};

}  // namespace quorlane::platform
