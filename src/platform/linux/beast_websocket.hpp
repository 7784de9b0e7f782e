#pragma once
// WebSocket client connections with Boost.Beast's asynchronous operations.
// A connection runs on a strand of the executor of the task that opened
// it; every wait suspends the waiting task and holds no thread, and no
// thread of the connector's own is needed.

#include <memory>

#include "platform/result.hpp"
#include "platform/websocket.hpp"

namespace quorlane::platform::linux_backend {

class BeastWebSocketConnector final : public WebSocketConnector {
 public:
  Task<Result<std::unique_ptr<WebSocket>, WebSocketOpenError>> open(
      std::string host, std::uint16_t port, std::chrono::milliseconds timeout) override;
};

}  // namespace quorlane::platform::linux_backend
