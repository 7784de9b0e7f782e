// The built-in "event" plugin: pages listen to events, stop listening, and
// emit events to every web view or to the web views of one window.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "framework/app_core.hpp"
#include "framework/window.hpp"

namespace quorlane::framework {

namespace {

using Json = nlohmann::ordered_json;

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (std::isalnum(c) == 0 && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

std::expected<Json, std::string> arguments(const CommandCall& call) {
  if (call.payload.is_bytes()) return std::unexpected(fmt::format("{} expects JSON arguments", call.name));
  Json args = Json::parse(call.payload.json, nullptr, false);
  if (args.is_discarded() || !args.is_object()) return std::unexpected(fmt::format("{} expects a JSON object", call.name));
  return args;
}

std::expected<std::string, std::string> event_name(const CommandCall& call, const Json& args) {
  const auto it = args.find("event");
  if (it == args.end() || !it->is_string()) return std::unexpected(fmt::format("{}: missing the event name", call.name));
  std::string name = it->get<std::string>();
  if (!valid_event_name(name)) {
    return std::unexpected(std::string(
        "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  }
  return name;
}

std::string payload_of(const Json& args) {
  const auto it = args.find("payload");
  return it == args.end() ? std::string("null") : it->dump();
}

void handle_event_command(std::string_view command, CommandCall call) {
  auto fail = [&](std::string text) { call.responder->respond(Answer::error(std::move(text))); };
  auto args = arguments(call);
  if (!args) return fail(args.error());
  auto name = event_name(call, *args);
  if (!name) return fail(name.error());
  const AppHandle& app = call.webview.app;

  if (command == "emit") {
    app.emit(*name, payload_of(*args));
    call.responder->respond(Answer::json("null"));
    return;
  }
  if (command == "emit_to") {
    const auto target = args->find("target");
    std::string label;
    if (target != args->end() && target->is_string()) label = target->get<std::string>();
    else if (target != args->end() && target->is_object() && target->contains("label") && (*target)["label"].is_string())
      label = (*target)["label"].get<std::string>();
    else return fail("emit_to: missing the target label");
    app.emit_to(std::move(label), *name, payload_of(*args));
    call.responder->respond(Answer::json("null"));
    return;
  }
  Window* window = app.get_window(call.webview.window_label);
  if (window == nullptr || window->web_view().label() != call.webview.webview_label) {
    return fail(fmt::format("{}: the calling web view is gone", call.name));
  }
  if (command == "listen") {
    const std::uint64_t id = window->web_view().add_listener(*name);
    call.responder->respond(Answer::json(std::to_string(id)));
    return;
  }
  if (command == "unlisten") {
    const auto id = args->find("eventId");
    if (id == args->end() || !id->is_number_unsigned()) return fail("unlisten: missing the eventId");
    window->web_view().remove_listener(*name, id->get<std::uint64_t>());
    call.responder->respond(Answer::json("null"));
    return;
  }
  fail(fmt::format("Command {} not found", call.name));
}

}  // namespace

Plugin make_event_plugin() { return Plugin{"event", nullptr, handle_event_command}; }

}  // namespace quorlane::framework
