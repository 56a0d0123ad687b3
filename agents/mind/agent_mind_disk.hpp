#pragma once

// The layout of the Agents' home folders and every change made to them:
//
//   Agents/<AGENT-UUID>/          one home (the id in upper case), 0700
//     MEMORY.md, USER.md          memory texts, 0600, compare-and-swap
//     skills/<skill id>/SKILL.md  learned skills
//     work/                       the Agent's own working folder
//
// Built only on the safe file operations (agent_home_files.hpp). Limits:
// 262,144 bytes per memory file, 1,375 characters of USER.md, 1 MiB per
// SKILL.md, 512 entries in skills/, 8 MiB of skill text in all. A skill
// folder without SKILL.md is not an entry of that count: it names no skill,
// and the snapshot reports it so that it does not go unseen.
//
// Safe to share between blocking tasks: the only mutable state is the set of
// forgotten Agents, behind its own mutex held for one lookup. Operations on
// one Agent are serialised by the mind service.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agents/mind/agent_home_files.hpp"
#include "agents/mind/agent_mind_snapshot.hpp"
#include "domain/agent/learned_skill.hpp"
#include "domain/agent/memory_ledger.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents {

struct AgentHomePaths {
  std::filesystem::path home;
  std::filesystem::path memory;
  std::filesystem::path user;
  std::filesystem::path skills;
  std::filesystem::path work;
  DirectoryGuard home_dir;
  DirectoryGuard skills_dir;
  DirectoryGuard work_dir;
};

enum class SkillDirectoryKind : std::uint8_t { Present, Missing, NonCanonical, Ambiguous };
struct SkillDirectoryState {
  SkillDirectoryKind kind = SkillDirectoryKind::Missing;
  std::string name;  // Present
};

struct LearnedSkillDocument {
  domain::LearnedSkill skill;
  std::string text;
  std::uint16_t schema_version = 1;
};

// The skills/ entries that count toward its limit.
struct SkillEntries {
  std::vector<std::string> names;  // raw bytes, listing order
  bool over_limit = false;         // more than 512 entries, or unlistable beyond the sweep cap
};

inline constexpr std::size_t kUserMemoryCharacterLimit = 1'375;

class AgentMindDisk {
 public:
  // Opens `root` (a real folder, no link, walked from "/" without following
  // links) and creates or opens its private "Agents" folder.
  static MindResult<std::shared_ptr<AgentMindDisk>> open(const std::filesystem::path& root,
                                                         const HomeSyscalls& sys = HomeSyscalls::native());

  AgentMindDisk(std::filesystem::path agents_path, DirectoryGuard agents, const HomeSyscalls& sys);

  const std::filesystem::path& agents_path() const { return agents_path_; }
  const HomeFiles& files() const { return files_; }
  // "6F1C2A9E-0D3B-4C1A-9A57-3E2F8B1D7C40".
  static std::string home_name(const core::Uuid& agent);

  MindResult<AgentHomePaths> ensure_home(const core::Uuid& agent) const;
  MindResult<std::filesystem::path> existing_home(const core::Uuid& agent) const;
  // Answers the text as stored (normalized unless verbatim).
  MindResult<std::string> write_memory(const core::Uuid& agent, domain::MemoryTarget target, std::string_view text,
                                       std::string_view expected_revision, bool verbatim, std::uint64_t limit) const;
  MindResult<SkillDirectoryState> skill_directory_state(const DirectoryGuard& skills, std::string_view id) const;
  MindResult<bool> file_exists(const DirectoryGuard& skill) const;
  MindResult<void> ensure_skill_write_capacity(const DirectoryGuard& skills, std::optional<std::string_view> replaced,
                                               std::uint64_t new_length) const;
  MindResult<void> write_skill(const core::Uuid& agent, std::string_view id, std::string_view text,
                               std::optional<std::string_view> expected_revision) const;
  MindResult<bool> install_skill_if_absent(const core::Uuid& agent, std::string_view id, std::string_view text) const;
  MindResult<bool> remove_skill(const core::Uuid& agent, std::string_view id, std::string_view expected_revision) const;
  MindResult<LearnedSkillDocument> load_skill(const core::Uuid& agent, std::string_view id) const;
  MindResult<bool> forget(const core::Uuid& agent) const;
  // The home read into a snapshot (agent_mind_snapshot.cpp).
  MindResult<AgentMindSnapshot> refresh(const core::Uuid& agent, const AgentMindSnapshot* previous) const;
  // MEMORY.md and USER.md only, read as `refresh` reads them: the snapshot
  // holds no skills and only the issues of those two files.
  MindResult<AgentMindSnapshot> refresh_memory(const core::Uuid& agent, const AgentMindSnapshot* previous) const;

  // The entries of skills/ that count toward its limit of 512.
  MindResult<SkillEntries> skill_entries(const DirectoryGuard& skills) const;

 private:
  MindResult<void> root_check() const;
  MindResult<bool> is_forgotten(const core::Uuid& agent) const;
  MindResult<AgentMindSnapshot> read_memory_files(const core::Uuid& agent, const AgentHomePaths& home,
                                                  const AgentMindSnapshot* previous) const;

  HomeFiles files_;
  std::filesystem::path agents_path_;
  DirectoryGuard agents_;
  mutable std::mutex forgotten_mutex_;
  mutable std::set<core::Uuid> forgotten_;
};

}  // namespace vz::agents
