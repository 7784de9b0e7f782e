#pragma once
// The command wrappers: one per command whose body has landed. A wrapper
// takes its parameters one by one in declaration order (injected ones from
// the application, JSON ones through the wire decoders), answers the first
// failure, runs the body and answers its outcome.
//
//   void wrap_example(framework::CommandCall& call) {
//     CallArgs args(call);
//     auto state = args.state<state::AppState>("state");
//     if (!state) return fail(call, state.error());
//     auto id = args.arg<std::string>("id");
//     if (!id) return fail(call, id.error());
//     reply(call, body(**state, *id));          // a Result<T>, or a plain T
//   }

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app_handle.hpp"
#include "framework/call.hpp"
#include "main/bridge.hpp"
#include "wire/command_args.hpp"

namespace quorlane::main_app {

// The parameters of one call. The JSON arguments are read once, when the
// first JSON parameter asks for them.
class CallArgs {
 public:
  explicit CallArgs(const framework::CommandCall& call) : call_(call) {}

  [[nodiscard]] const framework::AppHandle& app() const { return call_.webview.app; }

  // A managed state by its type; fails with a text naming the key and the
  // command when it was never registered.
  template <class T>
  [[nodiscard]] wire::Result<T*> state(std::string_view key) const {
    T* found = app().try_state<T>();
    if (found == nullptr) return std::unexpected(state_missing_text(key));
    return found;
  }

  // A JSON parameter by key (std::optional<U> for an optional one).
  template <class T>
  [[nodiscard]] wire::Result<T> arg(std::string_view key) {
    const wire::CommandArgs* parsed = arguments(key);
    if (parsed == nullptr) return std::unexpected(parse_error_);
    return wire::decode_arg<T>(call_.name, key, *parsed);
  }

 private:
  [[nodiscard]] std::string state_missing_text(std::string_view key) const;
  const wire::CommandArgs* arguments(std::string_view key);

  const framework::CommandCall& call_;
  std::optional<wire::CommandArgs> parsed_;
  std::string parse_error_;
};

inline void fail(framework::CommandCall& call, std::string text) {
  send_command_reply(call, framework::Answer::error(std::move(text)));
}

inline void reply_null(framework::CommandCall& call) { send_command_reply(call, framework::Answer::json("null")); }

// Answers a value as its JSON, or the body's error text.
template <class T>
void reply(framework::CommandCall& call, const T& value) {
  send_command_reply(call, framework::Answer::json(wire::encode_reply(value)));
}
template <class T>
void reply(framework::CommandCall& call, const wire::Result<T>& result) {
  if (!result) return fail(call, result.error());
  reply(call, *result);
}

// The wrappers of the command table.
void wrap_watchdog_pong(framework::CommandCall& call);
void wrap_providers_extract_icon(framework::CommandCall& call);
void wrap_providers_status(framework::CommandCall& call);
void wrap_providers_list_games(framework::CommandCall& call);
void wrap_providers_launch(framework::CommandCall& call);

}  // namespace quorlane::main_app
