#include "framework/window.hpp"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>
#include <QQuickWidget>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>

#include "framework/app_core.hpp"
#include "framework/ipc.hpp"
#include "framework/local_scheme.hpp"
#include "platform/linux/xcb_screen_capture.hpp"
#include "platform/linux/xcb_window_queries.hpp"
#include "platform/result.hpp"

namespace quorlane::framework {

namespace {

// A session over the toolkit's own X connection (requests on it keep their
// order with the toolkit's, so a mark set before a map is seen by the map).
std::optional<platform::linux_backend::XcbSession> toolkit_x_session() {
  auto* x11 = qApp == nullptr ? nullptr : qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return std::nullopt;
  return std::optional<platform::linux_backend::XcbSession>(std::in_place, x11->connection(), 0, false);
}

const std::string kNoX11 = "the window is not on an X11 display";

bool is_local(const QUrl& url) {
  return url.scheme() == QString::fromUtf8(kLocalScheme.data(), kLocalScheme.size()) &&
         url.host() == QString::fromUtf8(kLocalHost.data(), kLocalHost.size());
}

bool opens_externally(const QUrl& url) {
  const QString scheme = url.scheme();
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

// Catches the first navigation of a page that asked for a new window and
// hands it to the system's browser; the page itself never shows anything.
class ExternalPage : public QWebEnginePage {
 public:
  ExternalPage(AppCore& core, QWebEngineProfile* profile) : QWebEnginePage(profile), core_(core) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) override {
    if (is_main_frame && opens_externally(url)) core_.open_external(url);
    deleteLater();
    return false;
  }

 private:
  AppCore& core_;
};

}  // namespace

QUrl resolve_window_url(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url));
  if (!parsed.scheme().isEmpty()) return parsed;
  QString path = QString::fromStdString(url);
  if (!path.startsWith('/')) path.prepend('/');
  return QUrl(QString::fromUtf8(kLocalOrigin.data(), kLocalOrigin.size()) + path);
}

WebPage::WebPage(AppCore& core, QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent), core_(core) {}

bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  if (!is_main_frame) return true;
  if (is_local(url) || url.toString() == QStringLiteral("about:blank")) return true;
  const auto& granted = core_.config().origin_granted;
  if (granted && granted(url.toString(QUrl::FullyEncoded).toStdString())) return true;
  if (type == NavigationTypeLinkClicked && opens_externally(url)) core_.open_external(url);
  return false;
}

QWebEnginePage* WebPage::createWindow(WebWindowType) { return new ExternalPage(core_, profile()); }

namespace {

std::uint64_t next_document() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

}  // namespace

WebView::WebView(AppCore& core, std::string window_label, std::string label, QWidget* parent)
    : QWebEngineView(parent),
      core_(core),
      window_label_(std::move(window_label)),
      label_(std::move(label)),
      document_(next_document()) {
  page_ = new WebPage(core, &core.profile(), this);
  channel_ = new QWebChannel(page_);
  endpoint_ = new IpcEndpoint(core, *this);
  channel_->registerObject(QStringLiteral("quorlane_ipc"), endpoint_);
  page_->setWebChannel(channel_, QWebEngineScript::MainWorld);
  setPage(page_);
  connect(page_, &QWebEnginePage::loadStarted, this, [this] { new_document(); });
}

WebView::~WebView() { end_document(document_); }

void WebView::new_document() {
  listeners_.clear();
  const std::uint64_t last = document_;
  document_ = next_document();
  end_document(last);
}

void WebView::end_document(std::uint64_t document) {
  core_.scheme().forget_document(document);
  core_.resources().close_document(document);
}

bool kept_context_menu_action(QWebEnginePage::WebAction action) {
  switch (action) {
    case QWebEnginePage::ViewSource:
    case QWebEnginePage::SavePage:
    case QWebEnginePage::DownloadLinkToDisk:
    case QWebEnginePage::DownloadImageToDisk:
    case QWebEnginePage::DownloadMediaToDisk:
    case QWebEnginePage::InspectElement:
      return false;
    default:
      return true;
  }
}

