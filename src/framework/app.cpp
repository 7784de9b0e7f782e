#include "framework/app.hpp"

#include <fmt/format.h>
#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlScheme>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include "framework/app_core.hpp"
#include "framework/ipc.hpp"
#include "framework/local_scheme.hpp"
#include "framework/window.hpp"
#include "platform/log.hpp"
#include "platform/result.hpp"
#include "platform/user_dirs.hpp"
#include "platform/utf8.hpp"
#include "platform/wait_check.hpp"
#include "wire/writer.hpp"

namespace quorlane::framework {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
// How long the end's flushes may take together.
constexpr std::chrono::milliseconds kFlushBound{1500};

}  // namespace

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  urandom.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  if (!urandom) fatal("cannot read the system's random source /dev/urandom");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

std::uint64_t random_u64() { return std::stoull(random_hex(8), nullptr, 16); }

std::string json_string(std::string_view text) {
  std::string out;
  wire::append_json_string(out, text);
  return out;
}

// ---------------------------------------------------------------- AppCore

AppCore::AppCore(AppConfig config, std::shared_ptr<StateRegistry> states, std::vector<Plugin> plugins,
                 SetupHook setup, WindowEventHandler window_events, InvokeHandler invoke)
    : config_(std::move(config)),
      states_(std::move(states)),
      plugins_(std::move(plugins)),
      setup_(std::move(setup)),
      window_events_(std::move(window_events)),
      invoke_(std::move(invoke)),
      runtime_(std::make_unique<AsyncRuntime>()),
      ipc_key_(QString::fromStdString(random_hex(32))),
      gui_(std::make_unique<QObject>()) {
  plugins_.push_back(make_event_plugin());
  for (auto& core : make_core_plugins()) plugins_.push_back(std::move(core));
}

// Only a start that a plugin ended destroys the core (before anything ran);
// a run ends with App::end and the process.
AppCore::~AppCore() {
  finish();
  runtime_.reset();
}

void AppCore::request_end(int code, bool end_loop) {
  if (!end_.ask(code)) return;
  closed_->store(true);
  if (config_.on_end_asked) config_.on_end_asked(code);
  if (end_loop) post([code] { QCoreApplication::exit(code); });
}

void AppCore::finish() {
  end_.flush(std::chrono::steady_clock::now() + kFlushBound);
  // Windows (and their pages) go before the profile they belong to; a
  // window closed but not yet deleted goes too.
  windows_.clear();
  auto created = std::move(created_);
  for (auto& window : created) delete window.data();
  delete profile_;
  profile_ = nullptr;
}

void AppCore::open_external(const QUrl& url) {
  if (!config_.open_external) return;
  // The opener may wait for its child a little; that is no work for the GUI thread.
  std::string text = url.toString(QUrl::FullyEncoded).toStdString();
  if (auto submitted =
          runtime_->spawn_blocking("open-external", [open = config_.open_external, text] { open(text); });
      !submitted) {
    platform::log_line(fmt::format("[framework] could not open {} in the browser: {}",
                                   platform::echo_text(text), submitted.error()));
  }
}

void AppCore::post(std::function<void()> fn) {
  QMetaObject::invokeMethod(gui_.get(), std::move(fn), Qt::QueuedConnection);
}

QWebEngineProfile& AppCore::profile() {
  if (profile_ != nullptr) return *profile_;
  // A named profile keeps the web storage between runs, under the data dir.
  profile_ = new QWebEngineProfile(QStringLiteral("webview"));
  profile_->setPersistentStoragePath(QString::fromStdString((config_.data_dir / kWebStorageFolder).string()));
  profile_->setCachePath(QString::fromStdString((config_.data_dir / kWebCacheFolder).string()));
  profile_->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
  scheme_ = std::make_unique<LocalSchemeHandler>(config_);
  profile_->installUrlSchemeHandler(QByteArray(kLocalScheme.data(), kLocalScheme.size()), scheme_.get());
  const QWebEngineScript shim = make_shim_script(ipc_key_);
  if (!shim.sourceCode().contains(QStringLiteral("QWebChannel = function"))) {
    fatal("the web channel script qrc:///qtwebchannel/qwebchannel.js is missing");
  }
  profile_->scripts()->insert(shim);
  return *profile_;
}

std::vector<Window*> AppCore::windows() const {
  std::vector<Window*> out;
  for (const auto& [label, window] : windows_) {
    if (!window.isNull()) out.push_back(window.data());
  }
  return out;
}

