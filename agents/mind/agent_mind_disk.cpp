/*
 * Keeps the agents' home folders below one Agents directory and does the file work relative to
 * open directory descriptors, not by full path. Opening walks down from the root directory and
 * keeps a guard on Agents, from which ensure_home derives the guards for a home, its skills and
 * its work folder. Skill operations normalize the id, classify the matching folder and then act on
 * it. Overwrites and skill removals compare the caller's revision with the file just read, so a
 * stale edit ends in a conflict. The set of forgotten agents, under its own mutex, stops
 * ensure_home from bringing back a home that was deleted.
 */
#include "agents/mind/agent_mind_disk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::agents {
namespace {

namespace fs = std::filesystem;
using Kind = AgentMindErrorKind;

constexpr std::string_view kMemoryFile = "MEMORY.md";
constexpr std::string_view kUserFile = "USER.md";
// A folder without this file does not count as an existing skill: writing into it is a creation
// and needs no revision.
constexpr std::string_view kSkillFile = "SKILL.md";

AgentMindError mind_error(Kind kind) { return AgentMindError::of(kind); }

AgentMindError skill_refusal_error(domain::SkillRefusal refusal) {
  switch (refusal) {
    case domain::SkillRefusal::InvalidId: return mind_error(Kind::InvalidSkillId);
    case domain::SkillRefusal::TooLarge: return mind_error(Kind::TooLarge);
    case domain::SkillRefusal::InvalidMetadata: return mind_error(Kind::InvalidSkill);
  }
  // A refusal not named in the switch is also reported as an invalid skill.
  return mind_error(Kind::InvalidSkill);
}

MindResult<std::string> normalized_skill_id(std::string_view id) {
  auto normalized = domain::normalize_skill_id(id);
  if (!normalized) return std::unexpected(skill_refusal_error(normalized.error()));
  return std::move(*normalized);
}

// Runs the parser only for its verdict, so the time passed is a plain 0. The limit is in bytes and
// is tested first, which spares parsing an oversized text; a text of exactly the limit passes.
MindResult<void> validate_skill_text(std::string_view id, std::string_view text) {
  if (text.size() > domain::kSkillFileMaxBytes) return std::unexpected(mind_error(Kind::TooLarge));
  auto parsed = domain::LearnedSkill::from_source_ref(id, text, 0);
  if (!parsed) return std::unexpected(skill_refusal_error(parsed.error()));
  return {};
}

bool is_blank(std::string_view text) { return core::trim_white_space(text).empty(); }

}  // namespace

AgentMindDisk::AgentMindDisk(fs::path agents_path, DirectoryGuard agents, const HomeSyscalls& sys)
    : files_(sys), agents_path_(std::move(agents_path)), agents_(std::move(agents)) {}

