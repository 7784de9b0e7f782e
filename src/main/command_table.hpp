#pragma once
// The host's command table: the 81 commands, each one row (its name, kind,
// parameters in decoding order, answer) bound to its body. The row drives
// the call: the binder (main/binder.hpp) decodes the row's parameters in
// the row's order into the body's arguments, runs the body and answers its
// result as the row's answer kind. A body's parameter types are checked
// against its row when the table is compiled.
//
// Adding a command: write its body where its feature lives (a plain
// function over typed arguments), then its row in command_table.cpp:
//   {"save_instant_replay", A, {app, u32("seconds")}, rec("LocalClip"),
//    bind<&media::save_instant_replay>()},

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string_view>

#include "framework/call.hpp"
#include "platform/task.hpp"

namespace quorlane::main_app {

// sync: the body runs on the event loop and answers before the loop goes
// on, unless the row is marked `waits`: then it runs on a thread of its own
// of the pool for blocking work (side by side with every other such body)
// and the loop goes on at once. async: a task on the shared async runtime; a body that is itself a
// task is awaited there, any other body runs on the pool for blocking work
// while the task waits.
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

inline constexpr std::size_t kMaxParams = 3;

struct CommandRow;

// Decodes the row's parameters, runs the body and answers the call once:
// the entry of a synchronous row, and the task of an asynchronous one.
using Invoke = void (*)(framework::CommandCall& call, const CommandRow& row);
using AsyncInvoke = platform::Task<void> (*)(framework::CommandCall& call, const CommandRow& row);
// A body that blocks, with its arguments decoded: it runs and makes its
// answer wherever it is called. Empty when decoding failed (and answered).
using BlockingBody = std::move_only_function<framework::Answer()>;
using Prepare = BlockingBody (*)(framework::CommandCall& call, const CommandRow& row);

// The task of an asynchronous row whose body blocks: it prepares the body
// and runs it on the pool for blocking work while the task waits.
platform::Task<void> run_blocking_body(framework::CommandCall& call, const CommandRow& row);

// The wire names of the records a body reads and answers, in the row's
// parameter order (empty for a parameter that is no record), and of its
// answer's record or list element ("text" for a list of texts).
struct BodyRecords {
  std::array<std::string_view, kMaxParams> params{};
  std::string_view answer{};
};

// What a body is, seen from its row: the row parameters it takes (the
// application handle may be left out), what it answers, whether it is a
// task. Made by bind<&body>() (main/binder.hpp).
struct BodySignature {
  std::array<ParamType, kMaxParams> params{};
  std::uint8_t param_count = 0;
  bool valid = true;  // every parameter is a row parameter or a provided service
  AnswerKind answer = AnswerKind::null;
  bool answer_valid = true;
  bool task = false;
};

struct Binding {
  Invoke invoke = nullptr;             // a body that is no task, run where it is called
  Prepare prepare = nullptr;           // the same body, to run elsewhere
  AsyncInvoke async_invoke = nullptr;  // the task of an asynchronous row
  BodySignature signature{};
  BodyRecords (*records)() = nullptr;
};

// Called only where a row and its body disagree; it has no definition, so
// the compiler names the row in the error that it reports.
void row_and_body_differ(std::string_view row, std::string_view reason);

struct CommandRow {
  std::string_view name;
  CommandKind kind = CommandKind::sync;
  std::array<Param, kMaxParams> params{};
  std::uint8_t param_count = 0;
  Answer answer{};
  Binding body{};
  // A synchronous body that can wait on another process (children, the
  // emulator and its tools, the keyring, the notification service, an
  // opener) or that waits long (a whole catalogue build): it runs off the
  // event loop, on a thread of its own.
  bool waits = false;

  consteval CommandRow(std::string_view n, CommandKind k, std::initializer_list<Param> ps, Answer a,
                       Binding b, bool long_wait = false)
      : name(n), kind(k), answer(a), body(b), waits(long_wait) {
    for (const Param& p : ps) {
      if (param_count == kMaxParams) row_and_body_differ(n, "more parameters than a row holds");
      params[param_count++] = p;
    }
    check_body();
    if (kind == CommandKind::async && body.async_invoke == nullptr) body.async_invoke = &run_blocking_body;
  }

  [[nodiscard]] constexpr std::span<const Param> parameters() const { return {params.data(), param_count}; }

 private:
  consteval void check_body() const {
    const BodySignature& s = body.signature;
    if (!s.valid)
      row_and_body_differ(name, "a body parameter is neither a row parameter nor a provided service");
    if (!s.answer_valid) row_and_body_differ(name, "the body's result is no answer kind");
    // The body takes the row's parameters in the row's order; it may leave
    // out the application handle.
    std::size_t taken = 0;
    for (const Param& p : parameters()) {
      if (taken < s.param_count && s.params[taken] == p.type) {
        ++taken;
      } else if (p.type != ParamType::app) {
        row_and_body_differ(name, "the body's parameters differ from the row's");
      }
    }
    if (taken != s.param_count)
      row_and_body_differ(name, "the body takes more parameters than the row declares");
    if (s.answer != answer.kind) row_and_body_differ(name, "the body's result differs from the row's answer");
    if (s.task && kind != CommandKind::async) row_and_body_differ(name, "a task body on a synchronous row");
    if (waits && kind != CommandKind::sync) row_and_body_differ(name, "an asynchronous row marked waits");
  }
};

// The 81 rows, feature by feature.
[[nodiscard]] std::span<const CommandRow> command_table();

// The rows' names in the rows' order: the commands the own permission
// allows (context::build_app_context takes them).
[[nodiscard]] std::span<const std::string_view> command_names();

// The row of exactly this name (byte for byte), or nullptr. A name shorter
// than 8 or longer than 31 bytes matches nothing without any comparison.
[[nodiscard]] const CommandRow* find_command(std::string_view name);

}  // namespace quorlane::main_app
