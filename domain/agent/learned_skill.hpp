#pragma once

// A skill an Agent keeps: one Markdown file, skills/<id>/SKILL.md in its
// home, optionally opening with a front-matter block between two "---"
// lines (name, description, uses, last_used, last_outcome). The body is not
// interpreted here. A skill id names a folder, so its rules refuse every
// name a file system could read differently, Windows-reserved characters and
// device names included.
//
// Pure functions: callable from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"

namespace vz::domain {

inline constexpr std::size_t kSkillIdMaxBytes = 128;
inline constexpr std::size_t kSkillFileMaxBytes = 1'048'576;
inline constexpr std::size_t kSkillNameMaxChars = 256;
inline constexpr std::size_t kSkillDescriptionMaxChars = 2'000;
inline constexpr std::size_t kSkillMetadataValueMaxChars = 2'000;
inline constexpr std::size_t kSkillStampMaxChars = 128;
// The agent home renames removed skill folders with this prefix.
inline constexpr std::string_view kDeletedSkillPrefix = ".velmora-deleted-";

enum class SkillRefusal : std::uint8_t {
  InvalidId,
  TooLarge,         // the file is over 1 MiB
  InvalidMetadata,  // a front-matter value breaks its length or character rule
};

std::string_view code(SkillRefusal refusal);
std::string_view message(SkillRefusal refusal);

struct LearnedSkill {
  std::string id{};           // normalized
  std::string name{};         // the id when the file names none
  std::string description{};  // may be empty
  std::int64_t updated_at_unix_ms = 0;
  std::string revision{};  // SHA-256 of the whole file text, lower-case hex
  std::uint64_t uses = 0;
  std::optional<std::string> last_used{};  // an RFC 3339 date-time
  std::optional<std::string> last_outcome{};

  // `text` is the whole file; `updated_at_unix_ms` its modification time.
  static std::expected<LearnedSkill, SkillRefusal> from_source_ref(std::string_view raw_id, std::string_view text,
                                                                   std::int64_t updated_at_unix_ms);

  friend bool operator==(const LearnedSkill&, const LearnedSkill&) = default;
};

// The trimmed, lower-cased id, or InvalidId.
std::expected<std::string, SkillRefusal> normalize_skill_id(std::string_view raw);

// UTF-8 of at most `max_chars` scalar values, no control character but tab.
bool valid_metadata(std::string_view text, std::size_t max_chars);

// Strict RFC 3339 date-time ("2026-03-01T10:00:00Z", "...+02:00").
bool is_rfc3339_date_time(std::string_view text);

// {"id","name","description","updatedAtUnixMs","revision","uses","lastUsed","lastOutcome"}
core::Json to_json(const LearnedSkill& skill);
VZ_DESCRIBED(LearnedSkill);

}  // namespace vz::domain
