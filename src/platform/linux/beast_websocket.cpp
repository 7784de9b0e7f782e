/*
 * Opens WebSocket connections and carries text frames over them, with a time limit on each step
 * that is given one. The connector makes a Session on the caller's executor, waits for its open()
 * and wraps it in a BeastWebSocket, whose destructor closes it. Session's operations hop onto its
 * strand, so its flags, queue and stream need no lock. Timeouts, errors and close() all end in
 * shut(), which closes the socket and thereby wakes whatever operation is pending. A session that
 * was shut cannot be opened again.
 */
#include "platform/linux/beast_websocket.hpp"
#include "platform/result.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

namespace quorlane::platform::linux_backend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// 64 << 20 is 67,108,864 bytes (64 MiB); a longer incoming message makes the read fail, which ends
// the connection.
constexpr std::size_t kMaxMessageBytes = 64U << 20;

using OpenResult = Result<void, WebSocketOpenError>;
using SendResult = Status;
using ReceiveResult = Result<WebSocketFrame, WebSocketReceiveError>;

// A detached task's end: nothing to report (every operation answers its
// own caller).
void ignore_end(const std::exception_ptr&) {}

// One connection. Every member is touched only on the strand; the public
// operations run their work there and hand the result back to the caller's
// executor.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // The resolver and the stream are built on the strand, so their completions run there too.
  // strand_ must stay declared before them, as members are initialized in that order.
  explicit Session(const asio::any_io_executor& executor)
      : strand_(asio::make_strand(executor)), resolver_(strand_), ws_(strand_) {}

  Task<OpenResult> open(std::string host, std::uint16_t port, std::chrono::milliseconds timeout) {
    return asio::co_spawn(strand_, do_open(std::move(host), port, timeout), asio::use_awaitable);
  }
  Task<SendResult> send_text(std::string text, std::chrono::milliseconds timeout) {
    return asio::co_spawn(strand_, do_send(std::move(text), timeout), asio::use_awaitable);
  }
  Task<ReceiveResult> receive(std::optional<std::chrono::milliseconds> timeout) {
    return asio::co_spawn(strand_, do_receive(timeout), asio::use_awaitable);
  }
  void close() {
    // Only posts the work, so the connection may still be open when this returns. The captured
    // pointer keeps the session alive until then, even if its BeastWebSocket is already gone.
    asio::post(strand_, [self = shared_from_this()] { self->shut("closed by this side"); });
  }

 private:
  struct Outgoing {
    std::string text;
    Handoff<SendResult> done;
  };

  Task<OpenResult> do_open(std::string host, std::uint16_t port, std::chrono::milliseconds timeout) {
    auto self = shared_from_this();
    // Both flags are shared with the timer's handler, which can run after this coroutine's frame
    // is gone. armed is needed because cancel() cannot recall a handler that has already been
    // queued with success.
    auto timed_out = std::make_shared<bool>(false);
    auto armed = std::make_shared<bool>(true);
    asio::steady_timer deadline(strand_, timeout);
    deadline.async_wait([self, timed_out, armed](const boost::system::error_code& error) {
      if (error || !*armed) return;
      *timed_out = true;
      self->shut("not open after the time allowed");
    });
    // Every failed step ends here. A timeout shows up as an ordinary error of the step it
    // interrupted, so timed_out decides the kind; in that case shut() has already run and the call
    // here changes nothing.
    const auto fail = [&](std::string detail) -> OpenResult {
      *armed = false;
      deadline.cancel();
      const auto kind = *timed_out ? WebSocketOpenFailure::timed_out : WebSocketOpenFailure::unreachable;
      shut(detail);
      return std::unexpected(WebSocketOpenError{kind, std::move(detail)});
    };

    boost::system::error_code error;
    const auto results = co_await resolver_.async_resolve(host, std::to_string(port),
                                                          asio::redirect_error(asio::use_awaitable, error));
    // closed_ is checked beside the error because a close() or the deadline may run after the step
    // succeeded but before this coroutine resumes. The detail then comes from end_detail_.
    if (error || closed_) co_return fail(fmt::format("resolve: {}", error ? error.message() : end_detail_));
    co_await beast::get_lowest_layer(ws_).async_connect(results,
                                                        asio::redirect_error(asio::use_awaitable, error));
    if (error || closed_) co_return fail(fmt::format("connect: {}", error ? error.message() : end_detail_));
    // The size limit and the decorator are set before the handshake, since the decorator works on
    // the upgrade request that the handshake sends.
    ws_.read_message_max(kMaxMessageBytes);
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(beast::http::field::user_agent, "quorlane-companion");
    }));
    co_await ws_.async_handshake(fmt::format("{}:{}", host, port), "/",
                                 asio::redirect_error(asio::use_awaitable, error));
    if (error || closed_) co_return fail(fmt::format("upgrade: {}", error ? error.message() : end_detail_));
    *armed = false;
    deadline.cancel();
    open_ = true;
    co_return OpenResult{};
  }

  Task<SendResult> do_send(std::string text, std::chrono::milliseconds timeout) {
    if (!open_ || closed_)
      co_return std::unexpected(fmt::format("the connection is closed ({})", end_detail_));
    // The queue gets a copy of this handoff and the writer fills that copy, so both must refer to
    // one result.
    Handoff<SendResult> done;
    outgoing_.push_back(Outgoing{std::move(text), done});
    // Set before the writer starts, so that a second send arriving in between only queues its
    // frame and does not start another writer.
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(strand_, write_queued(shared_from_this()), ignore_end);
    }
    auto sent = co_await done.wait(timeout);
    if (!sent) {
      // The frame may be half written by now, and nothing can follow it on the stream, so the
      // whole connection ends and not just this send.
      shut("a send timed out");
      co_return std::unexpected(std::string("the send timed out"));
    }
    co_return std::move(*sent);
  }

  // Writes what is queued, one frame after the other (the stream takes one
  // write at a time).
  static Task<void> write_queued(std::shared_ptr<Session> self) {
    while (!self->outgoing_.empty()) {
      // Moved out of the queue first: the text must stay in place during the write, even when its
      // sender has given up waiting.
      Outgoing next = std::move(self->outgoing_.front());
      self->outgoing_.pop_front();
      // After a shut the loop still runs the queue empty, so that each waiting sender gets an
      // answer at once instead of its timeout.
      if (self->closed_) {
        (void)next.done.fill(
            std::unexpected(fmt::format("the connection is closed ({})", self->end_detail_)));
        continue;
      }
      self->ws_.text(true);
      boost::system::error_code error;
      co_await self->ws_.async_write(asio::buffer(next.text),
                                     asio::redirect_error(asio::use_awaitable, error));
      (void)next.done.fill(error ? SendResult(std::unexpected(error.message())) : SendResult{});
    }
    // Nothing suspends between the empty check and this line, so on the strand no frame can be
    // queued in between and left without a writer.
    self->writing_ = false;
  }

  // Waits for one whole message. Beast allows one read at a time and buffer_ is shared, so a
  // caller must not start a second receive before the first has ended. Without a timeout it waits
  // until a message comes or the connection ends.
  Task<ReceiveResult> do_receive(std::optional<std::chrono::milliseconds> timeout) {
    // Reads end_detail_ when called, so shut() has to come before it.
    const auto ended = [this] {
      return std::unexpected(WebSocketReceiveError{WebSocketReceiveFailure::ended, end_detail_});
    };
    if (!open_ || closed_) co_return ended();
    auto self = shared_from_this();
    auto timed_out = std::make_shared<bool>(false);
    auto armed = std::make_shared<bool>(true);
    std::optional<asio::steady_timer> deadline;
    if (timeout) {
      deadline.emplace(strand_, *timeout);
      deadline->async_wait([self, timed_out, armed](const boost::system::error_code& error) {
        if (error || !*armed) return;
        *timed_out = true;
        self->shut("no frame arrived in time");
      });
    }
    boost::system::error_code error;
    co_await ws_.async_read(buffer_, asio::redirect_error(asio::use_awaitable, error));
    *armed = false;
    if (deadline) deadline->cancel();
    // Tested before the error, since a timeout closes the socket and the read then reports only a
    // cancellation. A frame that arrives just as the timer fires is dropped too, as the connection
    // is already shut.
    if (*timed_out) {
      co_return std::unexpected(
          WebSocketReceiveError{WebSocketReceiveFailure::timed_out, "no frame arrived in time"});
    }
    if (error) {
      // When close() or a failed send came first, shut() keeps that earlier reason and this one is
      // ignored.
      shut(error == websocket::error::closed ? fmt::format("closed by the peer (code {})", ws_.reason().code)
                                             : error.message());
      co_return ended();
    }
    WebSocketFrame frame{ws_.got_text(), beast::buffers_to_string(buffer_.data())};
    // Emptied after the copy, or the next read would append its message to this one.
    buffer_.consume(buffer_.size());
    co_return frame;
  }

  // Ends the connection at once: no close handshake; whatever waits ends.
  void shut(std::string detail) {
    // The first reason wins; later calls come from operations that fail because of the first.
    if (closed_) return;
    closed_ = true;
    end_detail_ = std::move(detail);
    open_ = false;
    resolver_.cancel();
    // Errors are ignored because the socket may not be connected, or not even open, at this point.
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  asio::strand<asio::any_io_executor> strand_;
  tcp::resolver resolver_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> outgoing_;
  bool writing_ = false;
  bool open_ = false;
  bool closed_ = false;
  std::string end_detail_ = "the connection is not open";
};

class BeastWebSocket final : public WebSocket {
 public:
  explicit BeastWebSocket(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  // Pending operations hold the session themselves, so it outlives this object until they have
  // ended.
  ~BeastWebSocket() override { session_->close(); }
  BeastWebSocket(const BeastWebSocket&) = delete;
  BeastWebSocket& operator=(const BeastWebSocket&) = delete;

  Task<SendResult> send_text(std::string text, std::chrono::milliseconds timeout) override {
    return session_->send_text(std::move(text), timeout);
  }
  Task<ReceiveResult> receive(std::optional<std::chrono::milliseconds> timeout) override {
    return session_->receive(timeout);
  }
  void close() override { session_->close(); }

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace

Task<Result<std::unique_ptr<WebSocket>, WebSocketOpenError>> BeastWebSocketConnector::open(
    std::string host, std::uint16_t port, std::chrono::milliseconds timeout) {
  auto session = std::make_shared<Session>(co_await asio::this_coro::executor);
  auto opened = co_await session->open(std::move(host), port, timeout);
  // A failed open has already shut the session, so it is simply dropped here.
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return std::make_unique<BeastWebSocket>(std::move(session));
}

}  // namespace quorlane::platform::linux_backend
