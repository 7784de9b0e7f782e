#pragma once
// The client of OBS Studio's websocket server (obs-websocket protocol 5):
// one connection per command, identified (with the challenge answer when
// OBS asks for a password) and version-checked before it is handed out;
// requests matched to their answers by id by a receive task of the
// connection's own. Every wait is bounded and suspends the waiting task
// (no thread is held). The network is the platform's WebSocketConnector.
//
// Texts: every failure to connect is the one user text "Could not reach OBS
// at <host>:<port> (<why>). Open OBS Studio, then Tools → WebSocket Server
// Settings → Enable WebSocket server."; a failed request is one of the
// descriptions below. The password appears in no text and no log.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "media/media_records.hpp"
#include "platform/task.hpp"
#include "platform/websocket.hpp"
#include "wire/reader.hpp"

namespace quorlane::media::obs {

// The OBS and obs-websocket versions that are accepted. The program takes
// the defaults; tests of a real but older OBS lower them.
struct VersionGate {
  std::uint32_t obs_major = 30;  // OBS Studio >= obs_major.obs_minor
  std::uint32_t obs_minor = 2;
  std::uint32_t websocket_major = 5;  // obs-websocket ^websocket_major.websocket_minor
  std::uint32_t websocket_minor = 5;
};

struct Timeouts {
  std::chrono::milliseconds open{30'000};       // resolve, connect and upgrade
  std::chrono::milliseconds handshake{10'000};  // each of Hello and Identified
  std::chrono::milliseconds request{30'000};    // one request's answer
  std::chrono::milliseconds send{10'000};       // one frame out
};

struct Options {
  VersionGate gate;
  Timeouts timeouts;
};

// The descriptions of a failed request.
inline constexpr std::string_view kSendFailed = "failed to send message to the obs-websocket plugin";
inline constexpr std::string_view kSendSideClosed = "send side is closed";
inline constexpr std::string_view kUndecodable = "the response message could not be deserialized";

// What a connection to an OBS that asks for a password fails with when the
// stored password cannot be read.
[[nodiscard]] std::string password_unreadable_text(const ReplaySettings& settings);

// The name obs-websocket gives a request status code ("OutputRunning" for
// 500); the code in decimal for one it does not name.
[[nodiscard]] std::string request_status_name(std::int64_t code);

// The obs-websocket challenge answer: Base64(SHA-256(Base64(SHA-256(
// password + salt)) + challenge)).
[[nodiscard]] std::string challenge_response(std::string_view password, std::string_view salt,
                                             std::string_view challenge);

// Whether "ws://<host>:<port>" is a URI (a host of URI host characters, or
// a bracketed IPv6 literal).
[[nodiscard]] bool valid_ws_host(std::string_view host);

// Whether a host names this machine's loopback: "localhost" (and names
// under ".localhost"), an IPv4 address of 127.0.0.0/8, or ::1 (bracketed
// or not, also as ::ffff:127.x.y.z). Any other host may be another machine.
[[nodiscard]] bool is_loopback_host(std::string_view host);

class Connection {
 public:
  // Closes the socket; the receive task ends with it.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens, identifies and checks a connection to the server of `settings`.
  // With `password_unreadable` (a password is stored but cannot be read
  // here, so `settings` has none), a server that asks for a password is
  // answered with password_unreadable_text. The receive task runs on the
  // calling task's executor.
  static platform::Task<Result<std::unique_ptr<Connection>>> connect(platform::WebSocketConnector& connector,
                                                                     ReplaySettings settings, Options options,
                                                                     bool password_unreadable = false);

  // Sends one request without data and waits for its answer: the answer's
  // `responseData` (null when it has none), or the failure's description.
  // The wait is the connection's request timeout, or `within` when given.
  platform::Task<Result<wire::Json>> request(std::string type,
                                             std::optional<std::chrono::milliseconds> within = std::nullopt);

  // The host of the settings it was opened with.
  [[nodiscard]] const std::string& host() const { return host_; }

  // Whether the connection has ended (OBS closed it, or reading failed):
  // every request from now on fails with kSendSideClosed.
  [[nodiscard]] bool ended() const;

 private:
  struct Answer {
    bool ended = false;  // the connection ended before the answer came
    bool ok = false;
    std::int64_t code = 0;
    wire::Json data;
  };
  // What the connection shares with its receive task, which may outlive it
  // for a moment.
  struct Shared {
    std::unique_ptr<platform::WebSocket> socket;
    mutable std::mutex mutex;
    std::map<std::string, platform::Handoff<Answer>> waiting;  // under mutex
    bool receiving = true;                                     // under mutex
  };

  Connection(std::shared_ptr<Shared> shared, Timeouts timeouts, std::string host);
  static platform::Task<void> receive_loop(std::shared_ptr<Shared> shared);
  static void fail_waiting(Shared& shared);

  std::shared_ptr<Shared> shared_;
  Timeouts timeouts_;
  std::string host_;
  std::atomic<std::uint64_t> next_id_{1};
};

// Decodes `responseData` as the record T (unknown members skipped); a
// missing or mistyped field gives kUndecodable.
template <class T>
Result<T> decode_response(const Result<wire::Json>& answer);

}  // namespace quorlane::media::obs

#include "platform/result.hpp"
#include "wire/record.hpp"

namespace quorlane::media::obs {

template <class T>
Result<T> decode_response(const Result<wire::Json>& answer) {
  if (!answer) return std::unexpected(answer.error());
  auto decoded = wire::read_value<T>(*answer);
  if (!decoded) return std::unexpected(std::string(kUndecodable));
  return *decoded;
}

}  // namespace quorlane::media::obs
