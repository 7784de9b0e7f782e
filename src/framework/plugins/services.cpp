/*
 * Answers page commands that reach for desktop services: opening URLs, showing folders,
 * notifications and autostart, plus file-system commands, which are refused. Each handle method
 * selects by command name and answers with JSON or with an error text. Where arguments matter they
 * are decoded and checked before the platform object is called, so a refused call has no effect on
 * the desktop. The opener and shell plugins share open_checked, which lets a URL through only
 * after a UrlScope has matched it.
 */
#include "framework/plugins/services.hpp"

#include <sys/stat.h>
#include <algorithm>

#include <fmt/format.h>

#include "context/url_pattern.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"

namespace quorlane::framework::plugins {
namespace {

using wire::Json;

std::string key_of(std::string_view plugin, std::string_view command) {
  return fmt::format("plugin:{}|{}", plugin, command);
}

// What a page gave, fit for a message: valid UTF-8, not endless.
Result<std::vector<context::GlobPattern>> url_globs(const std::vector<Json>& entries) {
  std::vector<context::GlobPattern> out;
  for (const Json& entry : entries) {
    // The entry must hold url and nothing else, so a misspelt or unsupported extra key is an error
    // instead of being silently ignored.
    if (!entry.is_object() || entry.size() != 1 || !entry.contains("url") || !entry["url"].is_string()) {
      return std::unexpected(
          fmt::format("a URL scope entry is not {{\"url\": <pattern>}}: {}", wire::dump_json(entry)));
    }
    auto glob = context::GlobPattern::compile(entry["url"].as_string());
    if (!glob)
      return std::unexpected(fmt::format("the URL scope entry {}: {}", wire::dump_json(entry), glob.error()));
    out.push_back(std::move(*glob));
  }
  return out;
}

// The `with` argument names a program to open something with: a page
// never chooses what runs.
Status refuse_with(std::string_view key, const wire::CommandArgs& args) {
  QUORLANE_TRY(with, wire::decode_optional_text_arg(key, "with", args));
  // Tests whether a value was given, not what it says, so an empty string is refused as well.
  if (*with) {
    return std::unexpected(
        fmt::format("{}: opening with a chosen program is not supported on this platform", key));
  }
  return {};
}

Reply open_checked(std::string_view key, const UrlScope& scope, platform::Opener& opener,
                   const wire::CommandArgs& args, std::string_view arg) {
  QUORLANE_TRY(url, wire::decode_text_arg(key, arg, args));
  QUORLANE_CHECK(refuse_with(key, args));
  // From here on the text returned by the scope is used, not the page's own spelling, so the
  // opener receives exactly what was matched.
  QUORLANE_TRY(target, scope.check(*url));
  if (auto opened = opener.open_url(*target); !opened) {
    return std::unexpected(
        fmt::format("{}: could not open {}: {}", key, platform::echo_text(*target), opened.error()));
  }
  return null_reply();
}

}  // namespace

// ---------------------------------------------------------------- URL scope

Result<UrlScope> UrlScope::from_entries(const std::vector<Json>& allow, const std::vector<Json>& deny) {
  UrlScope scope;
  // One bad entry in either list fails the whole scope; a deny pattern that was merely skipped
  // would leave the scope wider than its entries say.
  QUORLANE_TRY(allowed, url_globs(allow));
  QUORLANE_TRY(denied, url_globs(deny));
  scope.allow_ = std::move(*allowed);
  scope.deny_ = std::move(*denied);
  return scope;
}

std::string UrlScope::describe() const {
  std::string out;
  for (const auto& glob : allow_) out += (out.empty() ? "" : ", ") + glob.source();
  return out.empty() ? std::string("none") : out;
}

Result<std::string> UrlScope::check(std::string_view url) const {
  auto parsed = context::parse_url(url);
  if (!parsed) {
    return std::unexpected(
        fmt::format("the URL `{}` may not be opened: it is not an absolute URL", platform::echo_text(url)));
  }
  // Patterns are matched against the parsed URL written out again, and that same text is returned
  // for opening. Matching the raw input would let the checked and the opened text differ.
  const std::string text = parsed->href();
  const auto matches = [&](const context::GlobPattern& glob) { return glob.matches(text); };
  const bool allowed = std::any_of(allow_.begin(), allow_.end(), matches);
  // Deny wins over allow, and an empty allow list permits nothing.
  if (!allowed || std::any_of(deny_.begin(), deny_.end(), matches)) {
    return std::unexpected(fmt::format("the URL `{}` may not be opened: only URLs matching {} are",
                                       platform::echo_text(url), describe()));
  }
  return text;
}

const UrlScope& shell_open_scope() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; the language makes this first initialization safe across threads.
  static const UrlScope scope = [] {
    std::vector<Json> allow;
    for (const char* glob : {"http://*", "https://*", "mailto:*", "tel:*"})
      allow.push_back(Json::object({{"url", glob}}));
    // Dereferenced without a check because the patterns are the fixed ones above. A pattern added
    // there must compile, since no error is handled here.
    return *UrlScope::from_entries(allow, {});
  }();
  return scope;
}

