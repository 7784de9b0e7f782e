#pragma once
// How the framework's plugins answer a call with their logic's reply.

#include <functional>
#include <string_view>

#include "framework/call.hpp"
#include "framework/plugins/reply.hpp"

namespace quorlane::framework {

// The call is there for what the body needs of the caller (its window,
// the application); its arguments are parsed already.
using PluginBody = std::function<plugins::Reply(const CommandCall& call, const wire::CommandArgs& args)>;

enum class Runs { here, blocking };

// Parses the call's JSON arguments (a raw byte body is refused), runs
// `body` here or on the pool for blocking work, and answers its reply. A
// body that throws answers "command <key> failed: <what>".
void answer_call(CommandCall call, Runs where, PluginBody body);

// A plugin's handler from a function of (command, arguments) and a rule
// that says which commands block.
[[nodiscard]] std::function<void(std::string_view, CommandCall)> plugin_handler(
    std::function<plugins::Reply(std::string_view command, const wire::CommandArgs& args)> handle,
    std::function<bool(std::string_view command)> blocks = {});

}  // namespace quorlane::framework
