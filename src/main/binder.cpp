#include "main/binder.hpp"

#include <fmt/format.h>

namespace quorlane::main_app {

std::string CallArgs::state_missing_text(std::string_view key) const {
  return fmt::format("state for key `{}` of command `{}` is not registered with the application", key,
                     call_.name);
}

const wire::CommandArgs* CallArgs::arguments(std::string_view key) {
  if (parsed_) return &*parsed_;
  if (call_.payload.is_bytes()) {
    parsed_.emplace(wire::RawBytes{*call_.payload.bytes});
    return &*parsed_;
  }
  auto parsed = wire::CommandArgs::parse(call_.payload.json);
  if (!parsed) {
    parse_error_ = wire::invalid_args_text(key, call_.name, parsed.error());
    return nullptr;
  }
  parsed_.emplace(std::move(*parsed));
  return &*parsed_;
}

platform::Task<void> run_blocking_body(framework::CommandCall& call, const CommandRow& row) {
  // A body that answers a file opens it on the pool: its place among the
  // answers that wait is taken first, so that a flood of calls holds no
  // more files than there are places.
  if (row.answer.kind == AnswerKind::bytes && call.responder) {
    if (auto held = call.responder->hold_place(); !held) {
      co_return send_command_reply(call, framework::Answer::error(std::move(held.error())));
    }
  }
  BlockingBody body = row.body.prepare(call, row);
  if (!body) co_return;
  // The pool's closures are copied; the body is not, so they share it.
  // The runner, the closure and the pending task are locals of this frame,
  // so none of them is a temporary of the co_await expression (with g++ 12
  // a closure holding a shared_ptr there crashed on resumption).
  const platform::BlockingRunner runner = call.webview.app.runtime().blocking_runner();
  auto work = [shared = std::make_shared<BlockingBody>(std::move(body))] { return (*shared)(); };
  auto pending = platform::run_for_result(runner, std::move(work));
  auto answer = co_await std::move(pending);
  if (!answer) co_return send_command_reply(call, framework::Answer::error(std::move(answer.error())));
  send_command_reply(call, std::move(*answer));
}

}  // namespace quorlane::main_app
