/*
 * Takes a plugin command from call to answer. A handler made by plugin_handler asks its rule where
 * the command runs and hands the call to answer_call, which goes through run on the calling thread
 * or on the runtime's blocking pool. Parse errors, error replies and caught exceptions end up as
 * error text for the responder.
 */
#include "framework/plugin_calls.hpp"

#include <fmt/format.h>

#include "framework/async_runtime.hpp"
#include "platform/utf8.hpp"
#include "platform/wait_check.hpp"

namespace quorlane::framework {
namespace {

void run(CommandCall& call, const PluginBody& body) {
  plugins::Reply reply;
  try {
    if (call.payload.is_bytes()) {
      reply = std::unexpected(fmt::format("{} expects JSON arguments", platform::echo_text(call.name)));
    } else if (auto args = plugins::parse_args(call.name, call.payload.json); !args) {
      reply = std::unexpected(args.error());
    } else {
      reply = body(call, *args);
    }
  } catch (const std::exception& e) {
    reply = std::unexpected(fmt::format("command {} failed: {}", platform::echo_text(call.name), e.what()));
  }
  // Outside the try, so a throw while responding does not lead to a second answer.
  call.responder->respond(reply ? Answer::json(std::move(*reply)) : Answer::error(std::move(reply.error())));
}

}  // namespace

void answer_call(CommandCall call, Runs where, PluginBody body) {
  if (where == Runs::here) {
    const platform::NoWaitScope loop("the event loop");
    run(call, body);
    return;
  }
  AsyncRuntime& runtime = call.webview.app.runtime();
  const std::string name = call.name;
  // Shared because the responder is still needed here when the pool refuses the task; the runtime
  // and the name are taken before this move empties the call.
  auto shared = std::make_shared<CommandCall>(std::move(call));
  if (auto submitted = runtime.spawn_blocking(name, [shared, body = std::move(body)] { run(*shared, body); });
      !submitted) {
    shared->responder->respond(Answer::error(
        fmt::format("command {} failed: {}", platform::echo_text(shared->name), submitted.error())));
  }
}

std::function<void(std::string_view, CommandCall)> plugin_handler(
    std::function<plugins::Reply(std::string_view, const wire::CommandArgs&)> handle,
    std::function<bool(std::string_view)> blocks) {
  return
      [handle = std::move(handle), blocks = std::move(blocks)](std::string_view command, CommandCall call) {
        const Runs where = blocks && blocks(command) ? Runs::blocking : Runs::here;
        // The body may run after this handler returns, so it owns copies of the command text and
        // of handle.
        answer_call(std::move(call), where,
                    [handle, cmd = std::string(command)](const CommandCall&, const wire::CommandArgs& args) {
                      return handle(cmd, args);
                    });
      };
}

}  // namespace quorlane::framework