void WebView::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = createStandardContextMenu();
  if (menu == nullptr) return;
  for (int a = 0; a < QWebEnginePage::WebActionCount; ++a) {
    const auto action = static_cast<QWebEnginePage::WebAction>(a);
    if (!kept_context_menu_action(action)) menu->removeAction(page_->action(action));
  }
  // No separator at either end or twice in a row once items are gone.
  QAction* last = nullptr;
  for (QAction* item : menu->actions()) {
    if (item->isSeparator() && (last == nullptr || last->isSeparator())) {
      menu->removeAction(item);
      continue;
    }
    last = item;
  }
  if (last != nullptr && last->isSeparator()) menu->removeAction(last);
  if (menu->actions().isEmpty()) {
    menu->deleteLater();
    return;
  }
  menu->setAttribute(Qt::WA_DeleteOnClose, true);
  menu->popup(event->globalPos());
}

const CallOrigin& WebView::origin() const {
  QUrl url = page_->url();
  // While the page holds the URL read last time, the origin is the same.
  if (origin_url_.isEmpty() || url != origin_url_) {
    origin_ = CallOrigin{is_local(url), url.toString(QUrl::FullyEncoded).toStdString()};
    origin_url_ = std::move(url);
  }
  return origin_;
}

std::uint64_t WebView::add_listener(const std::string& event) {
  const std::uint64_t id = next_listener_++;
  listeners_[event].insert(id);
  Q_EMIT listenerAdded(QString::fromStdString(event));
  return id;
}

void WebView::remove_listener(const std::string& event, std::uint64_t id) {
  const auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) listeners_.erase(it);
}

void WebView::deliver_event(const std::string& event, const std::string& payload_json) {
  if (!listeners_.contains(event)) return;
  const QString name = QString::fromStdString(event);
  endpoint_->send_event(name, QString::fromStdString(payload_json));
  Q_EMIT eventDelivered(name);
}

Window::Window(AppCore& core, const WindowConfig& config)
    : core_(core),
      label_(config.label),
      skip_taskbar_(config.skip_taskbar),
      takes_focus_(config.focus),
      notification_(config.notification) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString::fromStdString(config.title));
  Qt::WindowFlags flags = Qt::Window;
  if (!config.decorations) flags |= Qt::FramelessWindowHint;
  if (config.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  if (config.notification) flags |= Qt::WindowDoesNotAcceptFocus;
  setWindowFlags(flags);
  if (!config.focus || config.notification) setAttribute(Qt::WA_ShowWithoutActivating);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new WebView(core, config.label, config.label, this);
  layout->addWidget(view_);
  if (config.transparent) {
    setAttribute(Qt::WA_TranslucentBackground);
    view_->page()->setBackgroundColor(Qt::transparent);
  }
  resize(config.width, config.height);
  if (config.min_width || config.min_height)
    setMinimumSize(config.min_width.value_or(0), config.min_height.value_or(0));
  if (!config.resizable) setFixedSize(config.width, config.height);
  if (config.position) move(config.position->first, config.position->second);
  const bool load_now = !config.url.empty() && !(config.load_when_shown && !config.visible);
  // The native window exists from the start, shown or not, so that the
  // desktop knows it (and its id can be asked for) at once.
  {
    // The web view draws its page through OpenGL, in a render widget (a
    // QQuickWidget) that it adds when its first page starts. Qt chooses
    // how a top-level window is drawn when its native window is made, from
    // the widgets it holds at that moment: made before the render widget
    // came, the window is made for raster drawing, and when the render
    // widget arrives Qt destroys it and makes a new one (a second map, a new
    // id, a frame that flashes, and none of the marks and shapes the old one
    // had). A QQuickWidget held while the native window is made has it made
    // for OpenGL at once; so also for a window whose page waits for its
    // first show, which then maps the very window it was given its shapes
    // and marks on.
    std::optional<QQuickWidget> render_stand_in;
    if (!config.url.empty()) render_stand_in.emplace(this);
    (void)winId();
  }
  if (!config.url.empty() && !load_now) page_on_show_ = resolve_window_url(config.url);
  // A window shown at once is asked to map before its page starts: the
  // page's first load (its renderer, its render widget) then runs while
  // the window manager maps the window, not ahead of it.
  if (config.visible) {
    (void)show_window();
    if (config.focus) (void)set_focus();
    // The map request leaves now, not when the event loop next runs.
    if (auto session = toolkit_x_session()) xcb_flush(session->connection());
  }
  if (load_now) view_->setUrl(resolve_window_url(config.url));
}

