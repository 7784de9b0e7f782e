#pragma once
// A real application of the framework for tests: QApplication, web views on
// the local origin, and helpers that run page scripts and wait for their
// promises with a bound.

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "framework/app.hpp"
#include "framework/app_core.hpp"
#include "framework/window.hpp"

namespace quorlane::testing {

// One QApplication for the whole test binary, made before any test runs.
inline QApplication& test_application() {
  static int argc = 1;
  static char name[] = "quorlane-test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    if (std::getenv("DISPLAY") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
    framework::register_local_scheme();
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Removes a test application's data folder once it is torn down: at once,
// after the deletions it left for the event loop have run, and again when
// the test program ends, since the web engine may still write its profile
// there for a while.
inline void remove_data_folder(const std::filesystem::path& folder) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  static std::mutex lock;
  static auto* later = new std::vector<std::filesystem::path>();
  const std::lock_guard hold(lock);
  if (later->empty()) {
    std::atexit([] {
      for (const std::filesystem::path& path : *later) {
        std::error_code ignored_at_exit;
        std::filesystem::remove_all(path, ignored_at_exit);
      }
    });
  }
  later->push_back(folder);
}

// Runs the event loop until `done` holds or `timeout` passes.
template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// Runs `script` in the page; it must evaluate to a JSON-able value.
inline std::string eval_sync(framework::Window& window, const std::string& script) {
  bool done = false;
  std::string out = "<timeout>";
  window.web_view().page()->runJavaScript(
      QString::fromStdString("JSON.stringify((function(){ return " + script + "; })())"),
      QWebEngineScript::MainWorld, [&](const QVariant& v) {
        out = v.toString().toStdString();
        done = true;
      });
  wait_until([&] { return done; });
  return out;
}

// Starts `promise_expr` in the page and waits for it: answers
// {"ok":<value>} or {"err":<reason>} as JSON text.
inline std::string eval_async(framework::Window& window, const std::string& promise_expr,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  static int next = 0;
  const std::string slot = "window.__test_r" + std::to_string(++next);
  eval_sync(window, "(" + slot + " = null, Promise.resolve().then(() => " + promise_expr + ").then(v => " +
                        slot + " = {ok: v === undefined ? null : v}, e => " + slot +
                        " = {err: String(e)}), 0)");
  std::string got = "null";
  wait_until([&] { return (got = eval_sync(window, slot)) != "null"; }, timeout);
  return got;
}

// Waits until the window shows a loaded document at `url` whose shim is there.
inline bool wait_for_page(framework::Window& window, const std::string& url) {
  return wait_until([&] {
    return eval_sync(
               window,
               "location.href === '" + url +
                   "' && document.readyState === 'complete' && typeof window.__QUORLANE__ === 'object'") ==
           "true";
  });
}

}  // namespace quorlane::testing
