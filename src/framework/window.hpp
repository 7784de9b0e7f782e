#pragma once
// A window of the application with its one web view, both known by the
// window's label.

#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "framework/app.hpp"
#include "platform/capture.hpp"
#include "platform/result.hpp"
#include "platform/window_queries.hpp"

class QWebChannel;

namespace quorlane::framework {

class AppCore;
class IpcEndpoint;

// Keeps a window's main frame on the origins the access table grants:
// links to other origins, and pages that ask for a new window, go to the
// system's browser instead.
class WebPage : public QWebEnginePage {
  Q_OBJECT
 public:
  WebPage(AppCore& core, QWebEngineProfile* profile, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;

 private:
  AppCore& core_;
};

class WebView : public QWebEngineView {
  Q_OBJECT
 public:
  WebView(AppCore& core, std::string window_label, std::string label, QWidget* parent);
  ~WebView() override;

  [[nodiscard]] const std::string& label() const { return label_; }
  [[nodiscard]] const std::string& window_label() const { return window_label_; }
  // Where the page now shown comes from, as the permission check sees it.
  // Read again only when the page has another URL than the last reading.
  [[nodiscard]] const CallOrigin& origin() const;

  // Event listeners of the current document, kept per event name.
  std::uint64_t add_listener(const std::string& event);
  void remove_listener(const std::string& event, std::uint64_t id);
  // Sends the event to the page when its document listens to it (and then
  // says so with eventDelivered).
  void deliver_event(const std::string& event, const std::string& payload_json);
  // Whether the current document listens to `event`.
  [[nodiscard]] bool listens(const std::string& event) const { return listeners_.contains(event); }

  IpcEndpoint& endpoint() { return *endpoint_; }
  // The document the view shows now: a number of its own for every
  // document of every view, a new one whenever a load starts (a reload, a
  // navigation). Answers are for the document that asked, and what a
  // document holds alone goes when it does.
  [[nodiscard]] std::uint64_t document() const { return document_; }

 Q_SIGNALS:
  // An event went to the page's listeners.
  void eventDelivered(const QString& event);
  // The current document listens to `event` (once more).
  void listenerAdded(const QString& event);

 protected:
  // The engine's menu without what only a browser offers (see
  // kept_context_menu_action).
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  // A new document: its listeners start empty, and what the last one held
  // is let go.
  void new_document();
  // What a document held alone: the answers that wait for it to fetch
  // them, its resources (images, found updates).
  void end_document(std::uint64_t document);

  AppCore& core_;
  std::string window_label_;
  std::string label_;
  std::uint64_t document_;
  WebPage* page_;
  QWebChannel* channel_;
  IpcEndpoint* endpoint_;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
  std::uint64_t next_listener_ = 1;
  // The last origin read and the URL it was read from.
  mutable QUrl origin_url_;
  mutable CallOrigin origin_;
};

class Window : public QWidget {
  Q_OBJECT
 public:
  Window(AppCore& core, const WindowConfig& config);
  ~Window() override;

  [[nodiscard]] const std::string& label() const { return label_; }
  [[nodiscard]] WebView& web_view() { return *view_; }
  // The application the window belongs to.
  [[nodiscard]] AppHandle app_handle() const;

  // Window requests; each answers an error text when it could not be done.
  // show_window shows without taking the focus when the window was made
  // not to (set_focus does that).
  Status show_window();
  Status hide_window();
  Status unminimize();
  Status minimize();
  Status set_focus();
  Status close_window();
  // Loads an absolute URL, or a path relative to the local origin.
  Status navigate(const std::string& url);
  // Runs a script in the page's main world.
  Status eval(const std::string& script);
  // The same, and hands the script's value as text to `done`, later, on the
  // GUI thread: a string as it is, another value as the toolkit writes it,
  // "" when the script failed or the page went. Not called when the window
  // goes first.
  void evaluate(const std::string& script, std::function<void(std::string)> done);

  // The native window (the X window id).
  [[nodiscard]] std::uint64_t native_id();
  [[nodiscard]] bool is_shown() const;
  [[nodiscard]] bool is_minimized() const;
  // The monitor the window is on (the one it overlaps most), none when it
  // is on none; physical pixels, with the window's scale factor.
  Result<std::optional<platform::DisplayInfo>> current_monitor();
  // The outer size, frame included, in physical pixels.
  Result<std::pair<std::uint32_t, std::uint32_t>> outer_size();
  // Puts the window's outer top-left corner at (x, y), physical pixels.
  Status set_position(std::int32_t x, std::int32_t y);
  // Logical to physical pixels.
  [[nodiscard]] double scale() const { return devicePixelRatioF(); }

  // Whether a compositing manager draws the window's screen, so that what
  // a transparent window leaves clear shows what lies below; none off X11.
  [[nodiscard]] std::optional<bool> compositing() const;
  // Shows only these rectangles of the window (physical pixels from its
  // top-left corner; none: nothing of it), or again all of it. What does
  // not show takes no input either.
  Status shape(std::span<const platform::WindowRect> rectangles);
  Status unshape();
  // Takes the pointer's input only in these rectangles (none: nowhere),
  // whatever shows: clicks elsewhere go to what lies below.
  Status shape_input(std::span<const platform::WindowRect> rectangles);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // The marks a window manager reads when the window maps.
  void mark_for_map();

  AppCore& core_;
  std::string label_;
  WebView* view_;
  bool skip_taskbar_ = false;
  bool takes_focus_ = true;
  bool notification_ = false;
  // The page a window made with load_when_shown loads at its first show.
  std::optional<QUrl> page_on_show_;
};

// Whether the page's context menu keeps the engine's item for `action`:
// everything (editing, back, forward, reload, copying links and images,
// opening links in the browser) but what only a browser does: the page
// source, saving the page, a link, an image or a media file to disk (this
// program takes no downloads), and the developer tools.
[[nodiscard]] bool kept_context_menu_action(QWebEnginePage::WebAction action);

// Turns a window URL setting into an absolute URL (relative ones are paths
// of the local origin).
QUrl resolve_window_url(const std::string& url);

}  // namespace quorlane::framework
