#pragma once

// Walks the members of a record description (core::codec) for a
// ChatPayloadVisitor: each member written through its own codec, left out
// as the record leaves it out, except the members that `special` takes
// over. For the sources that describe chat payloads only.

#include <optional>
#include <string_view>
#include <tuple>

#include "domain/chat/chat_payload_visitor.hpp"
#include "libs/core/json_codec.hpp"

namespace vz::domain::payload {

// Writes the opening of a member: its name after a comma unless it is the
// first.
class MemberNames {
 public:
  explicit MemberNames(ChatPayloadVisitor& visitor) : visitor_(visitor) {}
  bool operator()(std::string_view name) {
    const bool ok = visitor_.raw(first_ ? "\"" : ",\"") && visitor_.raw(name) && visitor_.raw("\":");
    first_ = false;
    return ok;
  }

 private:
  ChatPayloadVisitor& visitor_;
  bool first_ = true;
};

// `special(field, names)` answers nothing for a member it leaves to the
// codec, or whether the walk goes on after it wrote the member itself.
template <typename Record, typename T, typename Special>
bool visit_members(const Record& record, const T& value, ChatPayloadVisitor& visitor, Special&& special) {
  if (!visitor.raw("{")) return false;
  MemberNames names(visitor);
  const auto member = [&](const auto& field) -> bool {
    if (std::optional<bool> handled = special(field, names)) return *handled;
    core::Json one = core::Json::object();
    std::optional<core::JsonError> ignored;  // the chat records' codecs cannot fail
    core::codec::detail::write_field(one, field, value, record.policy.empty_optional, ignored);
    if (one.empty()) return true;
    return names(one.begin().key()) && visitor.value(one.begin().value());
  };
  const bool walked = std::apply([&](const auto&... field) { return (member(field) && ...); }, record.fields);
  return walked && visitor.raw("}");
}

}  // namespace vz::domain::payload
