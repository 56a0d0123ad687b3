#pragma once

// A codec for the members of an agent's messages that are looked at where
// they stand: the message outlives the read, so nothing is copied. An
// absent member is null, and a member's type is judged where it is used, so
// that one odd member hides none of the others.
//
//   struct Params {
//     const core::Json* path = nullptr;
//   };
//   codec::field("path", &Params::path, kInPlace).defaulted()

#include <expected>
#include <string>

#include "libs/core/json/json_codec.hpp"

namespace vz::chat::acp {

inline constexpr auto kInPlace = core::codec::custom<const core::Json*>(
    [](const core::Json& value, const std::string&) -> std::expected<const core::Json*, core::JsonError> {
      return &value;
    },
    [](const core::Json* value) { return value == nullptr ? core::Json(nullptr) : *value; });

// What a record of such members finds in `value`; none of them in a value
// that is no object.
template <typename D>
typename D::value_type in_place_members(const D& description, const core::Json& value) {
  auto read = description.read(value);
  return read ? *read : typename D::value_type{};
}

}  // namespace vz::chat::acp
