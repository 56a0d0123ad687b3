#include "agents/mind/agent_mind_snapshot.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include "agents/mind/agent_mind_disk.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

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

namespace {

// The skills folder's entries as skill candidates, each name's normalized
// id counted (two folders of one id name neither); a name that is no skill
// id is an issue here.
struct SkillCandidates {
  std::vector<Candidate> candidates;
  std::map<std::string, std::size_t> per_id;
};

SkillCandidates skill_candidates(const std::vector<std::string>& names, std::vector<ReadIssue>& issues) {
  SkillCandidates found;
  for (const std::string& name : names) {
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
    ++found.per_id[*normalized];
    found.candidates.push_back(Candidate{name, std::move(*normalized)});
  }
  return found;
}

// Reads the skills of one refresh into its snapshot, candidate by candidate.
// A skill that cannot be read now keeps its previous reading; past the
// total text budget the previous list is taken whole instead.
class SkillsRead {
 public:
  SkillsRead(const HomeFiles& files, const DirectoryGuard& skills_dir, const AgentMindSnapshot* previous,
             AgentMindSnapshot& snapshot)
      : files_(files), skills_dir_(skills_dir), previous_(previous), snapshot_(snapshot) {
    if (previous_ != nullptr) {
      for (const domain::LearnedSkill& skill : previous_->skills) previous_by_id_.emplace(skill.id, &skill);
    }
  }

  // True when the previous list was taken whole.
  bool read(const std::vector<std::string>& names) {
    SkillCandidates found = skill_candidates(names, snapshot_.read_issues);
    for (const Candidate& candidate : found.candidates) {
      if (found.per_id[candidate.id] > 1) {
        if (rejected_ids_.insert(candidate.id).second) issue(ReadIssueCode::SkillPathRejected, candidate.id);
        continue;
      }
      if (read_one(candidate) == Step::Stop) return took_previous_whole_;
    }
    return false;
  }

 private:
  enum class Step : std::uint8_t { Next, Stop };

  void issue(ReadIssueCode code, const std::string& id, std::optional<std::string> revision = std::nullopt) {
    snapshot_.read_issues.push_back(ReadIssue{code, id, std::move(revision)});
  }
  void keep_previous(const std::string& id) {
    if (auto found = previous_by_id_.find(id); found != previous_by_id_.end())
      snapshot_.skills.push_back(*found->second);
  }

  Step read_one(const Candidate& candidate) {
    const std::string& id = candidate.id;
    if (candidate.raw != id) issue(ReadIssueCode::SkillCaseNonCanonical, id);
    auto folder = files_.open_directory_relative(skills_dir_, candidate.raw, true);
    if (!folder) {
      issue(ReadIssueCode::SkillPathRejected, id);
      return Step::Next;
    }
    const int probe = files_.entry_metadata(folder->fd.get(), "SKILL.md");
    if (probe == -ENOENT) {
      // A folder that names no skill: not a skill, but not hidden either,
      // since it holds the skill's name.
      issue(ReadIssueCode::SkillUnreadable, id);
      return Step::Next;
    }
    if (probe < 0) {
      issue(ReadIssueCode::SkillUnreadable, id);
      keep_previous(id);
      return Step::Next;
    }
    auto read = files_.read_regular_utf8(domain::kSkillFileMaxBytes, *folder, "SKILL.md");
    const std::uint64_t bytes = read ? read->text.size() : read.error().size.value_or(0);
    total_ = total_ + bytes < total_ ? UINT64_MAX : total_ + bytes;
    if (total_ > kSkillTextTotalMaxBytes) {
      issue(ReadIssueCode::SkillsTruncated, id);
      if (previous_ != nullptr) {
        snapshot_.skills = previous_->skills;
        took_previous_whole_ = true;
      }
      return Step::Stop;
    }
    if (!read) {
      unreadable(id, read.error());
      return Step::Next;
    }
    take(id, *read);
    return Step::Next;
  }

  void unreadable(const std::string& id, ReadFailure& failure) {
    const Kind kind = failure.error.kind;
    if (kind == Kind::UnsafePath) {
      issue(ReadIssueCode::SkillPathRejected, id);
      return;
    }
    issue(kind == Kind::TooLarge ? ReadIssueCode::SkillInvalid : ReadIssueCode::SkillUnreadable, id,
          std::move(failure.raw_revision));
    keep_previous(id);
  }

  void take(const std::string& id, const ManagedText& read) {
    auto skill = domain::LearnedSkill::from_source_ref(id, read.text, read.modified_at_unix_ms);
    if (!skill) {
      issue(ReadIssueCode::SkillInvalid, id, read.revision);
      keep_previous(id);
      return;
    }
    snapshot_.skills.push_back(std::move(*skill));
  }

  const HomeFiles& files_;
  const DirectoryGuard& skills_dir_;
  const AgentMindSnapshot* previous_;
  AgentMindSnapshot& snapshot_;
  std::map<std::string, const domain::LearnedSkill*> previous_by_id_;
  std::set<std::string> rejected_ids_;
  std::uint64_t total_ = 0;
  bool took_previous_whole_ = false;
};

// Skills in the order the window lists them: by name without case, then id.
void sort_skills(std::vector<domain::LearnedSkill>& skills) {
  std::vector<std::pair<std::string, domain::LearnedSkill>> keyed;
  keyed.reserve(skills.size());
  for (domain::LearnedSkill& skill : skills) keyed.emplace_back(core::to_lower_full(skill.name), std::move(skill));
  std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.id < b.second.id;
  });
  skills.clear();
  for (auto& entry : keyed) skills.push_back(std::move(entry.second));
}

}  // namespace

MindResult<AgentMindSnapshot> AgentMindDisk::refresh(const core::Uuid& agent, const AgentMindSnapshot* previous) const {
  auto home = VZ_TRY(ensure_home(agent));
  AgentMindSnapshot snapshot = VZ_TRY(read_memory_files(agent, home, previous));
  auto entries = skill_entries(home.skills_dir);
  if (!entries || entries->over_limit) {
    // The folder could not be read whole: the previous list stands as it was.
    const ReadIssueCode code = !entries ? ReadIssueCode::SkillsUnreadable : ReadIssueCode::SkillsTruncated;
    snapshot.read_issues.push_back(ReadIssue{code, std::nullopt, std::nullopt});
    if (previous != nullptr) snapshot.skills = previous->skills;
    return snapshot;
  }
  if (!SkillsRead(files_, home.skills_dir, previous, snapshot).read(entries->names)) sort_skills(snapshot.skills);
  return snapshot;
}

}  // namespace vz::agents
