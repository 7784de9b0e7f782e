/*
 * Talks to QEMU's monitor over a non-blocking Unix socket, one JSON value per line. qmp_connect
 * opens the socket, reads the greeting and negotiates capabilities; after that qmp_execute writes
 * a request and reads lines until a reply turns up, and qmp_monitor_command wraps a text command
 * in such a request. The waits go through wait_until with an absolute deadline, so slow or
 * scattered bytes cannot stretch an exchange. Bytes received past a line stay in the client's
 * buffer for the next read.
 */
#include "mobile/qmp/qmp_client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"
#include "platform/wait_check.hpp"
#include "wire/writer.hpp"

namespace quorlane::mobile {

namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 8 * 1024;

// Waits for `events` on `fd` until `deadline`: 1 ready, 0 timed out, -1
// failed (errno set).
int wait_until(int fd, short events, Steady::time_point deadline) {
  for (;;) {
    // Rounding up keeps a remainder such as 0.4 ms from becoming a zero wait, which would report a
    // timeout before the deadline. The clamp below matters once the deadline has passed: poll
    // takes a negative timeout as "wait forever".
    const auto left = std::chrono::ceil<milliseconds>(deadline - Steady::now()).count();
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left)));
    // A signal restarts the wait with the time left computed anew, so repeated signals do not move
    // the deadline.
    if (ready < 0 && errno == EINTR) continue;
    return ready < 0 ? -1 : (ready == 0 ? 0 : 1);
  }
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && json_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && json_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// Serves a line already buffered without touching the socket, even when the deadline has passed.
// Otherwise it gathers chunks until a line feed or the end of the stream.
Result<wire::Json> QmpClient::read_line(Deadline deadline) {
  std::size_t newline = buffer_.find('\n');
  while (newline == std::string::npos && !at_end_) {
    if (buffer_.size() > kMaxQmpLine)
      return std::unexpected(fmt::format("qmp read: a line longer than {} bytes", kMaxQmpLine));
    const int ready = wait_until(fd_.get(), POLLIN, deadline);
    if (ready <= 0)
      return std::unexpected("qmp read: " + platform::os_error_text(ready == 0 ? ETIMEDOUT : errno));
    char chunk[kReadChunk];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n < 0) {
      // The socket is non-blocking, so a wakeup without data lands here and goes back to waiting
      // under the same deadline.
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected("qmp read: " + platform::last_os_error_text());
    }
    if (n == 0) {
      // Remembered across calls: once the buffer is drained, a later call parses an empty text and
      // fails, which also ends the reply loop in qmp_execute.
      at_end_ = true;
      break;
    }
    // Only the new bytes are searched, as the older ones are known to hold no line feed.
    const std::size_t searched = buffer_.size();
    buffer_.append(chunk, static_cast<std::size_t>(n));
    newline = buffer_.find('\n', searched);
  }
  // At the end of the stream the rest (perhaps nothing) is the last line.
  const std::size_t taken = newline == std::string::npos ? buffer_.size() : newline + 1;
  // Catches a line whose line feed arrived in the same chunk that took it past the limit. The
  // extra 1 is the line feed: 1048576 bytes plus the feed still pass.
  if (taken > kMaxQmpLine + 1)
    return std::unexpected(fmt::format("qmp read: a line longer than {} bytes", kMaxQmpLine));
  std::string line = buffer_.substr(0, taken);
  // The line leaves the buffer before it is checked, so a line that is not UTF-8 or not JSON is
  // not read again by the next call.
  buffer_.erase(0, taken);
  if (!platform::is_valid_utf8(line))
    return std::unexpected(std::string("qmp read: stream did not contain valid UTF-8"));
  auto value = wire::parse_json(trim(line));
  if (!value) return std::unexpected("qmp parse: " + value.error());
  return std::move(*value);
}

