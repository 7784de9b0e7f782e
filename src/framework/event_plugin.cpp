// The built-in "event" plugin: pages listen to events, stop listening, and
// emit events to every web view or to the web views of one window.

#include <fmt/format.h>
#include <optional>

#include "framework/app_core.hpp"
#include "framework/window.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"
#include "wire/reader.hpp"

namespace quorlane::framework {

// Compares plain ASCII ranges, so the result does not change with the locale, and any byte of a
// non-ASCII letter is refused. "job:42/done" passes, "job 42" fails at the space, and an empty
// name fails at once.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

namespace {

// The members the event commands read. The payload stays the JSON text the
// page sent, so its key order and numbers reach the listeners unchanged.
struct EventArgs {
  std::optional<std::string> event;
  std::optional<std::string> target;  // a label, or the `label` of an object
  // Set only from an unsigned integer; -1 or 1.5 leaves it empty, and unlisten then reports it as
  // missing.
  std::optional<std::uint64_t> event_id;
  // An event sent without a payload reaches its listeners as JSON null.
  std::string payload = "null";
};

// Accepts a label as a plain string or as the `label` member of an object. Other kinds are skipped
// and leave the target unset, so emit_to later reports it missing. Every successful path consumes
// the whole value, because the caller goes on reading right after it.
Status read_target(wire::TextReader& r, EventArgs& out) {
  QUORLANE_TRY(kind, r.peek());
  if (*kind == wire::Kind::string) {
    std::string label;
    QUORLANE_CHECK(r.read_string(label));
    out.target = std::move(label);
    return {};
  }
  if (*kind != wire::Kind::object) return r.skip_value();
  QUORLANE_TRY(object, r.object());
  while (true) {
    QUORLANE_TRY(more, object->next());
    if (!*more) return {};
    // A failed peek compares unequal to a kind, so it falls to skip_value, whose check can report
    // the error.
    if (object->key() == "label" && object->value().peek() == wire::Kind::string) {
      std::string label;
      QUORLANE_CHECK(object->value().read_string(label));
      out.target = std::move(label);
    } else {
      QUORLANE_CHECK(object->value().skip_value());
    }
  }
}

// Reads the members in whatever order they come. Unknown keys, and known ones of the wrong kind,
// are skipped rather than refused; the handler then decides whether a missing one matters. When a
// key is repeated, the last usable value wins.
Result<EventArgs> read_event_args(std::string_view text) {
  wire::TextReader r(text);
  EventArgs out;
  QUORLANE_TRY(object, r.object());
  while (true) {
    QUORLANE_TRY(more, object->next());
    if (!*more) break;
    const std::string key(object->key());
    wire::TextReader& value = object->value();
    QUORLANE_TRY(kind, value.peek());
    if (key == "event" && *kind == wire::Kind::string) {
      std::string name;
      QUORLANE_CHECK(value.read_string(name));
      out.event = std::move(name);
    } else if (key == "target") {
      QUORLANE_CHECK(read_target(value, out));
    } else if (key == "eventId" && *kind == wire::Kind::number) {
      QUORLANE_TRY(number, value.read_number());
      if (number->type == wire::Number::Type::unsigned_integer) out.event_id = number->u;
    } else if (key == "payload") {
      // The offsets before and after the skipped value cut its text out of the input. In
      // {"payload":{"a":1.0}} the value runs from 11 to 20, and 1.0 is not rewritten as 1.
      const std::size_t begin = value.offset();
      QUORLANE_CHECK(value.skip_value());
      out.payload = std::string(text.substr(begin, value.offset() - begin));
    } else {
      QUORLANE_CHECK(value.skip_value());
    }
  }
  QUORLANE_CHECK(r.finish());
  return out;
}

// All commands need JSON arguments and a valid event name, so these are checked before the command
// is looked at. Emitting works without the calling window; listen and unlisten act on the calling
// web view and need it to exist still.
void handle_event_command(std::string_view command, CommandCall call) {
  auto fail = [&](std::string text) { call.responder->respond(Answer::error(std::move(text))); };
  if (call.payload.is_bytes()) return fail(fmt::format("{} expects JSON arguments", call.name));
  auto args = read_event_args(call.payload.json);
  if (!args) return fail(fmt::format("{}: {}", call.name, args.error()));
  if (!args->event) return fail(fmt::format("{}: missing the event name", call.name));
  if (!valid_event_name(*args->event)) {
    return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  const std::string& name = *args->event;
  const AppHandle& app = call.webview.app;

  if (command == "emit") {
    app.emit(name, args->payload);
    call.responder->respond(Answer::json("null"));
    return;
  }
  if (command == "emit_to") {
    if (!args->target) return fail("emit_to: missing the target label");
    app.emit_to(*args->target, name, args->payload);
    call.responder->respond(Answer::json("null"));
    return;
  }
  Window* window = app.get_window(call.webview.window_label);
  // Both labels must match: a window found under the right label may hold a different web view
  // from the one that called.
  if (window == nullptr || window->web_view().label() != call.webview.webview_label) {
    return fail(fmt::format("{}: the calling web view is gone", call.name));
  }
  if (command == "listen") {
    // The page gets the id as a JSON number and sends it back as `eventId`, with the same event
    // name, to stop listening.
    const std::uint64_t id = window->web_view().add_listener(name);
    call.responder->respond(Answer::json(std::to_string(id)));
    return;
  }
  if (command == "unlisten") {
    if (!args->event_id) return fail("unlisten: missing the eventId");
    window->web_view().remove_listener(name, *args->event_id);
    call.responder->respond(Answer::json("null"));
    return;
  }
  fail(fmt::format("Command {} not found", platform::echo_text(call.name)));
}

}  // namespace

Plugin make_event_plugin() { return Plugin{"event", nullptr, handle_event_command}; }

}  // namespace quorlane::framework
