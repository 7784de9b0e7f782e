#pragma once
// The program's start-up: the application assembled from its plugins,
// managed states and handlers, the context built on a thread of its own,
// and the framework's configuration taken from that context.

#include <QString>
#include <QtGlobal>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.hpp"
#include "framework/app.hpp"
#include "framework/plugins/store.hpp"
#include "main/host_services.hpp"
#include "platform/result.hpp"

namespace quorlane::main_app {

inline constexpr int kFailureExitCode = 101;
inline constexpr std::size_t kContextStackBytes = 8u * 1024 * 1024;
// From the request to end (quit, a signal) to the process's end, whatever
// is still in flight.
inline constexpr std::chrono::milliseconds kEndBound{2000};

// The framework's configuration: the windows, the local origin's pages
// under the policy, the permission check and the navigation rule, all read
// from the context, which the configuration keeps alive.
[[nodiscard]] framework::AppConfig framework_config(std::shared_ptr<const context::AppContext> context);

// What the program keeps in its data folder itself (its stores, caches,
// libraries, settings and the mobile runtime): no page's store reaches it.
[[nodiscard]] framework::plugins::HostEntries host_data_entries();

// Registers the plugins in their order: the single-instance guard (given,
// as it carries this start's arguments; none in the test harness), shell,
// opener, fs, notification, store, global-shortcut, autostart, updater.
void register_plugins(framework::Builder& builder, std::optional<framework::Plugin> single_instance);

// Registers the host's managed states in their order: AppState, CoreClock,
// CoreSysinfo, DetectionState (empty), then the loop-hold meter of the
// watchdog, the host's system services (HostServices) and the detection
// service's (DetectionHost).
void manage_host_states(framework::Builder& builder);
// The same with the given system services (tests pass fakes).
void manage_host_states(framework::Builder& builder, HostBackends backends);
// Puts the local file-system scan into the provider table's row "local".
void install_catalog_providers();
// Registers the three handlers: setup hook, window-event handler, command
// dispatcher.
void register_handlers(framework::Builder& builder);

// Runs `build` on a new thread named "quorlane-ctx" with an 8 MiB stack and
// waits for it. Fails with the text the start stops with: "unable to create
// thread with 8MiB stack: <os error>", or a line saying the context
// panicked during its creation.
[[nodiscard]] Result<context::AppContext> build_context_on_thread(std::function<context::AppContext()> build);

// A second start of the program: brings `main` (else `quorlane-web`)
// forward; the second process's arguments and folder are ignored.
void focus_existing_window(framework::AppHandle app, std::vector<std::string> args, std::string cwd);

inline constexpr std::string_view kNoDisplayLine =
    "no display: set DISPLAY or WAYLAND_DISPLAY, or start it with scripts/run.sh";

// The toolkit's and the web engine's own messages, in the program's log,
// formatted as the toolkit would write them itself. The message carries
// outside text (a page's malformed channel message comes back in it
// whole), so it is echoed as outside text is: one line, and at most
// platform::kEchoCharacterLimit characters of it.
void log_toolkit_message(QtMsgType type, const QMessageLogContext& context, const QString& message);

// The line the program stops with (exit code 1) when it has no display to
// show its windows on, given how to read the environment; none when it has
// one (or the toolkit was sent to a platform that needs none).
[[nodiscard]] std::optional<std::string> missing_display(const std::function<const char*(const char*)>& env);

// The program: answers the exit code of a start that ends early (a second
// instance, no display); a run ends its process itself, in order.
int run_app(int argc, char** argv);

}  // namespace quorlane::main_app
