#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/tickets/ticket_error.hpp"

// The JSON form of the task board. The library works on generic JSON values,
// not typed records: members it does not know are kept as they are. Objects
// are maps ordered by the bytes of their member names, so every object that
// the library writes lists its members in that order, and a value has exactly
// one stored text. All functions are pure; any thread may call them.
namespace vz::tickets {

// Objects ordered by member name (byte order), unlike the insertion-ordered
// `core::Json`; `Json(core_value)` converts.
using Json = nlohmann::json;

// The nesting depth that `schema::decode` accepts.
inline constexpr std::size_t kMaxNesting = 32;

// The stored text form: compact JSON, members in byte order of their names.
// `invalid_request` when the value cannot be written as JSON (text that is
// not UTF-8).
Result<std::string> encode(const Json& value);

// SHA-256 as 64 lower-case hex digits.
std::string hash(std::string_view bytes);

// JSON equality as the board means it: numbers are equal only within one
// kind (non-negative integer, negative integer, floating point), so 1 and 1.0
// differ, while an integer is the same whether it was read or built.
bool same_json(const Json& a, const Json& b);

// The value as a whole number of at least 0, or nothing for any other value.
std::optional<std::uint64_t> non_negative(const Json& value);

// A member of an object; absent members, and every member of a non-object,
// read as null.
const Json& member(const Json& object, std::string_view name);

// The value's text, or the empty text when it is not a JSON string.
std::string_view text_of(const Json& value);

// Lower-cases with full Unicode case mapping (ASCII text takes a fast path
// with the same result).
std::string lower_full(std::string_view text);

// Trims White_Space at both ends.
std::string_view trimmed(std::string_view text);

// One member of an object as it stands in the object's text: its name as
// written (between its quotation marks) and the whole member, from the
// opening quotation mark of its name to the end of its value.
struct WrittenMember {
  std::string_view name;
  std::string_view text;
};

// The members of the object that `text` holds, in their order there, read
// without decoding the text: `text` must be valid JSON (as it is once
// `schema::decode` took it). Nothing when it is not a compact object (a
// blank outside a string, as `encode` never writes) or when a member's name
// holds an escape, so that each name reads as written.
std::optional<std::vector<WrittenMember>> written_members(std::string_view text);

namespace schema {

// The bounded reader for every JSON text the library reads. In this order:
// longer than `limit` bytes gives `capacity_exceeded`; nesting deeper than 32
// (counted over the brackets outside string literals) gives
// `capacity_exceeded`; anything but one JSON value followed only by blanks,
// tabs, line feeds and carriage returns gives `invalid_request`. A member that
// appears twice in one object is refused as well (`invalid_request`), so two
// readers can never see different values in one text.
Result<Json> decode(std::string_view text, std::size_t limit);

}  // namespace schema
}  // namespace vz::tickets
