#include "main/setup_hook.hpp"

#include <fmt/format.h>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <thread>

#include "context/domains.hpp"
#include "detection/detection_state.hpp"
#include "framework/app_core.hpp"
#include "framework/window.hpp"
#include "main/detection_setup.hpp"
#include "main/host_windows.hpp"
#include "main/media_services.hpp"
#include "main/mobile_setup.hpp"
#include "media/clip_folder.hpp"
#include "media/screenshots.hpp"
#include "platform/end_of_run.hpp"
#include "platform/log.hpp"
#include "platform/result.hpp"
#include "platform/time.hpp"
#include "quorlane_core/core_status.hpp"
#include "quorlane_core/watchdog.hpp"
#include "state/app_state.hpp"

namespace quorlane::main_app {

namespace {

QString qt_text(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string remote_origin() { return context::remote_origin(context::built_in_domains()); }

// The watchdog's view of the application; it keeps none of it alive.
class AppWatchdogHost final : public quorlane_core::WatchdogHost {
 public:
  explicit AppWatchdogHost(std::weak_ptr<framework::AppCore> core) : core_(std::move(core)) {}
  bool main_window_exists() override {
    auto core = core_.lock();
    return core && core->find_window(kMainLabel) != nullptr;
  }
  void ping() override {
    if (auto core = core_.lock()) framework::AppHandle(core).emit("watchdog://ping");
  }
  void run_in_main(const std::string& script) override {
    auto core = core_.lock();
    if (!core) return;
    if (framework::Window* main = core->find_window(kMainLabel)) (void)main->eval(script);
  }
  void log(const std::string& line) override { platform::log_line(line); }

 private:
  std::weak_ptr<framework::AppCore> core_;
};

// What a tray item does to `main`.
enum class Actions { none, forward, hide, show_focus };

struct ItemBehaviour {
  std::string_view id;
  Actions actions;
  std::string_view event;  // empty: none
};

constexpr ItemBehaviour kBehaviour[] = {
    {"open_quorlane", Actions::forward, "tray://open-quorlane"},
    {"show", Actions::forward, ""},
    {"hide", Actions::hide, ""},
    {"dashboard", Actions::show_focus, "tray://open-dashboard"},
    {"screenshot", Actions::forward, "tray://save-screenshot"},
    {"clip", Actions::forward, "tray://save-clip"},
    {"overlay", Actions::none, "tray://toggle-overlay"},
    {"settings", Actions::show_focus, "tray://open-settings"},
};

// A wait of the watchdog: a precise single-shot timer of the event loop
// (a coarse one may end up to 5 % early), armed again for what is left
// when it still ends before its due time on the pace's clock.
class EventLoopScheduler final : public quorlane_core::WatchdogScheduler,
                                 public std::enable_shared_from_this<EventLoopScheduler> {
 public:
  EventLoopScheduler(QObject* context, WatchdogPace pace) : context_(context), pace_(std::move(pace)) {}

  void after(quorlane_core::Nanos delay, std::function<void()> step) override {
    arm(pace_.clock() + delay, std::move(step));
  }

 private:
  void arm(quorlane_core::MonotonicInstant due, std::function<void()> step) {
    if (context_.isNull()) return;
    const auto left = std::max(quorlane_core::Nanos::zero(), due - pace_.clock());
    const double ms = std::ceil(static_cast<double>(left.count()) / 1e6 / pace_.speed);
    QTimer::singleShot(static_cast<int>(std::min<double>(ms, INT_MAX)), Qt::PreciseTimer, context_.data(),
                       [self = shared_from_this(), due, step = std::move(step)]() mutable {
                         if (self->pace_.clock() < due) {
                           self->arm(due, std::move(step));
                           return;
                         }
                         step();
                       });
  }

  QPointer<QObject> context_;
  WatchdogPace pace_;
};

// Said once per run, the first time closing `main` cannot hide it.
std::atomic<bool> no_tray_said{false};

// `main` made again, as the program makes it at start: the configured
// window, on the web application past any cache. Nothing when the
// configuration has no `main` or the window cannot be made.
framework::Window* make_main_again(const framework::AppHandle& app) {
  for (const framework::WindowConfig& configured : app.core().config().windows) {
    if (configured.label != kMainLabel) continue;
    framework::WindowConfig config = configured;
    config.url = remote_app_url(platform::now_millis());
    auto made = app.create_window(config);
    if (!made) {
      platform::log_line(fmt::format("[tray] the main window could not be made again: {}", made.error()));
      return nullptr;
    }
    return *made;
  }
  return nullptr;
}

}  // namespace

bool tray_host_available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

std::string remote_app_url(std::int64_t now_ms) { return fmt::format("{}/?_cb={}", remote_origin(), now_ms); }

void on_tray_menu_event(const framework::AppHandle& app, std::string_view id) {
  if (id == "quit") {
    app.exit(0);
    return;
  }
  for (const ItemBehaviour& item : kBehaviour) {
    if (item.id != id) continue;
    framework::Window* main = app.get_window(kMainLabel);
    // Closed (close-to-tray off), `main` comes back through "Show window".
    if (main == nullptr && id == "show") main = make_main_again(app);
    if (main == nullptr) return;
    switch (item.actions) {
      case Actions::forward:
        bring_forward(*main);
        break;
      case Actions::hide:
        (void)main->hide_window();
        break;
      case Actions::show_focus:
        (void)main->show_window();
        (void)main->set_focus();
        break;
      case Actions::none:
        break;
    }
    if (!item.event.empty()) app.emit(std::string(item.event));
    return;
  }
}

void on_tray_left_click(const framework::AppHandle& app) {
  if (framework::Window* main = app.get_window(kMainLabel)) bring_forward(*main);
}

Result<QSystemTrayIcon*> build_tray(const framework::AppHandle& app) {
  QIcon icon = QApplication::windowIcon();
  if (icon.isNull()) {
    QImage clear(1, 1, QImage::Format_RGBA8888);
    clear.fill(Qt::transparent);
    icon = QIcon(QPixmap::fromImage(clear));
  }
  auto tray = std::make_unique<QSystemTrayIcon>(icon);
  tray->setObjectName(qt_text(kTrayId));
  tray->setToolTip(qt_text(kTrayTooltip));
  auto* menu = new QMenu();
  QObject::connect(tray.get(), &QObject::destroyed, menu, &QObject::deleteLater);
  // The application keeps the tray, so the tray's handlers hold it only
  // weakly: a strong hold would keep the application (its windows and web
  // pages) from ever being torn down.
  const std::weak_ptr<framework::AppCore> weak = app.core().weak_from_this();
  for (const TrayItem& item : kTrayItems) {
    QAction* action = menu->addAction(qt_text(item.text));
    action->setObjectName(qt_text(item.id));
    QObject::connect(action, &QAction::triggered, action, [weak, id = std::string(item.id)] {
      if (auto core = weak.lock()) on_tray_menu_event(framework::AppHandle(core), id);
    });
  }
  // The menu opens on the context click only; a left click raises `main`.
  tray->setContextMenu(menu);
  QObject::connect(tray.get(), &QSystemTrayIcon::activated, tray.get(),
                   [weak](QSystemTrayIcon::ActivationReason reason) {
                     if (reason != QSystemTrayIcon::Trigger) return;
                     if (auto core = weak.lock()) on_tray_left_click(framework::AppHandle(core));
                   });
  tray->show();
  QSystemTrayIcon* out = tray.get();
  app.core().keep(std::move(tray));
  return out;
}

void on_main_window_event(framework::Window& window, framework::WindowEvent& event) {
  if (window.label() != kMainLabel || event.kind != framework::WindowEvent::Kind::CloseRequested) return;
  auto* state = window.app_handle().try_state<state::AppState>();
  if (state != nullptr && !state::close_to_tray(*state)) return;
  event.prevent_close();
  // Hidden, a window without a tray icon to bring it back would be lost:
  // asked anew at every close, as a tray host may come or go.
  if (tray_host_available()) {
    (void)window.hide_window();
    return;
  }
  if (!no_tray_said.exchange(true)) {
    platform::log_line(kNoTrayLine);
  }
  (void)window.minimize();
}

std::shared_ptr<quorlane_core::WatchdogScheduler> event_loop_scheduler(QObject* context, WatchdogPace pace) {
  return std::make_shared<EventLoopScheduler>(context, std::move(pace));
}

void start_watchdog(const framework::AppHandle& app) {
  std::weak_ptr<framework::AppCore> core = app.core().shared_from_this();
  auto host = std::make_shared<AppWatchdogHost>(core);
  auto* meter = app.try_state<quorlane_core::LoopHoldMeter>();
  auto watchdog = std::shared_ptr<quorlane_core::Watchdog>(
      new quorlane_core::Watchdog(app.state<state::AppState>(), *host, remote_origin(), meter),
      [host](quorlane_core::Watchdog* w) { delete w; });  // the host lives as long as the watchdog
  WatchdogPace pace;
  quorlane_core::run_watchdog(std::move(watchdog), event_loop_scheduler(app.core().gui_object(), pace),
                              pace.clock);
}

namespace {

// The end of the run waits for the library and cache writes in flight, so
// that the process never goes in the middle of one.
void wait_for_writers_at_the_end(const framework::AppHandle& app) {
  app.on_end("the clip and screenshot libraries", [app](platform::EndOfRun::Clock::time_point deadline) {
    if (auto* media = app.try_state<MediaServices>()) media->library(app).wait_for_writers(deadline);
  });
  app.on_end("the detection caches", [state = app.shared_state<detection::DetectionState>()](
                                         platform::EndOfRun::Clock::time_point deadline) {
    if (!state) return;
    while (!state->unknown_games.try_lock()) {
      if (platform::EndOfRun::Clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
}

}  // namespace

Status setup_app(framework::AppHandle app) {
  // 1. The main window goes to the web application, past any cache.
  if (framework::Window* main = app.get_window(kMainLabel))
    (void)main->navigate(remote_app_url(platform::now_millis()));
  // 2. What the host is made of.
  quorlane_core::log_core_modules();
  // 3. The game detection service: caches read, the cached catalogue out
  //    at once, the scans and the process loop on threads of their own.
  start_detection(app);
  // 4. The mobile runtime: its state, its health watch.
  init_mobile_runtime(app);
  // 5. The clip library's folder and empty list, and the screenshot files
  //    that the last run ended before recording; off the event loop (the
  //    list is synced to the disk, the folder listed), under the lists'
  //    locks, which the commands and the end take too.
  if (auto* media = app.try_state<MediaServices>()) {
    if (auto submitted = app.runtime().spawn_blocking("prepare the media library",
                                                      [media, app] {
                                                        media::MediaLibrary& library = media->library(app);
                                                        media::prepare_clip_store(library);
                                                        (void)media::remove_unrecorded_screenshots(library);
                                                      });
        !submitted) {
      platform::log_line(fmt::format("[media] could not prepare the media library: {}", submitted.error()));
    }
  }
  wait_for_writers_at_the_end(app);
  // 6. The overlay window, hidden; the host runs on without it if it fails.
  if (app.get_window(kOverlayLabel) == nullptr) (void)app.create_window(overlay_window_config());
  // 7. The tray; the one step that can fail the start.
  QUORLANE_CHECK(build_tray(app));
  // 8. The renderer watchdog.
  start_watchdog(app);
  return {};
}

}  // namespace quorlane::main_app
