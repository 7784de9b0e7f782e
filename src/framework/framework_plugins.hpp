#pragma once
// The plugins that the program registers, in the form the framework takes
// them (Plugin{name, start, handle}): each turns the calls that reach it
// ("plugin:<name>|<command>", after the permission check) into its logic's
// commands and answers them, on the GUI thread when they only touch memory
// and on the pool for blocking work when they wait for the desktop, the
// disk or the network.

#include <memory>
#include <vector>

#include "framework/app.hpp"
#include "framework/plugins/services.hpp"
#include "framework/plugins/store.hpp"
#include "framework/plugins/updater.hpp"
#include "platform/autostart.hpp"
#include "platform/http_client.hpp"
#include "platform/notifications.hpp"
#include "platform/opener.hpp"

namespace quorlane::framework {

// "shell": `open` for http, https, mailto and tel URLs only.
[[nodiscard]] Plugin shell_plugin(std::shared_ptr<platform::Opener> opener);
// "opener": `open_url` within the application's "opener" scope,
// `reveal_item_in_dir`.
[[nodiscard]] Plugin opener_plugin(std::shared_ptr<platform::Opener> opener);
// "fs": refuses every path; its start fails when the "fs" scope allows any.
[[nodiscard]] Plugin fs_plugin();
// "notification" over the desktop's notification service.
[[nodiscard]] Plugin notification_plugin(std::shared_ptr<platform::Notifier> notifier);
// "store": the key-value stores, in the application's data directory,
// never reaching the entries named by `host` (what the program keeps there
// itself) nor the web engine's.
[[nodiscard]] Plugin store_plugin(plugins::HostEntries host);
// "global-shortcut": registered for its place in the start-up; pages may
// call none of its commands (hotkeys go through the host's own commands).
[[nodiscard]] Plugin global_shortcut_plugin();
// "autostart": launch at login.
[[nodiscard]] Plugin autostart_plugin(std::shared_ptr<platform::Autostart> autostart);
// "updater": check, download, install, download_and_install, with the
// application's updater settings, version and executable.
[[nodiscard]] Plugin updater_plugin(std::shared_ptr<platform::HttpClient> http);

}  // namespace quorlane::framework
