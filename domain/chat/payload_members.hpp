#pragma once

// Walks the members of a record description (core::codec) for a
// ChatPayloadVisitor: each member written through its own codec, left out
// as the record leaves it out, except the members that `special` takes
// over. For the sources that describe chat payloads only.

#include <array>
#include <charconv>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "domain/chat/chat_payload_visitor.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/json_escape.hpp"

namespace vz::domain::payload {

// Writes the opening of a member: its name after a comma unless it is the
// first.
class MemberNames {
 public:
  explicit MemberNames(ChatPayloadVisitor& visitor) : visitor_(visitor) {}
  bool operator()(std::string_view name) {
    // In one piece when the name is short, as a description's names are: a
    // transcript has thousands of items of ten members each.
    bool ok = false;
    if (core::JsonMemberPrefix::fits(name)) {
      ok = visitor_.raw(core::JsonMemberPrefix(name, first_).text());
    } else {
      ok = visitor_.raw(first_ ? "\"" : ",\"") && visitor_.raw(name) && visitor_.raw("\":");
    }
    first_ = false;
    return ok;
  }

 private:
  ChatPayloadVisitor& visitor_;
  bool first_ = true;
};

namespace detail {

template <typename C>
inline constexpr bool is_integer_codec = false;
template <typename I>
inline constexpr bool is_integer_codec<core::codec::Integer<I>> = true;

template <typename C>
inline constexpr bool is_enumeration_codec = false;
template <typename E>
inline constexpr bool is_enumeration_codec<core::codec::Enumeration<E>> = true;

template <typename C>
inline constexpr bool is_plain_codec =
    std::is_same_v<C, core::codec::Text> || std::is_same_v<C, core::codec::Boolean> || is_integer_codec<C> ||
    is_enumeration_codec<C> || std::is_same_v<C, core::codec::UuidText>;

// A value of a codec whose JSON form is a string, a boolean or an integer,
// written as core::write_json writes that codec's value but without making
// the value: a transcript has thousands of items of ten members each.
template <typename C, typename V>
bool write_plain(const C& codec, const V& value, ChatPayloadVisitor& visitor) {
  if constexpr (std::is_same_v<C, core::codec::Text>) {
    return visitor.text(value);
  } else if constexpr (std::is_same_v<C, core::codec::Boolean>) {
    return visitor.raw(value ? "true" : "false");
  } else if constexpr (is_integer_codec<C>) {
    std::array<char, 24> digits{};
    const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    (void)error;  // 24 digits hold every 64-bit value
    return visitor.raw(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
  } else if constexpr (is_enumeration_codec<C>) {
    return visitor.text(core::enum_name(value, codec.names));
  } else {
    static_assert(std::is_same_v<C, core::codec::UuidText>);
    return visitor.text(value.to_string());
  }
}

// A member's value, then its name and value: any other codec's value is
// made as the record's writer makes it (small beside a transcript), and a
// value its codec could not write leaves the member out.
template <typename C, typename V>
bool write_named(std::string_view name, const C& codec, const V& value, MemberNames& names,
                 ChatPayloadVisitor& visitor) {
  if constexpr (is_plain_codec<C>) {
    return names(name) && write_plain(codec, value, visitor);
  } else {
    std::optional<core::JsonError> ignored;  // the chat records' codecs cannot fail
    std::optional<core::Json> json = core::codec::detail::written(codec.write(value), ignored);
    return !json || (names(name) && visitor.value(*json));
  }
}

// A member as core::codec::detail::write_field puts it into the record's
// object: an empty optional as null or left out by the record's policy or
// the member's, an empty value left out when the member says so.
template <typename T, typename M, typename C>
bool write_member(const core::codec::Field<T, M, C>& field, const T& record, core::codec::EmptyOptional empty,
                  MemberNames& names, ChatPayloadVisitor& visitor) {
  const M& value = record.*field.member;
  if constexpr (core::codec::detail::is_optional<M>::value) {
    if (!value) {
      if (field.empty.value_or(empty) != core::codec::EmptyOptional::Null) return true;
      return names(field.name) && visitor.raw("null");
    }
    return write_named(field.name, field.codec, *value, names, visitor);
  } else {
    if (field.empty == core::codec::EmptyOptional::Omit && value == M{}) return true;
    return write_named(field.name, field.codec, value, names, visitor);
  }
}

// Constants, flattened records and anything rarer: through a one-member
// object, as the record's writer makes it.
template <typename Field, typename T>
bool write_member(const Field& field, const T& record, core::codec::EmptyOptional empty, MemberNames& names,
                  ChatPayloadVisitor& visitor) {
  core::Json one = core::Json::object();
  std::optional<core::JsonError> ignored;
  core::codec::detail::write_field(one, field, record, empty, ignored);
  for (auto member = one.begin(); member != one.end(); ++member) {
    if (!names(member.key()) || !visitor.value(member.value())) return false;
  }
  return true;
}

}  // namespace detail

// `special(field, names)` answers nothing for a member it leaves to the
// codec, or whether the walk goes on after it wrote the member itself.
template <typename Record, typename T, typename Special>
bool visit_members(const Record& record, const T& value, ChatPayloadVisitor& visitor, Special&& special) {
  if (!visitor.raw("{")) return false;
  MemberNames names(visitor);
  const auto member = [&](const auto& field) -> bool {
    if (std::optional<bool> handled = special(field, names)) return *handled;
    return detail::write_member(field, value, record.policy.empty_optional, names, visitor);
  };
  const bool walked = std::apply([&](const auto&... field) { return (member(field) && ...); }, record.fields);
  return walked && visitor.raw("}");
}

}  // namespace vz::domain::payload