// ---------------------------------------------------------------- opener, shell

Reply OpenerPlugin::handle(std::string_view command, const wire::CommandArgs& args) {
  const std::string key = key_of("opener", command);
  if (command == "open_url") return open_checked(key, scope_, opener_, args, "url");
  if (command == "reveal_item_in_dir") {
    QUORLANE_TRY(path_text, wire::decode_text_arg(key, "path", args));
    const std::filesystem::path path(*path_text);
    // The system call below reads the path up to its first NUL, so text with one inside would name
    // a different item from the one the page gave.
    if (!path.is_absolute() || path_text->find('\0') != std::string::npos) {
      return std::unexpected(
          fmt::format("{}: the path `{}` is not absolute", key, platform::echo_text(*path_text)));
    }
    struct stat info {};
    // lstat looks at the item itself and does not follow a link, so a link whose target is gone
    // can still be shown in its folder.
    if (::lstat(path.c_str(), &info) != 0) {
      return std::unexpected(
          fmt::format("{}: {}: {}", key, platform::echo_text(*path_text), platform::last_os_error_text()));
    }
    // The folder that holds the item is shown; the item itself is never opened.
    const std::filesystem::path folder = path.has_relative_path() ? path.parent_path() : path;
    // For /home/u/a.txt the folder is /home/u; the root has no part below it and is shown itself.
    if (auto opened = opener_.open_path(folder); !opened) {
      return std::unexpected(fmt::format("{}: could not show {}: {}", key,
                                         platform::echo_text(folder.string()), opened.error()));
    }
    return null_reply();
  }
  return std::unexpected(unknown_command_text("opener", command));
}

// Takes the URL from the argument named "path" and checks it against the fixed shell_open_scope,
// not against a configured scope as the opener plugin does.
Reply ShellPlugin::handle(std::string_view command, const wire::CommandArgs& args) {
  if (command == "open")
    return open_checked(key_of("shell", command), shell_open_scope(), opener_, args, "path");
  return std::unexpected(unknown_command_text("shell", command));
}

// ---------------------------------------------------------------- fs

Result<FsPlugin> FsPlugin::make(const std::vector<Json>& allow) {
  // A configured scope that could not be honoured fails here, when the plugin is made, rather than
  // later at a page's first file call.
  if (!allow.empty()) {
    return std::unexpected(
        fmt::format("the file-system plugin serves no path on this platform, yet its scope allows {} entries",
                    allow.size()));
  }
  return FsPlugin();
}

Reply FsPlugin::handle(std::string_view command, const wire::CommandArgs& args) const {
  const std::string key = key_of("fs", command);
  static constexpr std::string_view kPathCommands[] = {"exists",    "mkdir",          "read_dir",
                                                       "read_file", "read_text_file", "read_text_file_lines"};
  if (std::find(std::begin(kPathCommands), std::end(kPathCommands), command) != std::end(kPathCommands)) {
    // Decoded although no path is served, so a call without a path gets the usual argument error
    // and the refusal can name the path.
    QUORLANE_TRY(path, wire::decode_text_arg(key, "path", args));
    return std::unexpected(fmt::format("forbidden path: {} ({}: the file-system scope allows no path)",
                                       platform::echo_text(*path), key));
  }
  if (command == "read_text_file_lines_next") {
    // Lines are only ever read from a file that was opened, and none is.
    QUORLANE_TRY(rid, wire::decode_arg<ResourceId>(key, "rid", args));
    // The same text ResourceTable gives for an id it does not hold.
    return std::unexpected(ResourceTable::invalid_text(*rid));
  }
  if (command == "scope-app-index" || command == "scope-app-recursive") {
    return std::unexpected(fmt::format("{} names a scope permission, not a command", key));
  }
  return std::unexpected(unknown_command_text("fs", command));
}

