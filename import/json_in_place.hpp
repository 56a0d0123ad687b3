#pragma once

// A codec for the members of the older application's rows and documents
// that are looked at where they stand: the row outlives the read, so nothing
// is copied. Described with `.defaulted()`, an absent member is a null
// pointer and a member present as null points at that null, so that the two
// stay apart; the member's type is judged where it is used.
//
//   struct Row {
//     const core::Json* items = nullptr;
//   };
//   codec::field("items", &Row::items, kInPlace).defaulted()

#include <expected>
#include <string>

#include "libs/core/json/json_codec.hpp"

namespace vz::import {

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

// The text a member holds where it stands; null when it is absent or of
// another type.
inline const std::string* text_in_place(const core::Json* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace vz::import
