#include "main/host_windows.hpp"

#include <QTimer>
#include <optional>
#include <string>
#include <vector>

#include "desktop/hotkeys.hpp"
#include "framework/app_core.hpp"
#include "framework/window.hpp"
#include "main/host_services.hpp"
#include "platform/result.hpp"
#include "wire/reader.hpp"

namespace quorlane::main_app {

void bring_forward(framework::Window& window) {
  (void)window.show_window();
  (void)window.unminimize();
  (void)window.set_focus();
}

framework::Window* web_app_window(const framework::AppHandle& app) {
  if (framework::Window* web = app.get_window(kWebLabel)) return web;
  return app.get_window(kMainLabel);
}

void flash_app_window(const framework::AppHandle& app, bool on) {
  framework::Window* window = web_app_window(app);
  if (window == nullptr) return;
  auto* services = app.try_state<HostServices>();
  if (services == nullptr || !services->windows) return;
  const std::uint64_t id = window->native_id();
  if (id == 0) return;
  (void)services->windows->set_attention(id, on);
}

framework::WindowConfig overlay_window_config() {
  framework::WindowConfig c;
  c.label = std::string(kOverlayLabel);
  c.url = "overlay.html";
  c.title = "Quorlane Overlay";
  c.width = static_cast<int>(desktop::kOverlayWidth);
  c.height = static_cast<int>(desktop::kOverlayHeight);
  c.position = std::pair(40, 40);
  c.resizable = false;
  c.visible = false;
  c.transparent = true;
  c.decorations = false;
  c.always_on_top = true;
  c.skip_taskbar = true;
  c.focus = false;
  c.notification = true;
  // Its page (and the renderer of the local pages) comes with the first
  // show; the first notification waits for the page to listen.
  c.load_when_shown = true;
  return c;
}

framework::WindowConfig ring_window_config() {
  framework::WindowConfig c;
  c.label = std::string(kRingLabel);
  c.url = "ring.html";
  c.title = "Incoming Call \u2014 Quorlane";
  c.width = 360;
  c.height = 560;
  c.min_width = 320;
  c.min_height = 480;
  c.resizable = false;
  c.visible = true;
  c.transparent = true;
  c.decorations = false;
  c.always_on_top = true;
  c.skip_taskbar = false;
  c.focus = true;
  return c;
}

// ---------------------------------------------------------------- overlay

namespace {

// The page's card (web/src/overlay.js), as JSON text; "" before the page
// has it.
constexpr const char* kOverlayCardScript =
    "typeof window.overlayCard === 'function' ? window.overlayCard() : ''";

// Keeps the overlay out of the way: it takes input only where its page's
// toast card is (nowhere while no toast shows), so that clicks everywhere
// else reach the window below; without a compositing manager, which would
// leave its clear pixels black, it also shows only that card.
class OverlayShaper final : public QObject {
 public:
  explicit OverlayShaper(framework::Window& window) : QObject(&window), window_(window) {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { check(); });
    // Any notification, also one that a page sent, shows the toast.
    QObject::connect(&window.web_view(), &framework::WebView::eventDelivered, this,
                     [this](const QString& event) {
                       if (event == QStringLiteral("overlay://notify")) timer_.start(0);
                     });
  }

  // Before the window maps: it maps taking no input (and, without a
  // compositor, showing nothing) until the page has said where its card is.
  void before_show() {
    if (!composited_) {
      if (const auto compositing = window_.compositing()) apply({}, *compositing);
    }
    timer_.start(0);
  }

 private:
  // Shapes the window to `card` for a screen with or without a compositor;
  // nothing is sent when the window already has those shapes.
  void apply(std::vector<platform::WindowRect> card, bool compositing) {
    const std::uint64_t id = window_.native_id();
    if (composited_ == compositing && id == shaped_id_ && card == card_) return;
    if (compositing) {
      if (composited_ != true || id != shaped_id_) (void)window_.unshape();
    } else {
      (void)window_.shape(card);
    }
    (void)window_.shape_input(card);
    composited_ = compositing;
    shaped_id_ = id;
    card_ = std::move(card);
  }

