#include "framework/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "framework/app_core.hpp"
#include "platform/fd.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/socket_folder.hpp"
#include "wire/reader.hpp"
#include "wire/writer.hpp"

namespace quorlane::framework {

namespace {

// The stem of the short folder of a socket whose place in the runtime
// folder is too long for a Unix socket.
constexpr std::string_view kShortFolderStem = "quorlane-instance";

constexpr int kConnectMs = 1000;
constexpr int kAnswerMs = 3000;
constexpr int kRetryMs = 50;
constexpr qint64 kMaxMessage = 1 << 20;

// Held by the instance for as long as it runs; closing the descriptor (or
// the end of the process) gives the lock up.
class InstanceLock : public QObject {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}

 private:
  platform::Fd fd_;
};

// The lock's descriptor when this process took it, -1 when another process
// holds it, or why it could not be tried. The descriptor is not inherited
// by child processes (the web engine's among them), so the lock ends with
// this process.
Result<int> try_instance_lock(const std::filesystem::path& lock) {
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return std::unexpected(fmt::format("open {}: {}", lock.string(), platform::last_os_error_text()));
  int locked = 0;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return -1;
    return std::unexpected(fmt::format("lock {}: {}", lock.string(), platform::os_error_text(error)));
  }
  // The holder's process id, for the message of a start that gives up.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return fd;
}

// The process id the instance wrote into the lock file, or "" when unknown.
std::string instance_pid(const std::filesystem::path& lock) {
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  char buffer[24] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  ::close(fd);
  std::string pid;
  for (ssize_t i = 0; i < n && buffer[i] >= '0' && buffer[i] <= '9'; ++i) pid.push_back(buffer[i]);
  return pid;
}

// Only a process of the same user may hand over (the folder is the user's
// own too; this also covers a runtime folder shared by mistake).
bool peer_is_same_user(QLocalSocket& socket) {
  struct ucred cred {};
  socklen_t size = sizeof cred;
  if (getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
    return false;
  return cred.uid == getuid();
}

std::string handover_message(const std::vector<std::string>& args, const std::string& cwd) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object();
  w.key("args");
  w.begin_array();
  for (const auto& a : args) w.string(a);
  w.end_array();
  w.key("cwd");
  w.string(cwd);
  w.end_object();
  out += '\n';
  return out;
}

void read_handover(const std::string& line, std::vector<std::string>& args, std::string& cwd) {
  auto parsed = wire::parse_json(line);
  if (!parsed || !parsed->is_object()) return;
  if (const wire::Json* listed = parsed->find("args"); listed != nullptr && listed->is_array()) {
    for (const wire::Json& a : listed->elements()) {
      if (a.is_string()) args.emplace_back(a.as_string());
    }
  }
  if (const wire::Json* it = parsed->find("cwd"); it != nullptr && it->is_string()) cwd = it->as_string();
}

using Clock = std::chrono::steady_clock;

// The milliseconds left before `deadline`, at most `most`.
int bounded(Clock::time_point deadline, int most) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, most));
}

