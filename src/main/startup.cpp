#include "main/startup.hpp"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <QApplication>
#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "context/web_assets.hpp"
#include "detection/cache_files.hpp"
#include "detection/detection_state.hpp"
#include "detection/providers/local_scan.hpp"
#include "detection/providers/provider_table.hpp"
#include "framework/fatal.hpp"
#include "framework/framework_plugins.hpp"
#include "framework/single_instance.hpp"
#include "framework/window.hpp"
#include "main/bridge.hpp"
#include "main/detection_setup.hpp"
#include "main/host_services.hpp"
#include "main/host_windows.hpp"
#include "main/setup_hook.hpp"
#include "main/system_services.hpp"
#include "media/clip_folder.hpp"
#include "media/media_library.hpp"
#include "mobile/config/layout.hpp"
#include "platform/end_of_run.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/linux/dbus_notifier.hpp"
#include "platform/linux/linux_system.hpp"
#include "platform/linux/proc_files.hpp"
#include "platform/linux/proc_process_table.hpp"
#include "platform/linux/quit_signals.hpp"
#include "platform/linux/session_bus.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/thread_name.hpp"
#include "platform/utf8.hpp"
#include "quorlane_core/core_state.hpp"
#include "quorlane_core/watchdog.hpp"
#include "state/app_state.hpp"

