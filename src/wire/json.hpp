#pragma once
// The dynamic JSON value.
//
//   Json v = Json::object({{"id", "a"}, {"n", 3}});   // built member by member
//   v["tags"] = Json::array({"x", "y"});
//   v["tags"].push_back(nullptr);
//   if (const Json* id = v.find("id"); id && id->is_string()) use(id->as_string());
//   for (const Json& tag : v["tags"].elements()) ...
//   for (const JsonMember& m : v.members()) use(m.key(), m.value());
//
// Kinds: null, boolean, unsigned integer (u64; every integer >= 0 is kept
// so), negative integer (i64), float (double), string, array, object, and
// big integer (an integer beyond the 64-bit ranges kept as its digits; only
// the wire layer's readers make one, see wire/reader.hpp). Object members
// are unique and kept in ascending byte order of their keys; setting a key
// again replaces its value.
//
// Storage. A value is 16 bytes; strings up to 13 bytes live inside it. A
// parsed document keeps its nodes and string bytes in one arena (a few
// chunks freed at once, no teardown node by node); every container of it
// is a contiguous run of elements or of members. Copying a container of
// an arena shares the arena (a reference count); the arena's contents never
// change, so a shared value is safe to read from any thread. Changing a
// value (operator[] on a key, push_back) first gives it storage of its own:
// built values hold their containers in blocks of their own, and a copy of
// a built value is made into a fresh arena.
//
// A reference to a member or element stays valid until its container
// changes. Reading a missing key through the const operator[] answers null; typed
// access (as_bool, as_u64, ...) of another kind is a programming error
// (asserted, then a zero value).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quorlane::wire {

class Json;
class JsonMember;
class JsonCopier;

namespace json_detail {
struct Arena;
struct Block;
class Builder;
}  // namespace json_detail

class Json {
 public:
  enum class Type : std::uint8_t {
    null,
    boolean,
    number_unsigned,
    number_integer,
    number_float,
    string,
    array,
    object,
    big_integer,
  };

  Json() noexcept : large_{} {}
  Json(std::nullptr_t) noexcept : Json() {}
  template <class B>
  requires std::same_as<B, bool> Json(B value)
  noexcept : Json() {
    large_.type = Type::boolean;
    large_.u = value ? 1 : 0;
  }
  template <class I>
  requires(std::is_integral_v<I> && !std::same_as<I, bool>) Json(I value)
  noexcept : Json() {
    if constexpr (std::is_signed_v<I>) {
      if (value < 0) {
        large_.type = Type::number_integer;
        large_.i = static_cast<std::int64_t>(value);
        return;
      }
    }
    large_.type = Type::number_unsigned;
    large_.u = static_cast<std::uint64_t>(value);
  }
  template <class F>
  requires std::is_floating_point_v<F> Json(F value)
  noexcept : Json() {
    large_.type = Type::number_float;
    large_.f = static_cast<double>(value);
  }
  Json(std::string_view text) : Json() { set_text(Type::string, text); }
  Json(const char* text) : Json(std::string_view(text)) {}
  Json(const std::string& text) : Json(std::string_view(text)) {}

  [[nodiscard]] static Json array() noexcept;
  [[nodiscard]] static Json array(std::initializer_list<Json> elements);
  [[nodiscard]] static Json object() noexcept;
  // Members given twice keep the later value.
  [[nodiscard]] static Json object(std::initializer_list<std::pair<std::string_view, Json>> members);
  // A big integer of these digits (sign included).
  [[nodiscard]] static Json big_integer(std::string_view digits);

  Json(const Json& other);
  Json(Json&& other) noexcept : large_(other.large_) { other.large_ = Large{}; }
  Json& operator=(const Json& other);
  Json& operator=(Json&& other) noexcept {
    if (this != &other) {
      if (large_.storage >= Storage::owned) release();
      large_ = other.large_;
      other.large_ = Large{};
    }
    return *this;
  }
  ~Json() {
    if (large_.storage >= Storage::owned) release();
  }
  void swap(Json& other) noexcept { std::swap(large_, other.large_); }

