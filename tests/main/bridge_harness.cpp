/*
 * Builds an application from the built-in context without showing a window, and turns each command
 * into an IncomingCall whose responder feeds a PendingCall. The answer is flattened to a kind and
 * a text on the thread that gives it, then stored on the application object's thread. There, wait
 * pumps events until the answer arrives or the bound passes. The process-wide Qt preparation at
 * the end has to run before a harness is constructed.
 */
#include "main/bridge_harness.hpp"

#include <fmt/format.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "context/web_assets.hpp"
#include "framework/app_core.hpp"
#include "main/mobile_setup.hpp"
#include "main/startup.hpp"
#include "wire/reader.hpp"

namespace quorlane::testing {

BridgeHarness::BridgeHarness(std::optional<main_app::HostBackends> backends) {
  framework::Builder builder;
  main_app::register_plugins(builder, std::nullopt);
  if (backends) {
    main_app::manage_host_states(builder, std::move(*backends));
  } else {
    main_app::manage_host_states(builder);
  }
  main_app::register_handlers(builder);
  auto ctx = std::make_shared<const context::AppContext>(context::build_app_context(context::web_assets()));
  auto built = builder.build(main_app::framework_config(ctx));
  if (!built || !built->app) throw std::runtime_error("the harness application did not build");
  app_ = std::move(built->app);
}

// The end the program takes: calls closed, stores written, windows gone;
// what still runs keeps the application, which is never destroyed.
BridgeHarness::~BridgeHarness() {
  if (app_) (void)app_->end();
}

framework::AppHandle BridgeHarness::handle() const { return app_->handle(); }

void BridgeHarness::register_setup_states(bool health_watch) {
  main_app::register_mobile_host(handle());
  if (health_watch) main_app::start_runtime_health_watch(handle());
}

namespace {

HarnessAnswer harness_answer(const framework::Answer& a) {
  switch (a.kind) {
    case framework::Answer::Kind::Json:
      return {"ok", a.text};
    case framework::Answer::Kind::Error:
      return {"err", a.text};
    // A raw answer becomes two lowercase hex digits per byte, so bytes 0x0a 0xff give "0aff".
    // In-memory bytes come first and file contents are appended; with neither, the value stays
    // empty.
    case framework::Answer::Kind::Raw: {
      std::string hex;
      if (a.bytes) {
        for (auto b : *a.bytes) hex += fmt::format("{:02x}", b);
      }
      if (a.file) {
        auto bytes = a.file->read_all(UINT64_MAX);
        if (!bytes)
          return {"err", fmt::format("the answer's file could not be read (errno {})", bytes.error())};
        for (unsigned char b : *bytes) hex += fmt::format("{:02x}", b);
      }
      return {"bytes", hex};
    }
  }
  return {"none", ""};
}

}  // namespace

void PendingCall::take(HarnessAnswer answer) {
  std::lock_guard hold(mutex_);
  // The first answer wins: a later one changes neither the stored value nor its time.
  if (answer_) return;
  answer_ = std::move(answer);
  answered_at_ = Clock::now();
}

bool PendingCall::answered() const {
  std::lock_guard hold(mutex_);
  return answer_.has_value();
}

std::optional<std::chrono::microseconds> PendingCall::took() const {
  std::lock_guard hold(mutex_);
  if (!answered_at_) return std::nullopt;
  // Counts from the construction of the PendingCall and drops fractions of a microsecond, so
  // 1.2345 ms gives 1234.
  return std::chrono::duration_cast<std::chrono::microseconds>(*answered_at_ - sent_);
}

std::optional<PendingCall::Clock::time_point> PendingCall::answered_at() const {
  std::lock_guard hold(mutex_);
  return answered_at_;
}

HarnessAnswer PendingCall::wait(std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  // Events are handled here also once the application was told to quit
  // (quit_app), when a nested event loop would end at once; the timer
  // wakes the wait at least every millisecond.
  QTimer tick;
  tick.start(1);
  while (!answered() && Clock::now() < until) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  // The lock is taken only after the loop, because take locks the same non-recursive mutex while
  // events are processed on this thread. The answer is copied out, so waiting again after a
  // timeout can still pick up a late one.
  std::lock_guard hold(mutex_);
  return answer_ ? *answer_ : HarnessAnswer{"none", ""};
}

std::shared_ptr<PendingCall> BridgeHarness::start(const std::string& command,
                                                  const framework::CallPayload& payload,
                                                  const std::string& window, const std::string& origin) {
  auto pending = std::make_shared<PendingCall>();
  framework::IncomingCall call;
  call.name = command;
  call.payload = payload;
  call.window_label = window;
  call.webview_label = window;
  call.origin = origin == "local" ? framework::CallOrigin{true, "quorlane://localhost/"}
                                  : framework::CallOrigin{false, origin};
  // This is the application object, not a thread: it tells which thread runs the loop and serves
  // as the context for the queued delivery.
  QObject* loop_thread = QCoreApplication::instance();
  // The callback shares ownership of the PendingCall, so an answer that comes after the caller has
  // given up still has somewhere to go.
  call.responder =
      std::make_unique<framework::Responder>(command, [pending, loop_thread](framework::Answer answer) {
        HarnessAnswer got = harness_answer(answer);
        // On the loop's own thread the answer is stored directly, which is why a synchronous
        // handler's answer is already there when start returns.
        if (QThread::currentThread() == loop_thread->thread()) return pending->take(std::move(got));
        QMetaObject::invokeMethod(
            loop_thread, [pending, got = std::move(got)]() mutable { pending->take(std::move(got)); },
            Qt::QueuedConnection);
      });
  app_->route(std::move(call));
  return pending;
}

HarnessAnswer BridgeHarness::send(const std::string& command, const framework::CallPayload& payload,
                                  const std::string& window, const std::string& origin) {
  return start(command, payload, window, origin)->wait(std::chrono::seconds(10));
}

void ensure_core_application() {
  static int argc = 1;
  static char name[] = "quorlane-test";
  static char* argv[] = {name, nullptr};
  // Decided once, on the first call: an existing application is left in place, otherwise one is
  // created and kept until the process ends.
  static auto* app = QCoreApplication::instance() != nullptr ? nullptr : new QCoreApplication(argc, argv);
  (void)app;
}

void prepare_offscreen_application() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  // The final 0 keeps flags already set in the environment, while the two settings above overwrite
  // theirs.
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
  framework::register_local_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

std::string print(const HarnessAnswer& answer) {
  // An empty value leaves no trailing space: kind "none" prints as "none".
  return answer.value.empty() ? answer.kind : answer.kind + " " + answer.value;
}

}  // namespace quorlane::testing