Window::~Window() {
  core_.forget_window(label_, this);
  WindowEvent event{WindowEvent::Kind::Destroyed};
  core_.window_event(*this, event);
}

void Window::mark_for_map() {
  // The window manager drops the state when a window is withdrawn, so the
  // marks go on again before every map.
  if ((!skip_taskbar_ && !notification_) || isVisible()) return;
  auto session = toolkit_x_session();
  if (!session) return;
  const auto id = static_cast<xcb_window_t>(winId());
  if (skip_taskbar_) (void)platform::linux_backend::set_skip_taskbar(*session, id);
  if (notification_) (void)platform::linux_backend::mark_notification_window(*session, id);
}

Status Window::show_window() {
  if (page_on_show_) {
    view_->setUrl(*page_on_show_);
    page_on_show_.reset();
  }
  mark_for_map();
  // A window minimised by the program and restored by the window manager
  // keeps "iconic" as the state it maps in: shown again after a hide, it
  // would come up minimised.
  if (!isVisible() && (windowState() & Qt::WindowMinimized) == 0) {
    if (auto session = toolkit_x_session()) {
      (void)platform::linux_backend::clear_iconic_initial_state(*session, static_cast<xcb_window_t>(winId()));
    }
  }
  show();
  return {};
}

Status Window::hide_window() {
  hide();
  return {};
}

Status Window::unminimize() {
  setWindowState(windowState() & ~Qt::WindowMinimized);
  return {};
}

Status Window::minimize() {
  // The toolkit keeps the state it last heard of. When it missed a restore
  // by the window manager it still takes the window for minimised, and its
  // own minimise does nothing; the window manager is then asked directly.
  if (isVisible() && isMinimized()) {
    if (auto session = toolkit_x_session()) {
      return platform::linux_backend::iconify_window(*session, static_cast<xcb_window_t>(winId()));
    }
  }
  showMinimized();
  return {};
}

Status Window::set_focus() {
  raise();
  activateWindow();
  return {};
}

Status Window::close_window() {
  if (!close()) return std::unexpected(std::string("the close was cancelled"));
  return {};
}

Status Window::navigate(const std::string& url) {
  const QUrl target = resolve_window_url(url);
  if (!target.isValid()) return std::unexpected("invalid URL " + url);
  page_on_show_.reset();
  view_->setUrl(target);
  return {};
}

Status Window::eval(const std::string& script) {
  view_->page()->runJavaScript(QString::fromStdString(script), QWebEngineScript::MainWorld);
  return {};
}

void Window::evaluate(const std::string& script, std::function<void(std::string)> done) {
  QPointer<Window> alive(this);
  view_->page()->runJavaScript(QString::fromStdString(script), QWebEngineScript::MainWorld,
                               [alive, done = std::move(done)](const QVariant& value) {
                                 if (alive.isNull()) return;
                                 done(value.toString().toStdString());
                               });
}

std::optional<bool> Window::compositing() const {
  auto session = toolkit_x_session();
  if (!session) return std::nullopt;
  return platform::linux_backend::compositing_manager_running(*session);
}

Status Window::shape(std::span<const platform::WindowRect> rectangles) {
  auto session = toolkit_x_session();
  if (!session) return std::unexpected(kNoX11);
  using platform::linux_backend::ShapeKind;
  return platform::linux_backend::shape_window(*session, static_cast<xcb_window_t>(winId()),
                                               ShapeKind::bounding, rectangles);
}

Status Window::unshape() {
  auto session = toolkit_x_session();
  if (!session) return std::unexpected(kNoX11);
  using platform::linux_backend::ShapeKind;
  return platform::linux_backend::unshape_window(*session, static_cast<xcb_window_t>(winId()),
                                                 ShapeKind::bounding);
}