// ---------------------------------------------------------------- notification

namespace {

struct NotificationOptions {
  std::string title;
  std::optional<std::string> body;
  std::optional<Json> schedule;
};
// Ties the JSON fields to the members for decoding: title is required, body and schedule may be
// missing.
auto wire_record(wire::Tag<NotificationOptions>) {
  return wire::record<NotificationOptions>("NotificationOptions",
                                           wire::required("title", &NotificationOptions::title),
                                           wire::optional("body", &NotificationOptions::body),
                                           wire::optional("schedule", &NotificationOptions::schedule));
}

Status show(std::string_view key, platform::Notifier& notifier, const NotificationOptions& options) {
  // A schedule given as JSON null counts as no schedule.
  if (options.schedule && !options.schedule->is_null()) {
    return std::unexpected(
        fmt::format("{}: scheduled notifications are not supported on this platform", key));
  }
  return notifier.notify(options.title, options.body.value_or(""));
}

}  // namespace

// Must stay in step with handle: these are the commands that reach the notifier. It has the shape
// plugin_handler expects for its rule on blocking commands.
bool NotificationPlugin::waits(std::string_view command) {
  return command == "notify" || command == "show" || command == "batch";
}

Reply NotificationPlugin::handle(std::string_view command, const wire::CommandArgs& args) {
  const std::string key = key_of("notification", command);
  if (command == "notify" || command == "show") {
    QUORLANE_TRY(options, wire::decode_record_arg<NotificationOptions>(key, "options", args));
    if (auto shown_now = show(key, notifier_, *options); !shown_now)
      return std::unexpected(shown_now.error());
    return null_reply();
  }
  if (command == "batch") {
    // The whole list is decoded before the first notification, so one malformed entry means that
    // none is shown.
    QUORLANE_TRY(all, wire::decode_arg<std::vector<NotificationOptions>>(key, "notifications", args));
    // Stops at the first failure and returns its text; notifications already shown stay, and later
    // ones are not tried. An empty list succeeds.
    for (const auto& options : *all) {
      if (auto shown_now = show(key, notifier_, options); !shown_now)
        return std::unexpected(shown_now.error());
    }
    return null_reply();
  }
  // The desktop lets every program notify: there is nothing to ask for.
  if (command == "is_permission_granted") return json_reply(true);
  // Both the request and the queries get the same fixed answer, and no prompt is shown.
  if (command == "request_permission" || command == "permission_state" || command == "check_permissions") {
    return json_reply("granted");
  }
  // Nothing is scheduled and shown notifications belong to the desktop.
  if (command == "get_pending" || command == "get_active" || command == "list_channels")
    return json_reply(Json::array());
  // With nothing scheduled or tracked here, these succeed without doing anything, and their
  // arguments are not read.
  if (command == "cancel" || command == "remove_active") return null_reply();
  if (command == "create_channel" || command == "delete_channel") {
    return std::unexpected(
        fmt::format("{}: notification channels are not supported on this platform: the desktop's "
                    "notification service has none",
                    key));
  }
  if (command == "register_action_types" || command == "register_listener") {
    return std::unexpected(
        fmt::format("{}: notification actions and their events are not supported on this platform", key));
  }
  return std::unexpected(unknown_command_text("notification", command));
}

// ---------------------------------------------------------------- autostart

Reply AutostartPlugin::handle(std::string_view command, const wire::CommandArgs&) {
  if (command == "enable" || command == "disable") {
    // Used for its early return on failure; success carries no value, so the page gets null.
    QUORLANE_TRY(done, command == "enable" ? autostart_.enable() : autostart_.disable());
    return null_reply();
  }
  if (command == "is_enabled") {
    // A failed query is returned as an error, so it cannot be mistaken for "not enabled".
    QUORLANE_TRY(enabled, autostart_.is_enabled());
    return json_reply(*enabled);
  }
  return std::unexpected(unknown_command_text("autostart", command));
}

}  // namespace quorlane::framework::plugins
