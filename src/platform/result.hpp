#pragma once
// The outcome of work that can fail, in every layer: the value, or what
// went wrong. The error is a text for the user or the log unless a caller
// needs more (a status code, a record of its own).
//
//   Result<T>      a T, or the error text
//   Result<T, E>   a T, or an E
//   Status         nothing, or the error text
//
// QUORLANE_TRY(var, expr) keeps the result of `expr` in `var`, or returns
// its error from the enclosing function; QUORLANE_CHECK(expr) returns the
// error of `expr`, if any. The enclosing function's error type must take
// the one of `expr`.

#include <expected>
#include <string>
#include <utility>

namespace quorlane {

template <class T, class E = std::string>
using Result = std::expected<T, E>;
using Status = std::expected<void, std::string>;

}  // namespace quorlane

#define QUORLANE_TRY(var, expr) \
  auto var = (expr);            \
  if (!var) return std::unexpected(std::move(var.error()))

#define QUORLANE_CHECK(expr)                                            \
  do {                                                                  \
    if (auto quorlane_check_status = (expr); !quorlane_check_status)    \
      return std::unexpected(std::move(quorlane_check_status.error())); \
  } while (false)
