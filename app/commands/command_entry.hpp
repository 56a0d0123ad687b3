#pragma once

// One line of the command catalog made executable: its data and its body,
// with the decoding of the arguments and the encoding of the reply derived
// from the body's own signature.
//
// A body is a plain function
//
//   R body([CommandScope& scope | domain::CommandCaller caller,]
//          [std::shared_ptr<S1> s1, ...,] A1 a1, A2 a2)
//
// where R is std::expected<T, E> or boost::asio::awaitable of one (task
// bodies) and E is a domain::CommandError, a domain::CommandFailure or a
// domain::AppError. A feature's body takes no scope (it lives below app/):
// at most the caller, then the states it uses. Each leading
// std::shared_ptr<S> parameter is a state registered with AppState
// (`register_state`); the call fails at once with "state not registered"
// while one of them is not. Each A is read from the argument of the same
// position in the catalog line, and T is written as the reply: a described
// record (libs/core/json/described.hpp) through its description, which also
// gives the front end's types and reply check; other types through
// ArgumentReader<A> and to_json(T) (core::Json, std::string and
// std::monostate need none), which the front end sees as unchecked. A
// core::codec::WrittenAs<S> reply goes out as its writer made it and is
// checked as S, its shape.
// bind_task and bind_main_thread refuse, while compiling, a line that names
// another number of arguments than its body takes.

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_scope.hpp"
#include "domain/command_caller.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/written_as.hpp"
#include "libs/core/try.hpp"
#include "libs/core/uuid.hpp"