  void check() {
    if (!window_.is_shown()) return;
    const auto compositing = window_.compositing();
    if (!compositing) return;
    // A compositor that came or went: the card keeps its place meanwhile.
    apply(card_, *compositing);
    if (evaluating_) return;
    evaluating_ = true;
    window_.evaluate(kOverlayCardScript, [this](const std::string& text) {
      evaluating_ = false;
      const auto composited = window_.compositing();
      if (!window_.is_shown() || !composited) return;
      const auto card = wire::read_text<desktop::OverlayCard>(text);
      const bool visible = card && card->visible;
      apply(
          visible ? desktop::overlay_card_shape(*card, window_.scale()) : std::vector<platform::WindowRect>{},
          *composited);
      timer_.start(visible || !card ? kOverlayShapeToastMs : kOverlayShapeIdleMs);
    });
  }

  framework::Window& window_;
  QTimer timer_;
  // What the window's shapes were last set for: a screen with a compositor
  // or without one (none: not yet), the native window, the card.
  std::optional<bool> composited_;
  std::uint64_t shaped_id_ = 0;
  std::vector<platform::WindowRect> card_;
  bool evaluating_ = false;
};

// The overlay's one helper of type T (named `name`), made on first use; it
// goes with the window.
template <class T>
T& overlay_helper(framework::Window& overlay, const QString& name) {
  if (auto* made = overlay.findChild<T*>(name, Qt::FindDirectChildrenOnly)) return *made;
  auto* made = new T(overlay);
  made->setObjectName(name);
  return *made;
}

OverlayShaper& overlay_shaper(framework::Window& overlay) {
  return overlay_helper<OverlayShaper>(overlay, QStringLiteral("quorlane-overlay-shaper"));
}

}  // namespace

void follow_overlay_shape(framework::Window& overlay) { overlay_shaper(overlay).before_show(); }

void OverlayWindowAdapter::show() {
  follow_overlay_shape(window_);
  (void)window_.show_window();
}

void OverlayWindowAdapter::hide() { (void)window_.hide_window(); }

Result<std::optional<desktop::MonitorInfo>> OverlayWindowAdapter::current_monitor() {
  return window_.current_monitor();
}

Result<desktop::PhysicalSize> OverlayWindowAdapter::outer_size() {
  QUORLANE_TRY(size, window_.outer_size());
  return desktop::PhysicalSize{size->first, size->second};
}

void OverlayWindowAdapter::set_position(std::int32_t x, std::int32_t y) { (void)window_.set_position(x, y); }

namespace {

constexpr char kOverlayNotify[] = "overlay://notify";

// Notifications given while the overlay's page does not listen yet (it
// loads with the window's first show): each goes to the page once it
// listens, after its listen call has been answered.
class OverlayInbox final : public QObject {
 public:
  explicit OverlayInbox(framework::Window& window) : QObject(&window), window_(window) {
    QObject::connect(&window.web_view(), &framework::WebView::listenerAdded, this,
                     [this](const QString& event) {
                       if (event.toStdString() != kOverlayNotify || waiting_.empty()) return;
                       // Posted: the page takes the listen call's answer (and registers its
                       // handler) before the first notification arrives.
                       QTimer::singleShot(0, this, [this] { hand_over(); });
                     });
  }

  void keep(std::string payload_json) {
    // A page that never listens keeps only the latest few.
    if (waiting_.size() == kKept) waiting_.erase(waiting_.begin());
    waiting_.push_back(std::move(payload_json));
  }

 private:
  static constexpr std::size_t kKept = 16;

  void hand_over() {
    framework::WebView& view = window_.web_view();
    std::vector<std::string> due;
    due.swap(waiting_);
    for (const std::string& payload : due) view.deliver_event(std::string(kOverlayNotify), payload);
  }