// Builds the guard on Agents one path component at a time, so that a link put in place of a folder
// is not followed on the way. Failures before the last step leave nothing created.
MindResult<std::shared_ptr<AgentMindDisk>> AgentMindDisk::open(const fs::path& root, const HomeSyscalls& sys) {
  struct stat st {};
  // lstat looks at the entry itself, so a root that is a symbolic link fails the directory test
  // below. Links in the folders above it are resolved by canonical.
  if (::lstat(root.c_str(), &st) != 0) return std::unexpected(AgentMindError::io(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(mind_error(Kind::UnsafePath));
  std::error_code error;
  const fs::path canonical = fs::canonical(root, error);
  if (error) return std::unexpected(AgentMindError::io(error.value()));
  if (canonical.empty() || !canonical.native().starts_with("/")) return std::unexpected(mind_error(Kind::UnsafePath));

  const int raw = sys.openat(AT_FDCWD, "/", O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  // The syscall wrapper returns a negative errno instead of setting the global one, hence the sign
  // change here and in similar checks.
  if (raw < 0) return std::unexpected(AgentMindError::io(-raw));
  DirectoryGuard current{core::UniqueFd(raw)};
  struct stat top {};
  if (const int r = sys.fstat(raw, top); r < 0) return std::unexpected(AgentMindError::io(-r));
  // Device and inode identify the opened directory, and later checks compare against them.
  current.dev = top.st_dev;
  current.ino = top.st_ino;
  const HomeFiles files(sys);
  bool first = true;
  // Iterating an absolute path yields the root first, and that one is already open. For /data/app
  // the loop skips "/", opens data relative to the root and then app relative to data.
  for (const fs::path& component : canonical) {
    if (first) {
      first = false;
      if (component == "/") continue;
    }
    const std::string text = component.string();
    if (text.empty() || text == "." || text == ".." || text == "/") return std::unexpected(mind_error(Kind::UnsafePath));
    auto next = VZ_TRY(files.open_directory_relative(current, text, false));
    // Just the guard of the deepest folder so far is kept, as the parent for the next component.
    current = std::move(next);
  }
  auto agents = VZ_TRY(files.ensure_private_child_directory(current, "Agents"));
  return std::make_shared<AgentMindDisk>(canonical / "Agents", std::move(agents), sys);
}

// Upper-cases the hex letters so that an agent maps to one folder name, also where file names are
// case-sensitive. In ASCII a lower-case letter is 32 above its capital: 'a' is 97 and becomes 65,
// 'A'. Digits and hyphens pass unchanged.
std::string AgentMindDisk::home_name(const core::Uuid& agent) {
  std::string name = agent.to_string();
  std::ranges::transform(name, name.begin(), [](char c) { return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 32) : c; });
  return name;
}

// Compares the held descriptor with the device and inode recorded when Agents was opened, and runs
// before a home is looked up, created or deleted.
MindResult<void> AgentMindDisk::root_check() const {
  struct stat st {};
  if (const int r = files_.sys().fstat(agents_.fd.get(), st); r < 0) return std::unexpected(AgentMindError::io(-r));
  if (!S_ISDIR(st.st_mode) || st.st_dev != agents_.dev || st.st_ino != agents_.ino) {
    return std::unexpected(mind_error(Kind::UnsafePath));
  }
  return {};
}

MindResult<bool> AgentMindDisk::is_forgotten(const core::Uuid& agent) const {
  std::lock_guard lock(forgotten_mutex_);
  return forgotten_.contains(agent);
}

// Creates what is missing of a home and returns both paths and open guards. The operations here
// work through the guards; the paths are for callers that need a name. It runs before reads as
// well, so loading a skill can create the home.
MindResult<AgentHomePaths> AgentMindDisk::ensure_home(const core::Uuid& agent) const {
  if (agent.is_nil()) return std::unexpected(mind_error(Kind::InvalidAgent));
  // The dereference needs no check because is_forgotten always returns a value. The test comes
  // before the folders are made, or a late operation would recreate the home of a deleted agent.
  if (*is_forgotten(agent)) return std::unexpected(mind_error(Kind::InvalidAgent));
  VZ_TRY(root_check());
  const std::string name = home_name(agent);
  auto home = VZ_TRY(files_.ensure_private_child_directory(agents_, name));
  auto skills = VZ_TRY(files_.ensure_private_child_directory(home, "skills"));
  auto work = VZ_TRY(files_.ensure_private_child_directory(home, "work"));
  // With both files in place, write_memory has a current revision to compare even for a new agent.
  VZ_TRY(files_.ensure_empty_regular_file(home, kMemoryFile));
  VZ_TRY(files_.ensure_empty_regular_file(home, kUserFile));
  const fs::path home_path = agents_path_ / name;
  return AgentHomePaths{.home = home_path,
                        .memory = home_path / kMemoryFile,
                        .user = home_path / kUserFile,
                        .skills = home_path / "skills",
                        .work = home_path / "work",
                        .home_dir = std::move(home),
                        .skills_dir = std::move(skills),
                        .work_dir = std::move(work)};
}

// Finds a home without creating one, so a process is not given a fresh empty folder by accident.
MindResult<fs::path> AgentMindDisk::existing_home(const core::Uuid& agent) const {
  if (agent.is_nil()) return std::unexpected(mind_error(Kind::InvalidAgent));
  VZ_TRY(root_check());
  const std::string name = home_name(agent);
  const int probe = files_.entry_metadata(agents_.fd.get(), name);
  // Absence gets its own error kind, while other failures keep their system error number.
  if (probe == -ENOENT) return std::unexpected(mind_error(Kind::Unreadable));
  if (probe < 0) return std::unexpected(AgentMindError::io(-probe));
  auto home = VZ_TRY(files_.open_directory_relative(agents_, name, true));
  // Checks that the opened descriptor is a directory with the identity noted in its guard before
  // the path is given out.
  struct stat st {};
  if (const int r = files_.sys().fstat(home.fd.get(), st); r < 0) return std::unexpected(AgentMindError::io(-r));
  if (!S_ISDIR(st.st_mode) || st.st_dev != home.dev || st.st_ino != home.ino) {
    return std::unexpected(mind_error(Kind::UnsafePath));
  }
  return agents_path_ / name;
}

// Checks the arguments before touching the disk, then replaces the file if its revision is still
// the expected one. Returns the text as stored, which can differ from the argument once the ledger
// has rewritten it. With verbatim set, the limit is ignored.
MindResult<std::string> AgentMindDisk::write_memory(const core::Uuid& agent, domain::MemoryTarget target,
                                                    std::string_view text, std::string_view expected_revision,
                                                    bool verbatim, std::uint64_t limit) const {
  // Text that is not even shaped like a revision cannot match the file, so it is answered like a
  // stale one.
  if (!is_revision_text(expected_revision)) return std::unexpected(mind_error(Kind::Conflict));
  if (text.size() > kMemoryFileMaxBytes) return std::unexpected(mind_error(Kind::TooLarge));
  std::string stored(text);
  if (!verbatim) {
    const bool user = target == domain::MemoryTarget::User;
    // The user file accepts just its fixed limit, whereas the memory file takes the caller's as
    // long as it is not zero.
    if ((user && limit != kUserMemoryCharacterLimit) || (!user && limit == 0)) {
      return std::unexpected(mind_error(Kind::InvalidMemoryLimit));
    }
    const domain::MemoryLedger ledger = domain::MemoryLedger::from_text(text);
    const std::uint64_t count = ledger.character_count();
    // A count equal to the limit passes. With a limit of 1000, a count of 1005 is refused and the
    // error carries both numbers.
    if (count > limit) return std::unexpected(AgentMindError::over_budget(count, limit));
    stored = ledger.to_text();
    // Tested again because the ledger's output can be longer than its input, and because the limit
    // above counts characters while this one counts bytes.
    if (stored.size() > kMemoryFileMaxBytes) return std::unexpected(mind_error(Kind::TooLarge));
  }
  auto home = VZ_TRY(ensure_home(agent));
  const std::string_view file = target == domain::MemoryTarget::Memory ? kMemoryFile : kUserFile;
  auto current = VZ_TRY(files_.read_existing_utf8_for_overwrite(kMemoryFileMaxBytes, home.home_dir, file));
  if (current.revision != expected_revision) return std::unexpected(mind_error(Kind::Conflict));
  VZ_TRY(files_.atomic_replace(home.home_dir, file, stored, std::move(current)));
  return stored;
}

MindResult<SkillEntries> AgentMindDisk::skill_entries(const DirectoryGuard& skills) const {
  // Listed up to the sweep's cap, so that folders without SKILL.md can be
  // left out of the count; only a listing past 512 pays for the probes.
  auto listing = files_.list_directory_bounded(skills.fd.get(), kTombstoneSweepCap);
  if (!listing) return std::unexpected(AgentMindError::io(listing.error().os_error));
  SkillEntries entries{std::move(listing->names), listing->truncated};
  // A listing cut off at the sweep's cap is over the limit without further counting, and one
  // within the skills cap needs no probes.
  if (entries.over_limit || entries.names.size() <= kSkillsListingCap) return entries;
  // Recounts without the folders that lack SKILL.md. Of 520 names, 10 such folders leave 510,
  // which is within 512; with 5 of them 515 remain and the listing is over. The returned names
  // still include the empty folders.
  std::size_t counted = 0;
  for (const std::string& name : entries.names) {
    bool empty_skill_folder = false;
    // Tombstones and names that are not skill ids are not probed and count towards the limit, as
    // does a folder that cannot be opened.
    if (core::is_valid_utf8(name) && !name.starts_with(kTombstonePrefix) && domain::normalize_skill_id(name)) {
      if (auto folder = files_.open_directory_relative(skills, name, true)) {
        empty_skill_folder = files_.entry_metadata(folder->fd.get(), kSkillFile) == -ENOENT;
      }
    }
    if (!empty_skill_folder) ++counted;
  }
  entries.over_limit = counted > kSkillsListingCap;
  return entries;
}

// Decides which folder stands for a normalized id by normalizing the folder names too. One exact
// match is Present, and one match spelled differently is NonCanonical. Two or more matches are
// Ambiguous, even if one of them is exact, since there is no telling which the caller means.
MindResult<SkillDirectoryState> AgentMindDisk::skill_directory_state(const DirectoryGuard& skills,
                                                                     std::string_view id) const {
  auto entries = VZ_TRY(skill_entries(skills));
  if (entries.over_limit) return std::unexpected(mind_error(Kind::TooManySkills));
  std::vector<std::string> matches;
  for (const std::string& name : entries.names) {
    if (!core::is_valid_utf8(name) || name.starts_with(kTombstonePrefix)) continue;
    auto normalized = domain::normalize_skill_id(name);
    if (normalized && *normalized == id) matches.push_back(name);
  }
  if (matches.empty()) return SkillDirectoryState{SkillDirectoryKind::Missing, {}};
  if (matches.size() > 1) return SkillDirectoryState{SkillDirectoryKind::Ambiguous, {}};
  if (matches.front() == id) return SkillDirectoryState{SkillDirectoryKind::Present, matches.front()};
  return SkillDirectoryState{SkillDirectoryKind::NonCanonical, {}};
}

// Only a missing entry means false. Another failure is passed on, because taking it for absence
// would send a write down the path for new files.
MindResult<bool> AgentMindDisk::file_exists(const DirectoryGuard& skill) const {
  const int probe = files_.entry_metadata(skill.fd.get(), kSkillFile);
  if (probe == 0) return true;
  if (probe == -ENOENT) return false;
  return std::unexpected(AgentMindError::io(-probe));
}

// Adds up the SKILL.md sizes of the other skills and the new text, and refuses a sum above the
// total limit. The skill being replaced is left out because its old text goes away: with others of
// 300 and 200 bytes and a new text of 100, the sum is 600.
MindResult<void> AgentMindDisk::ensure_skill_write_capacity(const DirectoryGuard& skills,
                                                            std::optional<std::string_view> replaced,
                                                            std::uint64_t new_length) const {
  auto entries = VZ_TRY(skill_entries(skills));
  if (entries.over_limit) return std::unexpected(mind_error(Kind::TooManySkills));
  std::uint64_t total = new_length;
  for (const std::string& name : entries.names) {
    if (!core::is_valid_utf8(name) || name.starts_with(kTombstonePrefix)) continue;
    auto normalized = domain::normalize_skill_id(name);
    if (!normalized || (replaced && *normalized == *replaced)) continue;
    auto folder = files_.open_directory_relative(skills, name, true);
    if (!folder) continue;
    const int probe = files_.entry_metadata(folder->fd.get(), kSkillFile);
    if (probe == -ENOENT) continue;
    if (probe < 0) return std::unexpected(AgentMindError::io(-probe));
    auto opened = files_.open_regular_file_relative(*folder, kSkillFile);
    if (!opened) continue;
    // Unsigned addition wraps round, so a sum smaller than before means overflow. A total 5 below
    // the maximum plus 10 would wrap to 4; it is pinned to the maximum instead, which the limit
    // check refuses.
    total = total + opened->len < total ? UINT64_MAX : total + opened->len;
  }
  if (total > kSkillTextTotalMaxBytes) return std::unexpected(mind_error(Kind::TooLarge));
  return {};
}

// The revision tells the two uses apart: without one the skill must not exist yet, with one it
// must exist and match. Everything else ends in a conflict, so neither use can silently replace a
// text the caller has not seen.
MindResult<void> AgentMindDisk::write_skill(const core::Uuid& agent, std::string_view raw_id, std::string_view text,
                                            std::optional<std::string_view> expected_revision) const {
  auto id = VZ_TRY(normalized_skill_id(raw_id));
  if (expected_revision && !is_revision_text(*expected_revision)) return std::unexpected(mind_error(Kind::Conflict));
  if (auto valid = validate_skill_text(id, text); !valid) return valid;
  auto home = VZ_TRY(ensure_home(agent));
  auto state = VZ_TRY(skill_directory_state(home.skills_dir, id));
  switch (state.kind) {
    case SkillDirectoryKind::NonCanonical:
    case SkillDirectoryKind::Ambiguous: return std::unexpected(mind_error(Kind::Conflict));
    case SkillDirectoryKind::Missing: {
      if (expected_revision) return std::unexpected(mind_error(Kind::Conflict));
      // Asked before the folder is made, so a refusal for lack of room leaves no empty folder
      // behind.
      if (auto room = ensure_skill_write_capacity(home.skills_dir, std::nullopt, text.size()); !room) return room;
      const auto folder = VZ_TRY(files_.ensure_private_child_directory(home.skills_dir, id));
      return files_.atomic_write_relative(folder, kSkillFile, text, nullptr);
    }
    case SkillDirectoryKind::Present: break;
  }
  auto folder = VZ_TRY(files_.open_child(home.skills_dir, id));
  auto exists = VZ_TRY(file_exists(folder));
  // The folder is there without its file, so this is still a creation, and a revision cannot refer
  // to anything.
  if (!exists) {
    if (expected_revision) return std::unexpected(mind_error(Kind::Conflict));
    if (auto room = ensure_skill_write_capacity(home.skills_dir, id, text.size()); !room) return room;
    return files_.atomic_write_relative(folder, kSkillFile, text, nullptr);
  }
  if (!expected_revision) return std::unexpected(mind_error(Kind::Conflict));
  auto current = VZ_TRY(files_.read_existing_utf8_for_overwrite(domain::kSkillFileMaxBytes, folder, kSkillFile));
  if (current.revision != *expected_revision) return std::unexpected(mind_error(Kind::Conflict));
  // Blank text may replace blank text but not real content, so an empty edit cannot wipe a skill;
  // remove_skill is the way to do that.
  if (is_blank(text) && !is_blank(current.text)) return std::unexpected(mind_error(Kind::EmptySkillOverwrite));
  if (auto room = ensure_skill_write_capacity(home.skills_dir, id, text.size()); !room) return room;
  return files_.atomic_replace(folder, kSkillFile, text, std::move(current));
}

// Returns true when this call wrote the file and false when a skill was already there, whose text
// is then left untouched and not compared with the new one.
MindResult<bool> AgentMindDisk::install_skill_if_absent(const core::Uuid& agent, std::string_view raw_id,
                                                        std::string_view text) const {
  auto id = VZ_TRY(normalized_skill_id(raw_id));
  VZ_TRY(validate_skill_text(id, text));
  auto home = VZ_TRY(ensure_home(agent));
  auto state = VZ_TRY(skill_directory_state(home.skills_dir, id));
  if (state.kind == SkillDirectoryKind::NonCanonical || state.kind == SkillDirectoryKind::Ambiguous) {
    return std::unexpected(mind_error(Kind::Conflict));
  }
  // Just a starting value: one of the two branches below assigns the real folder or the real
  // error.
  MindResult<DirectoryGuard> folder = std::unexpected(mind_error(Kind::Io));
  if (state.kind == SkillDirectoryKind::Missing) {
    VZ_TRY(ensure_skill_write_capacity(home.skills_dir, std::nullopt, text.size()));
    folder = files_.ensure_private_child_directory(home.skills_dir, id);
  } else {
    folder = files_.open_child(home.skills_dir, id);
  }
  if (!folder) return std::unexpected(folder.error());
  auto exists = VZ_TRY(file_exists(*folder));
  // Comes before the second capacity check, so an installed skill answers false even when there is
  // no room for the new text.
  if (exists) return false;
  // A folder that was already present has not had its capacity check yet. The check above ran only
  // for a missing one, before creating it.
  VZ_TRY(ensure_skill_write_capacity(home.skills_dir, id, text.size()));
  auto written = files_.atomic_write_relative(*folder, kSkillFile, text, nullptr);
  if (written) return true;
  // Another writer created the file after the check above. That gives the same answer as finding
  // it there in the first place.
  if (written.error().is_os(EEXIST)) return false;
  return std::unexpected(written.error());
}

MindResult<bool> AgentMindDisk::remove_skill(const core::Uuid& agent, std::string_view raw_id,
                                             std::string_view expected_revision) const {
  auto id = VZ_TRY(normalized_skill_id(raw_id));
  if (!is_revision_text(expected_revision)) return std::unexpected(mind_error(Kind::Conflict));
  auto home = VZ_TRY(ensure_home(agent));
  // Clears what an earlier removal of this skill left behind. If the folder itself is gone, the
  // result of the sweep is the answer, so repeating a half-finished removal can still return true.
  const bool swept = VZ_TRY(files_.sweep_component_tombstones(home.skills_dir, id));
  auto state = VZ_TRY(skill_directory_state(home.skills_dir, id));
  if (state.kind == SkillDirectoryKind::NonCanonical || state.kind == SkillDirectoryKind::Ambiguous) {
    return std::unexpected(mind_error(Kind::Conflict));
  }
  if (state.kind == SkillDirectoryKind::Missing) return swept;
  auto folder = VZ_TRY(files_.open_child(home.skills_dir, id));
  auto current = VZ_TRY(files_.read_existing_utf8_for_overwrite(domain::kSkillFileMaxBytes, folder, kSkillFile));
  if (current.revision != expected_revision) return std::unexpected(mind_error(Kind::Conflict));
  // Ties the removal to the file just read and to the identity of the opened folder. It holds a
  // pointer to current, which must stay alive until the call below returns.
  const TombstoneExpectation expectation{std::string(kSkillFile), &current, folder.identity()};
  VZ_TRY(files_.tombstone_directory(id, home.skills_dir, &expectation));
  return true;
}

// Needs the folder under its exact normalized name. A missing skill is answered with a conflict,
// just like an ambiguous one.
MindResult<LearnedSkillDocument> AgentMindDisk::load_skill(const core::Uuid& agent, std::string_view raw_id) const {
  auto id = VZ_TRY(normalized_skill_id(raw_id));
  auto home = VZ_TRY(ensure_home(agent));
  auto state = VZ_TRY(skill_directory_state(home.skills_dir, id));
  if (state.kind != SkillDirectoryKind::Present) return std::unexpected(mind_error(Kind::Conflict));
  auto folder = VZ_TRY(files_.open_child(home.skills_dir, id));
  auto read = files_.read_regular_utf8(domain::kSkillFileMaxBytes, folder, kSkillFile);
  if (!read) return std::unexpected(AgentMindError::io_other("dirfd read failed: " + read.error().error.debug_text()));
  auto skill = domain::LearnedSkill::from_source_ref(id, read->text, read->modified_at_unix_ms);
  if (!skill) return std::unexpected(skill_refusal_error(skill.error()));
  // The text is moved out last, after the parser has read it.
  return LearnedSkillDocument{std::move(*skill), std::move(read->text), 1};
}

// Deletes the home and returns whether there was something to delete: true for an existing home,
// false for a repeated call that finds neither home nor leftovers. It does not consult the
// forgotten set, so a deletion that failed can be tried again.
MindResult<bool> AgentMindDisk::forget(const core::Uuid& agent) const {
  VZ_TRY(root_check());
  {
    std::lock_guard lock(forgotten_mutex_);
    // Marked before the deletion, so ensure_home refuses the agent from here on. The mark stays
    // when a later step fails.
    forgotten_.insert(agent);
  }
  const std::string name = home_name(agent);
  // No expectation is passed, since the whole home goes whatever it contains. An unsuccessful
  // cleanup is turned into an error here.
  auto tombstone_home = [&]() -> MindResult<void> {
    auto cleaned = VZ_TRY(files_.tombstone_directory(name, agents_, nullptr));
    if (!cleaned) return std::unexpected(mind_error(Kind::Unreadable));
    return {};
  };
  int probe = files_.entry_metadata(agents_.fd.get(), name);
  if (probe < 0 && probe != -ENOENT) return std::unexpected(AgentMindError::io(-probe));
  bool existed = probe == 0;
  if (existed) {
    VZ_TRY(tombstone_home());
  }
  // Runs even when the home was already absent, to clear the remains of an earlier deletion that
  // was interrupted.
  bool swept = VZ_TRY(files_.sweep_component_tombstones(agents_, name));
  probe = files_.entry_metadata(agents_.fd.get(), name);
  if (probe == -ENOENT) return existed || swept;
  if (probe < 0) return std::unexpected(AgentMindError::io(-probe));
  // Something made the home again meanwhile.
  probe = files_.entry_metadata(agents_.fd.get(), name);
  if (probe < 0 && probe != -ENOENT) return std::unexpected(AgentMindError::io(-probe));
  if (probe == 0) {
    existed = true;
    VZ_TRY(tombstone_home());
  }
  swept = VZ_TRY(files_.sweep_component_tombstones(agents_, name));
  probe = files_.entry_metadata(agents_.fd.get(), name);
  // There is just one second attempt. A home that is back again after it is reported as a
  // conflict, so the method cannot loop against something that keeps recreating the folder.
  if (probe == 0) return std::unexpected(mind_error(Kind::Conflict));
  if (probe != -ENOENT) return std::unexpected(AgentMindError::io(-probe));
  return existed || swept;
}

}  // namespace vz::agents
