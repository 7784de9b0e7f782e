/*
 * Builds Plugin records around the plugin logic classes, which come in two shapes. Logic that
 * needs at most a platform service is made at once and has no start function. Logic that needs the
 * application's scopes, folders or settings sits in a shared Started holder that start fills and
 * handle reads, so start must have succeeded before the first call. The updater alone bypasses
 * plugin_handler and calls answer_call itself, because its commands need the calling web view for
 * resources and progress events.
 */
#include "framework/framework_plugins.hpp"

#include <fmt/format.h>

#include "framework/app_core.hpp"
#include "framework/async_runtime.hpp"
#include "framework/plugin_calls.hpp"
#include "platform/result.hpp"

namespace quorlane::framework {
namespace {

using plugins::Reply;
using wire::Json;

// The predicate for plugins whose commands all count as waiting ones, whatever their name.
constexpr auto always = [](std::string_view) { return true; };

// A plugin's global scope; none at all allows nothing.
const PluginScope& scope_of(const AppHandle& app, std::string_view plugin) {
  // Static because the function returns a reference: the empty scope has to outlive the call, and
  // every plugin without an entry shares it.
  static const PluginScope kNone;
  const auto& scopes = app.core().config().global_scopes;
  const auto it = scopes.find(plugin);
  return it == scopes.end() ? kNone : it->second;
}

// A plugin whose logic is made when the application starts (it needs the
// application's folders or resources) and answers from then on.
template <class Logic>
struct Started {
  // Empty until start has succeeded. The handlers dereference it without a check, so a call must
  // not reach the plugin earlier, nor after a start that failed.
  std::optional<Logic> logic;
};

}  // namespace

Plugin shell_plugin(std::shared_ptr<platform::Opener> opener) {
  // The logic is built from *opener, not from the shared pointer, so the handler captures opener
  // beside it to keep the service alive as long as the handler.
  auto logic = std::make_shared<plugins::ShellPlugin>(*opener);
  return Plugin{"shell", nullptr,
                plugin_handler([logic, opener](std::string_view c,
                                               const wire::CommandArgs& a) { return logic->handle(c, a); },
                               always)};
}

Plugin opener_plugin(std::shared_ptr<platform::Opener> opener) {
  auto state = std::make_shared<Started<plugins::OpenerPlugin>>();
  auto start = [state, opener](AppHandle app) -> Result<std::optional<int>> {
    const PluginScope& scope = scope_of(app, "opener");
    // The scope entries are parsed once, at start: a bad entry fails the start and leaves the
    // logic empty, instead of failing later calls one by one.
    QUORLANE_TRY(urls, plugins::UrlScope::from_entries(scope.allow, scope.deny));
    state->logic.emplace(std::move(*urls), *opener);
    return std::nullopt;
  };
  return Plugin{
      "opener", start,
      plugin_handler([state, opener](std::string_view c,
                                     const wire::CommandArgs& a) { return state->logic->handle(c, a); },
                     always)};
}

Plugin fs_plugin() {
  auto state = std::make_shared<Started<plugins::FsPlugin>>();
  auto start = [state](AppHandle app) -> Result<std::optional<int>> {
    // Only the allow list is passed on. As the plugin refuses every path, a deny list could take
    // nothing more away.
    QUORLANE_TRY(made, plugins::FsPlugin::make(scope_of(app, "fs").allow));
    state->logic.emplace(std::move(*made));
    return std::nullopt;
  };
  return Plugin{"fs", start, plugin_handler([state](std::string_view c, const wire::CommandArgs& a) {
                  return state->logic->handle(c, a);
                })};
}

Plugin notification_plugin(std::shared_ptr<platform::Notifier> notifier) {
  auto logic = std::make_shared<plugins::NotificationPlugin>(*notifier);
  return Plugin{"notification", nullptr,
                plugin_handler([logic, notifier](std::string_view c,
                                                 const wire::CommandArgs& a) { return logic->handle(c, a); },
                               plugins::NotificationPlugin::waits)};
}

Plugin store_plugin(plugins::HostEntries host) {
  // The web engine's folders join the reserved entries here, before the list moves into the start
  // function, where it can no longer be changed.
  for (const std::string_view own : {kWebStorageFolder, kWebCacheFolder, kWebEngineFolder}) {
    host.emplace_back(own);
  }
  auto state = std::make_shared<Started<plugins::StorePlugin>>();
  auto start = [state, host = std::move(host)](AppHandle app) -> Result<std::optional<int>> {
    // The scheduler keeps this bare pointer, so the runtime has to outlive the store logic's use
    // of it.
    AsyncRuntime* runtime = &app.runtime();
    // A due autosave waits on a timer and then writes on the pool for blocking work.
    auto scheduler = [runtime](std::chrono::milliseconds delay, std::function<void()> task) {
      runtime->spawn_blocking_after(delay, "store-autosave", std::move(task));
    };
    // The logic has to exist before the end hook is registered, since the hook dereferences it to
    // flush.
    state->logic.emplace(app.data_dir(), app.resources(), std::move(scheduler), host);
    // A due autosave is written at the end of the run, not lost with it.
    app.on_end("the stores", [state](auto) { state->logic->flush(); });
    return std::nullopt;
  };
  return Plugin{"store", start,
                plugin_handler([state](std::string_view c,
                                       const wire::CommandArgs& a) { return state->logic->handle(c, a); },
                               plugins::StorePlugin::touches_file)};
}

Plugin global_shortcut_plugin() {
  return Plugin{"global-shortcut", nullptr,
                plugin_handler([](std::string_view c, const wire::CommandArgs&) -> Reply {
                  // Whatever the command, the answer is this error with the command's name filled
                  // in: for "register" it begins "plugin:global-shortcut|register: pages do not
                  // bind shortcuts themselves".
                  return std::unexpected(fmt::format(
                      "plugin:global-shortcut|{}: pages do not bind shortcuts themselves; the program's own "
                      "register_hotkey and unregister_hotkey do",
                      c));
                })};
}

Plugin autostart_plugin(std::shared_ptr<platform::Autostart> autostart) {
  auto logic = std::make_shared<plugins::AutostartPlugin>(*autostart);
  return Plugin{"autostart", nullptr,
                plugin_handler([logic, autostart](std::string_view c,
                                                  const wire::CommandArgs& a) { return logic->handle(c, a); },
                               always)};
}

// ---------------------------------------------------------------- updater

namespace {

// Progress of a download, as events to the web views of the calling window:
// "updater://progress" with {"rid", "event": "Started", "contentLength"},
// {"rid", "event": "Progress", "chunkLength"} and {"rid", "event": "Finished"}.
plugins::DownloadProgress progress_events(const CommandCall& call, plugins::ResourceId rid) {
  // The callbacks hold their own copies of the handle, the label and the id, so they do not depend
  // on the call staying alive.
  const AppHandle app = call.webview.app;
  const std::string window = call.webview.window_label;
  // All three kinds of progress share one event name; a page tells them apart by "event", and
  // overlapping downloads by "rid".
  const auto send = [app, window](Json payload) {
    app.emit_to(window, "updater://progress", wire::dump_json(payload));
  };
  plugins::DownloadProgress progress;
  progress.started = [send, rid](std::optional<std::uint64_t> length) {
    send(Json::object(
        {{"rid", rid}, {"event", "Started"}, {"contentLength", length ? Json(*length) : Json(nullptr)}}));
  };
  progress.progress = [send, rid](std::uint64_t chunk) {
    send(Json::object({{"rid", rid}, {"event", "Progress"}, {"chunkLength", chunk}}));
  };
  progress.finished = [send, rid] { send(Json::object({{"rid", rid}, {"event", "Finished"}})); };
  return progress;
}

}  // namespace

Plugin updater_plugin(std::shared_ptr<platform::HttpClient> http) {
  auto state = std::make_shared<Started<plugins::Updater>>();
  auto start = [state, http](AppHandle app) -> Result<std::optional<int>> {
    const AppConfig& config = app.core().config();
    plugins::UpdaterSettings settings;
    settings.endpoints = config.updater.endpoints;
    settings.pubkey = config.updater.pubkey;
    settings.current_version = config.version;
    settings.program = config.executable;
    QUORLANE_TRY(made, plugins::Updater::make(std::move(settings), *http));
    state->logic.emplace(std::move(*made));
    return std::nullopt;
  };
  // http is captured though the body never names it: the updater was made from *http, and this
  // keeps the client alive as long as the handler.
  auto handle = [state, http](std::string_view command, CommandCall call) {
    // Copied because the work runs on the pool for blocking work, when the text behind the view
    // may be gone.
    const std::string cmd(command);
    answer_call(
        std::move(call), Runs::blocking,
        [state, cmd](const CommandCall& c, const wire::CommandArgs& args) -> Reply {
          plugins::Updater& updater = *state->logic;
          plugins::ResourceTable& resources = c.webview.app.resources();
          if (cmd == "check") {
            // Two layers: the outer one says whether decoding worked, the inner one whether the
            // page gave a timeout. A value of 5000 becomes 5000 milliseconds; without one, check
            // gets nullopt.
            QUORLANE_TRY(timeout, wire::decode_arg<std::optional<std::uint64_t>>(c.name, "timeout", args));
            auto found =
                updater.check(*timeout ? std::optional(std::chrono::milliseconds(**timeout)) : std::nullopt);
            if (!found) return std::unexpected(found.error());
            // No update is a success and answers null. A found one is stored for the calling
            // document, and the page gets its description with the id that download and install
            // later take.
            if (!*found) return plugins::null_reply();
            const plugins::ResourceId rid = resources.add(**found, c.webview.document);
            return plugins::json_reply((**found)->describe(rid));
          }
          // Tested before "rid" is decoded, so that a mistyped command is reported as unknown and
          // not as a missing argument.
          if (cmd != "download" && cmd != "install" && cmd != "download_and_install") {
            return std::unexpected(plugins::unknown_command_text("updater", cmd));
          }
          QUORLANE_TRY(rid, wire::decode_arg<plugins::ResourceId>(c.name, "rid", args));
          QUORLANE_TRY(update, resources.get<plugins::FoundUpdate>(*rid));
          // The two tests are written as exclusions so that "download_and_install" passes both: it
          // downloads, then installs, and a failed download returns before the install.
          if (cmd != "install") {
            if (auto done = updater.download(**update, progress_events(c, *rid)); !done)
              return std::unexpected(done.error());
          }
          if (cmd != "download") {
            QUORLANE_CHECK(updater.install(**update));
          }
          return plugins::null_reply();
        });
  };
  return Plugin{"updater", start, handle};
}

}  // namespace quorlane::framework
