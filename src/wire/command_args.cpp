#include "wire/command_args.hpp"

#include <fmt/format.h>

namespace quorlane::wire {

Result<CommandArgs> CommandArgs::parse(std::string_view json_text) {
  QUORLANE_WIRE_TRY(value, parse_json(json_text));
  return CommandArgs(std::move(*value));
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

Result<const Json*> decode_command_arg(std::string_view command, std::string_view key, const CommandArgs& args) {
  const Json* json = args.json();
  if (json == nullptr) return std::unexpected(bytes_payload_text(command, key));
  if (!json->is_object()) return nullptr;
  const auto& members = json->get_ref<const Json::object_t&>();
  const auto found = members.find(key);
  if (found == members.end()) return nullptr;
  return &found->second;
}

}  // namespace quorlane::wire
