#include "agents/mind/agent_mind_snapshot.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include "agents/mind/agent_mind_disk.hpp"
#include "libs/core/json_codec.hpp"
#include "libs/core/try.hpp"
#include "libs/core/unicode.hpp"

namespace vz::agents {
namespace {

using Kind = AgentMindErrorKind;

struct MemoryRead {
  std::string text;
  std::optional<std::string> revision;
  std::optional<std::int64_t> modified;
};

// One memory file, or the fallback with an issue; an unsafe file ends the
// whole refresh.
MindResult<MemoryRead> read_memory_with_fallback(const HomeFiles& files, const DirectoryGuard& home,
                                                 std::string_view name, MemoryRead fallback, ReadIssueCode code,
                                                 std::vector<ReadIssue>& issues) {
  auto read = files.read_regular_utf8(kMemoryFileMaxBytes, home, name);
  if (read) return MemoryRead{std::move(read->text), std::move(read->revision), read->modified_at_unix_ms};
  if (read.error().error.kind == Kind::UnsafePath) return std::unexpected(read.error().error);
  issues.push_back(ReadIssue{code, std::nullopt, std::move(read.error().raw_revision)});
  return fallback;
}

struct Candidate {
  std::string raw;
  std::string id;
};

}  // namespace

namespace {

namespace codec = core::codec;

constexpr std::array<std::pair<ReadIssueCode, std::string_view>, 8> kIssueCodes{{
    {ReadIssueCode::MemoryUnreadable, "memoryUnreadable"},
    {ReadIssueCode::UserUnreadable, "userUnreadable"},
    {ReadIssueCode::SkillsUnreadable, "skillsUnreadable"},
    {ReadIssueCode::SkillUnreadable, "skillUnreadable"},
    {ReadIssueCode::SkillInvalid, "skillInvalid"},
    {ReadIssueCode::SkillPathRejected, "skillPathRejected"},
    {ReadIssueCode::SkillCaseNonCanonical, "skillCaseNonCanonical"},
    {ReadIssueCode::SkillsTruncated, "skillsTruncated"},
}};

constexpr auto kSkill = codec::custom<domain::LearnedSkill>(
    [](const core::Json& value, const std::string& path) {
      return describe(std::type_identity<domain::LearnedSkill>{}).read(value, path);
    },
    [](const domain::LearnedSkill& skill) { return domain::to_json(skill); });

constexpr auto kReadIssue = codec::record<ReadIssue>(
    "ReadIssue", codec::field("code", &ReadIssue::code, codec::enumeration(kIssueCodes)),
    codec::field("skillId", &ReadIssue::skill_id), codec::field("rawRevision", &ReadIssue::raw_revision));

constexpr auto kSnapshot = codec::record<AgentMindSnapshot>(
    "AgentMindSnapshot", codec::field("schemaVersion", &AgentMindSnapshot::schema_version),
    codec::field("agentId", &AgentMindSnapshot::agent_id), codec::field("memory", &AgentMindSnapshot::memory),
    codec::field("user", &AgentMindSnapshot::user),
    codec::field("skills", &AgentMindSnapshot::skills, codec::array_of(kSkill)),
    codec::field("memoryUpdatedAtUnixMs", &AgentMindSnapshot::memory_updated_at_unix_ms),
    codec::field("userUpdatedAtUnixMs", &AgentMindSnapshot::user_updated_at_unix_ms),
    codec::field("memoryRevision", &AgentMindSnapshot::memory_revision),
    codec::field("userRevision", &AgentMindSnapshot::user_revision),
    codec::field("readIssues", &AgentMindSnapshot::read_issues, codec::array_of(kReadIssue)));

}  // namespace

std::string_view json_name(ReadIssueCode code) { return core::enum_name<ReadIssueCode>(code, kIssueCodes); }

core::Json to_json(const AgentMindSnapshot& snapshot) { return kSnapshot.write(snapshot); }

VZ_DESCRIBE(kSnapshot)

MindResult<AgentMindSnapshot> AgentMindDisk::refresh_memory(const core::Uuid& agent,
                                                            const AgentMindSnapshot* previous) const {
  auto home = VZ_TRY(ensure_home(agent));
  return read_memory_files(agent, home, previous);
}

MindResult<AgentMindSnapshot> AgentMindDisk::read_memory_files(const core::Uuid& agent, const AgentHomePaths& home,
                                                               const AgentMindSnapshot* previous) const {
  struct stat st {};
  if (const int r = files_.sys().fstat(home.home_dir.fd.get(), st); r < 0) {
    return std::unexpected(AgentMindError::io(-r));
  }
  if (!S_ISDIR(st.st_mode) || st.st_dev != home.home_dir.dev || st.st_ino != home.home_dir.ino) {
    return std::unexpected(AgentMindError::of(Kind::UnsafePath));
  }
  AgentMindSnapshot snapshot;
  snapshot.agent_id = agent;
  std::vector<ReadIssue>& issues = snapshot.read_issues;

  MemoryRead memory_fallback;
  MemoryRead user_fallback;
  if (previous != nullptr) {
    memory_fallback = {previous->memory, previous->memory_revision, previous->memory_updated_at_unix_ms};
    user_fallback = {previous->user, previous->user_revision, previous->user_updated_at_unix_ms};
  }
  auto memory = VZ_TRY(read_memory_with_fallback(files_, home.home_dir, "MEMORY.md", std::move(memory_fallback),
                                                 ReadIssueCode::MemoryUnreadable, issues));
  auto user = VZ_TRY(read_memory_with_fallback(files_, home.home_dir, "USER.md", std::move(user_fallback),
                                               ReadIssueCode::UserUnreadable, issues));
  snapshot.memory = std::move(memory.text);
  snapshot.memory_revision = std::move(memory.revision);
  snapshot.memory_updated_at_unix_ms = memory.modified;
  snapshot.user = std::move(user.text);
  snapshot.user_revision = std::move(user.revision);
  snapshot.user_updated_at_unix_ms = user.modified;
  return snapshot;
}

MindResult<AgentMindSnapshot> AgentMindDisk::refresh(const core::Uuid& agent, const AgentMindSnapshot* previous) const {
  auto home = VZ_TRY(ensure_home(agent));
  AgentMindSnapshot snapshot = VZ_TRY(read_memory_files(agent, home, previous));
  std::vector<ReadIssue>& issues = snapshot.read_issues;

  const std::vector<domain::LearnedSkill> no_skills;
  const std::vector<domain::LearnedSkill>& previous_skills = previous != nullptr ? previous->skills : no_skills;
  bool took_previous_whole = false;
  auto entries = skill_entries(home.skills_dir);
  if (!entries) {
    issues.push_back(ReadIssue{ReadIssueCode::SkillsUnreadable, std::nullopt, std::nullopt});
    snapshot.skills = previous_skills;
    took_previous_whole = true;
  } else if (entries->over_limit) {
    issues.push_back(ReadIssue{ReadIssueCode::SkillsTruncated, std::nullopt, std::nullopt});
    snapshot.skills = previous_skills;
    took_previous_whole = true;
  } else {
    std::map<std::string, const domain::LearnedSkill*> previous_by_id;
    for (const domain::LearnedSkill& skill : previous_skills) previous_by_id.emplace(skill.id, &skill);
    auto keep_previous = [&](const std::string& id) {
      if (auto found = previous_by_id.find(id); found != previous_by_id.end()) snapshot.skills.push_back(*found->second);
    };
    std::vector<Candidate> candidates;
    std::map<std::string, std::size_t> per_id;
    for (const std::string& name : entries->names) {
      if (!core::is_valid_utf8(name)) {
        issues.push_back(ReadIssue{ReadIssueCode::SkillPathRejected, std::nullopt, std::nullopt});
        continue;
      }
      if (name.starts_with(kTombstonePrefix)) continue;
      auto normalized = domain::normalize_skill_id(name);
      if (!normalized) {
        issues.push_back(ReadIssue{ReadIssueCode::SkillPathRejected, std::nullopt, std::nullopt});
        continue;
      }
      ++per_id[*normalized];
      candidates.push_back(Candidate{name, std::move(*normalized)});
    }
    std::uint64_t total = 0;
    std::set<std::string> rejected_ids;
    for (const Candidate& candidate : candidates) {
      const std::string& id = candidate.id;
      if (per_id[id] > 1) {
        if (rejected_ids.insert(id).second) issues.push_back(ReadIssue{ReadIssueCode::SkillPathRejected, id, std::nullopt});
        continue;
      }
      if (candidate.raw != id) issues.push_back(ReadIssue{ReadIssueCode::SkillCaseNonCanonical, id, std::nullopt});
      auto folder = files_.open_directory_relative(home.skills_dir, candidate.raw, true);
      if (!folder) {
        issues.push_back(ReadIssue{ReadIssueCode::SkillPathRejected, id, std::nullopt});
        continue;
      }
      const int probe = files_.entry_metadata(folder->fd.get(), "SKILL.md");
      if (probe == -ENOENT) {
        // A folder that names no skill: not a skill, but not hidden either,
        // since it holds the skill's name.
        issues.push_back(ReadIssue{ReadIssueCode::SkillUnreadable, id, std::nullopt});
        continue;
      }
      if (probe < 0) {
        issues.push_back(ReadIssue{ReadIssueCode::SkillUnreadable, id, std::nullopt});
        keep_previous(id);
        continue;
      }
      auto read = files_.read_regular_utf8(domain::kSkillFileMaxBytes, *folder, "SKILL.md");
      const std::uint64_t bytes = read ? read->text.size() : read.error().size.value_or(0);
      total = total + bytes < total ? UINT64_MAX : total + bytes;
      if (total > kSkillTextTotalMaxBytes) {
        issues.push_back(ReadIssue{ReadIssueCode::SkillsTruncated, id, std::nullopt});
        if (previous != nullptr) {
          snapshot.skills = previous_skills;
          took_previous_whole = true;
        }
        break;
      }
      if (!read) {
        const Kind kind = read.error().error.kind;
        if (kind == Kind::UnsafePath) {
          issues.push_back(ReadIssue{ReadIssueCode::SkillPathRejected, id, std::nullopt});
        } else {
          const ReadIssueCode code = kind == Kind::TooLarge ? ReadIssueCode::SkillInvalid : ReadIssueCode::SkillUnreadable;
          issues.push_back(ReadIssue{code, id, std::move(read.error().raw_revision)});
          keep_previous(id);
        }
        continue;
      }
      auto skill = domain::LearnedSkill::from_source_ref(id, read->text, read->modified_at_unix_ms);
      if (!skill) {
        issues.push_back(ReadIssue{ReadIssueCode::SkillInvalid, id, read->revision});
        keep_previous(id);
        continue;
      }
      snapshot.skills.push_back(std::move(*skill));
    }
  }
  if (!took_previous_whole) {
    std::vector<std::pair<std::string, domain::LearnedSkill>> keyed;
    keyed.reserve(snapshot.skills.size());
    for (domain::LearnedSkill& skill : snapshot.skills) {
      keyed.emplace_back(core::to_lower_full(skill.name), std::move(skill));
    }
    std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return a.second.id < b.second.id;
    });
    snapshot.skills.clear();
    for (auto& entry : keyed) snapshot.skills.push_back(std::move(entry.second));
  }
  return snapshot;
}

}  // namespace vz::agents
