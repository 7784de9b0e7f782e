#include "framework/window.hpp"

#include <QCloseEvent>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>

#include "framework/app_core.hpp"
#include "framework/ipc.hpp"

namespace quorlane::framework {

namespace {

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

WebView::WebView(AppCore& core, std::string window_label, std::string label, QWidget* parent)
    : QWebEngineView(parent), window_label_(std::move(window_label)), label_(std::move(label)) {
  page_ = new WebPage(core, &core.profile(), this);
  channel_ = new QWebChannel(page_);
  endpoint_ = new IpcEndpoint(core, *this);
  channel_->registerObject(QStringLiteral("quorlane_ipc"), endpoint_);
  page_->setWebChannel(channel_, QWebEngineScript::MainWorld);
  setPage(page_);
  // A new document starts without listeners.
  connect(page_, &QWebEnginePage::loadStarted, this, [this] { listeners_.clear(); });
}

WebView::~WebView() = default;

CallOrigin WebView::origin() const {
  const QUrl url = page_->url();
  return CallOrigin{is_local(url), url.toString(QUrl::FullyEncoded).toStdString()};
}

std::uint64_t WebView::add_listener(const std::string& event) {
  const std::uint64_t id = next_listener_++;
  listeners_[event].insert(id);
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
  endpoint_->send_event(QString::fromStdString(event), QString::fromStdString(payload_json));
}

Window::Window(AppCore& core, const WindowConfig& config) : core_(core), label_(config.label) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString::fromStdString(config.title));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new WebView(core, config.label, config.label, this);
  layout->addWidget(view_);
  resize(config.width, config.height);
  if (config.min_width || config.min_height) setMinimumSize(config.min_width.value_or(0), config.min_height.value_or(0));
  if (!config.resizable) setFixedSize(config.width, config.height);
  if (!config.url.empty()) view_->setUrl(resolve_window_url(config.url));
  if (config.visible) show();
}

Window::~Window() {
  core_.forget_window(label_, this);
  WindowEvent event{WindowEvent::Kind::Destroyed};
  core_.window_event(*this, event);
}

std::expected<void, std::string> Window::show_window() {
  show();
  return {};
}

std::expected<void, std::string> Window::hide_window() {
  hide();
  return {};
}

std::expected<void, std::string> Window::unminimize() {
  setWindowState(windowState() & ~Qt::WindowMinimized);
  return {};
}

std::expected<void, std::string> Window::set_focus() {
  raise();
  activateWindow();
  return {};
}

std::expected<void, std::string> Window::close_window() {
  if (!close()) return std::unexpected(std::string("the close was cancelled"));
  return {};
}

std::expected<void, std::string> Window::navigate(const std::string& url) {
  const QUrl target = resolve_window_url(url);
  if (!target.isValid()) return std::unexpected("invalid URL " + url);
  view_->setUrl(target);
  return {};
}

std::expected<void, std::string> Window::eval(const std::string& script) {
  view_->page()->runJavaScript(QString::fromStdString(script), QWebEngineScript::MainWorld);
  return {};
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