  framework::Window& window_;
  std::vector<std::string> waiting_;
};

OverlayInbox& overlay_inbox(framework::Window& overlay) {
  return overlay_helper<OverlayInbox>(overlay, QStringLiteral("quorlane-overlay-inbox"));
}

}  // namespace

void show_overlay_notification(const framework::AppHandle& app,
                               const desktop::OverlayNotificationPayload& payload) {
  framework::Window* overlay = app.get_window(kOverlayLabel);
  if (overlay == nullptr) return;
  follow_overlay_shape(*overlay);
  (void)overlay->show_window();
  // Every web view that listens gets it (as app.emit gives it, from the
  // event loop); the overlay's page, when it does not listen yet, once it
  // does. Both are judged in the one posted task, so it gets it once.
  app.post([app, payload_json = wire::to_json(payload)] {
    framework::Window* window = app.get_window(kOverlayLabel);
    if (window != nullptr && !window->web_view().listens(kOverlayNotify))
      overlay_inbox(*window).keep(payload_json);
    app.core().broadcast(kOverlayNotify, payload_json, nullptr);
  });
}

// ---------------------------------------------------------------- ring

namespace {

// Timers of the event loop, gone with the application.
void resend_ring_show(const std::weak_ptr<framework::AppCore>& weak, std::string json, int delay_ms,
                      int left_ms) {
  auto core = weak.lock();
  if (!core) return;
  QTimer::singleShot(delay_ms, core->gui_object(),
                     [weak, json = std::move(json), delay_ms, left_ms]() mutable {
                       auto alive = weak.lock();
                       if (!alive) return;
                       const framework::AppHandle handle(alive);
                       framework::Window* ring = handle.get_window(kRingLabel);
                       if (ring == nullptr) return;
                       const int left = left_ms - delay_ms;
                       if (!ring->web_view().listens("ring://show") && left > 0) {
                         resend_ring_show(weak, std::move(json), kRingResendPollMs, left);
                         return;
                       }
                       handle.emit("ring://show", json);
                     });
}

}  // namespace

Status open_ring_window(const framework::AppHandle& app, const desktop::RingPayload& payload) {
  framework::Window* ring = app.get_window(kRingLabel);
  const bool existed = ring != nullptr;
  if (existed) {
    bring_forward(*ring);
  } else {
    QUORLANE_TRY(created, app.create_window(ring_window_config()));
  }
  const std::string json = wire::to_json(payload);
  app.emit("ring://show", json);
  if (!existed) resend_ring_show(app.core().shared_from_this(), json, kRingResendMs, kRingResendGiveUpMs);
  flash_app_window(app, true);
  return {};
}

namespace {

void resolve_ring(const framework::AppHandle& app, const desktop::RingResolveInput& input, bool accept) {
  if (framework::Window* web = web_app_window(app)) {
    if (accept) bring_forward(*web);
    app.emit(accept ? "ring://accept" : "ring://decline", wire::to_json(input));
  }
  close_ring_window(app);
}

}  // namespace

void ring_accept(const framework::AppHandle& app, const desktop::RingResolveInput& input) {
  resolve_ring(app, input, true);
}

void ring_decline(const framework::AppHandle& app, const desktop::RingResolveInput& input) {
  resolve_ring(app, input, false);
}

void close_ring_window(const framework::AppHandle& app) {
  if (framework::Window* ring = app.get_window(kRingLabel)) (void)ring->close_window();
  flash_app_window(app, false);
}

// ---------------------------------------------------------------- hotkeys

void emit_hotkey_event(const framework::AppHandle& app, const std::string& id) {
  if (app.get_window(kMainLabel) == nullptr) return;
  const std::string name = desktop::hotkey_event_name(id);
  if (!framework::valid_event_name(name)) return;
  app.emit(name);
}

}  // namespace quorlane::main_app
