// ValueReader: the cursor interface over an already parsed Json value
// (command arguments), with big integers only where the caller lets them be.
#include <cmath>
#include <utility>

#include "platform/result.hpp"
#include "wire/reader.hpp"
#include "wire/reader_detail.hpp"

namespace quorlane::wire {

using reader_detail::kOutOfRange;
using reader_detail::nearest_double;

namespace {

// A copy of `value` with its big integers as their nearest floats.
Result<Json> plain_copy(const Json& value) {
  if (value.is_big_integer()) {
    // The string of a big integer is its digits. One too large for a double fails the whole copy,
    // and the parts copied so far are dropped.
    const double f = nearest_double(value.as_string());
    if (std::isinf(f)) return std::unexpected(std::string(kOutOfRange));
    return Json(f);
  }
  if (value.is_array()) {
    // Containers are rebuilt item by item, since a big integer may sit at any depth; the recursion
    // goes as deep as the value does.
    Json out = Json::array();
    for (const Json& element : value.elements()) {
      QUORLANE_TRY(copy, plain_copy(element));
      out.push_back(std::move(*copy));
    }
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const JsonMember& member : value.members()) {
      QUORLANE_TRY(copy, plain_copy(member.value()));
      out[member.key()] = std::move(*copy);
    }
    return out;
  }
  return value;
}

}  // namespace

const Json& ValueReader::null_value() noexcept {
  // Built on the first call and shared by later ones; the reference stays good until the program
  // exits.
  static const Json null;
  return null;
}

Result<Kind> ValueReader::peek() const {
  switch (node_->type()) {
    case Json::Type::null:
      return Kind::null;
    case Json::Type::boolean:
      return Kind::boolean;
    case Json::Type::number_integer:
    case Json::Type::number_unsigned:
    case Json::Type::number_float:
      return Kind::number;
    case Json::Type::string:
      return Kind::string;
    case Json::Type::array:
      return Kind::array;
    case Json::Type::object:
      return Kind::object;
    case Json::Type::big_integer:
      // Without the flag a big integer has no kind, and falls through to the error below.
      if (big_integers_) return Kind::number;
      break;
  }
  return std::unexpected(invalid_type_text(describe(*node_), "a JSON value"));
}

Status ValueReader::read_null() const {
  if (!node_->is_null()) return std::unexpected(invalid_type("null"));
  return {};
}

Result<bool> ValueReader::read_bool() const {
  if (!node_->is_boolean()) return std::unexpected(invalid_type("a boolean"));
  return node_->as_bool();
}

Result<Number> ValueReader::read_number(std::string_view expecting) const {
  // The unsigned case sets only `u`, so it relies on a fresh Number having the unsigned type.
  Number number;
  switch (node_->type()) {
    case Json::Type::number_unsigned:
      number.u = node_->as_u64();
      return number;
    case Json::Type::number_integer:
      // Goes by the stored type alone; the sign is not looked at.
      number.type = Number::Type::negative_integer;
      number.i = node_->as_i64();
      return number;
    case Json::Type::number_float:
      number.type = Number::Type::floating;
      number.f = node_->as_double();
      return number;
    case Json::Type::big_integer:
      if (!big_integers_) break;
      number.type = Number::Type::big_integer;
      number.digits = node_->as_string();
      // May be infinite for a very long number, which is not an error here; `digits` still has the
      // exact value.
      number.f = nearest_double(number.digits);
      return number;
    default:
      break;
  }
  return std::unexpected(invalid_type(expecting));
}

Result<Json> ValueReader::read_json() const {
  // Only a reader that lets big integers in pays for the walk through the tree that turns them
  // into floats.
  if (!big_integers_) return *node_;
  return plain_copy(*node_);
}

Status ValueReader::read_string(std::string& out) const {
  if (!node_->is_string()) return std::unexpected(invalid_type("a string"));
  out.assign(node_->as_string());
  return {};
}

// Gives no line or column, unlike the text reader's errors: a parsed value has no place in a text.
std::string ValueReader::invalid_type(std::string_view expected) const {
  // A big integer where none may be is no JSON value at all.
  if (node_->is_big_integer() && !big_integers_) return invalid_type_text(describe(*node_), "a JSON value");
  return invalid_type_text(describe(*node_), expected);
}

Result<ValueObjectCursor> ValueReader::object() const {
  if (!node_->is_object()) return std::unexpected(invalid_type("a map"));
  // The flag goes along, so that the choice about big integers is carried down to the members.
  return ValueObjectCursor(node_->members(), big_integers_);
}

Result<ValueArrayCursor> ValueReader::array() const {
  if (!node_->is_array()) return std::unexpected(invalid_type("a sequence"));
  return ValueArrayCursor(node_->elements(), big_integers_);
}

// Consumes nothing and only compares counts. With two of three elements taken, the error gives the
// full length, 3.
Status ValueArrayCursor::finish() const {
  if (index_ < elements_.size()) {
    return std::unexpected(invalid_length_text(elements_.size(), "fewer elements in array"));
  }
  return {};
}

}  // namespace quorlane::wire