Window* AppCore::find_window(std::string_view label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.data();
}

Result<Window*> AppCore::create_window(const WindowConfig& config) {
  if (find_window(config.label) != nullptr) {
    return std::unexpected(fmt::format("a window with the label `{}` already exists", config.label));
  }
  auto* window = new Window(*this, config);
  windows_[config.label] = window;
  std::erase_if(created_, [](const QPointer<Window>& w) { return w.isNull(); });
  created_.emplace_back(window);
  return window;
}

void AppCore::forget_window(const std::string& label, const Window* window) {
  const auto it = windows_.find(label);
  if (it != windows_.end() && (it->second.isNull() || it->second.data() == window)) windows_.erase(it);
}

void AppCore::broadcast(const std::string& event, const std::string& payload_json,
                        const std::string* target) {
  for (auto& [label, window] : windows_) {
    if (target != nullptr && label != *target) continue;
    if (Window* w = window.data(); w != nullptr) w->web_view().deliver_event(event, payload_json);
  }
}

void AppCore::window_event(Window& window, WindowEvent& event) {
  if (!window_events_) return;
  try {
    window_events_(window, event);
  } catch (const std::exception& e) {
    platform::log_line(fmt::format("[framework] window event handler failed: {}", e.what()));
  } catch (...) {
    platform::log_line("[framework] window event handler failed");
  }
}

void AppCore::route(IncomingCall in) {
  // Once the end was asked for, no call is taken and none is answered.
  if (in.responder) in.responder->close_when(closed_);
  if (ending()) return;
  CommandCall call;
  call.name = std::move(in.name);
  call.payload = std::move(in.payload);
  call.webview =
      WebViewRef{AppHandle(shared_from_this()), std::move(in.window_label), std::move(in.webview_label)};
  call.origin = std::move(in.origin);
  call.responder = std::move(in.responder);

  if (!config_.permissions) {
    call.responder->respond(Answer::error(fmt::format(
        "{} not allowed: the application has no permission checker", platform::echo_text(call.name))));
    return;
  }
  auto grants = config_.permissions(
      PermissionRequest{call.name, call.webview.window_label, call.webview.webview_label, call.origin});
  if (!grants) {
    call.responder->respond(Answer::error(std::move(grants.error())));
    return;
  }
  call.grants = std::move(*grants);

  const std::string key = call.name;
  try {
    if (key.starts_with(kPluginPrefix)) {
      route_plugin(key, std::move(call));
      return;
    }
    if (invoke_ && invoke_(call)) return;
    if (call.responder)
      call.responder->respond(Answer::error(fmt::format("Command {} not found", platform::echo_text(key))));
  } catch (const std::exception& e) {
    // A handler that threw: the call (if it still holds it) gets a failure;
    // a responder that was moved elsewhere answers by itself.
    if (call.responder)
      call.responder->respond(Answer::error(fmt::format("command {} failed: {}", key, e.what())));
  } catch (...) {
    if (call.responder) call.responder->respond(Answer::error(fmt::format("command {} failed", key)));
  }
}

void AppCore::route_plugin(std::string_view key, CommandCall call) {
  const std::string_view rest = key.substr(kPluginPrefix.size());
  const auto bar = rest.find('|');
  const std::string_view plugin = rest.substr(0, bar);
  const std::string_view command = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
  for (const auto& p : plugins_) {
    if (p.name != plugin || !p.handle) continue;
    p.handle(command, std::move(call));
    return;
  }
  call.responder->respond(Answer::error(fmt::format("plugin {} not found", platform::echo_text(plugin))));
}

// ---------------------------------------------------------------- AppHandle

void* AppHandle::find_state(const std::type_info& type) const { return core_->states().find(type); }

std::shared_ptr<void> AppHandle::share_state(const std::type_info& type) const {
  return core_->states().share(type);
}

void AppHandle::emit(std::string event, std::string payload_json) const {
  if (core_->ending()) return;  // no page hears of anything once the end began
  std::weak_ptr<AppCore> weak = core_;
  core_->post([weak, event = std::move(event), payload = std::move(payload_json)] {
    if (auto core = weak.lock()) core->broadcast(event, payload, nullptr);
  });
}

void AppHandle::emit_to(std::string target, std::string event, std::string payload_json) const {
  if (core_->ending()) return;
  std::weak_ptr<AppCore> weak = core_;
  core_->post(
      [weak, target = std::move(target), event = std::move(event), payload = std::move(payload_json)] {
        if (auto core = weak.lock()) core->broadcast(event, payload, &target);
      });
}

