#pragma once
// The host's command table: the 81 commands with their kind, parameters (in
// declaration order, which is the decoding order) and answer, kept as data
// in this one place. A row gets its wrapper when its body lands; a row
// without a wrapper is not dispatched ("Command {} not found").
//
// Adding a command's body: write its wrapper (see wrappers.hpp) and put the
// wrapper's address into its row in command_table.cpp.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "framework/call.hpp"
#include "platform/task.hpp"

namespace quorlane::main_app {

// sync: the body runs on the event loop and answers before the loop goes
// on, unless the row is marked `waits`: then it runs on the waits lane (one
// thread, one body at a time in arrival order) and the loop goes on at
// once. async: the body is a task on the shared async runtime.
enum class CommandKind : std::uint8_t { sync, async };

// How a parameter gets its value: injected (the application handle or a
// managed state, by key) or decoded from the JSON arguments by type.
enum class ParamType : std::uint8_t {
  app,              // key `app`
  app_state,        // key `state`: quorlane::state::AppState
  detection_state,  // key `state`: DetectionState
  mobile_host,      // key `state`: MobileHost
  core_clock,       // key `clock`
  core_sysinfo,     // key `sys`
  text,
  flag,
  u32,
  optional_text,
  optional_u32,
  record,
  optional_record,
  any_json,
};

struct Param {
  std::string_view key;
  ParamType type = ParamType::app;
  std::string_view record{};  // the record type of a record parameter
};

enum class AnswerKind : std::uint8_t { null, flag, text_or_null, record, record_or_null, list, bytes };

struct Answer {
  AnswerKind kind = AnswerKind::null;
  std::string_view type{};  // record or list element type
};

// Decodes the parameters, runs the body and answers the call once: a
// synchronous command's wrapper, and the task of an asynchronous one.
using Wrapper = void (*)(framework::CommandCall& call);
using AsyncWrapper = platform::Task<void> (*)(framework::CommandCall& call);

struct CommandRow {
  std::string_view name;
  CommandKind kind = CommandKind::sync;
  std::array<Param, 3> params{};
  std::uint8_t param_count = 0;
  Answer answer{};
  Wrapper wrapper = nullptr;
  AsyncWrapper async_wrapper = nullptr;
  // A synchronous body that waits long (children, the emulator and its
  // tools, a whole catalogue build): it runs on the waits lane.
  bool waits = false;

  constexpr CommandRow(std::string_view n, CommandKind k, std::initializer_list<Param> ps, Answer a,
                       Wrapper w = nullptr, bool long_wait = false)
      : name(n), kind(k), answer(a), wrapper(w), waits(long_wait) {
    for (const Param& p : ps) params[param_count++] = p;
  }
  constexpr CommandRow(std::string_view n, CommandKind k, std::initializer_list<Param> ps, Answer a,
                       AsyncWrapper w)
      : name(n), kind(k), answer(a), async_wrapper(w) {
    for (const Param& p : ps) params[param_count++] = p;
  }
  [[nodiscard]] constexpr std::span<const Param> parameters() const { return {params.data(), param_count}; }
  [[nodiscard]] constexpr bool has_body() const {
    return kind == CommandKind::async ? async_wrapper != nullptr : wrapper != nullptr;
  }
};

// The 81 rows, by name length from 8 to 31 bytes, the order the dispatcher
// compares them in.
[[nodiscard]] std::span<const CommandRow> command_table();

// The row of exactly this name (byte for byte), or nullptr. A name shorter
// than 8 or longer than 31 bytes matches nothing without any comparison.
[[nodiscard]] const CommandRow* find_command(std::string_view name);

}  // namespace quorlane::main_app
