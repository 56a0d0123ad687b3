#pragma once

// The field parsers through which the import planner reads every row of the
// older Mac application's JSON sources. They share one rule set:
//
//  1. A row is a JSON object; a field is found by its exact key (a repeated
//     key: the last value, as the JSON reader keeps it).
//  2. For the `optional_` parsers and `required_string`, a missing key and
//     null both mean absent (a value of std::nullopt); the caller decides
//     what absent means, except that `required_string` refuses it.
//  3. A value of the wrong JSON type is invalid-shape unless said otherwise.
//  4. Texts come back exactly as written unless a parser says it trims
//     (Unicode White_Space at both ends).
//  5. A parser stops at the first failure; nothing is partly accepted.
//
// A failure is the `LegacySkipReason` for which the whole row is skipped.
// Pure functions without state; any thread may call them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/profile_folder/legacy_import_core.hpp"
#include "libs/core/json/json.hpp"

namespace vz::import {

template <typename T>
using FieldResult = std::expected<T, LegacySkipReason>;

// Limits of a text field: UTF-8 bytes first, then extended grapheme clusters.
struct TextBound {
  std::size_t bytes = 0;
  std::size_t graphemes = 0;
};

enum class LineBreaks : std::uint8_t { Refused, Allowed };

// True when `text` has at most `max_bytes` bytes, at most `max_graphemes`
// grapheme clusters and only visible characters (no code point below 0x20
// nor from 0x7F to 0x9F; TAB, LF and CR too where line breaks are allowed),
// checked in that order.
bool bounded_visible(std::string_view text, std::size_t max_graphemes, std::size_t max_bytes, LineBreaks breaks);

// A string passing bounded_visible with line breaks allowed (else
// limit-exceeded), as written.
FieldResult<std::optional<std::string>> optional_string(const core::Json& row, std::string_view key, TextBound bound);
// The same, and not blank after trimming; absent or blank is invalid-shape.
FieldResult<std::string> required_string(const core::Json& row, std::string_view key, TextBound bound);
FieldResult<std::optional<bool>> optional_bool(const core::Json& row, std::string_view key);
// A UUID in any of its four text forms, either letter case; not a UUID, or
// the nil UUID, is invalid-id.
FieldResult<std::optional<core::Uuid>> optional_uuid(const core::Json& row, std::string_view key);
// A JSON integer of 0 or more written without fraction or exponent.
FieldResult<std::optional<std::uint64_t>> optional_usize(const core::Json& row, std::string_view key);
// An RFC 3339 date-time with an offset, at most 64 bytes of printable ASCII,
// not before the epoch, as milliseconds since the epoch (further fraction
// digits dropped). Anything else, of any type, is invalid-timestamp.
FieldResult<std::optional<std::int64_t>> optional_timestamp(const core::Json& row, std::string_view key);
// The timestamp reader on a bare text; none when it is not such a time.
std::optional<std::int64_t> parse_legacy_timestamp(std::string_view text);

inline constexpr std::size_t kMaxLegacyStringArray = 64;

// Key missing: empty. Otherwise an array of at most 64 strings, each passing
// bounded_visible without line breaks; gives them trimmed, blank ones and
// repeats dropped, in first-occurrence order. null is invalid-shape.
FieldResult<std::vector<std::string>> parse_string_array(const core::Json& row, std::string_view key,
                                                         TextBound bound);

// Choice texts are compared exactly: no trimming, no case folding.
// An absent engine is claude.
FieldResult<LegacyEngine> parse_engine(const std::optional<std::string>& text);
FieldResult<domain::ChatRunMode> parse_run_mode(std::string_view text);
FieldResult<LegacyReflectionMode> parse_reflection(std::string_view text);
FieldResult<LegacyChatStatus> parse_chat_status(std::string_view text);
FieldResult<LegacyRoutineAuthor> parse_author(std::string_view text);

inline constexpr std::uint32_t kMinLegacyIntervalSeconds = 900;         // a quarter of an hour
inline constexpr std::uint32_t kMaxLegacyIntervalSeconds = 31'622'400;  // 366 days

// The row's `cadence` value (null when the key is missing): an object of
// kind "clock" {hour, minute, weekdays} or "interval" {seconds}.
FieldResult<LegacyRoutineCadence> parse_cadence(const core::Json* cadence);

inline constexpr std::size_t kMaxLegacyPathBytes = 4'096;

// Trimmed, 1 to 4,096 bytes of visible characters, absolute (longer than
// "/") or home-relative ("~/"), without trailing slashes; else unsafe-path.
FieldResult<std::string> normalize_legacy_path(std::string_view text);
// The last non-empty component of `path`; "Workspace" when there is none.
std::string legacy_basename(std::string_view path);

}  // namespace vz::import
