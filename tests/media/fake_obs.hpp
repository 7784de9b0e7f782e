/*
 * Plays the server's side of a connection inside the client's own calls. open() hands out a Socket
 * that refers back to the FakeObs, and each text sent goes through handle(), which records it and
 * pushes any reply into the same socket before send_text returns. receive() then takes a queued
 * frame or leaves a waiter for the next push or close to fill. The server's mutex guards the
 * record and the choice of an answer, each socket's mutex its queue, waiter and closed flag, and
 * neither is held while the other is taken. The FakeObs must outlive its sockets, and its public
 * settings are written without the lock, so set them before the client runs.
 */
#pragma once
// An OBS websocket server in memory, for the OBS client and the replay
// commands: it says Hello (with a challenge when it has a password),
// checks Identify, and answers requests from a table the test fills. Its
// sockets wait as the platform's do: suspended, holding no thread.

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/task.hpp"
#include "platform/websocket.hpp"
#include "wire/reader.hpp"
#include "wire/writer.hpp"

namespace quorlane::testing {

// handle() looks at silent first, then at close, and builds a reply from code and data when
// neither is set.
struct FakeAnswer {
  int code = 100;                   // 100: success
  std::optional<std::string> data;  // the responseData JSON text
  bool silent = false;              // never answers
  bool close = false;               // closes the connection instead
};

// A refusal with this status code.
inline FakeAnswer refused(int code) {
  FakeAnswer answer;
  answer.code = code;
  return answer;
}
// Success with this responseData.
inline FakeAnswer answered(std::string data) {
  FakeAnswer answer;
  answer.data = std::move(data);
  return answer;
}
inline FakeAnswer silent() {
  FakeAnswer answer;
  answer.silent = true;
  return answer;
}
inline FakeAnswer closes() {
  FakeAnswer answer;
  answer.close = true;
  return answer;
}

class FakeObs final : public platform::WebSocketConnector {
 public:
  std::optional<std::string> password;
  std::string obs_version = "31.0.0";
  std::string websocket_version = "5.5.0";
  int rpc_version = 1;
  bool say_hello = true;
  // When set, open() fails with this error and the attempt is not counted in connections.
  std::optional<platform::WebSocketOpenError> refuse;
  // Answers by request type; a type with a list answers its entries in turn
  // (the last one again once they run out).
  std::map<std::string, std::vector<FakeAnswer>> answers;
  // The answer is already chosen when this runs, so a set() from here counts from the next request
  // of that type. The lock is not held, so seen() may be called too.
  std::function<void(const std::string& type)> on_request;  // runs before the answer

  struct Seen {
    std::vector<std::string> types;     // every request type, in order
    std::vector<std::string> ids;       // their requestIds
    std::vector<std::string> identify;  // the Identify messages
    int connections = 0;
  };
  // Copies under the lock, so a test can look at the record while sockets are still in use.
  Seen seen() {
    std::lock_guard hold(mutex_);
    return seen_;
  }
  // Replaces the type's whole list with one entry; a single entry is not used up, so it answers
  // each later request as well.
  void set(const std::string& type, FakeAnswer answer) { answers[type] = {std::move(answer)}; }
  // The replay buffer runs, and a save leaves `file` ("matroska", made as
  // files usually are) as the one OBS names next as its last replay; its
  // folder is OBS's recording folder.
  void saves_replay_to(const std::filesystem::path& file) {
    set("GetReplayBufferStatus", answered(R"({"outputActive":true})"));
    set("GetRecordDirectory",
        answered(wire::dump_json(wire::Json::object({{"recordDirectory", file.parent_path().string()}}))));
    // The switch comes with the second ask, not with the save: a client that asks once before
    // saving gets the empty path, and the file from then on.
    answers["GetLastReplayBufferReplay"] = {
        answered(R"({"savedReplayPath":""})"),
        answered(wire::dump_json(wire::Json::object({{"savedReplayPath", file.string()}})))};
    // Takes the place of an earlier on_request. The path is captured by value because the function
    // outlives this call.
    on_request = [file](const std::string& type) {
      if (type != "SaveReplayBuffer") return;
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << "matroska";
    };
  }

  platform::Task<std::expected<std::unique_ptr<platform::WebSocket>, platform::WebSocketOpenError>> open(
      std::string, std::uint16_t, std::chrono::milliseconds) override {
    if (refuse) co_return std::unexpected(*refuse);
    {
      std::lock_guard hold(mutex_);
      ++seen_.connections;
    }
    co_return std::make_unique<Socket>(*this);
  }

 private:
  // Fixed values, so expected_auth() gives the same result for a password in each run.
  static constexpr const char* kSalt = "c2FsdA==";
  static constexpr const char* kChallenge = "Y2hhbGxlbmdl";

