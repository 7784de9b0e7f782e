/*
 * Speaks the client side of the obs-websocket handshake and then carries requests over the open
 * socket. Connection::connect reads the server's first frame, answers it, and only after the
 * second frame starts receive_loop, so the socket has one reader at a time. From then on request
 * files a slot under a fresh id in Shared::waiting, sends, and sleeps on the slot until the loop
 * fills it. The mutex in Shared guards that map and the receiving flag, which fail_waiting clears
 * when reading ends. The free functions above them parse versions and messages, check hosts and
 * word the errors.
 */
#include "media/obs_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/result.hpp"
#include "wire/writer.hpp"

namespace quorlane::media::obs {

namespace {

constexpr std::string_view kInvalidUri = "failed constructing a valid URI";
constexpr std::string_view kConnectFailed = "failed to connect to the obs-websocket plugin";
constexpr std::string_view kConnectTimeout = "timeout happened before the connection could be established";
constexpr std::string_view kHandshakeFailed = "failed to execute the handshake with obs-websocket";

std::string unreachable_text(const ReplaySettings& settings, std::string_view why) {
  return fmt::format(
      "Could not reach OBS at {}:{} ({}). Open OBS Studio, then Tools → WebSocket Server Settings → Enable "
      "WebSocket server.",
      settings.obsHost, settings.obsPort, why);
}

const wire::Json* member(const wire::Json& object, std::string_view key) { return object.find(key); }

// Absent and of another type look the same to the caller; the text is copied, so it may outlive
// the JSON object it came from.
std::optional<std::string> string_member(const wire::Json& object, std::string_view key) {
  const wire::Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// Takes whole numbers only: a value the parser did not store as an integer, or one above
// INT64_MAX, counts as absent.
std::optional<std::int64_t> integer_member(const wire::Json& object, std::string_view key) {
  const wire::Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->as_u64();
    // Checked before the cast, because a larger unsigned value would turn negative and could pass
    // for some other code.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->as_i64();
  return std::nullopt;
}

// A server message: {"op": <integer>, "d": <object>}.
struct Message {
  std::int64_t op = -1;
  wire::Json data;
};

// Gives nothing for a binary frame, for text that is no JSON object, and for an object without an
// integer "op" and an object "d". connect treats that as a failed handshake, receive_loop merely
// skips the frame.
std::optional<Message> parse_message(const platform::WebSocketFrame& frame) {
  if (!frame.text) return std::nullopt;
  auto parsed = wire::parse_json(frame.data);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto op = integer_member(*parsed, "op");
  const wire::Json* data = member(*parsed, "d");
  if (!op || data == nullptr || !data->is_object()) return std::nullopt;
  return Message{*op, *data};
}

// Folds a receive error, a timeout included, into the same empty result as a malformed message,
// since the handshake reports them all alike.
std::optional<Message> parse_frame(
    const Result<platform::WebSocketFrame, platform::WebSocketReceiveError>& frame) {
  if (!frame) return std::nullopt;
  return parse_message(*frame);
}

// Builds the reply to the server's first message (op 1). The "authentication" key is left out
// altogether, not sent empty, when there is no challenge answer.
std::string identify_message(std::int64_t rpc_version, const std::optional<std::string>& authentication) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object();
  w.key("op");
  w.number(std::uint64_t{1});
  w.key("d");
  w.begin_object();
  w.key("rpcVersion");
  w.number(rpc_version);
  if (authentication) {
    w.key("authentication");
    w.string(*authentication);
  }
  // A subscription mask of 0 asks for no events, so the receive loop has little besides answers to
  // read.
  w.key("eventSubscriptions");
  w.number(std::uint64_t{0});
  w.end_object();
  w.end_object();
  return out;
}

// major.minor.patch, then "-" and a pre-release, then "+" and build data.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
  // The version exactly as received, kept for the mismatch text shown to the user.
  std::string text;
};

// Checks the dot-separated identifiers after "-" or "+": none may be empty, and each holds only
// ASCII letters, digits and hyphens. With numeric_rule an all-digit identifier may not start with
// 0 unless it is "0", so "rc.1" passes and "rc.01" does not.
bool identifier_list(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    bool digits = true;
    for (const char c : part) {
      const bool alnum =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      digits = digits && c >= '0' && c <= '9';
    }
    if (numeric_rule && digits && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<std::uint64_t> version_number(std::string_view text) {
  // At most 18 digits, so the value stays below 10^18 and the multiplication below cannot overflow
  // 64 bits. A leading zero is refused too: "0" is fine, "05" is not.
  if (text.empty() || text.size() > 18 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Peels the text from the right: build data, then pre-release, then the three numbers.
// "30.2.0-rc1+x" drops "x", stores "rc1" in pre and leaves "30.2.0" for the loop.
std::optional<Version> parse_version(std::string_view text) {
  Version v;
  v.text = std::string(text);
  std::string_view rest = text;
  // The plus sign has to be looked for first, because build data may itself contain a hyphen: in
  // "30.2.0+a-b" nothing is a pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    if (!identifier_list(rest.substr(plus + 1), false)) return std::nullopt;
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    if (!identifier_list(rest.substr(dash + 1), true)) return std::nullopt;
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
  }
  std::array<std::uint64_t, 3> parts{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto number = version_number(rest.substr(0, dot));
    if (!number) return std::nullopt;
    parts[i] = *number;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  v.major = parts[0];
  v.minor = parts[1];
  v.patch = parts[2];
  return v;
}

// What GetVersion answers, or kUndecodable.
struct VersionAnswer {
  Version obs;
  Version websocket;
  std::int64_t rpc = 0;
};

Result<VersionAnswer> read_versions(const wire::Json& data) {
  auto obs_text = string_member(data, "obsVersion");
  // The second key is tried only when the first is missing or no string.
  if (!obs_text) obs_text = string_member(data, "obsStudioVersion");
  const auto websocket_text = string_member(data, "obsWebSocketVersion");
  const auto rpc = integer_member(data, "rpcVersion");
  if (!obs_text || !websocket_text || !rpc) return std::unexpected(std::string(kUndecodable));
  auto obs_version = parse_version(*obs_text);
  auto websocket_version = parse_version(*websocket_text);
  if (!obs_version || !websocket_version) return std::unexpected(std::string(kUndecodable));
  return VersionAnswer{std::move(*obs_version), std::move(*websocket_version), *rpc};
}

// Returns the text of the first mismatch, or nothing when OBS, the plugin and the RPC version all
// fit.
std::optional<std::string> check_versions(const VersionAnswer& versions, const VersionGate& gate) {
  const Version& obs = versions.obs;
  // The minor number counts only when the majors are equal. With a gate of 30.2, 31.0.0 passes and
  // 30.1.9 fails; a pre-release such as 31.0.0-rc1 fails whatever its numbers.
  const bool obs_ok = obs.pre.empty() && (obs.major > gate.obs_major ||
                                          (obs.major == gate.obs_major && obs.minor >= gate.obs_minor));
  if (!obs_ok) {
    return fmt::format("obs studio version {} doesn't match required >={}.{}", obs.text, gate.obs_major,
                       gate.obs_minor);
  }
  const Version& ws = versions.websocket;
  // Unlike the OBS check, a higher major is refused here: with a gate of 5.5, 5.6.0 passes while
  // 6.0.0 and 5.4.9 do not. The patch number plays no part.
  const bool ws_ok = ws.pre.empty() && ws.major == gate.websocket_major && ws.minor >= gate.websocket_minor;
  if (!ws_ok) {
    return fmt::format("obs-websocket version {} doesn't match required ^{}.{}", ws.text,
                       gate.websocket_major, gate.websocket_minor);
  }
  if (versions.rpc != 1) {
    return fmt::format("RPC version 1 requested, but server negotiated version {}", versions.rpc);
  }
  return std::nullopt;
}

bool host_character(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // unreserved and sub-delims of RFC 3986 (a percent sign only before two hex digits)
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string request_status_name(std::int64_t code) {
  static constexpr std::pair<std::int64_t, std::string_view> kNames[] = {
      {0, "Unknown"},
      {10, "NoError"},
      {100, "Success"},
      {203, "MissingRequestType"},
      {204, "UnknownRequestType"},
      {205, "GenericError"},
      {206, "UnsupportedRequestBatchExecutionType"},
      {207, "NotReady"},
      {300, "MissingRequestField"},
      {301, "MissingRequestData"},
      {400, "InvalidRequestField"},
      {401, "InvalidRequestFieldType"},
      {402, "RequestFieldOutOfRange"},
      {403, "RequestFieldEmpty"},
      {404, "TooManyRequestFields"},
      {500, "OutputRunning"},
      {501, "OutputNotRunning"},
      {502, "OutputPaused"},
      {503, "OutputNotPaused"},
      {504, "OutputDisabled"},
      {505, "StudioModeActive"},
      {506, "StudioModeNotActive"},
      {600, "ResourceNotFound"},
      {601, "ResourceAlreadyExists"},
      {602, "InvalidResourceType"},
      {603, "NotEnoughResources"},
      {604, "InvalidResourceState"},
      {605, "InvalidInputKind"},
      {606, "ResourceNotConfigurable"},
      {607, "InvalidFilterKind"},
      {700, "ResourceCreationFailed"},
      {701, "ResourceActionFailed"},
      {702, "RequestProcessingFailed"},
      {703, "CannotAct"},
  };
  for (const auto& [value, name] : kNames) {
    if (value == code) return std::string(name);
  }
  return std::to_string(code);
}

std::string password_unreadable_text(const ReplaySettings& settings) {
  return fmt::format(
      "OBS at {}:{} asks for a password, and the password cannot be read: the key it was sealed with is not "
      "available. Enter the OBS password again in the settings.",
      settings.obsHost, settings.obsPort);
}

// The second hash runs over the Base64 text of the first digest, not over its raw bytes, with the
// challenge appended. Salt and challenge go in as the text the server sent, without being decoded.
std::string challenge_response(std::string_view password, std::string_view salt, std::string_view challenge) {
  const std::string secret =
      platform::base64_encode(platform::sha256(std::string(password) + std::string(salt)));
  return platform::base64_encode(platform::sha256(secret + std::string(challenge)));
}

// Characters that would end or split the host part of the URI, such as "/", "?", "@" or a bare
// ":", are refused; a colon is accepted only inside brackets.
bool valid_ws_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    for (const char c : host.substr(1, host.size() - 2)) {
      if (!hex_digit(c) && c != ':' && c != '.') return false;
    }
    return true;
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      // Both hex digits must lie within the string: "%41" has its last digit at index 2 of 3 and
      // passes, while "a%4" would need index 3 and fails.
      if (i + 2 >= host.size() || !hex_digit(host[i + 1]) || !hex_digit(host[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!host_character(host[i])) return false;
  }
  return true;
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string lower(host);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower.ends_with('.')) lower.pop_back();  // a fully qualified name
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  if (lower == "::1" || lower == "0:0:0:0:0:0:0:1") return true;
  std::string_view v4 = lower;
  if (v4.starts_with("::ffff:")) v4.remove_prefix(7);
  // Dotted decimal with four parts, the first 127.
  int parts = 0;
  std::size_t at = 0;
  while (at <= v4.size()) {
    // With no further dot the part runs to the end of the text. at then becomes size + 1, which
    // ends the loop; a text ending in a dot gives an empty part instead and is refused.
    const std::size_t dot = std::min(v4.find('.', at), v4.size());
    const std::string_view part = v4.substr(at, dot - at);
    if (part.empty() || part.size() > 3) return false;
    unsigned value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    at = dot + 1;
  }
  return parts == 4;
}

Connection::Connection(std::shared_ptr<Shared> shared, Timeouts timeouts, std::string host)
    : shared_(std::move(shared)), timeouts_(timeouts), host_(std::move(host)) {}

// Closing is all that is done here; the receive task has its own reference to Shared, so the
// socket object stays alive until that task is finished with it.
Connection::~Connection() { shared_->socket->close(); }

// Runs in a fixed order: host check, open, Hello (op 0), Identify, Identified (op 2), receive
// task, version check. The settings are taken by value, so they last across each suspension, but
// the connector is a reference and must outlive the task.
platform::Task<Result<std::unique_ptr<Connection>>> Connection::connect(
    platform::WebSocketConnector& connector, ReplaySettings settings, Options options,
    bool password_unreadable) {
  const auto fail = [&](std::string_view why) { return std::unexpected(unreachable_text(settings, why)); };
  if (!valid_ws_host(settings.obsHost)) co_return fail(kInvalidUri);
  auto opened = co_await connector.open(settings.obsHost, settings.obsPort, options.timeouts.open);
  if (!opened) {
    co_return fail(opened.error().kind == platform::WebSocketOpenFailure::timed_out ? kConnectTimeout
                                                                                    : kConnectFailed);
  }
  std::unique_ptr<platform::WebSocket> socket = std::move(*opened);

  const auto hello = parse_frame(co_await socket->receive(options.timeouts.handshake));
  if (!hello || hello->op != 0) co_return fail(kHandshakeFailed);
  const auto rpc_version = integer_member(hello->data, "rpcVersion");
  if (!rpc_version) co_return fail(kHandshakeFailed);
  std::optional<std::string> authentication;
  const wire::Json* auth = member(hello->data, "authentication");
  // Decided before anything is sent, and worded differently from the other failures, because the
  // remedy is to enter the password again rather than to start OBS. A server that wants no
  // password is not affected.
  if (auth != nullptr && !settings.obsPassword && password_unreadable) {
    co_return std::unexpected(password_unreadable_text(settings));
  }
  // If the server asks and no password is set, the reply goes out without an answer, and the
  // server's reaction decides the outcome in the Identified step.
  if (auth != nullptr && settings.obsPassword) {
    const auto challenge = string_member(*auth, "challenge");
    const auto salt = string_member(*auth, "salt");
    if (!challenge || !salt) co_return fail(kHandshakeFailed);
    authentication = challenge_response(*settings.obsPassword, *salt, *challenge);
  }
  if (!co_await socket->send_text(identify_message(*rpc_version, authentication), options.timeouts.send)) {
    co_return fail(kHandshakeFailed);
  }
  const auto identified = parse_frame(co_await socket->receive(options.timeouts.handshake));
  if (!identified || identified->op != 2) co_return fail(kHandshakeFailed);

  auto shared = std::make_shared<Shared>();
  shared->socket = std::move(socket);
  // Started only now, since two receives on one socket would compete for the handshake frames. It
  // has to run before the first request, whose slot nothing else fills, and it gets its copy of
  // shared before the pointer is moved into the connection.
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, receive_loop(shared),
                        boost::asio::detached);
  std::unique_ptr<Connection> connection(
      new Connection(std::move(shared), options.timeouts, settings.obsHost));
  // From here on each early return destroys the connection, whose destructor closes the socket and
  // so ends the receive task.
  auto versions_answer = co_await connection->request("GetVersion");
  if (!versions_answer) co_return fail(versions_answer.error());
  auto versions = read_versions(*versions_answer);
  if (!versions) co_return fail(versions.error());
  if (auto mismatch = check_versions(*versions, options.gate)) co_return fail(*mismatch);
  co_return connection;
}

// Several requests may be under way on one connection, and their answers may come in any order, as
// each waits on its own slot. The Connection must stay alive until the task is done, because
// members are used after the waits.
platform::Task<Result<wire::Json>> Connection::request(std::string type,
                                                       std::optional<std::chrono::milliseconds> within) {
  const std::string id = std::to_string(next_id_.fetch_add(1));
  std::string message;
  {
    wire::JsonWriter w(message);
    w.begin_object();
    w.key("op");
    w.number(std::uint64_t{6});
    w.key("d");
    w.begin_object();
    w.key("requestId");
    w.string(id);
    w.key("requestType");
    w.string(type);
    w.end_object();
    w.end_object();
  }
  platform::Handoff<Answer> slot;
  {
    std::lock_guard hold(shared_->mutex);
    // Tested under the same lock that fail_waiting takes to clear the flag. A request is thus
    // either refused here or in the map in time to be failed with the others; it cannot be added
    // after the map was emptied.
    if (!shared_->receiving) co_return std::unexpected(std::string(kSendSideClosed));
    // Registered before sending, or a quick answer could arrive while its id is still unknown and
    // be dropped. The map holds a copy of the slot, and filling that copy is what wakes the wait
    // below.
    shared_->waiting.emplace(id, slot);
  }
  // Needed on the paths where no answer removed the entry; otherwise it would stay in the map
  // until the connection ends. Erasing an id the loop has just taken out does nothing.
  const auto forget = [&] {
    std::lock_guard hold(shared_->mutex);
    shared_->waiting.erase(id);
  };
  // The socket takes one frame at a time: it is the lock of the sending side.
  if (!co_await shared_->socket->send_text(std::move(message), timeouts_.send)) {
    forget();
    co_return std::unexpected(std::string(kSendFailed));
  }
  // Bounds the wait for the answer alone; sending has its own timeout, so the call as a whole can
  // take the sum of both.
  const std::chrono::milliseconds bound = within.value_or(timeouts_.request);
  auto got = co_await slot.wait(bound);
  if (!got) {
    forget();
    co_return std::unexpected(
        fmt::format("the obs-websocket plugin did not answer {} within {} ms", type, bound.count()));
  }
  // Looked at before ok, which is also false in an answer made by fail_waiting and would otherwise
  // be reported as an API error.
  if (got->ended) co_return std::unexpected(std::string(kSendSideClosed));
  if (!got->ok) co_return std::unexpected("API error: " + request_status_name(got->code));
  co_return std::move(got->data);
}

bool Connection::ended() const {
  std::lock_guard hold(shared_->mutex);
  return !shared_->receiving;
}

// Reads without a time limit until a receive fails. It is static and holds Shared instead of the
// Connection, so it can finish its last round after the Connection is gone.
platform::Task<void> Connection::receive_loop(std::shared_ptr<Shared> shared) {
  while (true) {
    auto frame = co_await shared->socket->receive(std::nullopt);
    if (!frame) break;
    const auto message = parse_message(*frame);
    // Only responses (op 7) matter; a frame that cannot be parsed or has another op is passed over
    // and does not end the connection.
    if (!message || message->op != 7) continue;
    const auto id = string_member(message->data, "requestId");
    const wire::Json* status = member(message->data, "requestStatus");
    if (!id || status == nullptr) continue;
    Answer answer;
    const wire::Json* result = member(*status, "result");
    answer.ok = result != nullptr && result->is_boolean() && result->as_bool();
    // A missing code becomes 0, which request_status_name renders as "Unknown".
    answer.code = integer_member(*status, "code").value_or(0);
    if (const wire::Json* data = member(message->data, "responseData")) answer.data = *data;
    std::optional<platform::Handoff<Answer>> slot;
    {
      std::lock_guard hold(shared->mutex);
      const auto it = shared->waiting.find(*id);
      // Usually a late answer whose request has timed out and forgotten its id.
      if (it == shared->waiting.end()) continue;
      slot = it->second;
      // Taken out under the lock, so a second answer with the same id finds nothing; the slot is
      // filled after the lock is released.
      shared->waiting.erase(it);
    }
    (void)slot->fill(std::move(answer));
  }
  fail_waiting(*shared);
}

// Wakes each request still waiting, so that none sits out its full timeout on a dead connection.
void Connection::fail_waiting(Shared& shared) {
  std::map<std::string, platform::Handoff<Answer>> waiting;
  {
    std::lock_guard hold(shared.mutex);
    shared.receiving = false;
    // Emptied in the same locked section that clears receiving, while the slots are filled outside
    // it, so a woken request can take the mutex without blocking on this loop.
    waiting.swap(shared.waiting);
  }
  for (auto& [id, slot] : waiting) {
    Answer ended;
    ended.ended = true;
    (void)slot.fill(std::move(ended));
  }
}

}  // namespace quorlane::media::obs
