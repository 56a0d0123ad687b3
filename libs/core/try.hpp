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
