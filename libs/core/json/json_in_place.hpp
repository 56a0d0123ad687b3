#pragma once

// A codec for members that are looked at where they stand: the document
// outlives the read, so nothing is copied. Described with `.defaulted()`, an
// absent member is a null pointer and a member present as null points at
// that null, so that the two stay apart; the member's type is judged where
// it is used, so that one odd member hides none of the others.
//
//   struct Params {
//     const core::Json* path = nullptr;
//   };
//   codec::field("path", &Params::path, kInPlace).defaulted()

#include <expected>
#include <string>

#include "libs/core/json/json_codec.hpp"

namespace vz::core::codec {

inline constexpr auto kInPlace = custom<const Json*>(
    [](const Json& value, const std::string&) -> std::expected<const Json*, JsonError> { return &value; },
    [](const Json* value) { return value == nullptr ? Json(nullptr) : *value; });

// What a record of such members finds in `value`; none of them in a value
// that is no object.
template <typename D>
typename D::value_type in_place_members(const D& description, const Json& value) {
  auto read = description.read(value);
  return read ? *read : typename D::value_type{};
}

// The text a member holds where it stands; null when it is absent or of
// another type.
inline const std::string* text_in_place(const Json* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace vz::core::codec
