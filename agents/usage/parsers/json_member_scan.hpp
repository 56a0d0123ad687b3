#pragma once

// A quick read of the few members a usage line parser wants, without
// building the document. The scan walks the whole text and checks it as the
// strict reader (`core::parse_json`) would: grammar, UTF-8 escapes, repeated
// members at any depth, nothing but white space after the value. It answers
// only when it is sure the strict reader would accept the text as an object
// and see the same values; on anything it does not handle plainly (a
// malformed text, a name or a wanted string with an escape, an escaped
// surrogate, a number with an exponent or of many digits, deep nesting,
// a large object, a byte order mark) it gives up and the caller parses the
// text the full way. The text must already be valid UTF-8.

#include <cstdint>
#include <span>
#include <string_view>

namespace vz::agents::agent_usage {

// One member path wanted: the index of the parent in the same table (or
// kTopLevel for a member of the document itself) and the member's name.
struct WantedMember {
  static constexpr int kTopLevel = -1;
  int parent = kTopLevel;
  std::string_view name;
};

// What the scan found at a wanted path.
struct ScannedValue {
  enum class Kind : std::uint8_t { Absent, Null, Boolean, Number, String, Object, Array };
  Kind kind = Kind::Absent;
  // A string's bytes between its quotes (it holds no escape), a number's
  // text; empty for the other kinds.
  std::string_view text;
};

// Walks `text`; on success `found[i]` holds the value at `wanted[i]` (a
// parent must come before its children in the table). False when the scan
// gave up; `found` is then unspecified.
bool scan_members(std::string_view text, std::span<const WantedMember> wanted, std::span<ScannedValue> found);

}  // namespace vz::agents::agent_usage