// Waits for `events` on the socket for at most `ms` milliseconds.
bool wait_for(const platform::Fd& socket, short events, int ms) {
  pollfd p{socket.get(), events, 0};
  while (true) {
    const int ready = ::poll(&p, 1, ms);
    if (ready > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Tries once to hand over to the instance listening at `path`: connect
// (within kConnectMs), send the message (within kAnswerMs), then wait for its
// answer line until `answer_by`; true when it answered "ok". Plain sockets,
// so that a start that hands over needs nothing of the toolkit.
bool hand_over(const std::string& path, const std::string& message, Clock::time_point deadline,
               Clock::time_point answer_by) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  const platform::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return false;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // A full backlog (an instance that takes no connections) says EAGAIN.
    if (errno != EINPROGRESS) return false;
    if (!wait_for(socket, POLLOUT, bounded(deadline, kConnectMs))) return false;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
  }
  // Only an instance of this user gets the arguments.
  struct ucred cred {};
  socklen_t cred_size = sizeof cred;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &cred, &cred_size) != 0 || cred.uid != ::getuid()) {
    return false;
  }
  std::string_view left = message;
  const Clock::time_point written_by =
      std::min(deadline, Clock::now() + std::chrono::milliseconds(kAnswerMs));
  while (!left.empty()) {
    const ssize_t sent = ::send(socket.get(), left.data(), left.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      left.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    } else if (!wait_for(socket, POLLOUT, bounded(written_by, kAnswerMs))) {
      return false;
    }
  }
  // The running instance answers once it has taken the message; a stopped
  // or busy one is waited for until the deadline.
  std::string answer;
  while (answer.find('\n') == std::string::npos) {
    char buffer[64];
    const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (got > 0) {
      answer.append(buffer, static_cast<std::size_t>(got));
      if (answer.size() > 64) return false;
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      return false;
    } else if (!wait_for(socket, POLLIN, bounded(answer_by, INT32_MAX))) {
      return false;
    }
  }
  return answer.starts_with("ok");
}

void serve(QLocalServer& server, const AppHandle& handle, const SecondStartCallback& callback) {
  // The server belongs to the application, so it holds it weakly.
  std::weak_ptr<AppCore> app = handle.core().weak_from_this();
  QObject::connect(&server, &QLocalServer::newConnection, &server, [&server, app, callback] {
    while (QLocalSocket* socket = server.nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      if (!peer_is_same_user(*socket)) {
        socket->abort();
        continue;
      }
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, app, callback] {
        if (socket->bytesAvailable() > kMaxMessage) {
          socket->abort();
          return;
        }
        if (!socket->canReadLine()) return;
        const QByteArray line = socket->readLine(kMaxMessage);
        std::vector<std::string> args;
        std::string cwd;
        read_handover(line.toStdString(), args, cwd);
        socket->write("ok\n");
        socket->flush();
        auto core = app.lock();
        if (callback && core) callback(AppHandle(core), std::move(args), std::move(cwd));
      });
    }
  });
}

}  // namespace

bool hand_over_to_running_instance(const std::filesystem::path& socket, const std::vector<std::string>& args,
                                   const std::string& cwd) {
  const auto now = Clock::now();
  return hand_over(socket.string(), handover_message(args, cwd), now + std::chrono::milliseconds(kConnectMs),
                   now + std::chrono::milliseconds(kAnswerMs));
}

int InstanceClaim::release_lock() { return lock_fd_.release(); }

Result<InstanceClaim> claim_single_instance(const std::filesystem::path& socket,
                                            const std::vector<std::string>& args, const std::string& cwd,
                                            std::string_view product_name, SingleInstanceOptions options,
                                            std::optional<Clock::time_point> counted_from) {
  const auto deadline = counted_from.value_or(Clock::now()) + options.wait;
  // A short folder of its own is this user's alone, or nothing of it is used.
  if (socket.parent_path().filename().native().starts_with(kShortFolderStem)) {
    if (auto made = platform::make_socket_folder(socket.parent_path()); !made) {
      return std::unexpected(
          fmt::format("the socket folder {}: {}", socket.parent_path().native(), made.error()));
    }
  }
  const std::filesystem::path lock_path = single_instance_lock(socket);
  const std::string message = handover_message(args, cwd);
  QUORLANE_TRY(lock, try_instance_lock(lock_path));
  // Another process is the instance: hand over to it. It may still be on
  // its way to listening, or stopped, or busy; its socket is its own and
  // is never touched here. When it ends meanwhile, this start takes over.
  while (*lock < 0) {
    if (hand_over(socket.string(), message, deadline, deadline)) return InstanceClaim::ending(0);
    lock = try_instance_lock(lock_path);
    if (!lock) return std::unexpected(lock.error());
    if (*lock >= 0) break;
    if (Clock::now() >= deadline) {
      const std::string pid = instance_pid(lock_path);
      platform::log_line(fmt::format(
          "{} is already running{} but did not answer within {} ms; not starting a second instance",
          product_name.empty() ? "the program" : product_name,
          pid.empty() ? "" : fmt::format(" (process {})", pid), options.wait.count()));
      return InstanceClaim::ending(kInstanceDidNotAnswerExitCode);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(bounded(deadline, kRetryMs)));
  }
  return InstanceClaim::instance(*lock);
}