Status Window::shape_input(std::span<const platform::WindowRect> rectangles) {
  auto session = toolkit_x_session();
  if (!session) return std::unexpected(kNoX11);
  using platform::linux_backend::ShapeKind;
  return platform::linux_backend::shape_window(*session, static_cast<xcb_window_t>(winId()), ShapeKind::input,
                                               rectangles);
}

AppHandle Window::app_handle() const { return AppHandle(core_.shared_from_this()); }

std::uint64_t Window::native_id() {
  const auto id = static_cast<std::uint64_t>(winId());
  // Other X connections may use the id at once: the server must know it.
  if (auto session = toolkit_x_session()) xcb_flush(session->connection());
  return id;
}

bool Window::is_shown() const { return isVisible(); }

bool Window::is_minimized() const { return (windowState() & Qt::WindowMinimized) != 0; }

Result<std::optional<platform::DisplayInfo>> Window::current_monitor() {
  auto session = toolkit_x_session();
  if (!session) return std::unexpected(kNoX11);
  const auto rect = platform::linux_backend::outer_window_rect(*session, static_cast<xcb_window_t>(winId()));
  if (!rect) return std::unexpected(std::string("the window has no geometry"));
  std::optional<platform::DisplayInfo> best;
  std::int64_t best_area = 0;
  for (const auto& d : platform::linux_backend::list_displays(*session)) {
    const std::int64_t w = std::min<std::int64_t>(rect->right, std::int64_t{d.x} + d.width) -
                           std::max<std::int64_t>(rect->left, d.x);
    const std::int64_t h = std::min<std::int64_t>(rect->bottom, std::int64_t{d.y} + d.height) -
                           std::max<std::int64_t>(rect->top, d.y);
    const std::int64_t area = w > 0 && h > 0 ? w * h : 0;
    if (area > best_area) {
      best_area = area;
      best = d;
      best->scale = static_cast<float>(devicePixelRatioF());
    }
  }
  return best;
}

Result<std::pair<std::uint32_t, std::uint32_t>> Window::outer_size() {
  auto session = toolkit_x_session();
  if (!session) return std::unexpected(kNoX11);
  const auto rect = platform::linux_backend::outer_window_rect(*session, static_cast<xcb_window_t>(winId()));
  if (!rect) return std::unexpected(std::string("the window has no geometry"));
  return std::pair<std::uint32_t, std::uint32_t>(static_cast<std::uint32_t>(rect->right - rect->left),
                                                 static_cast<std::uint32_t>(rect->bottom - rect->top));
}

Status Window::set_position(std::int32_t x, std::int32_t y) {
  auto session = toolkit_x_session();
  if (!session) return std::unexpected(kNoX11);
  // Qt keeps the window's place in logical pixels and may put the window
  // back there (when screens change, for one): tell it the nearest logical
  // place first (a screen keeps its native origin in Qt's coordinates),
  // then put the window exactly where it goes.
  const double ratio = devicePixelRatioF();
  const QPoint native(x, y);
  QPoint origin(0, 0);
  for (const QScreen* screen : QGuiApplication::screens()) {
    const QRect logical = screen->geometry();
    const QRect physical(logical.topLeft(), logical.size() * screen->devicePixelRatio());
    if (physical.contains(native)) origin = logical.topLeft();
  }
  move(origin + QPoint(static_cast<int>(std::lround((x - origin.x()) / ratio)),
                       static_cast<int>(std::lround((y - origin.y()) / ratio))));
  return platform::linux_backend::move_window(*session, static_cast<xcb_window_t>(winId()), x, y);
}

void Window::closeEvent(QCloseEvent* event) {
  WindowEvent request{WindowEvent::Kind::CloseRequested};
  core_.window_event(*this, request);
  if (request.close_prevented) {
    event->ignore();
    return;
  }
  // From here on the label is free again; the widget goes later.
  core_.forget_window(label_, this);
  event->accept();
}

void Window::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange) {
    WindowEvent focus{isActiveWindow() ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused};
    core_.window_event(*this, focus);
  }
  QWidget::changeEvent(event);
}

}  // namespace quorlane::framework
