#pragma once
// The real program under test: its environment (the system's, with HOME,
// the XDG runtime, data, configuration and cache folders below `root`:
// `root/home`, `root/run`, so that every start of a test shares them and
// nothing else does), and the throw-away root of a test against the build's
// test origin.

#include <sys/stat.h>

#include <QProcessEnvironment>
#include <QString>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "context/domains.hpp"
#include "support/https_origin.hpp"
#include "support/test_folder.hpp"

namespace quorlane::testing {

// Polls `done` every `step` until it holds (true) or `timeout` passes.
template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// Why the real program cannot run against the test origin here, or "".
inline std::string test_origin_unavailable() {
  if (std::getenv("DISPLAY") == nullptr) return "needs an X server (run it inside scripts/with-desktop.sh)";
  if (context::built_in_domains().web != "quorlane.test") {
    return "the program was not built for the test origin (QUORLANE_WEB_DOMAIN=quorlane.test)";
  }
  return {};
}

// A fresh `root` with `home` (whose NSS database trusts a new test CA),
// `run` (the user's alone), `reports` and `certs`.
inline void make_test_origin_root(const std::filesystem::path& root) {
  remove_test_folder(root);
  for (const char* dir : {"home", "run", "reports", "certs"}) std::filesystem::create_directories(root / dir);
  ::chmod((root / "run").c_str(), 0700);
  make_test_ca(root / "certs", root / "home");
}

inline QProcessEnvironment isolated_program_env(const std::filesystem::path& root) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  const auto path = [](const std::filesystem::path& p) { return QString::fromStdString(p.string()); };
  env.insert("HOME", path(root / "home"));
  env.insert("XDG_RUNTIME_DIR", path(root / "run"));
  env.insert("XDG_DATA_HOME", path(root / "home" / "data"));
  env.insert("XDG_CONFIG_HOME", path(root / "home" / "config"));
  env.insert("XDG_CACHE_HOME", path(root / "home" / "cache"));
  env.remove("QTWEBENGINE_DISABLE_SANDBOX");  // the program sets it itself as root
  return env;
}

}  // namespace quorlane::testing