namespace vz::app::commands {

// How a front-end argument of type T is read: through its description, or
// a specialization beside the bodies that take a T.
template <typename T>
struct ArgumentReader {
  static std::expected<T, core::JsonError> read(const core::Json& value, const std::string& path)
    requires core::DescribedRecord<T>
  {
    return describe(std::type_identity<T>{}).read(value, path);
  }
};

// The usual specialization, over the request's own reader function:
//   template <> struct ArgumentReader<Foo> : ReadWith<Foo, read_foo> {};
template <typename T, auto Reader>
struct ReadWith {
  static std::expected<T, core::JsonError> read(const core::Json& value, const std::string& path) {
    return Reader(value, path);
  }
};

template <>
struct ArgumentReader<core::Json> {
  static std::expected<core::Json, core::JsonError> read(const core::Json& value, const std::string&) { return value; }
};

template <>
struct ArgumentReader<std::string> {
  static std::expected<std::string, core::JsonError> read(const core::Json& value, const std::string& path) {
    if (!value.is_string()) return std::unexpected(core::JsonError{path, "expected a string"});
    return value.get<std::string>();
  }
};

// A bare id argument (a workspace's, beside its request).
template <>
struct ArgumentReader<core::Uuid> {
  static std::expected<core::Uuid, core::JsonError> read(const core::Json& value, const std::string& path) {
    return core::codec::read_uuid(value, path);
  }
};

using TaskBody = boost::asio::awaitable<CommandOutcome> (*)(CommandScope& scope, core::Json arguments);
using MainThreadBody = CommandOutcome (*)(CommandScope& scope, const core::Json& arguments);

// A command's contract as the front end checks it: one check expression per
// argument (in the line's order) and one for the reply, over the
// combinators of web/app/src/bridge/check.ts; named records go to the
// writer's definitions.
struct CommandContract {
  std::vector<std::string> arguments;
  std::string reply;
};
using ContractBody = CommandContract (*)(core::codec::TypeScript& ts);

struct CommandEntry {
  CommandData data;
  TaskBody task = nullptr;               // Runs::Task
  MainThreadBody main_thread = nullptr;  // Runs::MainThread
  ContractBody contract = nullptr;       // null: arguments and reply unchecked
};

namespace detail {

template <typename T>
struct SharedState : std::false_type {};
template <typename T>
struct SharedState<std::shared_ptr<T>> : std::true_type {
  using type = T;
};

template <typename R>
struct Awaited {
  using type = R;
  static constexpr bool awaitable = false;
};
template <typename R>
struct Awaited<boost::asio::awaitable<R>> {
  using type = R;
  static constexpr bool awaitable = true;
};

// Splits a body's parameters after the scope into the states it takes (the
// leading std::shared_ptr parameters) and its arguments (the rest).
template <typename States, typename... P>
struct Parameters {
  using StatePointers = States;
  using Arguments = std::tuple<P...>;
};
template <typename... S, typename P0, typename... P>
requires SharedState<P0>::value struct Parameters<std::tuple<S...>, P0, P...> : Parameters<std::tuple<S..., P0>, P...> {
};

// What a body takes before its states: the scope (the shell's own bodies),
// the caller, or nothing.
enum class Lead { None, Scope, Caller };

template <Lead L, typename R, typename... P>
struct BodyOf : Parameters<std::tuple<>, P...> {
  static constexpr Lead lead = L;
  using Returned = R;
  using Result = typename Awaited<R>::type;
  static constexpr bool awaitable = Awaited<R>::awaitable;
  static constexpr std::size_t argument_count = std::tuple_size_v<typename Parameters<std::tuple<>, P...>::Arguments>;
};

template <typename F>
struct Body;
template <typename R, typename... P>
struct Body<R (*)(CommandScope&, P...)> : BodyOf<Lead::Scope, R, P...> {};
template <typename R, typename... P>
struct Body<R (*)(domain::CommandCaller, P...)> : BodyOf<Lead::Caller, R, P...> {};
template <typename R, typename... P>
struct Body<R (*)(P...)> : BodyOf<Lead::None, R, P...> {};

inline CommandOutcome encode(core::Json value) { return value; }
inline CommandOutcome encode(std::string value) { return core::Json(std::move(value)); }
inline CommandOutcome encode(std::monostate) { return core::Json(nullptr); }
template <typename T>
CommandOutcome encode(core::codec::WrittenAs<T> value) {
  return std::move(value.json);
}
// A described reply that its description cannot write (a value out of its
// range) is the core's fault, not the caller's.
CommandOutcome unwritable_reply(const core::JsonError& error);
template <typename T>
CommandOutcome encode(const T& value);
// None is null; a list is an array of its values.
template <typename T>
CommandOutcome encode(const std::optional<T>& value) {
  if (!value) return core::Json(nullptr);
  return encode(*value);
}
template <typename T, typename A>
CommandOutcome encode(const std::vector<T, A>& values) {
  core::Json out = core::Json::array();
  for (const T& value : values) {
    auto written = encode(value);
    if (!written) return written;
    out.push_back(std::move(*written));
  }
  return out;
}
template <typename T>
CommandOutcome encode(const T& value) {
  if constexpr (core::DescribedRecord<T>) {
    auto written = describe(std::type_identity<T>{}).write(value);
    if (!written) return unwritable_reply(written.error());
    return std::move(*written);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return core::Json(value);
  } else {
    return to_json(value);
  }
}

template <typename T, typename E>
CommandOutcome encode_result(std::expected<T, E> result) {
  if (!result) return std::unexpected(domain::CommandFailure(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return core::Json(nullptr);
  } else {
    return encode(std::move(*result));
  }
}

// The front end's check of a value of type T.
template <typename T>
void typescript_of(core::codec::TypeScript& ts);

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsWrittenAs : std::false_type {};
template <typename T>
struct IsWrittenAs<core::codec::WrittenAs<T>> : std::true_type {};

template <typename T>
void typescript_of(core::codec::TypeScript& ts) {
  if constexpr (std::is_void_v<T> || std::is_same_v<T, std::monostate>) {
    ts.append("c.isNull");
  } else if constexpr (core::DescribedRecord<T>) {
    describe(std::type_identity<T>{}).typescript(ts);
  } else if constexpr (IsWrittenAs<T>::value) {
    typescript_of<typename T::shape_type>(ts);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, core::Uuid>) {
    ts.append("c.string");
  } else if constexpr (std::is_same_v<T, bool>) {
    ts.append("c.boolean");
  } else if constexpr (std::is_arithmetic_v<T>) {
    ts.append("c.number");
  } else if constexpr (IsVector<T>::value) {
    ts.append("c.array(");
    typescript_of<typename T::value_type>(ts);
    ts.append(")");
  } else if constexpr (IsOptional<T>::value) {
    ts.append("c.nullable(");
    typescript_of<typename T::value_type>(ts);
    ts.append(")");
  } else {
    ts.append("c.unknown");
  }
}

template <typename B, std::size_t... I>
CommandContract contract_of(core::codec::TypeScript& ts, std::index_sequence<I...>) {
  using Arguments = typename B::Arguments;
  CommandContract out;
  auto one = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
    typescript_of<std::tuple_element_t<N, Arguments>>(ts);
    out.arguments.push_back(ts.take_expression());
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
  (void)one;
  typescript_of<typename B::Result::value_type>(ts);
  out.reply = ts.take_expression();
  return out;
}

template <auto Handler>
CommandContract contract(core::codec::TypeScript& ts) {
  using B = Body<decltype(Handler)>;
  return contract_of<B>(ts, std::make_index_sequence<B::argument_count>{});
}

// Reads each argument into its slot, in the line's order; answers the
// failure of the first that is missing or does not read.
template <typename Arguments, typename Slots, std::size_t... I>
std::optional<domain::CommandFailure> decode_arguments(const CommandData& command, const core::Json& arguments,
                                                       Slots& slots, std::index_sequence<I...>) {
  std::optional<domain::CommandFailure> failure;
  auto read_one = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
    if (failure) return;
    const std::string_view name = command.arguments.names[N];
    const auto member = arguments.find(name);
    if (member == arguments.end()) {
      failure = unreadable_argument(name);
      return;
    }
    auto value = ArgumentReader<std::tuple_element_t<N, Arguments>>::read(*member, "$." + std::string(name));
    if (!value) {
      failure = refused_argument(name, value.error());
      return;
    }
    std::get<N>(slots).emplace(std::move(*value));
  };
  (read_one(std::integral_constant<std::size_t, I>{}), ...);
  (void)read_one;  // a body without arguments reads none
  return failure;
}

// Each state the shell manages, or false when one is not registered.
template <typename... S>
bool fetch_states(const CommandScope& scope, std::tuple<std::shared_ptr<S>...>& states) {
  states = std::tuple<std::shared_ptr<S>...>(scope.state<S>()...);
  return std::apply([](const auto&... state) { return (... && (state != nullptr)); }, states);
}

// Calls `then` with what the body's call takes before its states: the
// scope, the caller, or nothing.
template <Lead L, typename Then, typename... V>
void call_led(CommandScope& scope, Then& then, V&&... values) {
  if constexpr (L == Lead::Scope) {
    then(scope, std::forward<V>(values)...);
  } else if constexpr (L == Lead::Caller) {
    then(domain::CommandCaller{scope.caller()}, std::forward<V>(values)...);
  } else {
    then(std::forward<V>(values)...);
  }
}

// Calls `then` with the scope or caller, the states and the arguments, as
// the body's call takes them; or answers the failure that stops the call
// before the body: a state that is not registered (at once, without
// waiting), then an argument that does not read. The values are handed
// over, not gathered into one tuple first: a tuple of them and an expected
// of that tuple for every body made the catalog's compile a sixth slower.
template <typename B, typename Then>
std::optional<domain::CommandFailure> with_prepared(CommandScope& scope, const core::Json& arguments, Then then) {
  using Arguments = typename B::Arguments;
  typename B::StatePointers states;
  if (!fetch_states(scope, states)) return domain::CommandFailure(kStateNotRegistered);
  constexpr auto positions = std::make_index_sequence<std::tuple_size_v<Arguments>>{};
  auto slots = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple<std::optional<std::tuple_element_t<I, Arguments>>...>{};
  }
  (positions);
  if (auto failure = decode_arguments<Arguments>(scope.command(), arguments, slots, positions)) return failure;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    std::apply(
        [&](auto&... state) { call_led<B::lead>(scope, then, std::move(state)..., std::move(*std::get<I>(slots))...); },
        states);
  }
  (positions);
  return std::nullopt;
}

