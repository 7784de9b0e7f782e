/*
 * Takes a framework call, finds its row in the command table and runs the row's body in one of
 * three places: a task, a pool thread, or right here. The first two move the call into a
 * shared_ptr held by the job, because the body can outlast invoke_handler. Exceptions from bodies
 * meet in answer_failure, and the answers made here go out through send_command_reply.
 */
#include "main/bridge.hpp"

#include <fmt/format.h>
#include <exception>
#include <memory>

#include "framework/async_runtime.hpp"
#include "platform/wait_check.hpp"
#include "quorlane_core/watchdog.hpp"

namespace quorlane::main_app {

namespace {

// A body that throws answers a failure instead of leaving the call
// unanswered.
void answer_failure(const CommandRow& row, framework::CommandCall& call, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    send_command_reply(call,
                       framework::Answer::error(fmt::format("command {} failed: {}", row.name, e.what())));
  } catch (...) {
    send_command_reply(call, framework::Answer::error(fmt::format("command {} failed", row.name)));
  }
}

void run_body(const CommandRow& row, framework::CommandCall& call) {
  try {
    row.body.invoke(call, row);
  } catch (...) {
    answer_failure(row, call, std::current_exception());
  }
}

// Both parameters are by value, so the coroutine frame keeps them: the shared_ptr holds the call
// across suspensions, and the pointer refers to a row of the static table.
platform::Task<void> run_async_body(std::shared_ptr<framework::CommandCall> call, const CommandRow* row) {
  std::exception_ptr failed;
  try {
    co_await row->body.async_invoke(*call, *row);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) answer_failure(*row, *call, failed);
}

}  // namespace

void send_command_reply(framework::CommandCall& call, framework::Answer answer) {
  if (call.responder) call.responder->respond(std::move(answer));
}

void spawn_async_command(framework::CommandCall call, const CommandRow& row) {
  // Taken before the move below: afterwards call is a moved-from object and its webview must not
  // be read.
  framework::AsyncRuntime& runtime = call.webview.app.runtime();
  auto task_call = std::make_shared<framework::CommandCall>(std::move(call));
  runtime.spawn_task(std::string(row.name),
                     [task_call, row = &row] { return run_async_body(task_call, row); });
}

void run_waiting_command(framework::CommandCall call, const CommandRow& row) {
  framework::AsyncRuntime& runtime = call.webview.app.runtime();
  auto own_call = std::make_shared<framework::CommandCall>(std::move(call));
  // The closure holds its own copy of the shared_ptr, so when the pool refuses the job the call is
  // still here to be answered.
  if (auto submitted =
          runtime.spawn_blocking(std::string(row.name), [own_call, &row] { run_body(row, *own_call); });
      !submitted) {
    send_command_reply(*own_call, framework::Answer::error(
                                      fmt::format("command {} failed: {}", row.name, submitted.error())));
  }
}

bool invoke_handler(framework::CommandCall& call) {
  const CommandRow* row = find_command(call.name);
  if (row == nullptr) return false;
  if (row->kind == CommandKind::async) {
    spawn_async_command(std::move(call), *row);
  } else if (row->waits) {
    run_waiting_command(std::move(call), *row);
  } else {
    // The loop is held until the command answers; the watchdog does not
    // count that time as the page's silence.
    const quorlane_core::LoopHoldMeter::Scope hold(call.webview.app.try_state<quorlane_core::LoopHoldMeter>(),
                                                   &std::chrono::steady_clock::now);
    const platform::NoWaitScope loop("the event loop");
    run_body(*row, call);
  }
  // True means the call was taken, not that it succeeded: a body's failure travels as an error
  // answer.
  return true;
}

}  // namespace quorlane::main_app
