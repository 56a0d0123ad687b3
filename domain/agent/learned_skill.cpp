/*
 * Turns a folder name and the text of its skill file into a checked LearnedSkill, or into the
 * first SkillRefusal met. The id is normalized first, then the file size is checked, then the
 * front matter is read into a key/value map from which the fields are filled. Unreadable
 * bookkeeping such as a use count or date falls back to a default, while values that are too long
 * or hold forbidden characters refuse the whole file. The JSON description at the end defines the
 * written form.
 */
#include "domain/agent/learned_skill.hpp"

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "domain/shell/file_link.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::domain {
namespace {

constexpr std::string_view kSkillByteOrderMark = "\xEF\xBB\xBF";

// Walks whole scalar values, so callers check for valid UTF-8 first. Refusing both slashes here is
// what leaves the id a single path component.
bool has_forbidden_id_character(std::string_view text) {
  bool found = false;
  core::for_each_scalar(text, [&](char32_t c) {
    if (core::is_control(c) || c == U'<' || c == U'>' || c == U':' || c == U'"' || c == U'/' || c == U'\\' ||
        c == U'|' || c == U'?' || c == U'*') {
      found = true;
    }
  });
  return found;
}

// The front matter's key/value pairs, the last one of each key kept.
std::expected<std::map<std::string, std::string, std::less<>>, SkillRefusal> read_front_matter(std::string_view text) {
  // The transparent comparator std::less<> lets find() take a string_view without building a
  // string.
  std::map<std::string, std::string, std::less<>> pairs;
  // A byte order mark from the editor must not hide the opening line.
  if (text.starts_with(kSkillByteOrderMark)) text.remove_prefix(kSkillByteOrderMark.size());
  const std::vector<std::string_view> lines = core::split_lines(text);
  // A file that does not open with a fence has no metadata; that is an empty map, not a refusal.
  if (core::trim_white_space(lines.front()) != "---") return pairs;
  // Without a closing fence the loop runs to the end of the file, so body lines with a colon are
  // then read, and checked, as pairs.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (core::trim_white_space(line) == "---") break;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only the first colon splits: "description: a: b" gives the value "a: b".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = core::trim_white_space(line.substr(0, colon));
    // Skipped before the value is looked at, so such a line cannot refuse the file.
    if (key.empty() || core::has_control(key)) continue;
    std::string_view value = core::trim_white_space(line.substr(colon + 1));
    // The size test keeps a lone quote from serving as both ends, which would turn it into an
    // empty value. Only one pair is removed: ""Quoted" name" becomes "Quoted" name.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // Applies to unknown keys too, and after unquoting, so the outer quotes do not count towards
    // the limit.
    if (!valid_metadata(value, kSkillMetadataValueMaxChars)) return std::unexpected(SkillRefusal::InvalidMetadata);
    pairs.insert_or_assign(std::string(key), std::string(value));
  }
  return pairs;
}

// Answers 0 for anything but plain decimal digits with an optional plus, overflow included.
std::uint64_t read_uses(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. For
    // 18446744073709551616 the value before the last digit is 1844674407370955161 and the bound
    // for digit 6 is 1844674407370955160, so it gives 0; with a last digit of 5 the bound is one
    // higher and the number is kept.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// Optional stamp values: empty counts as absent.
std::expected<std::optional<std::string>, SkillRefusal> stamp(
    const std::map<std::string, std::string, std::less<>>& pairs, std::string_view key) {
  auto found = pairs.find(key);
  if (found == pairs.end() || found->second.empty()) return std::nullopt;
  // A tighter limit than the 2,000 characters the front matter reader already allowed.
  if (!valid_metadata(found->second, kSkillStampMaxChars)) return std::unexpected(SkillRefusal::InvalidMetadata);
  return found->second;
}

// Reads exactly `count` ASCII digits. A range past the end answers false, so callers need no
// length check of their own; `value` is meaningful only on true.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  value = 0;
  if (at + count > text.size()) return false;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// The month must already be 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is not.
int days_in_skill_month(int year, int month) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

}  // namespace

std::string_view code(SkillRefusal refusal) {
  switch (refusal) {
    case SkillRefusal::InvalidId:
      return "skill_id_invalid";
    case SkillRefusal::TooLarge:
      return "skill_too_large";
    case SkillRefusal::InvalidMetadata:
      return "skill_metadata_invalid";
  }
  // Reached only by a value outside the enumerators. With no default label, compilers can warn
  // when a new enumerator lacks its case.
  return "skill_id_invalid";
}

std::string_view message(SkillRefusal refusal) {
  switch (refusal) {
    case SkillRefusal::InvalidId:
      return "That skill name cannot be used as a folder name.";
    case SkillRefusal::TooLarge:
      // The size is spelled out here, so it must change together with kSkillFileMaxBytes.
      return "That skill file is larger than 1 MiB.";
    case SkillRefusal::InvalidMetadata:
      return "That skill's front matter has a value that is too long or holds control characters.";
  }
  return "That skill name cannot be used as a folder name.";
}

