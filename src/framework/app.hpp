#pragma once
// Our web-view application framework: an application built from plugins,
// managed states and three handlers (setup hook, window-event handler,
// command handler), with windows and web views by label, the IPC channel,
// the local origin that serves the embedded pages, and the event bus.

#include <QImage>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/call.hpp"
#include "platform/result.hpp"
#include "wire/reader.hpp"

namespace quorlane::framework {

// The scheme and host of the local origin that serves the embedded pages.
inline constexpr std::string_view kLocalScheme = "quorlane";
inline constexpr std::string_view kLocalHost = "localhost";
inline constexpr std::string_view kLocalOrigin = "quorlane://localhost";

struct WindowConfig {
  std::string label;
  // Absolute URL, or a path relative to the local origin ("overlay.html").
  std::string url;
  std::string title;
  int width = 800;  // inner size, logical pixels
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  // Logical pixels from the desktop's top-left; none: the system places it.
  std::optional<std::pair<int, int>> position;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;   // frame and title bar
  bool transparent = false;  // the window and its web view
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;  // takes the focus when it is shown at creation
  // A notification window: typed so for the window manager and never
  // focused, neither when it maps nor when it is clicked.
  bool notification = false;
  // A window made hidden loads its page when it is first shown (or told
  // to navigate): until then it costs no page and no renderer.
  bool load_when_shown = false;
};

// One answer of the local origin: the body, its content type and, for a
// page, the content-security policy it is served under.
struct LocalResponse {
  Bytes body;
  std::string content_type;
  std::optional<std::string> content_security_policy;
};
// Answers a request path of the local origin (as the page asked for it,
// percent-encoded); `nonce` is a fresh random number for this response's
// style nonce. Nothing: not found.
using LocalServer =
    std::function<std::optional<LocalResponse>(std::string_view request_path, std::uint64_t nonce)>;

struct PermissionRequest {
  std::string_view key;
  std::string_view window;
  std::string_view webview;
  const CallOrigin& origin;
};
// Grants, or the refusal text naming the command key.
using PermissionCheck = std::function<Result<Grants>(const PermissionRequest&)>;
// Whether the access table grants anything to a page at this URL; a window
// is never navigated to a URL for which this is false.
using OriginCheck = std::function<bool(std::string_view url)>;
// Opens a URL in the system's browser or mail program.
using ExternalOpener = std::function<void(const std::string& url)>;

// What the access table allows a plugin beyond its commands; each entry's
// form is the plugin's own ({"url": "https://*"} for the opener).
struct PluginScope {
  std::vector<wire::Json> allow;
  std::vector<wire::Json> deny;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of the minisign public key file
};

// The entries of the data folder that the web engine keeps: the web views'
// storage, their cache, and the engine's own files.
inline constexpr std::string_view kWebStorageFolder = "webview";
inline constexpr std::string_view kWebCacheFolder = "webview-cache";
inline constexpr std::string_view kWebEngineFolder = "QtWebEngine";

struct AppConfig {
  std::string identifier;
  std::string product_name;  // plugin:app|name
  std::string version;       // plugin:app|version, and what the updater compares with
  // The program's own file (what an update replaces; its folder is the
  // path group's "resource" folder); empty: unknown.
  std::filesystem::path executable;
  // The plugins' global scopes by plugin name ("opener", "fs").
  std::map<std::string, PluginScope, std::less<>> global_scopes;
  UpdaterConfig updater;
  // Windows created when the event loop is ready, in order.
  std::vector<WindowConfig> windows;
  // The embedded pages of the local origin.
  LocalServer local_pages;
  PermissionCheck permissions;
  OriginCheck origin_granted;
  ExternalOpener open_external;    // runs on the blocking pool; none: links go nowhere
  std::filesystem::path data_dir;  // default: the per-user data directory of the identifier
  // The icon of every window (none: the toolkit's), in the unpremultiplied
  // ARGB form the window system takes. It is given to the windows once the
  // configured ones are made and a shown one has asked to be mapped: at
  // 256 x 256 pixels it is 256 KiB on the X connection for every window,
  // which the map request then does not wait behind.
  QImage window_icon;
  // Called once, on the thread that asked, when the end of the run is asked
  // for (quit, a signal): the program bounds its end there. None: no bound.
  std::function<void(int code)> on_end_asked;
};

class Window;

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused };
  Kind kind;
  // For CloseRequested: keep the window.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

using SetupHook = std::function<Status(AppHandle)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
// Answers a call of the program's own commands: true when the name is a
// command (the handler then owns the call and answers it), false otherwise
// (the framework answers "Command {} not found").
using InvokeHandler = std::function<bool(CommandCall&)>;

struct Plugin {
  std::string name;
  // Called in registration order while the application is built. An exit
  // code ends the process there, before anything else starts.
  std::function<Result<std::optional<int>>(AppHandle)> start;
  // Answers "plugin:<name>|<command>" calls that passed the permission check.
  std::function<void(std::string_view command, CommandCall call)> handle;
};

class App;

class Builder {
 public:
  Builder();
  ~Builder();

  Builder& plugin(Plugin plugin);
  // Registers a managed state built in place from `args`; a type registered
  // twice stops the process with "state for type '{}' is already being managed".
  template <class T, class... Args>
  Builder& manage(Args&&... args) {
    manage_erased(states_->manage(std::make_unique<T>(std::forward<Args>(args)...)));
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(InvokeHandler handler);

  struct Built {
    std::unique_ptr<App> app;      // set when the application runs
    std::optional<int> exit_code;  // set when a plugin ended the start
  };
  // Starts the plugins in registration order. Needs the QApplication.
  Result<Built> build(AppConfig config);

 private:
  void manage_erased(Status registered);

  std::shared_ptr<StateRegistry> states_;
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  WindowEventHandler window_events_;
  InvokeHandler invoke_;
};

// One call on its way to the host, before the permission check.
struct IncomingCall {
  std::string name;
  CallPayload payload;
  std::string window_label;
  std::string webview_label;
  std::uint64_t document = 0;  // the page load that made the call; 0 for none
  CallOrigin origin;
  std::unique_ptr<Responder> responder;
};

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The application itself is never destroyed: calls, tasks and threads
  // still running may hold it until the process ends. Destroying the App
  // ends the run (end()) when that has not happened.
  [[nodiscard]] AppHandle handle() const;
  // Creates the configured windows, calls the setup hook once, then runs the
  // event loop until the end is asked for (AppHandle::exit): no window
  // closed, hidden or gone ends it. Answers the exit code. What comes next
  // is end().
  int run();
  // The orderly end, on the GUI thread: calls are no longer taken nor
  // answered, what the application holds unwritten is written (the flushes
  // of AppHandle::on_end, within a bound), and the windows, their pages and
  // the web profile go. Answers the exit code that was asked for (`code`
  // when the end was not asked for before). The program ends its process
  // next; nothing else of the application is destroyed.
  int end(int code = 0);
  // The permission check and dispatch of one call (what a page's call goes
  // through after its IPC key was accepted).
  void route(IncomingCall call) const;

 private:
  std::shared_ptr<AppCore> core_;
};

// Registers the local scheme with the web engine; must run before the
// QApplication is created.
void register_local_scheme();

}  // namespace quorlane::framework
