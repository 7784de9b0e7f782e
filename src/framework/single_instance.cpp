#include "framework/single_instance.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <fmt/format.h>
#include <memory>

#include "framework/app_core.hpp"
#include "wire/reader.hpp"
#include "wire/writer.hpp"

namespace quorlane::framework {

namespace {

constexpr int kConnectMs = 1000;
constexpr int kAnswerMs = 3000;
constexpr qint64 kMaxMessage = 1 << 20;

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
  if (const auto it = parsed->find("args"); it != parsed->end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) args.push_back(a.get<std::string>());
    }
  }
  if (const auto it = parsed->find("cwd"); it != parsed->end() && it->is_string()) cwd = it->get<std::string>();
}

// Tries to hand over to a running instance; true when one took it.
bool hand_over(const QString& path, const std::string& message) {
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(kConnectMs)) return false;
  socket.write(message.data(), static_cast<qint64>(message.size()));
  if (!socket.waitForBytesWritten(kAnswerMs)) return false;
  // The running instance answers once it has taken the message.
  return socket.waitForReadyRead(kAnswerMs) && socket.readAll().startsWith("ok");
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

std::filesystem::path single_instance_socket(const std::string& identifier) {
  QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (dir.isEmpty()) dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  return std::filesystem::path(dir.toStdString()) / (identifier + ".instance");
}

Plugin single_instance_plugin(std::filesystem::path socket, std::vector<std::string> args, std::string cwd,
                              SecondStartCallback callback) {
  auto start = [socket = std::move(socket), args = std::move(args), cwd = std::move(cwd),
                callback = std::move(callback)](AppHandle app) -> std::expected<std::optional<int>, std::string> {
    const QString path = QString::fromStdString(socket.string());
    const std::string message = handover_message(args, cwd);
    if (hand_over(path, message)) return std::optional<int>(0);

    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
      // Another start may have won the race since; else the socket file is
      // left over from an instance that ended without removing it.
      if (hand_over(path, message)) return std::optional<int>(0);
      QLocalServer::removeServer(path);
      if (!server->listen(path)) {
        return std::unexpected(fmt::format("cannot listen on {}: {}", socket.string(), server->errorString().toStdString()));
      }
    }
    serve(*server, app, callback);
    app.core().keep(std::move(server));
    return std::optional<int>{};
  };
  return Plugin{"single-instance", std::move(start), nullptr};
}

}  // namespace quorlane::framework
