#pragma once
// The real program and the bare window it is weighed against, started the
// same way for the benchmarks that measure whole programs: the same display,
// the same web-engine flags and sandbox setting, each with a HOME and data
// folders of its own under a throw-away root, and the same remote page. The
// page is the build's remote web application's origin, served over HTTPS
// on 127.0.0.1:443 by the test server, with a test CA trusted through each
// HOME's NSS database and a host-resolver rule that sends the origin's
// domain to 127.0.0.1. Port 443 is taken inside a network namespace of the
// benchmark's own (it runs as root), so that no other run on the machine
// sees it.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "context/domains.hpp"
#include "support/https_origin.hpp"
#include "support/program_env.hpp"

namespace quorlane::bench {

// Moves this process into a network namespace of its own with loopback up;
// a reason when it cannot.
inline std::optional<std::string> enter_private_network() {
  if (::geteuid() != 0) return "needs root (a network namespace of its own for port 443)";
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &request) == 0);
  ::close(s);
  if (!up) return std::string("loopback up: ") + std::strerror(errno);
  return std::nullopt;
}

// The remote origin's page and one home per program.
class BenchSite {
 public:
  // The server ends by itself after `lifetime_s` seconds.
  explicit BenchSite(const std::filesystem::path& root, int lifetime_s = 240) : root_(root) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "pages");
    std::filesystem::create_directories(root_ / "reports");
    std::ofstream(root_ / "pages" / "index.html")
        << "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quorlane</title></head>"
           "<body><h1>Quorlane</h1><p>The web application's start page.</p></body></html>";
    const std::string domain = context::built_in_domains().web;
    testing::make_test_ca(root_ / "certs", root_ / "program" / "home", {domain, "*." + domain});
    // The bare window's home trusts the same CA.
    std::filesystem::create_directories(root_ / "bare" / "home");
    std::filesystem::copy(root_ / "program" / "home" / ".pki", root_ / "bare" / "home" / ".pki",
                          std::filesystem::copy_options::recursive);
    for (const char* side : {"program", "bare"}) {
      std::filesystem::create_directories(root_ / side / "run");
      ::chmod((root_ / side / "run").c_str(), 0700);
    }
    server_ = std::make_unique<testing::HttpsServer>(root_ / "pages", root_ / "reports", root_ / "certs", 443,
                                                     true, lifetime_s);
  }
  ~BenchSite() {
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  BenchSite(const BenchSite&) = delete;
  BenchSite& operator=(const BenchSite&) = delete;

  [[nodiscard]] static std::string url() { return "https://" + context::built_in_domains().web + "/"; }

  // The environment of one side ("program" or "bare").
  [[nodiscard]] QProcessEnvironment env(const std::string& side) const {
    QProcessEnvironment env = testing::isolated_program_env(root_ / side);
    const std::string domain = context::built_in_domains().web;
    env.insert("QTWEBENGINE_CHROMIUM_FLAGS",
               QString::fromStdString("--disable-gpu --host-resolver-rules=\"MAP " + domain +
                                      " 127.0.0.1, MAP *." + domain + " 127.0.0.1\""));
    // As the program sets it for itself as root.
    env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
    return env;
  }
  // The bare window's data folder, laid out as the program's.
  [[nodiscard]] std::string bare_data() const { return (root_ / "bare" / "home" / "data" / "bare").string(); }

 private:
  std::filesystem::path root_;
  std::unique_ptr<testing::HttpsServer> server_;
};

// One start of a program, ended (and waited for, with the engine's
// processes) with the object.
class Started {
 public:
  Started(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
    process_.setProcessEnvironment(env);
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.setStandardErrorFile(QProcess::nullDevice());
    process_.start(program, args);
    process_.waitForStarted(10000);
  }
  ~Started() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(10000)) {
      process_.kill();
      process_.waitForFinished(5000);
    }
    // The engine's helpers end with their parent.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  [[nodiscard]] pid_t pid() const { return static_cast<pid_t>(process_.processId()); }
  [[nodiscard]] bool running() const { return process_.state() == QProcess::Running; }

 private:
  QProcess process_;
};

}  // namespace quorlane::bench