void AppHandle::post(std::function<void()> fn) const { core_->post(std::move(fn)); }

Window* AppHandle::get_window(std::string_view label) const { return core_->find_window(label); }

Result<Window*> AppHandle::create_window(const WindowConfig& config) const {
  return core_->create_window(config);
}

void AppHandle::exit(int code) const { core_->request_end(code); }

void AppHandle::on_end(std::string name,
                       std::function<void(std::chrono::steady_clock::time_point deadline)> flush) const {
  core_->end_of_run().on_end(std::move(name), std::move(flush));
}

bool AppHandle::ending() const { return core_->ending(); }

AsyncRuntime& AppHandle::runtime() const { return core_->runtime(); }

plugins::ResourceTable& AppHandle::resources() const { return core_->resources(); }

const std::filesystem::path& AppHandle::data_dir() const { return core_->config().data_dir; }

// ---------------------------------------------------------------- Builder

Builder::Builder() : states_(std::make_shared<StateRegistry>()) {}
Builder::~Builder() = default;

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

void Builder::manage_erased(Status registered) {
  if (!registered) fatal(registered.error());
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_events_ = std::move(handler);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

Result<Builder::Built> Builder::build(AppConfig config) {
  if (QCoreApplication::instance() == nullptr) return std::unexpected(std::string("no QApplication exists"));
  if (config.data_dir.empty()) {
    auto dir = platform::per_user_data_dir(config.identifier);
    if (!dir) return std::unexpected(fmt::format("the per-user data directory: {}", dir.error()));
    config.data_dir = std::move(*dir);
  }
  // Only the user may enter the data folder, whoever made it and how; a
  // folder that cannot be made here is left to the parts that write there.
  (void)platform::make_private_folder(config.data_dir);
  auto core = std::make_shared<AppCore>(std::move(config), states_, std::move(plugins_), std::move(setup_),
                                        std::move(window_events_), std::move(invoke_));
  AppHandle handle(core);
  for (const auto& plugin : core->plugins()) {
    if (!plugin.start) continue;
    auto started = plugin.start(handle);
    if (!started)
      return std::unexpected(fmt::format("plugin {} failed to start: {}", plugin.name, started.error()));
    if (*started) return Built{nullptr, **started};
  }
  return Built{std::make_unique<App>(std::move(core)), std::nullopt};
}

// ---------------------------------------------------------------- App

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

App::~App() {
  (void)end();
  // Calls, tasks and threads still running may hold the core; it stays
  // until the process ends, so that none of them meets it half destroyed.
  static std::mutex kept_mutex;
  static auto* kept = new std::vector<std::shared_ptr<AppCore>>();
  std::lock_guard hold(kept_mutex);
  kept->push_back(std::move(core_));
}

int App::end(int code) {
  core_->request_end(code, false);
  core_->finish();
  return core_->end_of_run().code();
}

AppHandle App::handle() const { return AppHandle(core_); }

void App::route(IncomingCall call) const { core_->route(std::move(call)); }

int App::run() {
  AppCore& core = *core_;
  // The configured windows come first, so that a shown one is on its way
  // to the screen before the event loop starts (its start readies the
  // accessibility bridge, over the session bus).
  for (const auto& window : core.config().windows) {
    auto created = core.create_window(window);
    if (!created) fatal(fmt::format("error while running the application: {}", created.error()));
  }
  if (!core.config().window_icon.isNull()) {
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(core.config().window_icon, Qt::NoFormatConversion)));
  }
  QTimer::singleShot(0, core.gui_object(), [&core, handle = handle()] {
    if (core.setup_hook()) {
      Status done;
      try {
        done = core.setup_hook()(handle);
      } catch (const std::exception& e) {
        done = std::unexpected(std::string(e.what()));
      }
      if (!done) fatal(fmt::format("failed to setup app: {}", done.error()));
    }
  });
  // The run ends only when the end is asked for: the toolkit would end it
  // when its last visible window closes (a call window closed while the
  // others are hidden, or `main` closed), which the application never asks.
  QApplication::setQuitOnLastWindowClosed(false);
  // The event loop never waits on another process; a checked build stops
  // where something would.
  platform::forbid_waits_on_this_thread("the event loop");
  return QApplication::exec();
}

}  // namespace quorlane::framework