std::filesystem::path single_instance_lock(const std::filesystem::path& socket) {
  std::filesystem::path lock = socket;
  lock += ".lock";
  return lock;
}

std::filesystem::path single_instance_socket(const std::string& identifier) {
  QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (dir.isEmpty()) dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  const std::string runtime = dir.toStdString();
  const std::string name = identifier + ".instance";
  std::filesystem::path socket = std::filesystem::path(runtime) / name;
  if (socket.native().size() <= platform::kMaxSocketPath) return socket;
  return platform::short_socket_folder(runtime, kShortFolderStem, socket.native(), name) / name;
}

namespace {

// This process is the instance: listen. A socket file there was left by an
// instance that is gone (a living one would hold the lock).
// A start that cannot listen says why on standard error and ends with
// kCannotListenExitCode.
Result<std::optional<int>> become_instance(const std::filesystem::path& socket, int lock_fd, AppHandle app,
                                           const SecondStartCallback& callback) {
  const QString path = QString::fromStdString(socket.string());
  auto held = std::make_unique<InstanceLock>(lock_fd);
  const auto cannot_listen = [&](std::string_view why) {
    platform::log_line(fmt::format("cannot listen on {}: {}", socket.string(), why));
    return std::optional<int>{kCannotListenExitCode};
  };
  // Only a file is cleared away (a socket left by an instance that is
  // gone); a folder there is the user's and stays.
  struct stat in_place {};
  if (::lstat(socket.c_str(), &in_place) == 0 && S_ISDIR(in_place.st_mode)) {
    return cannot_listen("a folder is in the way; remove it and start again");
  }
  auto server = std::make_unique<QLocalServer>();
  server->setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(path);
  if (!server->listen(path)) return cannot_listen(server->errorString().toStdString());
  held.release()->setParent(server.get());
  serve(*server, app, callback);
  app.core().keep(std::move(server));
  return std::optional<int>{};
}

}  // namespace

Plugin single_instance_plugin(std::filesystem::path socket, Result<InstanceClaim> claim,
                              SecondStartCallback callback) {
  // A plugin's start is copied around; the claim is taken once.
  auto made = std::make_shared<Result<InstanceClaim>>(std::move(claim));
  auto start = [socket = std::move(socket), made,
                callback = std::move(callback)](AppHandle app) -> Result<std::optional<int>> {
    if (!*made) return std::unexpected(made->error());
    InstanceClaim& settled = **made;
    if (settled.exit_code()) return settled.exit_code();
    const int lock = settled.release_lock();
    if (lock < 0) return std::unexpected(std::string("the instance lock was already given up"));
    return become_instance(socket, lock, app, callback);
  };
  return Plugin{"single-instance", std::move(start), nullptr};
}

Plugin single_instance_plugin(std::filesystem::path socket, std::vector<std::string> args, std::string cwd,
                              SecondStartCallback callback, SingleInstanceOptions options) {
  auto start = [socket = std::move(socket), args = std::move(args), cwd = std::move(cwd),
                callback = std::move(callback), options](AppHandle app) -> Result<std::optional<int>> {
    QUORLANE_TRY(claim, claim_single_instance(socket, args, cwd, app.core().config().product_name, options));
    if (claim->exit_code()) return claim->exit_code();
    return become_instance(socket, claim->release_lock(), app, callback);
  };
  return Plugin{"single-instance", std::move(start), nullptr};
}

}  // namespace quorlane::framework
