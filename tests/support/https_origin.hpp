#pragma once
// A remote origin for tests with real parts: a test CA made with openssl,
// trusted through the NSS database of a throw-away HOME, and the HTTPS test
// server (tests/support/https_server.py) on 127.0.0.1 serving a folder.
// The web engine reaches it through the host-resolver rule of
// kResolverFlags, which sends the test domains to 127.0.0.1.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorlane::testing {

inline constexpr char kResolverFlags[] =
    "--disable-gpu --host-resolver-rules=\"MAP quorlane.test 127.0.0.1, MAP *.quorlane.test 127.0.0.1, "
    "MAP *.quorlane.pagesite.test 127.0.0.1\"";

// Runs a program to its end (bounded); answers its exit code, -1 on a
// time-out or crash.
inline int run_program(const QString& program, const QStringList& args, int ms = 30000,
                       const QProcessEnvironment& env = {}) {
  QProcess p;
  if (!env.isEmpty()) p.setProcessEnvironment(env);
  p.start(program, args);
  if (!p.waitForFinished(ms)) {
    p.kill();
    p.waitForFinished();
    return -1;
  }
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Makes `<dir>/ca.crt`, `<dir>/server.crt` and `<dir>/server.key` for the
// test domains (or the given names), and a NSS database under `home` that
// trusts the CA.
inline void make_test_ca(const std::filesystem::path& dir, const std::filesystem::path& home,
                         const std::vector<std::string>& names = {"quorlane.test", "*.quorlane.test",
                                                                  "*.quorlane.pagesite.test"}) {
  std::filesystem::create_directories(dir);
  const QString d = QString::fromStdString(dir.string());
  std::string alt;
  for (const std::string& name : names) alt += (alt.empty() ? "DNS:" : ",DNS:") + name;
  std::ofstream(dir / "ext.cnf") << "subjectAltName=" << alt << "\nextendedKeyUsage=serverAuth\n";
  const QString nss_dir = QString::fromStdString((home / ".pki" / "nssdb").string());
  std::filesystem::create_directories(home / ".pki" / "nssdb");
  const std::pair<QString, QStringList> steps[] = {
      {"openssl",
       {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.crt",
        "-days", "2", "-subj", "/CN=Quorlane Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign"}},
      {"openssl",
       {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/server.key", "-out", d + "/server.csr",
        "-subj", "/CN=" + QString::fromStdString(names.front())}},
      {"openssl",
       {"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key",
        "-CAcreateserial", "-out", d + "/server.crt", "-days", "2", "-extfile", d + "/ext.cnf"}},
      {"certutil", {"-d", "sql:" + nss_dir, "-N", "--empty-password"}},
      {"certutil", {"-d", "sql:" + nss_dir, "-A", "-t", "C,,", "-n", "quorlane-test", "-i", d + "/ca.crt"}},
  };
  for (const auto& [program, args] : steps) {
    if (run_program(program, args) != 0) {
      throw std::runtime_error("test CA: " + program.toStdString() + " " + args.join(' ').toStdString() +
                               " failed");
    }
  }
}

// The HTTPS test server, stopped with the object.
class HttpsServer {
 public:
  // `port` 0 lets the system choose; port() tells which it took. `tls`
  // false serves plain http.
  // It ends by itself after `lifetime` seconds.
  HttpsServer(const std::filesystem::path& root, const std::filesystem::path& reports,
              const std::filesystem::path& certs, int port, bool tls = true, int lifetime = 240) {
    server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList args = {QStringLiteral(QUORLANE_SOURCE_DIR "/tests/support/https_server.py"),
                        "--port",
                        QString::number(port),
                        "--root",
                        QString::fromStdString(root.string()),
                        "--reports",
                        QString::fromStdString(reports.string()),
                        "--cert",
                        QString::fromStdString((certs / "server.crt").string()),
                        "--key",
                        QString::fromStdString((certs / "server.key").string()),
                        "--lifetime",
                        QString::number(lifetime)};
    if (!tls) args << "--plain";
    server_.start("/usr/bin/python3", args);
    if (!server_.waitForStarted(5000)) throw std::runtime_error("the HTTPS test server did not start");
    // It says "ready <port>" once it listens.
    for (int waits = 0; !server_.canReadLine() && waits < 200; ++waits) server_.waitForReadyRead(50);
    const QByteArray line = server_.readLine().trimmed();
    if (line.startsWith("ready ")) port_ = line.mid(6).toInt();
    if (port_ <= 0)
      throw std::runtime_error("the HTTPS test server did not report its port: " + line.toStdString());
  }
  ~HttpsServer() {
    server_.terminate();
    if (!server_.waitForFinished(5000)) server_.kill();
    server_.waitForFinished(2000);
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  [[nodiscard]] int port() const { return port_; }

 private:
  QProcess server_;
  int port_ = 0;
};

}  // namespace quorlane::testing