template <auto Handler>
boost::asio::awaitable<CommandOutcome> run_task(CommandScope& scope, core::Json arguments) {
  using B = Body<decltype(Handler)>;
  if constexpr (B::awaitable) {
    std::optional<typename B::Returned> operation;
    auto stopped = with_prepared<B>(scope, arguments, [&](auto&&... values) {
      operation.emplace(Handler(std::forward<decltype(values)>(values)...));
    });
    if (stopped) co_return std::unexpected(std::move(*stopped));
    auto result = co_await std::move(*operation);
    co_return encode_result(std::move(result));
  } else {
    CommandOutcome outcome;
    auto stopped = with_prepared<B>(scope, arguments, [&](auto&&... values) {
      outcome = encode_result(Handler(std::forward<decltype(values)>(values)...));
    });
    if (stopped) co_return std::unexpected(std::move(*stopped));
    co_return outcome;
  }
}

template <auto Handler>
CommandOutcome run_main_thread(CommandScope& scope, const core::Json& arguments) {
  using B = Body<decltype(Handler)>;
  static_assert(!B::awaitable, "a main-thread body answers at once");
  CommandOutcome outcome;
  auto stopped = with_prepared<B>(scope, arguments, [&](auto&&... values) {
    outcome = encode_result(Handler(std::forward<decltype(values)>(values)...));
  });
  if (stopped) return std::unexpected(std::move(*stopped));
  return outcome;
}

boost::asio::awaitable<CommandOutcome> run_unbuilt(CommandScope& scope, core::Json arguments);

[[noreturn]] inline void catalog_error(const char*) {
  // Reached only while compiling: a throw here makes the catalog's constant
  // evaluation fail with the message in the diagnostic.
  throw "the catalog line names another number of arguments than its body takes";
}

}  // namespace detail

template <auto Handler>
consteval CommandEntry bind_task(CommandData data) {
  if (data.arguments.count != detail::Body<decltype(Handler)>::argument_count) detail::catalog_error("arguments");
  data.runs = Runs::Task;
  return CommandEntry{data, &detail::run_task<Handler>, nullptr, &detail::contract<Handler>};
}

template <auto Handler>
consteval CommandEntry bind_main_thread(CommandData data) {
  if (data.arguments.count != detail::Body<decltype(Handler)>::argument_count) detail::catalog_error("arguments");
  data.runs = Runs::MainThread;
  return CommandEntry{data, nullptr, &detail::run_main_thread<Handler>, &detail::contract<Handler>};
}

// A command whose feature this build does not have: once its arguments are
// there, it answers kUnavailable.
consteval CommandEntry unbuilt(CommandData data) {
  data.runs = Runs::Task;
  return CommandEntry{data, &detail::run_unbuilt, nullptr};
}

}  // namespace vz::app::commands
