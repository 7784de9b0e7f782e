#pragma once
// Command arguments: the argument part of a command call, and the decoders
// that the command binder uses, one call per parameter in the row's order.
//
//   auto args = CommandArgs::parse(R"({"id":"a"})");   // parsed once; a
//                                     // member named twice keeps its last value
//   CommandArgs bytes{RawBytes{...}};                   // a raw byte body
//
//   decode_command_arg(command, key, args)
//       -> the member's value, nullptr when absent (also when the arguments
//          are not an object), or the bare reason for a raw byte body
//   decode_arg<T>(command, key, args)
//       -> T, or the failure text
//          "invalid args `<key>` for command `<command>`: <reason>"
//      T = std::optional<U>: an absent key or null gives no value;
//      any other T: an absent key fails with
//          "command <command> missing required key <key>".
//      Values are read with the codecs of wire/record.hpp from the parsed
//      value (record members examined in ascending key order, no positions).
//   Named forms: decode_text_arg, decode_flag_arg, decode_u32_arg,
//   decode_optional_text_arg, decode_optional_u32_arg, decode_record_arg<R>,
//   decode_optional_record_arg<R>, decode_json_arg (any value, null included).
//
//   encode_reply(value) -> compact JSON text of a success answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "wire/reader.hpp"
#include "wire/record.hpp"

namespace quorlane::wire {

struct RawBytes {
  std::vector<std::uint8_t> data;
  friend bool operator==(const RawBytes&, const RawBytes&) = default;
};

class CommandArgs {
 public:
  // An empty arguments object.
  CommandArgs() : payload_(Json::object()) {}
  explicit CommandArgs(Json value) : payload_(std::move(value)) {}
  explicit CommandArgs(RawBytes bytes) : payload_(std::move(bytes)) {}

  // The arguments from the JSON text of a call.
  static Result<CommandArgs> parse(std::string_view json_text);

  [[nodiscard]] bool is_bytes() const noexcept { return std::holds_alternative<RawBytes>(payload_); }
  // The JSON arguments, or nullptr for a raw byte body. Integers that no
  // 64-bit integer holds are kept as big integers (Json::Type::big_integer), so
  // that they are refused as integers out of range; read them through a
  // ValueReader made with big_integers().
  [[nodiscard]] const Json* json() const noexcept { return std::get_if<Json>(&payload_); }
  [[nodiscard]] const RawBytes* bytes() const noexcept { return std::get_if<RawBytes>(&payload_); }
  [[nodiscard]] bool big_integers() const noexcept { return big_integers_; }

 private:
  std::variant<Json, RawBytes> payload_;
  bool big_integers_ = false;
};

[[nodiscard]] std::string invalid_args_text(std::string_view key, std::string_view command,
                                            std::string_view reason);
[[nodiscard]] std::string missing_key_text(std::string_view command, std::string_view key);
[[nodiscard]] std::string bytes_payload_text(std::string_view command, std::string_view key);

Result<const Json*> decode_command_arg(std::string_view command, std::string_view key,
                                       const CommandArgs& args);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
Result<T> decode_arg(std::string_view command, std::string_view key, const CommandArgs& args) {
  auto value = decode_command_arg(command, key, args);
  if (!value) return std::unexpected(invalid_args_text(key, command, value.error()));
  if (*value == nullptr) {
    if constexpr (IsOptional<T>::value) {
      return T{};
    } else {
      return std::unexpected(invalid_args_text(key, command, missing_key_text(command, key)));
    }
  }
  ValueReader reader(**value, args.big_integers());
  T out{};
  if (auto status = Codec<T>::read(reader, out); !status) {
    return std::unexpected(invalid_args_text(key, command, status.error()));
  }
  return out;
}

inline Result<std::string> decode_text_arg(std::string_view command, std::string_view key,
                                           const CommandArgs& args) {
  return decode_arg<std::string>(command, key, args);
}
inline Result<bool> decode_flag_arg(std::string_view command, std::string_view key, const CommandArgs& args) {
  return decode_arg<bool>(command, key, args);
}
inline Result<std::uint32_t> decode_u32_arg(std::string_view command, std::string_view key,
                                            const CommandArgs& args) {
  return decode_arg<std::uint32_t>(command, key, args);
}
inline Result<std::optional<std::string>> decode_optional_text_arg(std::string_view command,
                                                                   std::string_view key,
                                                                   const CommandArgs& args) {
  return decode_arg<std::optional<std::string>>(command, key, args);
}
inline Result<std::optional<std::uint32_t>> decode_optional_u32_arg(std::string_view command,
                                                                    std::string_view key,
                                                                    const CommandArgs& args) {
  return decode_arg<std::optional<std::uint32_t>>(command, key, args);
}
template <class R>
Result<R> decode_record_arg(std::string_view command, std::string_view key, const CommandArgs& args) {
  return decode_arg<R>(command, key, args);
}
template <class R>
Result<std::optional<R>> decode_optional_record_arg(std::string_view command, std::string_view key,
                                                    const CommandArgs& args) {
  return decode_arg<std::optional<R>>(command, key, args);
}
inline Result<Json> decode_json_arg(std::string_view command, std::string_view key, const CommandArgs& args) {
  return decode_arg<Json>(command, key, args);
}

// The compact JSON text of a success answer.
template <class T>
[[nodiscard]] std::string encode_reply(const T& value) {
  return to_json(value, Layout::compact);
}

}  // namespace quorlane::wire