namespace quorlane::main_app {

namespace {

// When this process started, on the steady clock: its start in /proc (in
// clock ticks after boot) against the boot-time clock; now when either
// cannot be read.
std::chrono::steady_clock::time_point process_started() {
  const auto now = std::chrono::steady_clock::now();
  const auto text = platform::linux_backend::read_small_file("/proc/self/stat");
  const auto stat = text ? platform::linux_backend::parse_proc_stat(*text) : std::nullopt;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  timespec boot{};
  if (!stat || ticks <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return now;
  const auto up = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
  const auto started =
      std::chrono::milliseconds(stat->start_ticks * 1000 / static_cast<std::uint64_t>(ticks));
  const auto age = std::clamp<std::chrono::nanoseconds>(up - started, std::chrono::nanoseconds(0),
                                                        std::chrono::minutes(1));
  return now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
}

// How long a later start waits for a running instance that does not answer:
// QUORLANE_INSTANCE_WAIT_MS (tests shorten it), else the guard's default.
framework::SingleInstanceOptions single_instance_options() {
  framework::SingleInstanceOptions options;
  if (const char* text = std::getenv("QUORLANE_INSTANCE_WAIT_MS"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    if (*end == '\0' && ms >= 0 && ms <= 600'000) options.wait = std::chrono::milliseconds(ms);
  }
  return options;
}

framework::WindowConfig window_config(const context::WindowConfig& from) {
  framework::WindowConfig to;
  to.label = from.label;
  to.url = from.url;
  to.title = from.title;
  to.width = static_cast<int>(from.inner_size.width);
  to.height = static_cast<int>(from.inner_size.height);
  if (from.min_inner_size) {
    to.min_width = static_cast<int>(from.min_inner_size->width);
    to.min_height = static_cast<int>(from.min_inner_size->height);
  }
  to.visible = from.visible;
  to.resizable = from.resizable;
  return to;
}

std::filesystem::path own_executable() {
  auto exe = platform::linux_backend::current_executable();
  if (!exe) platform::log_line("[framework] " + exe.error());
  return exe.value_or(std::filesystem::path());
}

struct ContextThread {
  std::function<context::AppContext()> build;
  std::optional<context::AppContext> result;
  std::string panic;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextThread*>(arg);
  platform::set_current_thread_name("quorlane-ctx");
  try {
    job->result.emplace(job->build());
  } catch (const std::exception& e) {
    job->panic = e.what();
  } catch (...) {
    job->panic = "unknown exception";
  }
  return nullptr;
}

}  // namespace

framework::AppConfig framework_config(std::shared_ptr<const context::AppContext> ctx) {
  framework::AppConfig config;
  config.identifier = ctx->config.identifier;
  config.product_name = ctx->config.product_name;
  config.version = ctx->config.version;
  config.executable = own_executable();
  for (const auto& [plugin, scope] : ctx->permissions.table().global_scopes) {
    config.global_scopes[plugin] = framework::PluginScope{scope.allow, scope.deny};
  }
  {
    const auto& icon = ctx->default_window_icon;
    // The pixels stay in the program's read-only data; they are copied
    // once, into the form the window system takes (a pixmap's own form
    // would be converted again for every window).
    const QImage pixels(icon.rgba.data(), static_cast<int>(icon.width), static_cast<int>(icon.height),
                        static_cast<qsizetype>(icon.width) * 4, QImage::Format_RGBA8888);
    config.window_icon = pixels.convertToFormat(QImage::Format_ARGB32);
  }
  config.updater.endpoints = ctx->config.plugins.updater.endpoints;
  config.updater.pubkey = ctx->config.plugins.updater.pubkey;
  for (const auto& window : ctx->config.windows) {
    if (window.create) config.windows.push_back(window_config(window));
  }
  config.local_pages = [ctx](std::string_view path,
                             std::uint64_t nonce) -> std::optional<framework::LocalResponse> {
    auto served = context::serve_local_request(*ctx->assets, ctx->config.security.csp, path, nonce);
    if (!served) return std::nullopt;
    return framework::LocalResponse{std::move(served->body), std::string(served->mime_type),
                                    std::move(served->content_security_policy)};
  };
  config.permissions = [ctx](const framework::PermissionRequest& request) -> Result<framework::Grants> {
    const auto page = request.origin.local ? context::PageOrigin::local(request.origin.url)
                                           : context::PageOrigin::remote(request.origin.url);
    QUORLANE_TRY(grants, ctx->permissions.check(request.key, request.window, request.webview, page));
    return std::make_shared<const std::vector<const context::CommandGrant*>>(std::move(*grants));
  };
  config.origin_granted = [ctx](std::string_view url) { return ctx->permissions.grants_url(url); };
  config.open_external = [](const std::string& url) {
    if (auto opened = system_opener().open_url(url); !opened) {
      platform::log_line(fmt::format("[framework] could not open {} in the browser: {}",
                                     platform::echo_text(url), opened.error()));
    }
  };
  return config;
}

void log_toolkit_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // Two UTF-16 units a character at most: the head is enough to show the
  // limit and to know that there was more, and the rest is never copied.
  const auto head = static_cast<qsizetype>(2 * (platform::kEchoCharacterLimit + 1));
  const std::string echoed = platform::echo_text(message.left(head).toStdString());
  platform::log_line(qFormatLogMessage(type, context, QString::fromStdString(echoed)).toStdString());
}

framework::plugins::HostEntries host_data_entries() {
  return {media::kClipsFile,
          media::kClipsFolder,
          std::string(media::kScreenshotsFile),
          std::string(media::kScreenshotsFolder),
          std::string(media::kSettingsFile),
          std::string(detection::kCatalogCacheFile),
          std::string(detection::kUnknownCacheFile),
          std::string(mobile::kMobileFolder)};
}

void register_plugins(framework::Builder& builder, std::optional<framework::Plugin> single_instance) {
  // The process's one opener, which lives as long as the process.
  const std::shared_ptr<platform::Opener> opener(&system_opener(), [](platform::Opener*) {});
  const std::string name(context::kProductName);
  if (single_instance) builder.plugin(std::move(*single_instance));
  builder.plugin(framework::shell_plugin(opener));
  builder.plugin(framework::opener_plugin(opener));
  builder.plugin(framework::fs_plugin());
  builder.plugin(
      framework::notification_plugin(std::make_shared<platform::linux_backend::DbusNotifier>(name)));
  builder.plugin(framework::store_plugin(host_data_entries()));
  builder.plugin(framework::global_shortcut_plugin());
  // Started at login with no arguments.
  builder.plugin(framework::autostart_plugin(std::shared_ptr<platform::Autostart>(program_autostart())));
  builder.plugin(framework::updater_plugin(
      std::make_shared<platform::linux_backend::CurlHttpClient>(platform::linux_backend::CurlSettings{
          fmt::format("quorlane-companion/{}", context::kVersionText), {}})));
}

void manage_host_states(framework::Builder& builder) { manage_host_states(builder, linux_host_backends()); }

void manage_host_states(framework::Builder& builder, HostBackends backends) {
  builder.manage<state::AppState>();
  builder.manage<quorlane_core::CoreClock>();
  builder.manage<quorlane_core::CoreSysinfo>(std::make_unique<platform::linux_backend::ProcSystemStats>());
  builder.manage<detection::DetectionState>();
  // The host's own machinery behind the states above.
  builder.manage<quorlane_core::LoopHoldMeter>();
  builder.manage<MediaServices>(std::move(backends.media));
  builder.manage<HostServices>(std::move(backends));
  builder.manage<DetectionHost>();
}

void install_catalog_providers() {
  detection::providers::install_local_scan(detection::providers::local_scan_roots);
}

void register_handlers(framework::Builder& builder) {
  builder.setup(setup_app);
  builder.on_window_event(on_main_window_event);
  builder.invoke_handler(invoke_handler);
}

Result<context::AppContext> build_context_on_thread(std::function<context::AppContext()> build) {
  ContextThread job{std::move(build), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  const int created = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (created != 0) {
    return std::unexpected(
        fmt::format("unable to create thread with 8MiB stack: {}", platform::os_error_text(created)));
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    return std::unexpected(
        fmt::format("the generated application context panicked during its creation: {}", job.panic));
  }
  return std::move(*job.result);
}

void focus_existing_window(framework::AppHandle app, std::vector<std::string>, std::string) {
  framework::Window* window = app.get_window(kMainLabel);
  if (window == nullptr) window = app.get_window(kWebLabel);
  if (window != nullptr) bring_forward(*window);
}

std::optional<std::string> missing_display(const std::function<const char*(const char*)>& env) {
  const auto set = [&](const char* name) {
    const char* value = env(name);
    return value != nullptr && *value != '\0';
  };
  // A platform chosen by hand that needs no display (offscreen, vnc, ...)
  // is the toolkit's business.
  if (set("QT_QPA_PLATFORM")) {
    const std::string_view platform = env("QT_QPA_PLATFORM");
    if (!platform.starts_with("xcb") && !platform.starts_with("wayland")) return std::nullopt;
  }
  if (set("DISPLAY") || set("WAYLAND_DISPLAY")) return std::nullopt;
  return std::string(kNoDisplayLine);
}

int run_app(int argc, char** argv) {
  // The quit signals are blocked before any other thread starts, so that
  // every thread inherits that and they reach the one thread that takes
  // them, whatever the others do.
  if (auto taken = platform::linux_backend::take_quit_signals(); !taken) {
    platform::log_line(fmt::format("[framework] {}", taken.error()));
  }
  // Without a display the toolkit would abort once the web engine is
  // loaded; say what to do instead, before anything starts.
  if (auto missing = missing_display([](const char* name) { return std::getenv(name); })) {
    platform::log_line(*missing);
    return 1;
  }
  qInstallMessageHandler(log_toolkit_message);
  // A session without a bus gets none of ours: the D-Bus features fail
  // with their texts and nothing outlives the program.
  platform::linux_backend::never_start_a_session_bus();
  // The web engine's sandbox cannot run as root.
  if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);

  std::vector<std::string> args(argv, argv + argc);
  std::error_code cwd_error;
  const std::string cwd = std::filesystem::current_path(cwd_error).string();

  // Which process is the instance is settled before anything else: a later
  // start ends here, having neither built the context nor opened the display.
  const std::filesystem::path socket =
      framework::single_instance_socket(std::string(context::kApplicationIdentifier));
  // A later start's wait counts from its start, so that it ends within its
  // bound however long the machine took to load it.
  auto claim = framework::claim_single_instance(socket, args, cwd, context::kProductName,
                                                single_instance_options(), process_started());
  if (claim && claim->exit_code()) return *claim->exit_code();

  framework::Builder builder;
  // The single-instance guard comes first, so that a failed claim stops the
  // start before any other plugin starts.
  register_plugins(builder, framework::single_instance_plugin(std::move(claim), focus_existing_window));
  manage_host_states(builder);
  register_handlers(builder);
  install_catalog_providers();

  auto built_context =
      build_context_on_thread([] { return context::build_app_context(context::web_assets()); });
  if (!built_context) framework::fatal(built_context.error());
  auto ctx = std::make_shared<const context::AppContext>(std::move(*built_context));

  framework::register_local_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication qt_app(argc, argv);
  // Named after the identifier, so that whatever the toolkit and the web
  // engine keep per application (the web profile's settings file, for one)
  // lies in the data folder too.
  QApplication::setApplicationName(QString::fromUtf8(ctx->config.identifier.data(),
                                                     static_cast<qsizetype>(ctx->config.identifier.size())));
  framework::AppConfig config = framework_config(ctx);
  // However the end was asked for, the process is gone within its bound.
  config.on_end_asked = [](int code) {
    platform::end_process_at(std::chrono::steady_clock::now() + kEndBound, code);
  };
  auto built = builder.build(std::move(config));
  if (!built) framework::fatal(fmt::format("error while running Quorlane: {}", built.error()));
  if (built->exit_code) return *built->exit_code;
  // The session's end, Ctrl-C and a closed terminal end the run as the
  // tray's quit does.
  if (auto watched = platform::linux_backend::watch_quit_signals(
          [handle = built->app->handle()](int) { handle.exit(0); });
      !watched) {
    platform::log_line(fmt::format("[framework] {}", watched.error()));
  }
  const int code = built->app->run();
  // The stores written, the windows gone: the process ends here, with every
  // thread and task still holding what it uses.
  platform::end_process(built->app->end(code));
}

}  // namespace quorlane::main_app
