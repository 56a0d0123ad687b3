#pragma once

// The hosted service's answer to a "Create with AI" request, read strictly:
// a bounded JSON reader, the drafted Agent (a name and a brief) with its
// bounds, and the opaque-id rule for hosted row ids and request ids.
//
// The reader is deliberately not the project's JSON layer. The answer comes
// from the network and is read on the drafting path, so every limit (input
// size, nesting, value count, object width, string length) is checked while
// reading, before the value is stored, and each refusal names the rule that
// was broken. It keeps only the value kinds the answer uses: numbers and
// arrays are checked against the grammar and dropped.
//
// Pure: no input or output, no clock, no lock; any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::domain {

enum class DraftFailure : std::uint8_t {
  InvalidRequest,    // a begin argument is out of bounds
  TooLarge,          // input, a string, the value count, an object's width or a drafted field
  TooDeep,           // nesting over the limit
  Malformed,         // not JSON, an unsuccessful answer, or a blank or control-laden field
  UnexpectedShape,   // valid JSON of the wrong shape
  Busy,              // a draft is already pending or ready
  StaleRequest,      // the answer belongs to a request that is not the current one
  DeadlineExceeded,  // the answer came at or after the deadline
  NotActive,         // no draft in a state that allows the call
  CleanupRequired,   // a hosted draft row must be deleted first
  NotSignedIn,
  RateLimited,
  ServiceFailed,
  ServiceUnreachable,
};

inline constexpr std::size_t kDraftAnswerMaxBytes = 65'536;
inline constexpr std::size_t kDraftJsonMaxValues = 128;
inline constexpr std::size_t kDraftJsonMaxMembers = 32;
inline constexpr std::size_t kDraftJsonMaxStringBytes = 32'768;
inline constexpr std::size_t kDraftJsonMaxDepth = 8;
inline constexpr std::size_t kDraftNameMaxBytes = 4'096;
inline constexpr std::size_t kDraftBriefMaxBytes = 32'768;
inline constexpr std::size_t kDraftNameMaxGraphemes = 48;
inline constexpr std::size_t kDraftBriefMaxGraphemes = 4'000;
inline constexpr std::size_t kOpaqueIdMaxBytes = 128;
inline constexpr std::size_t kDraftSeedMaxBytes = 8'192;

struct JsonMember;

struct JsonValue {
  enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;                 // String
  std::vector<JsonMember> members;  // Object, in input order, keys unique
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

using JsonMembers = std::vector<JsonMember>;

// The members of the first JSON object in `text`; prose before and after it
// is ignored.
std::expected<JsonMembers, DraftFailure> parse_object(std::string_view text);

// Lookups; any miss is UnexpectedShape.
std::expected<const JsonValue*, DraftFailure> field(const JsonMembers& members, std::string_view key);
std::expected<std::string, DraftFailure> string_field(const JsonMembers& members, std::string_view key);
std::expected<void, DraftFailure> require_exact_keys(const JsonMembers& members,
                                                     std::initializer_list<std::string_view> keys);

struct AgentDraft {
  std::string name;   // one line, at most 48 grapheme clusters
  std::string brief;  // at most 4,000 grapheme clusters, no trailing white space

  friend bool operator==(const AgentDraft&, const AgentDraft&) = default;
};

std::expected<AgentDraft, DraftFailure> normalized_draft(std::string_view name, std::string_view brief);

// The text up to the start of cluster `limit` + 1.
std::string_view truncate_graphemes(std::string_view text, std::size_t limit);

// 1 to 128 bytes of ASCII letters, digits, "_" and "-"; else UnexpectedShape.
std::expected<void, DraftFailure> validate_opaque_id(std::string_view text);

// The row id under "data"."agent"."id" when it passes the opaque-id rule,
// whatever else the answer holds.
std::optional<std::string> hosted_row_hint(std::string_view body);
// The same for an answer already read.
std::optional<std::string> hosted_row_hint(const JsonMembers& members);

}  // namespace vz::domain
