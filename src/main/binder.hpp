#pragma once
// The binder from a command row to its body: bind<&body>() makes the row's
// Binding. The body is a plain function; its parameters say what it takes:
//
//   const framework::AppHandle&            the row's `app` (may be left out)
//   state::AppState&, DetectionState&,     the row's injected states, found
//   MobileHost&, CoreClock&, CoreSysinfo&  by type and named by the row's key
//   std::string (or std::string_view),     the row's JSON parameters, decoded
//   bool, std::uint32_t, std::optional<…>, by the row's key with the wire
//   a record, wire::Json                   codecs (wire/command_args.hpp)
//   any type with a Provide<T>             a service of the application
//                                          (main/command_services.hpp)
//
// The row's parameters are decoded in the row's order, the first failure
// answered; then the services are provided, in the body's order; then the
// body runs. Its result is the answer: void or Result<void, …> a
// null, std::vector<std::uint8_t> or an opened file raw bytes, anything else its JSON; an
// a Result's error is the failure text. A task body is awaited.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "detection/detection_state.hpp"
#include "framework/app_handle.hpp"
#include "framework/async_runtime.hpp"
#include "framework/call.hpp"
#include "main/bridge.hpp"
#include "main/command_table.hpp"
#include "mobile/host/mobile_host.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/result.hpp"
#include "quorlane_core/core_state.hpp"
#include "state/app_state.hpp"
#include "wire/command_args.hpp"

namespace quorlane::main_app {

// The parameters of one call. The JSON arguments are read once, when the
// first JSON parameter asks for them.
class CallArgs {
 public:
  explicit CallArgs(const framework::CommandCall& call) : call_(call) {}

  [[nodiscard]] const framework::AppHandle& app() const { return call_.webview.app; }

  // A managed state by its type; fails with a text naming the key and the
  // command when it was never registered.
  template <class T>
  [[nodiscard]] Result<T*> state(std::string_view key) const {
    T* found = app().try_state<T>();
    if (found == nullptr) return std::unexpected(state_missing_text(key));
    return found;
  }

  // A JSON parameter by key (std::optional<U> for an optional one).
  template <class T>
  [[nodiscard]] Result<T> arg(std::string_view key) {
    const wire::CommandArgs* parsed = arguments(key);
    if (parsed == nullptr) return std::unexpected(parse_error_);
    return wire::decode_arg<T>(call_.name, key, *parsed);
  }

 private:
  [[nodiscard]] std::string state_missing_text(std::string_view key) const;
  const wire::CommandArgs* arguments(std::string_view key);

  const framework::CommandCall& call_;
  std::optional<wire::CommandArgs> parsed_;
  std::string parse_error_;
};

// A service a body takes beyond its row's parameters, made from the call:
//   template <> struct Provide<X> {
//     static Result<H> from(framework::CommandCall& call);
//   };
// where H is X*, a shared_ptr to X, or X itself; the failure is answered.
template <class T>
struct Provide;

inline framework::Answer answer_null() { return framework::Answer::json("null"); }

namespace binding {

template <class T>
using Bare = std::remove_cvref_t<T>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Value = T;
};
template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<Result<T, E>> : std::true_type {
  using Value = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Value = T;
};
template <class T>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<platform::Task<T>> : std::true_type {
  using Value = T;
};

template <class T>
concept Provided = requires(framework::CommandCall& call) {
  Provide<Bare<T>>::from(call);
};

// The row parameter a body parameter of this type takes, or none.
template <class A>
consteval std::optional<ParamType> row_param() {
  using T = Bare<A>;
  if constexpr (std::is_same_v<T, framework::AppHandle>)
    return ParamType::app;
  else if constexpr (std::is_same_v<T, state::AppState>)
    return ParamType::app_state;
  else if constexpr (std::is_same_v<T, detection::DetectionState>)
    return ParamType::detection_state;
  else if constexpr (std::is_same_v<T, mobile::MobileHost>)
    return ParamType::mobile_host;
  else if constexpr (std::is_same_v<T, quorlane_core::CoreClock>)
    return ParamType::core_clock;
  else if constexpr (std::is_same_v<T, quorlane_core::CoreSysinfo>)
    return ParamType::core_sysinfo;
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>)
    return ParamType::text;
  else if constexpr (std::is_same_v<T, bool>)
    return ParamType::flag;
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return ParamType::u32;
  else if constexpr (std::is_same_v<T, std::optional<std::string>>)
    return ParamType::optional_text;
  else if constexpr (std::is_same_v<T, std::optional<std::uint32_t>>)
    return ParamType::optional_u32;
  else if constexpr (std::is_same_v<T, wire::Json>)
    return ParamType::any_json;
  else if constexpr (IsOptional<T>::value) {
    if constexpr (wire::Record<typename IsOptional<T>::Value>)
      return ParamType::optional_record;
    else
      return std::nullopt;
  } else if constexpr (wire::Record<T>)
    return ParamType::record;
  else
    return std::nullopt;
}

