#pragma once

// VZ_TRY: propagate the error of a std::expected in one line.
//
//   Config config = VZ_TRY(read_config(path));   // returns the error on failure
//   VZ_TRY(statement.run());                     // std::expected<void, E> too
//
// The enclosing function returns std::expected<U, E2> where E2 is
// constructible from the error type. The macro's value is the held value:
// moved out of a temporary, copied from a named result.
//
// Not for coroutines: g++ 12 miscompiles statement expressions inside
// coroutine bodies, and their `return` would have to be `co_return` anyway.
// Coroutines keep the explicit form:
//
//   auto r = co_await step();
//   if (!r) co_return std::unexpected(r.error());
//
// There is no coroutine form on purpose. The same macro with `co_return`
// stops g++ 12 with an internal compiler error as soon as the `co_await` is
// inside it, and a form made of plain statements (declaring the caller's
// variable under a generated name) is no expression, breaks as the body of
// an unbraced `if` and cannot take a type with a comma.
//
// A `co_await` form was tried once and measured, and is not used:
//
//   auto op = step();
//   Value v = co_await core::co_try(std::move(op));  // the error returns
//
// Asio's coroutine frame takes no awaiter but its own, and none of them
// learns the frame's result type, so an early return needs a frame of our
// own: a partial specialization of boost::asio::detail::awaitable_frame
// for std::expected results (a copy of its Boost 1.81 body plus an
// await_transform), and a helper coroutine per try that stores the error
// in the caller's frame and pops both frames, the caller's caller then
// destroying it. It passed a table of cases (early returns with live
// locals, move-only values, error conversion, nesting, a thrown exception,
// cancellation in a race, member and lambda coroutines) under ASan and
// UBSan with g++ 12 at -O0 and -O2 and with clang 19. It does not hold:
//   - The specialization must be declared in every translation unit before
//     its first coroutine returning awaitable<std::expected<...>>. In a
//     unity batch a missing one is an error ("partial specialization after
//     instantiation"); in a file of its own it is silently Asio's frame
//     under the same name, an ODR violation no tool reports. Forcing it
//     into every file costs 0.7 s of Asio headers in each one that has
//     none, and it rests on Asio internals that any Boost update may move.
//   - It saves one line of three, not two: the call still needs its own
//     statement, as g++ 12 frees a prvalue argument of a coroutine called
//     inside a co_await twice (ASan: double free, tried or not; clang 19
//     is clean).
//   - The await costs one more coroutine frame: a successful fallible
//     await took 59 ns instead of 36 ns, a failed one 87 ns instead of
//     56 ns (one core, -O2, 1,000 awaits a run).
//   - In its favour: the same compile time for a file of 120 tries (1.03 to
//     1.14 s against 1.10 to 1.13 s at -O0 -g) and 11 to 13 % less code.
//
// Built on a GNU statement expression (g++ and clang both have them);
// `__extension__` keeps -Wpedantic quiet about it.

#include <expected>
#include <utility>

#define VZ_TRY(...)                                                                           \
  __extension__({                                                                             \
    auto&& vz_try_result_ = (__VA_ARGS__);                                                    \
    if (!vz_try_result_) {                                                                    \
      return std::unexpected(std::forward<decltype(vz_try_result_)>(vz_try_result_).error()); \
    }                                                                                         \
    std::forward<decltype(vz_try_result_)>(vz_try_result_).value();                           \
  })