  class Socket final : public platform::WebSocket {
   public:
    explicit Socket(FakeObs& server) : server_(server) {
      // Pushed while no receive can be waiting yet, so the hello is queued and becomes the first
      // frame read.
      if (server_.say_hello) push(server_.hello());
    }
    platform::Task<std::expected<void, std::string>> send_text(std::string text,
                                                               std::chrono::milliseconds) override {
      {
        std::lock_guard hold(mutex_);
        if (closed_) co_return std::unexpected(std::string("closed"));
      }
      // Runs after the lock is released, since the reply comes back through push() or close(),
      // which take the same non-recursive mutex. The send succeeds even when handling closes the
      // socket; the client finds out on a later call.
      server_.handle(text, *this);
      co_return std::expected<void, std::string>{};
    }
    platform::Task<std::expected<platform::WebSocketFrame, platform::WebSocketReceiveError>> receive(
        std::optional<std::chrono::milliseconds> timeout) override {
      using Failure = platform::WebSocketReceiveFailure;
      platform::Handoff<std::optional<platform::WebSocketFrame>> next;  // none: closed
      {
        std::lock_guard hold(mutex_);
        // Looked at before closed_, so frames queued before a close are still delivered.
        if (!frames_.empty()) {
          auto frame = std::move(frames_.front());
          frames_.pop_front();
          co_return frame;
        }
        if (closed_) co_return std::unexpected(platform::WebSocketReceiveError{Failure::ended, "closed"});
        // Stored under the lock that found the queue empty, so no push can slip in between and
        // leave its frame unseen. There is one slot, so one receive may be pending at a time.
        waiter_ = next;
      }
      auto got = co_await next.wait(timeout);
      if (!got) {
        // A timeout ends the connection: later sends fail, and the waiter nobody awaits any more
        // is dropped.
        close();
        co_return std::unexpected(platform::WebSocketReceiveError{Failure::timed_out, ""});
      }
      if (!*got) co_return std::unexpected(platform::WebSocketReceiveError{Failure::ended, "closed"});
      co_return std::move(**got);
    }
    void close() override {
      std::optional<platform::Handoff<std::optional<platform::WebSocketFrame>>> waiter;
      {
        std::lock_guard hold(mutex_);
        closed_ = true;
        // Moved out under the lock and filled after it, so whatever fill() sets going does not
        // meet a held mutex. A second close finds no waiter.
        waiter.swap(waiter_);
      }
      if (waiter) (void)waiter->fill(std::nullopt);
    }
    void push(std::string text) {
      std::optional<platform::Handoff<std::optional<platform::WebSocketFrame>>> waiter;
      {
        std::lock_guard hold(mutex_);
        if (closed_) return;
        if (!waiter_) {
          frames_.push_back({true, std::move(text)});
          return;
        }
        waiter.swap(waiter_);
      }
      (void)waiter->fill(platform::WebSocketFrame{true, std::move(text)});
    }

   private:
    FakeObs& server_;
    std::mutex mutex_;
    std::deque<platform::WebSocketFrame> frames_;
    std::optional<platform::Handoff<std::optional<platform::WebSocketFrame>>> waiter_;
    bool closed_ = false;
  };

  std::string hello() const {
    std::string auth;
    if (password)
      auth =
          std::string(R"(,"authentication":{"challenge":")") + kChallenge + R"(","salt":")" + kSalt + "\"}";
    return R"({"op":0,"d":{"obsWebSocketVersion":")" + websocket_version + R"(","rpcVersion":)" +
           std::to_string(rpc_version) + auth + "}}";
  }

  // Needs a password, so callers check for one first. The second hash runs over the base64 text of
  // the first, with the challenge appended.
  std::string expected_auth() const {
    const std::string secret = platform::base64_encode(platform::sha256(*password + kSalt));
    return platform::base64_encode(platform::sha256(secret + kChallenge));
  }

  // Op 1 is Identify and gets op 2, op 6 is a request and gets op 7, and other ops are ignored.
  // Text that is not JSON closes the socket. Requests are answered whether or not an Identify came
  // first.
  void handle(const std::string& text, Socket& socket) {
    auto message = wire::parse_json(text);
    if (!message) return socket.close();
    const auto op = (*message)["op"].as_u64();
    const wire::Json& d = (*message)["d"];
    if (op == 1) {
      {
        std::lock_guard hold(mutex_);
        // Recorded before the check, so refused attempts show up in seen() as well.
        seen_.identify.push_back(text);
      }
      if (password && (!d.contains("authentication") || d["authentication"] != expected_auth())) {
        return socket.close();
      }
      return socket.push(R"({"op":2,"d":{"negotiatedRpcVersion":1}})");
    }
    if (op != 6) return;
    const std::string type(d["requestType"].as_string());
    const std::string id(d["requestId"].as_string());
    // A type without an entry keeps this default: success with code 100 and no responseData.
    FakeAnswer answer;
    {
      std::lock_guard hold(mutex_);
      seen_.types.push_back(type);
      seen_.ids.push_back(id);
      if (type == "GetVersion" && !answers.contains(type)) {
        answer.data = R"({"obsVersion":")" + obs_version + R"(","obsWebSocketVersion":")" +
                      websocket_version + R"(","rpcVersion":)" + std::to_string(rpc_version) + "}";
      } else if (auto it = answers.find(type); it != answers.end() && !it->second.empty()) {
        // Copied, not moved, as the last entry has to stay. With entries A and B the requests get
        // A, B, B and so on.
        answer = it->second.front();
        if (it->second.size() > 1) it->second.erase(it->second.begin());
      }
    }
    if (on_request) on_request(type);
    if (answer.silent) return;
    if (answer.close) return socket.close();
    std::string reply = R"({"op":7,"d":{"requestType":")" + type + R"(","requestId":")" + id +
                        R"(","requestStatus":{"result":)" + (answer.code == 100 ? "true" : "false") +
                        R"(,"code":)" + std::to_string(answer.code) + "}";
    // Spliced in as it stands, so data must already be JSON text; a plain word would make the
    // whole reply unreadable.
    if (answer.data) reply += R"(,"responseData":)" + *answer.data;
    reply += "}}";
    socket.push(std::move(reply));
  }

  std::mutex mutex_;
  Seen seen_;
};

}  // namespace quorlane::testing