template <class A>
inline constexpr bool kFromRow = row_param<A>().has_value();

template <class A>
consteval bool is_injected() {
  constexpr auto type = row_param<A>();
  return type && *type < ParamType::text;
}

// What a body parameter is held as while the call is decoded.
template <class A>
struct Held {
  using type = decltype(*Provide<Bare<A>>::from(std::declval<framework::CommandCall&>()));
};
template <class A>
requires(kFromRow<A>) struct Held<A> {
  using type =
      std::conditional_t<is_injected<A>(), std::remove_reference_t<A>*,
                         std::conditional_t<std::is_same_v<Bare<A>, std::string_view>, std::string, Bare<A>>>;
};
template <class A>
using HeldT = std::remove_cvref_t<typename Held<A>::type>;

template <class H>
decltype(auto) use(H& held) {
  if constexpr (std::is_pointer_v<H>) {
    return *held;
  } else if constexpr (requires {
                         typename H::element_type;
                         held.get();
                       }) {
    return *held;
  } else {
    return (held);
  }
}

// The result a body's answer kind is read from: a task's value, the value
// of an expected.
template <class R>
struct Unwrap {
  using type = R;
};
template <class T>
struct Unwrap<platform::Task<T>> : Unwrap<T> {};
template <class T, class E>
struct Unwrap<Result<T, E>> {
  using type = T;
};
template <class R>
using AnswerValue = typename Unwrap<R>::type;

template <class T>
inline constexpr bool kIsBytes =
    std::is_same_v<T, framework::Bytes> || std::is_same_v<T, std::shared_ptr<const framework::Bytes>> ||
    std::is_same_v<T, platform::ReadableFile>;

template <class T>
consteval std::optional<AnswerKind> answer_kind() {
  if constexpr (std::is_void_v<T>)
    return AnswerKind::null;
  else if constexpr (std::is_same_v<T, bool>)
    return AnswerKind::flag;
  else if constexpr (std::is_same_v<T, std::optional<std::string>>)
    return AnswerKind::text_or_null;
  else if constexpr (kIsBytes<T>)
    return AnswerKind::bytes;
  else if constexpr (IsVector<T>::value)
    return AnswerKind::list;
  else if constexpr (IsOptional<T>::value)
    return AnswerKind::record_or_null;
  else if constexpr (wire::Record<T>)
    return AnswerKind::record;
  else
    return std::nullopt;
}

template <class T>
std::string_view record_name() {
  if constexpr (IsOptional<T>::value) {
    return record_name<typename IsOptional<T>::Value>();
  } else if constexpr (IsVector<T>::value && !kIsBytes<T>) {
    return record_name<typename IsVector<T>::Value>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "text";
  } else if constexpr (wire::Record<T>) {
    return wire::Codec<T>::definition().name;
  } else {
    return {};
  }
}

// A body's answer.
template <class R>
framework::Answer answer_of(R&& result) {
  using T = Bare<R>;
  if constexpr (IsExpected<T>::value) {
    if (!result) return framework::Answer::error(std::string(result.error()));
    if constexpr (std::is_void_v<typename IsExpected<T>::Value>) {
      return answer_null();
    } else {
      return answer_of(std::move(*result));
    }
  } else if constexpr (std::is_same_v<T, framework::Bytes>) {
    return framework::Answer::raw(std::make_shared<const framework::Bytes>(std::move(result)));
  } else if constexpr (std::is_same_v<T, std::shared_ptr<const framework::Bytes>>) {
    return framework::Answer::raw(std::move(result));
  } else if constexpr (std::is_same_v<T, platform::ReadableFile>) {
    // The bytes stay in their file; the page's fetch reads them from it.
    return framework::Answer::raw_file(std::move(result));
  } else {
    return framework::Answer::json(wire::encode_reply(result));
  }
}

template <auto Body>
struct Traits;
template <class R, class... A, R (*Body)(A...)>
struct Traits<Body> {
  using Return = R;
  using Args = std::tuple<A...>;
  static constexpr std::size_t arity = sizeof...(A);

  static consteval BodySignature signature() {
    BodySignature s;
    s.valid = ((kFromRow<A> || Provided<A>)&&...);
    ((kFromRow<A> ? (s.param_count < kMaxParams ? void(s.params[s.param_count++] = *row_param<A>())
                                                : void(s.valid = false))
                  : void()),
     ...);
    constexpr auto kind = answer_kind<AnswerValue<R>>();
    s.answer_valid = kind.has_value();
    s.answer = kind.value_or(AnswerKind::null);
    s.task = IsTask<R>::value;
    return s;
  }

