#pragma once
// WebSocket client connections with Boost.Beast on an Asio I/O thread of
// the connector's own ("quorlane-ws"), so that callers may wait on their
// answers from any thread (a worker of the async runtime included) without
// ever holding the thread the network needs. The connector must outlive
// the connections it opened.

#include <memory>

#include "platform/websocket.hpp"

namespace quorlane::platform::linux_backend {

class BeastWebSocketConnector final : public WebSocketConnector {
 public:
  BeastWebSocketConnector();
  ~BeastWebSocketConnector() override;
  BeastWebSocketConnector(const BeastWebSocketConnector&) = delete;
  BeastWebSocketConnector& operator=(const BeastWebSocketConnector&) = delete;

  std::expected<std::unique_ptr<WebSocket>, WebSocketOpenError> open(std::string_view host, std::uint16_t port,
                                                                      std::chrono::milliseconds timeout) override;

  struct Io;

 private:
  std::unique_ptr<Io> io_;
};

}  // namespace quorlane::platform::linux_backend
