#pragma once

// Codecs for members of servers' answers.
//
// A lenient member is taken when it has the expected type and otherwise
// reads as absent, so that one malformed member never refuses the answer
// around it:
//
//   struct Answer {
//     Lenient<std::string> method;
//   };
//   codec::field("method", &Answer::method, lenient(codec::Text{})).defaulted()

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/secret_text.hpp"

namespace vz::plugins {

// An optional value whose absence also stands for a value of another type.
template <typename T>
struct Lenient : std::optional<T> {
  using std::optional<T>::optional;
  Lenient(std::optional<T> value) : std::optional<T>(std::move(value)) {}  // NOLINT(google-explicit-constructor)
};

template <typename C>
struct LenientCodec {
  using value_type = Lenient<typename C::value_type>;
  C codec;

  std::expected<value_type, core::JsonError> read(const core::Json& value, const std::string& path) const {
    auto read = codec.read(value, path);
    if (!read) return value_type();
    return value_type(std::move(*read));
  }
  auto write(const value_type& value) const {
    if (!value) return core::Json(nullptr);
    return core::Json(codec.write(*value));
  }
  void typescript(core::codec::TypeScript& ts) const { ts.append("c.unknown"); }
};

// `codec`'s value, or none when it refuses the member. Declare the field
// `.defaulted()`: absent reads as none, and null goes to `codec`.
template <typename C>
constexpr LenientCodec<C> lenient(C codec) {
  return LenientCodec<C>{codec};
}

// A document read by a record of lenient members only, which refuses
// nothing but a value other than an object: that one has none of them.
template <typename D>
typename D::value_type lenient_read(const D& description, const core::Json& document) {
  auto read = description.read(document);
  return read ? std::move(*read) : typename D::value_type{};
}

// Any JSON value, kept as given.
struct AnyValue {
  using value_type = core::Json;
  std::expected<core::Json, core::JsonError> read(const core::Json& value, const std::string&) const { return value; }
  core::Json write(const core::Json& value) const { return value; }
  void typescript(core::codec::TypeScript& ts) const { ts.append("c.unknown"); }
};
constexpr AnyValue any_value() { return {}; }

// A text member kept as a secret from the moment it is read.
struct SecretTextCodec {
  using value_type = core::SecretText;
  std::expected<core::SecretText, core::JsonError> read(const core::Json& value, const std::string& path) const {
    auto text = VZ_TRY(core::codec::read_string(value, path));
    return core::SecretText(std::move(text));
  }
  core::Json write(const core::SecretText& value) const { return core::Json(std::string(value.reveal())); }
  void typescript(core::codec::TypeScript& ts) const { ts.append("c.string"); }
};
constexpr SecretTextCodec secret_text() { return {}; }

}  // namespace vz::plugins
