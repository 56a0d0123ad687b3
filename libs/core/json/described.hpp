#pragma once

// A record described once (json_codec.hpp), as the rest of the program sees
// it: a reader, a writer and the front end's run-time check of the record,
// all from the one description. A header declares
//
//   VZ_DESCRIBED(Foo);
//
// beside Foo, in Foo's namespace, so that code which reads or writes Foo
// finds `describe(std::type_identity<Foo>)` by argument-dependent lookup;
// the .cpp that holds the description `kFoo` (of Foo, with static storage)
// defines it, in the same namespace, with `VZ_DESCRIBE(kFoo)`.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libs/core/json/json.hpp"

namespace vz::core::codec {

// Writes checks of described records as expressions over the combinators of
// the front end's check module (web/app/src/bridge/check.ts, imported as
// `c`). A record gets a named definition, written once and referred to by
// its name wherever it recurs.
class TypeScript {
 public:
  struct Definition {
    std::string name;
    std::string expression;
  };

  void append(std::string_view text) { buffers_.back() += text; }

  // A record's check: its name when `identity` was written before, else its
  // definition, written by `define(*this)` and named after `type_name` (made
  // unique; a second description with the same name and the same check
  // shares the first's definition).
  // A record that holds itself is named through `c.lazy`.
  template <typename F>
  void named(std::string_view type_name, const void* identity, F&& define) {
    if (!begin_definition(type_name, identity)) return;
    buffers_.emplace_back();
    define(*this);
    std::string expression = std::move(buffers_.back());
    buffers_.pop_back();
    end_definition(std::move(expression));
  }

  // The expression written since the last take, and a fresh start.
  std::string take_expression();
  // Every record definition, each after the ones it names.
  const std::vector<Definition>& definitions() const { return definitions_; }

  // `text` as a TypeScript string literal.
  static std::string quoted(std::string_view text);

 private:
  struct Open {
    const void* identity;
    std::string base;
    std::string name;
    bool recursive = false;
  };
  // False when the record's name was written instead of a definition.
  bool begin_definition(std::string_view type_name, const void* identity);
  void end_definition(std::string expression);
  bool taken(std::string_view name) const;

  std::vector<std::string> buffers_ = std::vector<std::string>(1);
  std::vector<Definition> definitions_;
  std::vector<std::pair<const void*, std::size_t>> by_identity_;
  std::vector<Open> open_;
};

template <typename T>
class Described {
 public:
  using value_type = T;
  virtual std::expected<T, JsonError> read(const Json& value, const std::string& path) const = 0;
  virtual std::expected<Json, JsonError> write(const T& value) const = 0;
  virtual void typescript(TypeScript& out) const = 0;

 protected:
  ~Described() = default;
};

}  // namespace vz::core::codec

// The declaration of Foo's description, for Foo's header.
#define VZ_DESCRIBED(Record) \
  const ::vz::core::codec::Described<Record>& describe(std::type_identity<Record>)

// The definition, from the description itself (json_codec.hpp's
// codec::described), for the .cpp that holds it.
#define VZ_DESCRIBE(description)                                                                               \
  const ::vz::core::codec::Described<typename std::remove_cvref_t<decltype(description)>::value_type>& describe( \
      std::type_identity<typename std::remove_cvref_t<decltype(description)>::value_type>) {                   \
    return ::vz::core::codec::described<description>();                                                        \
  }

namespace vz::core {

// Whether `describe(std::type_identity<T>)` is declared for T.
template <typename T>
concept DescribedRecord = requires { describe(std::type_identity<T>{}); };

}  // namespace vz::core