std::expected<std::string, SkillRefusal> normalize_skill_id(std::string_view raw) {
  const std::string_view trimmed = core::trim_white_space(raw);
  if (trimmed.empty() || trimmed.size() > kSkillIdMaxBytes || !core::is_valid_utf8(trimmed)) {
    return std::unexpected(SkillRefusal::InvalidId);
  }
  std::string lowered = core::to_lower_full(trimmed);
  // Measured again because lower-casing can lengthen text: in Unicode's full mapping U+0130 grows
  // from two bytes to three. The prefix is compared in lower case so that no spelling of it gets
  // through.
  if (lowered.size() > kSkillIdMaxBytes || lowered.starts_with(kDeletedSkillPrefix)) {
    return std::unexpected(SkillRefusal::InvalidId);
  }
  // Windows drops a trailing space or dot, so "a." and "a" would be one folder.
  if (trimmed.ends_with(' ') || trimmed.ends_with('.')) return std::unexpected(SkillRefusal::InvalidId);
  if (has_forbidden_id_character(trimmed)) return std::unexpected(SkillRefusal::InvalidId);
  // Separators are refused above, so one path component remains; it must be
  // an ordinary name.
  if (trimmed == "." || trimmed == "..") return std::unexpected(SkillRefusal::InvalidId);
  if (is_reserved_device_name(trimmed)) return std::unexpected(SkillRefusal::InvalidId);
  return lowered;
}

// Counts scalar values, not bytes. The UTF-8 check comes first so that counting and walking see
// well-formed text; empty text is valid.
bool valid_metadata(std::string_view text, std::size_t max_chars) {
  if (!core::is_valid_utf8(text) || core::scalar_count(text) > max_chars) return false;
  bool ok = true;
  core::for_each_scalar(text, [&](char32_t c) {
    if (core::is_control(c) && c != U'\t') ok = false;
  });
  return ok;
}

bool is_rfc3339_date_time(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test must stay ahead of the single-character lookups, which index up to 16
  // unchecked. The date fills positions 0 to 9, the T is at 10 and the time fills 11 to 18.
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) || text[7] != '-' ||
      !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, hour) ||
      text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return false;
  }
  // The month range is tested before the day count is looked up. Seconds end at 59, so a leap
  // second is refused.
  if (month < 1 || month > 12 || day < 1 || day > days_in_skill_month(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    // A point needs at least one digit after it; there is no upper limit on their number.
    if (pos == start) return false;
  }
  // The zone is mandatory: "2026-03-01T10:00:00" ends here and is refused.
  if (pos >= text.size()) return false;
  if (text[pos] == 'Z' || text[pos] == 'z') return pos + 1 == text.size();
  if (text[pos] != '+' && text[pos] != '-') return false;
  int offset_hour = 0, offset_minute = 0;
  // An offset is exactly six characters, as in "+02:00". Comparing the length first keeps the
  // colon lookup in range.
  return pos + 6 == text.size() && digits(text, pos + 1, 2, offset_hour) && text[pos + 3] == ':' &&
         digits(text, pos + 4, 2, offset_minute) && offset_hour <= 23 && offset_minute <= 59;
}

std::expected<LearnedSkill, SkillRefusal> LearnedSkill::from_source_ref(std::string_view raw_id, std::string_view text,
                                                                        std::int64_t updated_at_unix_ms) {
  auto id = VZ_TRY(normalize_skill_id(raw_id));
  if (text.size() > kSkillFileMaxBytes) return std::unexpected(SkillRefusal::TooLarge);
  auto pairs = VZ_TRY(read_front_matter(text));
  // Points into `pairs`, so the map must not change while a result is in use. Null means the key
  // was missing; an empty value is still found.
  const auto value_of = [&](std::string_view key) -> const std::string* {
    auto found = pairs.find(key);
    return found == pairs.end() ? nullptr : &found->second;
  };

  LearnedSkill skill;
  skill.id = id;
  skill.name = value_of("name") ? *value_of("name") : id;
  skill.description = value_of("description") ? *value_of("description") : std::string();
  skill.updated_at_unix_ms = updated_at_unix_ms;
  skill.uses = value_of("uses") ? read_uses(*value_of("uses")) : 0;
  // Length and characters are checked before the date form, so an overlong last_used refuses the
  // file while a short unreadable one is merely dropped.
  auto last_used = VZ_TRY(stamp(pairs, "last_used"));
  // A date that does not read is dropped, not refused: it is bookkeeping.
  if (last_used && is_rfc3339_date_time(*last_used)) skill.last_used = std::move(last_used);
  auto last_outcome = VZ_TRY(stamp(pairs, "last_outcome"));
  skill.last_outcome = std::move(last_outcome);
  // The name has a tighter limit than the reader's. An id used as the name passes, being at most
  // 128 bytes without control characters.
  if (!valid_metadata(skill.name, kSkillNameMaxChars) ||
      !valid_metadata(skill.description, kSkillDescriptionMaxChars)) {
    return std::unexpected(SkillRefusal::InvalidMetadata);
  }
  // Hashes the whole text as passed in, byte order mark and body included, so any edit gives a new
  // revision.
  skill.revision = core::sha256_hex(text);
  return skill;
}

namespace {

// The order of the fields is the order of the JSON keys, and the quoted names are the external
// form; renaming a member leaves the JSON unchanged as long as its string stays.
constexpr auto kSkill = core::codec::record<LearnedSkill>(
    "LearnedSkill", core::codec::field("id", &LearnedSkill::id), core::codec::field("name", &LearnedSkill::name),
    core::codec::field("description", &LearnedSkill::description),
    core::codec::field("updatedAtUnixMs", &LearnedSkill::updated_at_unix_ms),
    core::codec::field("revision", &LearnedSkill::revision), core::codec::field("uses", &LearnedSkill::uses),
    core::codec::field("lastUsed", &LearnedSkill::last_used),
    core::codec::field("lastOutcome", &LearnedSkill::last_outcome));

}  // namespace

core::Json to_json(const LearnedSkill& skill) { return kSkill.write(skill); }

VZ_DESCRIBE(kSkill)

}  // namespace vz::domain
