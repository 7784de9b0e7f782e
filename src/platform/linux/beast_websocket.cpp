#include "platform/linux/beast_websocket.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <thread>

#include "platform/thread_name.hpp"

namespace quorlane::platform::linux_backend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

struct BeastWebSocketConnector::Io {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;

  Io() {
    thread = std::thread([this] {
      set_current_thread_name("quorlane-ws");
      context.run();
    });
  }
  ~Io() {
    work.reset();
    context.stop();
    thread.join();
  }
};

namespace {

constexpr std::size_t kMaxMessageBytes = 64U << 20;

// One connection. Every member of the stream is touched only on the I/O
// thread; the frames read and the end are handed over under `mutex`.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(BeastWebSocketConnector::Io& io) : io_(&io), resolver_(io.context), ws_(io.context) {}

  using OpenResult = std::expected<void, WebSocketOpenError>;

  void start_open(std::string host, std::uint16_t port, std::shared_ptr<std::promise<OpenResult>> done) {
    asio::post(io_->context, [self = shared_from_this(), host = std::move(host), port, done]() mutable {
      self->resolve(std::move(host), port, std::move(done));
    });
  }

  std::expected<void, std::string> send_text(std::string_view text, std::chrono::milliseconds timeout) {
    {
      std::lock_guard hold(mutex_);
      if (ended_) return std::unexpected(fmt::format("the connection is closed ({})", end_detail_));
    }
    auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto result = done->get_future();
    asio::post(io_->context, [self = shared_from_this(), message = std::make_shared<std::string>(text), done] {
      if (self->writing_) {
        done->set_value(std::unexpected(std::string("an earlier send has not finished")));
        return;
      }
      if (!self->open_) {
        done->set_value(std::unexpected(std::string("the connection is closed")));
        return;
      }
      self->writing_ = true;
      self->ws_.text(true);
      self->ws_.async_write(asio::buffer(*message), [self, message, done](beast::error_code ec, std::size_t) {
        self->writing_ = false;
        if (ec) {
          done->set_value(std::unexpected(ec.message()));
        } else {
          done->set_value({});
        }
      });
    });
    if (result.wait_for(timeout) != std::future_status::ready) {
      close();
      return std::unexpected(std::string("the send timed out"));
    }
    return result.get();
  }

  std::expected<WebSocketFrame, WebSocketReceiveError> receive(std::chrono::milliseconds timeout) {
    std::unique_lock hold(mutex_);
    if (!ready_.wait_for(hold, timeout, [this] { return !frames_.empty() || ended_; })) {
      return std::unexpected(WebSocketReceiveError{WebSocketReceiveFailure::timed_out, "no frame arrived in time"});
    }
    if (!frames_.empty()) {
      WebSocketFrame frame = std::move(frames_.front());
      frames_.pop_front();
      return frame;
    }
    return std::unexpected(WebSocketReceiveError{WebSocketReceiveFailure::ended, end_detail_});
  }

  void close() {
    end("closed by this side");
    asio::post(io_->context, [self = shared_from_this()] {
      beast::error_code ignored;
      self->resolver_.cancel();
      self->open_ = false;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

 private:
  void resolve(std::string host, std::uint16_t port, std::shared_ptr<std::promise<OpenResult>> done) {
    host_header_ = fmt::format("{}:{}", host, port);
    resolver_.async_resolve(
        host, std::to_string(port),
        [self = shared_from_this(), done](beast::error_code ec, const tcp::resolver::results_type& results) {
          if (ec) return self->fail_open(*done, fmt::format("resolve: {}", ec.message()));
          if (self->closed_early()) return self->fail_open(*done, "closed");
          beast::get_lowest_layer(self->ws_).async_connect(
              results, [self, done](beast::error_code connect_error, const tcp::endpoint&) {
                if (connect_error) return self->fail_open(*done, fmt::format("connect: {}", connect_error.message()));
                if (self->closed_early()) return self->fail_open(*done, "closed");
                self->handshake(done);
              });
        });
  }

  void handshake(const std::shared_ptr<std::promise<OpenResult>>& done) {
    ws_.read_message_max(kMaxMessageBytes);
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(boost::beast::http::field::user_agent, "quorlane-companion");
    }));
    ws_.async_handshake(host_header_, "/", [self = shared_from_this(), done](beast::error_code ec) {
      if (ec) return self->fail_open(*done, fmt::format("upgrade: {}", ec.message()));
      if (self->closed_early()) return self->fail_open(*done, "closed");
      self->open_ = true;
      done->set_value({});
      self->read_next();
    });
  }

  void fail_open(std::promise<OpenResult>& done, std::string detail) {
    end(detail);
    done.set_value(std::unexpected(WebSocketOpenError{WebSocketOpenFailure::unreachable, std::move(detail)}));
  }

  bool closed_early() {
    std::lock_guard hold(mutex_);
    return ended_;
  }

  void read_next() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->open_ = false;
        if (ec == websocket::error::closed) {
          self->end(fmt::format("closed by the peer (code {})", self->ws_.reason().code));
        } else {
          self->end(ec.message());
        }
        return;
      }
      WebSocketFrame frame{self->ws_.got_text(), beast::buffers_to_string(self->buffer_.data())};
      self->buffer_.consume(self->buffer_.size());
      {
        std::lock_guard hold(self->mutex_);
        self->frames_.push_back(std::move(frame));
      }
      self->ready_.notify_all();
      self->read_next();
    });
  }

  void end(std::string detail) {
    {
      std::lock_guard hold(mutex_);
      if (ended_) return;
      ended_ = true;
      end_detail_ = std::move(detail);
    }
    ready_.notify_all();
  }

  BeastWebSocketConnector::Io* io_;  // the connector's, which outlives its connections
  // I/O thread only.
  tcp::resolver resolver_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::string host_header_;
  bool open_ = false;
  bool writing_ = false;
  // Shared with the callers.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<WebSocketFrame> frames_;
  bool ended_ = false;
  std::string end_detail_;
};

class BeastWebSocket final : public WebSocket {
 public:
  explicit BeastWebSocket(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  ~BeastWebSocket() override { session_->close(); }

  std::expected<void, std::string> send_text(std::string_view text, std::chrono::milliseconds timeout) override {
    return session_->send_text(text, timeout);
  }
  std::expected<WebSocketFrame, WebSocketReceiveError> receive(std::chrono::milliseconds timeout) override {
    return session_->receive(timeout);
  }
  void close() override { session_->close(); }

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace

BeastWebSocketConnector::BeastWebSocketConnector() : io_(std::make_unique<Io>()) {}

BeastWebSocketConnector::~BeastWebSocketConnector() = default;

std::expected<std::unique_ptr<WebSocket>, WebSocketOpenError> BeastWebSocketConnector::open(
    std::string_view host, std::uint16_t port, std::chrono::milliseconds timeout) {
  auto session = std::make_shared<Session>(*io_);
  auto done = std::make_shared<std::promise<Session::OpenResult>>();
  auto opened = done->get_future();
  session->start_open(std::string(host), port, done);
  if (opened.wait_for(timeout) != std::future_status::ready) {
    session->close();
    return std::unexpected(WebSocketOpenError{WebSocketOpenFailure::timed_out,
                                              fmt::format("not open after {} ms", timeout.count())});
  }
  auto result = opened.get();
  if (!result) {
    session->close();
    return std::unexpected(result.error());
  }
  return std::make_unique<BeastWebSocket>(std::move(session));
}

}  // namespace quorlane::platform::linux_backend
