/*
 * Parses the JSON arguments of a command, looks up single ones by key and words the errors for
 * arguments that do not fit.
 */
#include "wire/command_args.hpp"
#include "platform/result.hpp"

#include <fmt/format.h>

namespace quorlane::wire {

Result<CommandArgs> CommandArgs::parse(std::string_view json_text) {
  TextReader reader(json_text);
  // Has to come before the read, since it changes how that read treats big integers; the count
  // taken below relies on it.
  reader.keep_big_integers();
  QUORLANE_TRY(value, reader.read_json(json_text.size()));
  QUORLANE_CHECK(reader.finish());
  CommandArgs args(std::move(*value));
  args.big_integers_ = reader.big_integers_kept() > 0;
  return args;
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                     key);
}

Result<const Json*> decode_command_arg(std::string_view command, std::string_view key,
                                       const CommandArgs& args) {
  const Json* json = args.json();
  // No JSON here means that the call carried bytes, which have no keys to look up.
  if (json == nullptr) return std::unexpected(bytes_payload_text(command, key));
  // Whatever find() answers goes back as a success, so an error from here stands for a bytes
  // payload alone.
  return json->find(key);
}

}  // namespace quorlane::wire
