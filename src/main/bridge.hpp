#pragma once
// The command bridge: the dispatcher the framework hands every own command
// call to, the task starter of the asynchronous commands, and the one way a
// call is answered.

#include "framework/call.hpp"
#include "main/command_table.hpp"

namespace quorlane::main_app {

// Selects the command by its exact name. Not handled (false) for a name
// that is no command; the framework then answers "Command {} not found". A
// synchronous command runs here, on the event loop, unless it can wait on
// another process: that one is moved to a thread of its own on the pool for
// blocking work; an asynchronous one is moved into a task. Nothing is
// decoded before it is moved.
bool invoke_handler(framework::CommandCall& call);

// Moves the call into a detached task on the shared async runtime.
void spawn_async_command(framework::CommandCall call, const CommandRow& row);

// Moves the call to a thread of its own on the pool for blocking work,
// never behind another call's wait.
void run_waiting_command(framework::CommandCall call, const CommandRow& row);

// Hands the answer to the call's responder; a call is answered once, later
// answers are ignored.
void send_command_reply(framework::CommandCall& call, framework::Answer answer);

}  // namespace quorlane::main_app
