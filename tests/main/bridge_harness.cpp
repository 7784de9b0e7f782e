#include "main/bridge_harness.hpp"

#include <QCoreApplication>
#include <cstdlib>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <fmt/format.h>
#include <mutex>

#include "context/web_assets.hpp"
#include "main/app_setup.hpp"
#include "main/wrappers_mobile.hpp"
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

BridgeHarness::~BridgeHarness() = default;

framework::AppHandle BridgeHarness::handle() const { return app_->handle(); }

void BridgeHarness::register_setup_states(bool health_watch) {
  main_app::register_mobile_host(handle());
  if (health_watch) main_app::start_runtime_health_watch(handle());
}

HarnessAnswer BridgeHarness::send(const std::string& command, const framework::CallPayload& payload,
                                  const std::string& window, const std::string& origin) {
  struct Slot {
    std::mutex mutex;
    std::optional<framework::Answer> answer;
    int answers = 0;
  };
  auto slot = std::make_shared<Slot>();
  framework::IncomingCall call;
  call.name = command;
  call.payload = payload;
  call.window_label = window;
  call.webview_label = window;
  call.origin = origin == "local" ? framework::CallOrigin{true, "quorlane://localhost/"}
                                  : framework::CallOrigin{false, origin};
  call.responder = std::make_unique<framework::Responder>(command, [slot](framework::Answer answer) {
    std::lock_guard hold(slot->mutex);
    ++slot->answers;
    slot->answer = std::move(answer);
  });
  app_->route(std::move(call));

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard hold(slot->mutex);
      if (slot->answer) break;
    }
    QEventLoop loop;
    QTimer::singleShot(2, &loop, &QEventLoop::quit);
    loop.exec();
  }
  std::lock_guard hold(slot->mutex);
  if (!slot->answer) return {"none", ""};
  const framework::Answer& a = *slot->answer;
  switch (a.kind) {
    case framework::Answer::Kind::Json:
      return {"ok", a.text};
    case framework::Answer::Kind::Error:
      return {"err", a.text};
    case framework::Answer::Kind::Raw: {
      std::string hex;
      if (a.bytes) {
        for (auto b : *a.bytes) hex += fmt::format("{:02x}", b);
      }
      return {"bytes", hex};
    }
  }
  return {"none", ""};
}

void ensure_core_application() {
  static int argc = 1;
  static char name[] = "quorlane-test";
  static char* argv[] = {name, nullptr};
  static auto* app = QCoreApplication::instance() != nullptr ? nullptr : new QCoreApplication(argc, argv);
  (void)app;
}

void prepare_offscreen_application() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
  framework::register_local_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

std::string print(const HarnessAnswer& answer) {
  return answer.value.empty() ? answer.kind : answer.kind + " " + answer.value;
}

}  // namespace quorlane::testing