  static BodyRecords records() {
    BodyRecords out;
    std::size_t i = 0;
    ((kFromRow<A> ? void(out.params[i++] = record_name<Bare<A>>()) : void()), ...);
    out.answer = record_name<AnswerValue<R>>();
    return out;
  }
};

// The body's arguments of one call, decoded and provided.
template <class... A>
class Arguments {
 public:
  // Decodes the row's parameters, then provides the services; false when
  // one failed, and the failure was answered.
  bool fill(framework::CommandCall& call, const CommandRow& row) {
    CallArgs args(call);
    std::size_t next = 0;
    auto from_row = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
      using Arg = std::tuple_element_t<I, std::tuple<A...>>;
      if constexpr (kFromRow<Arg>) {
        constexpr ParamType type = *row_param<Arg>();
        while (row.params[next].type != type) ++next;  // an `app` the body leaves out
        const std::string_view key = row.params[next++].key;
        return keep<I>(call, decode<Arg>(args, key));
      } else {
        return true;
      }
    };
    auto provided = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
      using Arg = std::tuple_element_t<I, std::tuple<A...>>;
      if constexpr (kFromRow<Arg>) {
        return true;
      } else {
        return keep<I>(call, Provide<Bare<Arg>>::from(call));
      }
    };
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (from_row(std::integral_constant<std::size_t, I>{}) && ...) &&
             (provided(std::integral_constant<std::size_t, I>{}) && ...);
    }
    (std::index_sequence_for<A...>{});
  }

  template <class F>
  decltype(auto) apply(F body) {
    return [&]<std::size_t... I>(std::index_sequence<I...>)->decltype(auto) {
      return body(use(*std::get<I>(held_))...);
    }
    (std::index_sequence_for<A...>{});
  }

 private:
  template <class Arg>
  static Result<HeldT<Arg>> decode(CallArgs& args, std::string_view key) {
    if constexpr (std::is_same_v<Bare<Arg>, framework::AppHandle>) {
      return &args.app();
    } else if constexpr (is_injected<Arg>()) {
      return args.state<Bare<Arg>>(key);
    } else {
      return args.arg<HeldT<Arg>>(key);
    }
  }

  template <std::size_t I, class R>
  bool keep(framework::CommandCall& call, R&& result) {
    if (!result) {
      send_command_reply(call, framework::Answer::error(std::move(result.error())));
      return false;
    }
    std::get<I>(held_).emplace(std::move(*result));
    return true;
  }

  std::tuple<std::optional<HeldT<A>>...> held_;
};

template <class Tuple>
struct ArgumentsOf;
template <class... A>
struct ArgumentsOf<std::tuple<A...>> {
  using type = Arguments<A...>;
};

template <auto Body>
using ArgumentsFor = typename ArgumentsOf<typename Traits<Body>::Args>::type;

template <auto Body>
framework::Answer run_body(ArgumentsFor<Body>& args) {
  if constexpr (std::is_void_v<typename Traits<Body>::Return>) {
    args.apply(Body);
    return answer_null();
  } else {
    return answer_of(args.apply(Body));
  }
}

template <auto Body>
void invoke(framework::CommandCall& call, const CommandRow& row) {
  ArgumentsFor<Body> args;
  if (!args.fill(call, row)) return;
  send_command_reply(call, run_body<Body>(args));
}

template <auto Body>
BlockingBody prepare(framework::CommandCall& call, const CommandRow& row) {
  ArgumentsFor<Body> args;
  if (!args.fill(call, row)) return {};
  return [args = std::move(args)]() mutable { return run_body<Body>(args); };
}

template <auto Body>
platform::Task<void> invoke_task(framework::CommandCall& call, const CommandRow& row) {
  ArgumentsFor<Body> args;
  if (!args.fill(call, row)) co_return;
  if constexpr (std::is_void_v<typename IsTask<typename Traits<Body>::Return>::Value>) {
    co_await args.apply(Body);
    send_command_reply(call, answer_null());
  } else {
    send_command_reply(call, answer_of(co_await args.apply(Body)));
  }
}

}  // namespace binding

// The binding of a row to `Body`, a function (name one overload with a
// cast where there are several).
template <auto Body>
consteval Binding bind() {
  using T = binding::Traits<Body>;
  Binding b;
  b.signature = T::signature();
  // A body the row cannot call is reported by the row (CommandRow).
  if constexpr (!T::signature().valid || !T::signature().answer_valid) {
    return b;
  } else if constexpr (binding::IsTask<typename T::Return>::value) {
    b.async_invoke = &binding::invoke_task<Body>;
  } else {
    b.invoke = &binding::invoke<Body>;
    b.prepare = &binding::prepare<Body>;
  }
  b.records = &T::records;
  return b;
}

}  // namespace quorlane::main_app
