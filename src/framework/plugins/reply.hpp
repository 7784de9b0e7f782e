#pragma once
// What a plugin command answers: the JSON text of its value, or the error
// text the page's call fails with.

#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "wire/command_args.hpp"
#include "wire/writer.hpp"

namespace quorlane::framework::plugins {

using Reply = Result<std::string>;

inline Reply json_reply(const wire::Json& value) { return wire::dump_json(value); }
inline Reply null_reply() { return std::string("null"); }

// "Command plugin:<plugin>|<command> not found".
[[nodiscard]] std::string unknown_command_text(std::string_view plugin, std::string_view command);

// The arguments of a call from its JSON text (a raw byte body is refused
// with "<key> expects JSON arguments").
[[nodiscard]] Result<wire::CommandArgs> parse_args(std::string_view key, std::string_view json);

}  // namespace quorlane::framework::plugins
