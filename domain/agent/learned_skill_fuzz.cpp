// libFuzzer target for a skill file's front matter and its id (cmake
// --preset fuzz; scripts/fuzz runs it). The first line of the input is the
// folder name, the rest the file. Besides not crashing, the promises checked
// are the reader's own rules: an accepted skill has a normalized id that
// normalizes to itself, a name and description within their limits, and a
// last-used stamp that is an RFC 3339 date-time. A broken promise traps.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "domain/agent/learned_skill.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vz::domain;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  const std::string_view id = input.substr(0, line_end);
  const std::string_view text = line_end == std::string_view::npos ? std::string_view{} : input.substr(line_end + 1);
  auto skill = LearnedSkill::from_source_ref(id, text, 1'700'000'000'000);
  if (!skill) return 0;
  auto renormalized = normalize_skill_id(skill->id);
  fuzz_check(renormalized.has_value() && *renormalized == skill->id);
  fuzz_check(valid_metadata(skill->name, kSkillNameMaxChars));
  fuzz_check(skill->description.empty() || valid_metadata(skill->description, kSkillDescriptionMaxChars));
  fuzz_check(!skill->last_used || is_rfc3339_date_time(*skill->last_used));
  fuzz_check(skill->revision.size() == 64);
  return 0;
}
