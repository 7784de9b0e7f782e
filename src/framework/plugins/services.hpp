#pragma once
// The plugins over the desktop's services: opener, shell, file system,
// notifications and launch at login. Each answers the commands of its
// plugin name; the ones that wait for the desktop (they start xdg-open,
// talk D-Bus or write files) say so, so that they run on a pool for
// blocking work.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/glob.hpp"
#include "framework/plugins/reply.hpp"
#include "framework/plugins/resources.hpp"
#include "platform/autostart.hpp"
#include "platform/notifications.hpp"
#include "platform/opener.hpp"
#include "platform/result.hpp"

namespace quorlane::framework::plugins {

// URLs as glob patterns over the URL's normalised text ("https://*"): a URL
// is allowed when an allow pattern matches it and no deny pattern does.
class UrlScope {
 public:
  // From scope entries of the form {"url": "<glob>"}; an entry of another
  // form is an error (the scope is built-in data).
  static Result<UrlScope> from_entries(const std::vector<wire::Json>& allow,
                                       const std::vector<wire::Json>& deny);
  // The URL in the form it is opened in (scheme and host lower-cased,
  // tabs and line breaks gone), when the scope allows it.
  [[nodiscard]] Result<std::string> check(std::string_view url) const;
  [[nodiscard]] std::string describe() const;  // "mailto:*, tel:*, ..."

 private:
  std::vector<context::GlobPattern> allow_;
  std::vector<context::GlobPattern> deny_;
};

// The only URLs the shell plugin's `open` hands to the desktop.
[[nodiscard]] const UrlScope& shell_open_scope();

class OpenerPlugin {
 public:
  OpenerPlugin(UrlScope scope, platform::Opener& opener) : scope_(std::move(scope)), opener_(opener) {}
  Reply handle(std::string_view command, const wire::CommandArgs& args);

 private:
  UrlScope scope_;
  platform::Opener& opener_;
};

class ShellPlugin {
 public:
  explicit ShellPlugin(platform::Opener& opener) : opener_(opener) {}
  Reply handle(std::string_view command, const wire::CommandArgs& args);

 private:
  platform::Opener& opener_;
};

// The file-system plugin with the program's scope, which allows no path:
// every path is refused. A scope that allows paths is refused when the
// plugin is made, as this plugin serves none.
class FsPlugin {
 public:
  static Result<FsPlugin> make(const std::vector<wire::Json>& allow);
  Reply handle(std::string_view command, const wire::CommandArgs& args) const;

 private:
  FsPlugin() = default;
};

class NotificationPlugin {
 public:
  explicit NotificationPlugin(platform::Notifier& notifier) : notifier_(notifier) {}
  // notify, show and batch wait for the notification service.
  [[nodiscard]] static bool waits(std::string_view command);
  Reply handle(std::string_view command, const wire::CommandArgs& args);

 private:
  platform::Notifier& notifier_;
};

class AutostartPlugin {
 public:
  explicit AutostartPlugin(platform::Autostart& autostart) : autostart_(autostart) {}
  Reply handle(std::string_view command, const wire::CommandArgs& args);

 private:
  platform::Autostart& autostart_;
};

}  // namespace quorlane::framework::plugins