Status QmpClient::write_line(std::string_view line, Deadline deadline) {
  std::size_t sent = 0;
  while (sent < line.size()) {
    const int ready = wait_until(fd_.get(), POLLOUT, deadline);
    if (ready <= 0)
      return std::unexpected("qmp write: " + platform::os_error_text(ready == 0 ? ETIMEDOUT : errno));
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error here; without it SIGPIPE would by
    // default end the whole process. A send may take only part of the line, hence the offset.
    const ssize_t n = ::send(fd_.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected("qmp write: " + platform::last_os_error_text());
    }
    if (n == 0) return std::unexpected(std::string("qmp write: failed to write whole buffer"));
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

// A connected socket to `socket_path`, within `bound`.
Result<platform::Fd> connect_socket(const std::filesystem::path& socket_path, milliseconds bound) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& native = socket_path.native();
  // A path that fills sun_path exactly is refused too, because the zeroed array must keep one byte
  // for the terminating null.
  if (native.size() >= sizeof address.sun_path) {
    return std::unexpected("qmp connect: " + platform::os_error_text(ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, native.data(), native.size());

  // Non-blocking mode lets wait_until bound the connect and the later reads and writes.
  // Close-on-exec keeps the connection out of programs this process starts.
  platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected("qmp connect: " + platform::last_os_error_text());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN)
      return std::unexpected("qmp connect: " + platform::last_os_error_text());
    const int ready = wait_until(fd.get(), POLLOUT, Steady::now() + bound);
    if (ready <= 0)
      return std::unexpected("qmp connect: " + platform::os_error_text(ready == 0 ? ETIMEDOUT : errno));
    int failure = 0;
    socklen_t size = sizeof failure;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &size);
    if (failure != 0) return std::unexpected("qmp connect: " + platform::os_error_text(failure));
  }
  return fd;
}

}  // namespace

// The order is fixed by the protocol: QEMU sends its greeting first and accepts other commands
// only after qmp_capabilities. The bounds add up, so with the default timeouts a connect may take
// 3 + 10 + 3 + 10 = 26 seconds. On failure the client is dropped and the socket closed with it.
Result<QmpClient> qmp_connect(const std::filesystem::path& socket_path, const QmpTimeouts& timeouts) {
  platform::about_to_wait("QEMU's monitor");
  QUORLANE_TRY(fd, connect_socket(socket_path, timeouts.connect));
  QmpClient client(fd->release(), timeouts);
  QUORLANE_TRY(greeting, client.read_line(Steady::now() + timeouts.read));
  QUORLANE_TRY(negotiated, qmp_execute(client, "qmp_capabilities"));
  return client;
}

bool qmp_socket_live(const std::filesystem::path& socket_path, milliseconds bound) {
  platform::about_to_wait("QEMU's monitor");
  return connect_socket(socket_path, bound).has_value();
}

std::string qmp_request_line(std::string_view command, const std::optional<wire::Json>& arguments) {
  wire::Json request = wire::Json::object();
  request["execute"] = std::string(command);
  if (arguments) request["arguments"] = *arguments;
  return wire::dump_json(request);
}

// Replies are matched by order alone, without an id, so a client must carry one command at a time.
Result<wire::Json> qmp_execute(QmpClient& client, std::string_view command,
                               std::optional<wire::Json> arguments) {
  platform::about_to_wait("QEMU's monitor");
  std::string line = qmp_request_line(command, arguments);
  line += '\n';
  QUORLANE_CHECK(client.write_line(line, Steady::now() + client.timeouts().write));
  // One deadline for the reply and every event line before it.
  const auto deadline = Steady::now() + client.timeouts().read;
  for (;;) {
    QUORLANE_TRY(reply, client.read_line(deadline));
    // Values that are not objects, and objects with neither "return" nor "error" such as events,
    // are skipped without renewing the deadline.
    if (!reply->is_object()) continue;
    if (reply->contains("return")) return std::move(*reply);
    if (reply->contains("error")) return std::unexpected("qmp error: " + wire::dump_json((*reply)["error"]));
  }
}

Result<std::string> qmp_monitor_command(QmpClient& client, std::string_view command_line) {
  wire::Json arguments = wire::Json::object();
  arguments["command-line"] = std::string(command_line);
  QUORLANE_TRY(reply, qmp_execute(client, "human-monitor-command", std::move(arguments)));
  const wire::Json& output = (*reply)["return"];
  // A reply whose "return" is not a string counts as empty text, which is a success.
  std::string text = output.is_string() ? std::string(output.as_string()) : std::string();
  // Trimming serves the check and the error text only; on success the caller gets the monitor's
  // text with its whitespace intact.
  const std::string_view shown = trim(text);
  if (shown.starts_with("Error")) return std::unexpected("qmp monitor: " + std::string(shown));
  return text;
}

}  // namespace quorlane::mobile
