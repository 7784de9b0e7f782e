/*
 * Builds the texts for unknown commands and for arguments that fail to parse.
 */
#include "framework/plugins/reply.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"

#include <fmt/format.h>

namespace quorlane::framework::plugins {

std::string unknown_command_text(std::string_view plugin, std::string_view command) {
  // The command goes through echo_text before it is quoted; the plugin name is inserted as given.
  return fmt::format("Command plugin:{}|{} not found", plugin, platform::echo_text(command));
}

Result<wire::CommandArgs> parse_args(std::string_view key, std::string_view json) {
  auto args = wire::CommandArgs::parse(json);
  if (!args) return std::unexpected(fmt::format("invalid args for command `{}`: {}", key, args.error()));
  // Moves the parsed arguments into the Result instead of copying them.
  return std::move(*args);
}

}  // namespace quorlane::framework::plugins
