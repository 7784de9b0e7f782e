#pragma once
// The inside of the application object (GUI-thread parts marked as such).

#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/async_runtime.hpp"
#include "framework/plugins/resources.hpp"
#include "platform/end_of_run.hpp"
#include "platform/result.hpp"

class QUrl;
class QWebEngineProfile;

namespace quorlane::framework {

class LocalSchemeHandler;
class WebView;

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(AppConfig config, std::shared_ptr<StateRegistry> states, std::vector<Plugin> plugins,
          SetupHook setup, WindowEventHandler window_events, InvokeHandler invoke);
  ~AppCore();

  void route(IncomingCall call);

  // GUI thread.
  Window* find_window(std::string_view label) const;
  // The open windows, by label.
  std::vector<Window*> windows() const;
  Result<Window*> create_window(const WindowConfig& config);
  void forget_window(const std::string& label, const Window* window);
  void broadcast(const std::string& event, const std::string& payload_json, const std::string* target);
  QWebEngineProfile& profile();
  void window_event(Window& window, WindowEvent& event);

  void post(std::function<void()> fn);
  // Any thread: the first request closes the calls and (`end_loop`) ends
  // the event loop.
  void request_end(int code, bool end_loop = true);
  [[nodiscard]] bool ending() const { return closed_->load(); }
  platform::EndOfRun& end_of_run() { return end_; }
  // GUI thread: the end's flushes, then the windows and the profile.
  void finish();
  // Hands a URL to the system's browser (AppConfig::open_external), off the GUI thread.
  void open_external(const QUrl& url);
  QObject* gui_object() { return gui_.get(); }

  const AppConfig& config() const { return config_; }
  StateRegistry& states() { return *states_; }
  AsyncRuntime& runtime() { return *runtime_; }
  plugins::ResourceTable& resources() { return resources_; }
  const QString& ipc_key() const { return ipc_key_; }
  const std::vector<Plugin>& plugins() const { return plugins_; }
  const SetupHook& setup_hook() const { return setup_; }
  LocalSchemeHandler& scheme() { return *scheme_; }
  // Keeps a plugin's object (on the GUI thread) as long as the application.
  void keep(std::unique_ptr<QObject> object) { kept_.push_back(std::move(object)); }

 private:
  void route_plugin(std::string_view key, CommandCall call);

  AppConfig config_;
  std::shared_ptr<StateRegistry> states_;
  plugins::ResourceTable resources_;  // before the plugins, which may hold what it holds
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  WindowEventHandler window_events_;
  InvokeHandler invoke_;
  std::unique_ptr<AsyncRuntime> runtime_;
  QString ipc_key_;
  std::unique_ptr<QObject> gui_;                                  // lives on the GUI thread; target of posts
  std::map<std::string, QPointer<Window>, std::less<>> windows_;  // open windows by label
  std::vector<QPointer<Window>> created_;  // every window made here, also closed ones not yet deleted
  std::unique_ptr<LocalSchemeHandler> scheme_;
  QWebEngineProfile* profile_ = nullptr;
  std::vector<std::unique_ptr<QObject>> kept_;
  platform::EndOfRun end_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

// The built-in "event" plugin: listen, unlisten, emit and emit_to.
Plugin make_event_plugin();

// The framework's core groups: app, path, window, webview, image, menu,
// tray and resources.
std::vector<Plugin> make_core_plugins();

// A fresh random text of 2*`bytes` hexadecimal digits from the system's
// secure random source.
std::string random_hex(std::size_t bytes);

// A fresh random unsigned 64-bit number.
std::uint64_t random_u64();

// The JSON text of one string value.
std::string json_string(std::string_view text);

}  // namespace quorlane::framework
