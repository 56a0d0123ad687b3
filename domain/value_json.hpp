#pragma once

// Small JSON pieces that the domain's value types share: identifiers written
// as lower-case hyphenated text and read in any of the four textual forms,
// tagged records whose tag may stand anywhere (or first, in the positional
// array form), and members that also answer to a snake_case spelling.
//
// Plain functions over values; callable from any thread.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/core/json/json.hpp"
#include "libs/core/try.hpp"
#include "libs/core/uuid.hpp"

namespace vz::domain {

core::Json uuid_json(const core::Uuid& id);
// The UUID as a string, or null when absent.
core::Json optional_uuid_json(const std::optional<core::Uuid>& id);

// A JSON string holding a UUID in one of the four textual forms. The nil UUID
// reads as a value; the checks of each record decide whether it may stand.
std::expected<core::Uuid, core::JsonError> read_uuid(const core::Json& value, const std::string& path);

// Required and optional (missing or null) UUID members of a record.
core::Uuid uuid_member(core::JsonObjectReader& reader, std::string_view name);
std::optional<core::Uuid> optional_uuid_member(core::JsonObjectReader& reader, std::string_view name);

// The tag of a tagged record: the string member `tag_member` of an object
// (anywhere among its members), or the first element of the positional array
// form. Returns the tag's index in `tags`. Fails on a missing tag, a tag that
// is not a string, an unknown tag (listing the tags in order) or a value that
// is neither an object nor an array (naming `type_name`).
std::expected<std::size_t, core::JsonError> read_tag(const core::Json& value, std::string_view tag_member,
                                                     std::span<const std::string_view> tags, const std::string& path,
                                                     std::string_view type_name);

// The positional names that fit an array value whose trailing optional fields
// may be left off: the first `value.size()` names when the array has between
// `min_size` and `names.size()` elements. Otherwise all of `names`, so that the
// reader refuses the length.
std::span<const std::string_view> positional_names(const core::Json& value, std::span<const std::string_view> names,
                                                   std::size_t min_size);

// The name under which a member is present when it may also be spelled in
// snake_case: `camel` when present (or when neither is), `snake` otherwise.
// Both present is a repeated field and fails the reader.
std::string_view aliased_name(core::JsonObjectReader& reader, std::string_view camel, std::string_view snake);

// Reads a JSON text with the strict parser, then the value with `read`.
template <typename T, typename F>
std::expected<T, core::JsonError> read_json_text(std::string_view text, F&& read) {
  auto parsed = VZ_TRY(core::parse_json(text));
  return read(parsed, std::string("$"));
}

}  // namespace vz::domain
