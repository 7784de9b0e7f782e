#include "framework/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <memory>

#include "framework/app_core.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "wire/reader.hpp"
#include "wire/writer.hpp"

namespace quorlane::framework {

namespace {

constexpr int kConnectMs = 1000;
constexpr int kAnswerMs = 3000;
constexpr int kRetryMs = 50;
constexpr qint64 kMaxMessage = 1 << 20;

// Held by the instance for as long as it runs; closing the descriptor (or
// the end of the process) gives the lock up.
class InstanceLock : public QObject {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock() override { ::close(fd_); }

 private:
  int fd_;
};

// The lock's descriptor when this process took it, -1 when another process
// holds it, or why it could not be tried. The descriptor is not inherited
// by child processes (the web engine's among them), so the lock ends with
// this process.
std::expected<int, std::string> try_instance_lock(const std::filesystem::path& lock) {
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", lock.string(), platform::last_os_error_text()));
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
  if (getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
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

// The time left before `deadline`, at most `most` milliseconds.
int bounded(const QDeadlineTimer& deadline, int most) {
  if (deadline.isForever()) return most;
  return static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 0, most));
}

// Tries to hand over to a running instance; true when one took it before
// `deadline` (none: the usual bounds of one try).
bool hand_over(const QString& path, const std::string& message, QDeadlineTimer deadline = QDeadlineTimer::Forever) {
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(bounded(deadline, kConnectMs))) return false;
  socket.write(message.data(), static_cast<qint64>(message.size()));
  if (!socket.waitForBytesWritten(bounded(deadline, kAnswerMs))) return false;
  // The running instance answers once it has taken the message; a stopped
  // or busy one is waited for until the deadline.
  const QDeadlineTimer answer = deadline.isForever() ? QDeadlineTimer(kAnswerMs) : deadline;
  while (!socket.canReadLine()) {
    if (answer.hasExpired() || !socket.waitForReadyRead(bounded(answer, INT32_MAX))) return false;
  }
  return socket.readLine().startsWith("ok");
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
  return hand_over(QString::fromStdString(socket.string()), handover_message(args, cwd));
}

std::filesystem::path single_instance_lock(const std::filesystem::path& socket) {
  std::filesystem::path lock = socket;
  lock += ".lock";
  return lock;
}

std::filesystem::path single_instance_socket(const std::string& identifier) {
  QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (dir.isEmpty()) dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  return std::filesystem::path(dir.toStdString()) / (identifier + ".instance");
}

Plugin single_instance_plugin(std::filesystem::path socket, std::vector<std::string> args, std::string cwd,
                              SecondStartCallback callback, SingleInstanceOptions options) {
  auto start = [socket = std::move(socket), args = std::move(args), cwd = std::move(cwd),
                callback = std::move(callback),
                options](AppHandle app) -> std::expected<std::optional<int>, std::string> {
    const QString path = QString::fromStdString(socket.string());
    const std::filesystem::path lock_path = single_instance_lock(socket);
    const std::string message = handover_message(args, cwd);
    auto lock = try_instance_lock(lock_path);
    if (!lock) return std::unexpected(lock.error());

    // Another process is the instance: hand over to it. It may still be on
    // its way to listening, or stopped, or busy; its socket is its own and
    // is never touched here. When it ends meanwhile, this start takes over.
    const QDeadlineTimer deadline(options.wait);
    while (*lock < 0) {
      if (hand_over(path, message, deadline)) return std::optional<int>(0);
      lock = try_instance_lock(lock_path);
      if (!lock) return std::unexpected(lock.error());
      if (*lock >= 0) break;
      if (deadline.hasExpired()) {
        const std::string pid = instance_pid(lock_path);
        platform::log_line(fmt::format(
            "{} is already running{} but did not answer within {} ms; not starting a second instance",
            app.core().config().product_name.empty() ? "the program" : app.core().config().product_name,
            pid.empty() ? "" : fmt::format(" (process {})", pid), options.wait.count()));
        return std::optional<int>(kInstanceDidNotAnswerExitCode);
      }
      QThread::msleep(static_cast<unsigned long>(bounded(deadline, kRetryMs)));
    }

    // This process is the instance. A socket file there was left by an
    // instance that is gone (a living one would hold the lock).
    auto held = std::make_unique<InstanceLock>(*lock);
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(path);
    if (!server->listen(path)) {
      return std::unexpected(fmt::format("cannot listen on {}: {}", socket.string(), server->errorString().toStdString()));
    }
    held.release()->setParent(server.get());
    serve(*server, app, callback);
    app.core().keep(std::move(server));
    return std::optional<int>{};
  };
  return Plugin{"single-instance", std::move(start), nullptr};
}

}  // namespace quorlane::framework