  [[nodiscard]] Type type() const noexcept { return large_.type; }
  [[nodiscard]] bool is_null() const noexcept { return type() == Type::null; }
  [[nodiscard]] bool is_boolean() const noexcept { return type() == Type::boolean; }
  // u64, i64 or float (a big integer is not).
  [[nodiscard]] bool is_number() const noexcept {
    return type() == Type::number_unsigned || type() == Type::number_integer || type() == Type::number_float;
  }
  [[nodiscard]] bool is_number_integer() const noexcept {
    return type() == Type::number_unsigned || type() == Type::number_integer;
  }
  [[nodiscard]] bool is_number_unsigned() const noexcept { return type() == Type::number_unsigned; }
  [[nodiscard]] bool is_number_float() const noexcept { return type() == Type::number_float; }
  [[nodiscard]] bool is_string() const noexcept { return type() == Type::string; }
  [[nodiscard]] bool is_array() const noexcept { return type() == Type::array; }
  [[nodiscard]] bool is_object() const noexcept { return type() == Type::object; }
  [[nodiscard]] bool is_big_integer() const noexcept { return type() == Type::big_integer; }

  [[nodiscard]] bool as_bool() const noexcept;
  [[nodiscard]] std::uint64_t as_u64() const noexcept;
  // An unsigned value above INT64_MAX is a programming error too.
  [[nodiscard]] std::int64_t as_i64() const noexcept;
  // Any number.
  [[nodiscard]] double as_double() const noexcept;
  // A string's text, or a big integer's digits.
  [[nodiscard]] std::string_view as_string() const noexcept {
    if (large_.storage == Storage::small) return {small_.chars, small_.size};
    return text_of_large();
  }

  // Elements of an array, members of an object; 0 for other values.
  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  // Empty for a value that is not an array (not an object).
  [[nodiscard]] std::span<const Json> elements() const noexcept;
  [[nodiscard]] std::span<const JsonMember> members() const noexcept;

  // The member's value; nullptr when absent or when this is no object.
  [[nodiscard]] const Json* find(std::string_view key) const noexcept;
  [[nodiscard]] bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  [[nodiscard]] const Json& operator[](std::string_view key) const noexcept;
  // No positions: elements() answers them.
  const Json& operator[](std::size_t) const = delete;

  // The member's value, added as null when absent; a null value becomes an
  // empty object first. Any other kind is a programming error.
  Json& operator[](std::string_view key);
  Json& operator[](std::size_t) = delete;
  // Appends to an array; a null value becomes an empty array first.
  void push_back(Json value);

  friend bool operator==(const Json& a, const Json& b) noexcept;

 private:
  friend class JsonMember;
  friend class JsonCopier;
  friend class json_detail::Builder;

  // How a string, big integer or container holds its contents.
  enum class Storage : std::uint8_t {
    none,      // a scalar, or an empty container
    small,     // a string of up to kSmall bytes inside the value
    borrowed,  // in an arena that an enclosing value holds
    owned,     // a heap block or string of this value's own
    shared,    // a container of an arena of which this value holds a reference
  };
  static constexpr std::size_t kSmall = 13;

  struct Small {
    Type type;
    Storage storage;
    std::uint8_t size;
    char chars[kSmall];
  };
  struct Large {
    Type type;
    Storage storage;
    std::uint16_t spare;
    std::uint32_t size;  // a string's length
    union {
      std::uint64_t u;
      std::int64_t i;
      double f;
      const char* chars;
      json_detail::Block* block;
    };
  };
  union {
    Small small_;
    Large large_;
  };

  void set_text(Type type, std::string_view text);
  [[nodiscard]] std::string_view text_of_large() const noexcept;
  void release() noexcept;
  // Gives the value containers of its own before a change.
  void make_own();
  [[nodiscard]] json_detail::Block* block() const noexcept {
    return large_.storage == Storage::none ? nullptr : large_.block;
  }
};

static_assert(sizeof(Json) == 16);

class JsonMember {
 public:
  [[nodiscard]] std::string_view key() const noexcept { return key_.as_string(); }
  [[nodiscard]] const Json& value() const noexcept { return value_; }

 private:
  friend class Json;
  friend class JsonCopier;
  friend class json_detail::Builder;
  Json key_;
  Json value_;
};

// Tests print values as their compact text.
void PrintTo(const Json& value, std::ostream* out);

}  // namespace quorlane::wire
