/*
 * Exercises AgentMindDisk against a real temporary folder, checking both what its calls answer and
 * what is then found on disk. The fixture opens one disk object per test and works on a single
 * fixed Agent. State is set up either through the disk's own writers or by planting files behind
 * its back, and is then read back as a snapshot. A revision ties the steps together: a replacement
 * or removal has to pass the hash of the text stored at that moment, so the order of calls within
 * a test matters.
 */
#include "agents/mind/agent_mind_disk.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vz::agents {
namespace {

namespace fs = std::filesystem;
using Kind = AgentMindErrorKind;
using domain::MemoryTarget;

// The revision that MEMORY.md and USER.md carry while they are empty. The first write to either
// file of a fresh home must pass it as the expected revision.
const std::string kEmptyRevision = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Writes straight to the file system, past the limits and revision checks of AgentMindDisk, so a
// test can build states the disk's own writers refuse. Missing parent folders are created and an
// existing file is replaced whole.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The padding follows the closing marker, so the size is 30 bytes plus the name plus the padding:
// skill_text("s0") is 32 bytes. The size tests below depend on this.
std::string skill_text(std::string_view name, std::size_t padding = 0) {
  return "---\nname: " + std::string(name) + "\ndescription: d\n---\n" + std::string(padding, 'x');
}

// lstat reports on a link itself, not on its target. Only the permission bits are kept; if the
// call fails, the zeroed struct gives 0, which equals none of the modes expected here.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class AgentMindDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = AgentMindDisk::open(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
    disk_ = std::move(*opened);
  }
  fs::path home() const { return disk_->agents_path() / AgentMindDisk::home_name(agent_); }
  fs::path skills() const { return home() / "skills"; }
  // Also creates the home when it does not exist yet, so tests call it first even when they ignore
  // the result. Passing a previous snapshot lets the refresh fall back on it for what it cannot
  // read. A failed read is recorded and an empty snapshot returned, so the test runs on.
  AgentMindSnapshot fresh(const AgentMindSnapshot* previous = nullptr) {
    auto read = disk_->refresh(agent_, previous);
    EXPECT_TRUE(read.has_value()) << read.error().debug_text();
    return read.value_or(AgentMindSnapshot{});
  }
  // Success maps to BackgroundTask, a kind no test here expects, so a call that succeeds by
  // surprise fails the comparison instead of reading an absent error.
  Kind kind_of(const MindResult<void>& result) { return result ? Kind::BackgroundTask : result.error().kind; }

  // Declared before disk_, so it is destroyed after it: the fixture's hold on the disk and its
  // open folders ends before the temporary folder object goes away.
  vz::testing::TempDir dir_;
  std::shared_ptr<AgentMindDisk> disk_;
  core::Uuid agent_ = *core::Uuid::parse("6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40");
};

TEST_F(AgentMindDiskTest, AFreshHomeIsPrivateAndReadsEmpty) {
  const AgentMindSnapshot snapshot = fresh();
  EXPECT_EQ(home().filename(), "6F1C2A9E-0D3B-4C1A-9A57-3E2F8B1D7C40");
  EXPECT_EQ(mode_of(disk_->agents_path()), 0700u);
  EXPECT_EQ(mode_of(home()), 0700u);
  EXPECT_EQ(mode_of(skills()), 0700u);
  EXPECT_EQ(mode_of(home() / "work"), 0700u);
  EXPECT_EQ(mode_of(home() / "MEMORY.md"), 0600u);
  EXPECT_EQ(mode_of(home() / "USER.md"), 0600u);
  const core::Json json = to_json(snapshot);
  // The whole text is compared, so key order counts as well. The two times differ from run to run
  // and are taken from the snapshot; dereferencing them relies on both files having been read.
  EXPECT_EQ(json.dump(),
            R"({"schemaVersion":1,"agentId":"6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40","memory":"","user":"","skills":[],)"
            R"("memoryUpdatedAtUnixMs":)" +
                std::to_string(*snapshot.memory_updated_at_unix_ms) + R"(,"userUpdatedAtUnixMs":)" +
                std::to_string(*snapshot.user_updated_at_unix_ms) + R"(,"memoryRevision":")" + kEmptyRevision +
                R"(","userRevision":")" + kEmptyRevision + R"(","readIssues":[]})");
  EXPECT_EQ(disk_->ensure_home(core::Uuid()).error().kind, Kind::InvalidAgent);
}

TEST_F(AgentMindDiskTest, MemoryWritesAreNormalizedBudgetedAndCompareAndSwapped) {
  fresh();
  // Three entries parted by lines holding only the section sign. The blank one is dropped and the
  // last is trimmed, which leaves "a" and "b" with one separator.
  auto stored = disk_->write_memory(agent_, MemoryTarget::Memory, "a\n\u00a7\n   \n\u00a7\n  b  ", kEmptyRevision, false,
                                    2'200);
  ASSERT_TRUE(stored.has_value()) << stored.error().debug_text();
  EXPECT_EQ(*stored, "a\n\u00a7\nb");
  EXPECT_EQ(vz::testing::read_file(home() / "MEMORY.md"), "a\n\u00a7\nb");
  // The old revision no longer matches; a malformed one never does.
  EXPECT_EQ(disk_->write_memory(agent_, MemoryTarget::Memory, "c", kEmptyRevision, false, 2'200).error().kind,
            Kind::Conflict);
  std::string upper = sha256_revision(*stored);
  std::ranges::transform(upper, upper.begin(), ::toupper);
  EXPECT_EQ(disk_->write_memory(agent_, MemoryTarget::Memory, "c", upper, false, 2'200).error().kind, Kind::Conflict);

  const std::string at_limit(1'375, 'u');
  ASSERT_TRUE(disk_->write_memory(agent_, MemoryTarget::User, at_limit, kEmptyRevision, false, 1'375).has_value());
  const std::string revision = sha256_revision(at_limit);
  // 1,375 characters fit exactly and one more does not. The error carries the count reached and
  // the limit, here 1,376 and 1,375.
  EXPECT_EQ(disk_->write_memory(agent_, MemoryTarget::User, at_limit + "u", revision, false, 1'375).error(),
            AgentMindError::over_budget(1'376, 1'375));
  // A limit of 2,200 is fine for MEMORY.md but above the fixed 1,375 for USER.md, so the limit
  // itself is refused although "short" would fit.
  EXPECT_EQ(disk_->write_memory(agent_, MemoryTarget::User, "short", revision, false, 2'200).error().kind,
            Kind::InvalidMemoryLimit);
  // The revision passed belongs to USER.md and would not match MEMORY.md, yet the answer names the
  // limit: the limit is checked before the revision.
  EXPECT_EQ(disk_->write_memory(agent_, MemoryTarget::Memory, "short", revision, false, 0).error().kind,
            Kind::InvalidMemoryLimit);
  // Verbatim: stored byte for byte, whatever its length in characters.
  const std::string raw = "  " + std::string(2'000, 'v') + "\n\n";
  // 2,004 characters with a limit of 0 are accepted, since a verbatim write ignores the character
  // limit. The byte limit still holds, as the 262,145 bytes further down show.
  ASSERT_TRUE(disk_->write_memory(agent_, MemoryTarget::User, raw, revision, true, 0).has_value());
  EXPECT_EQ(vz::testing::read_file(home() / "USER.md"), raw);
  EXPECT_EQ(disk_->write_memory(agent_, MemoryTarget::User, std::string(262'145, 'v'), sha256_revision(raw), true, 0)
                .error()
                .kind,
            Kind::TooLarge);
}

TEST_F(AgentMindDiskTest, SkillsAreCreatedReplacedOnlyWithTheirRevisionAndRemovedByTombstone) {
  ASSERT_TRUE(disk_->write_skill(agent_, "research", skill_text("Research"), std::nullopt).has_value());
  EXPECT_EQ(mode_of(skills() / "research"), 0700u);
  EXPECT_EQ(mode_of(skills() / "research" / "SKILL.md"), 0600u);
  // Without an expected revision the call may only create, so an existing skill is a conflict and
  // keeps its text.
  EXPECT_EQ(kind_of(disk_->write_skill(agent_, "research", skill_text("Again"), std::nullopt)), Kind::Conflict);
  const std::string revision = sha256_revision(skill_text("Research"));
  // The revision is the current one, so only the blank text can be the reason for the refusal.
  // Nothing is written, which is why the same revision still works for the replacement two calls
  // later.
  EXPECT_EQ(kind_of(disk_->write_skill(agent_, "research", "  \n", revision)), Kind::EmptySkillOverwrite);
  EXPECT_EQ(kind_of(disk_->write_skill(agent_, "missing", skill_text("M"), revision)), Kind::Conflict);
  ASSERT_TRUE(disk_->write_skill(agent_, "research", skill_text("Better"), revision).has_value());

  auto loaded = disk_->load_skill(agent_, "research");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->skill.name, "Better");
  EXPECT_EQ(loaded->text, skill_text("Better"));
  EXPECT_EQ(disk_->load_skill(agent_, "absent").error().kind, Kind::Conflict);

  // This is the hash of the text before the replacement. A removal needs the current one, so that
  // it cannot delete a change its caller has not seen.
  EXPECT_EQ(disk_->remove_skill(agent_, "research", revision).error().kind, Kind::Conflict);
  auto removed = disk_->remove_skill(agent_, "research", sha256_revision(skill_text("Better")));
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(*removed);
  // Empty means that the tombstone the removal goes through is gone too, not just the skill's own
  // folder.
  EXPECT_TRUE(fs::is_empty(skills()));
  // A missing skill: removed only when old tombstones were swept.
  auto again = disk_->remove_skill(agent_, "research", revision);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  // Plants a tombstone as an interrupted removal could leave it. The skill itself is absent, so
  // the true answer comes from the sweep alone.
  fs::create_directories(skills() / (*tombstone_prefix_for("research") + std::string(32, '0')));
  EXPECT_TRUE(*disk_->remove_skill(agent_, "research", revision));

  auto installed = disk_->install_skill_if_absent(agent_, "keep", skill_text("Keep"));
  ASSERT_TRUE(installed.has_value());
  EXPECT_TRUE(*installed);
  // An existing skill is no error for an install: the answer is false and the stored text stays as
  // it was.
  EXPECT_FALSE(*disk_->install_skill_if_absent(agent_, "keep", skill_text("Other")));
  EXPECT_EQ(vz::testing::read_file(skills() / "keep" / "SKILL.md"), skill_text("Keep"));
}

// Needs a case-sensitive file system, because "Research" and "research" must exist side by side,
// and one that accepts a name that is not UTF-8.
TEST_F(AgentMindDiskTest, NonCanonicalAmbiguousAndEmptySkillFolders) {
  fresh();
  put(skills() / "Research" / "SKILL.md", skill_text("Upper"));
  const std::string revision = sha256_revision(skill_text("Upper"));
  // The revision matches the stored text, so the conflict comes from the folder's spelling alone.
  // Writing, removing and loading all refuse such a folder, while the snapshot still lists it
  // under the lower-case id and adds an issue.
  EXPECT_EQ(kind_of(disk_->write_skill(agent_, "research", skill_text("x"), revision)), Kind::Conflict);
  EXPECT_EQ(disk_->remove_skill(agent_, "research", revision).error().kind, Kind::Conflict);
  EXPECT_EQ(disk_->load_skill(agent_, "research").error().kind, Kind::Conflict);
  AgentMindSnapshot snapshot = fresh();
  ASSERT_EQ(snapshot.skills.size(), 1u);
  EXPECT_EQ(snapshot.skills[0].id, "research");
  EXPECT_EQ(snapshot.read_issues, (std::vector<ReadIssue>{{ReadIssueCode::SkillCaseNonCanonical, "research", {}}}));

  put(skills() / "research" / "SKILL.md", skill_text("Lower"));
  snapshot = fresh();
  // Both folders now claim the id "research". Neither is chosen: the skill leaves the snapshot and
  // one issue stands for the pair.
  EXPECT_TRUE(snapshot.skills.empty());
  EXPECT_EQ(snapshot.read_issues, (std::vector<ReadIssue>{{ReadIssueCode::SkillPathRejected, "research", {}}}));
  EXPECT_EQ(kind_of(disk_->write_skill(agent_, "research", skill_text("x"), std::nullopt)), Kind::Conflict);

  // A folder without SKILL.md names no skill, but the snapshot shows it; a
  // create fills it, and until then a removal cannot read it.
  fs::remove_all(skills());
  fs::create_directories(skills() / "empty");
  snapshot = fresh();
  EXPECT_EQ(snapshot.read_issues, (std::vector<ReadIssue>{{ReadIssueCode::SkillUnreadable, "empty", {}}}));
  EXPECT_EQ(disk_->remove_skill(agent_, "empty", kEmptyRevision).error().kind, Kind::Unreadable);
  ASSERT_TRUE(disk_->write_skill(agent_, "empty", skill_text("Filled"), std::nullopt).has_value());
  EXPECT_EQ(fresh().skills.size(), 1u);

  // Names that are no skill id, or not UTF-8, are rejected; the rest is read.
  put(skills() / "bad\xff" / "SKILL.md", skill_text("x"));
  // Upper case alone does not disqualify a folder, as "Research" showed. CON is a reserved device
  // name on Windows.
  put(skills() / "CON" / "SKILL.md", skill_text("x"));
  snapshot = fresh();
  EXPECT_EQ(snapshot.skills.size(), 1u);
  // Neither name yields a skill id, so the two issues carry none and compare equal; hence a count
  // and not a lookup.
  EXPECT_EQ(std::ranges::count(snapshot.read_issues, ReadIssue{ReadIssueCode::SkillPathRejected, {}, {}}), 2);
}

TEST_F(AgentMindDiskTest, FiveHundredTwelveEntriesAreTheLimitAndEmptySkillFoldersDoNotCount) {
  fresh();
  // 511 plain files count as entries although they hold no skill. The three hollow folders do not,
  // so "new" becomes entry 512 and is still accepted.
  for (int i = 0; i < 511; ++i) put(skills() / ("stray-" + std::to_string(i)), "");
  for (int i = 0; i < 3; ++i) fs::create_directories(skills() / ("hollow-" + std::to_string(i)));
  ASSERT_TRUE(disk_->write_skill(agent_, "new", skill_text("New"), std::nullopt).has_value());
  EXPECT_EQ(disk_->load_skill(agent_, "new")->skill.name, "New");

  const AgentMindSnapshot before = fresh();
  ASSERT_EQ(before.skills.size(), 1u);
  put(skills() / "stray-511", "");  // the 513th counted entry
  EXPECT_EQ(kind_of(disk_->write_skill(agent_, "other", skill_text("O"), std::nullopt)), Kind::TooManySkills);
  EXPECT_EQ(disk_->install_skill_if_absent(agent_, "other", skill_text("O")).error().kind, Kind::TooManySkills);
  EXPECT_EQ(disk_->load_skill(agent_, "new").error().kind, Kind::TooManySkills);
  // The revision is not that of "new", yet the answer is TooManySkills: over the limit, the call
  // is refused before revisions are compared.
  EXPECT_EQ(disk_->remove_skill(agent_, "new", kEmptyRevision).error().kind, Kind::TooManySkills);
  // With too many entries the skill list is carried over from the previous snapshot, and a single
  // issue without an id reports it.
  const AgentMindSnapshot after = fresh(&before);
  EXPECT_EQ(after.skills, before.skills);
  EXPECT_EQ(after.read_issues, (std::vector<ReadIssue>{{ReadIssueCode::SkillsTruncated, {}, {}}}));
}

TEST_F(AgentMindDiskTest, EightMebibytesOfSkillTextInAll) {
  // Eight skills of 1 MiB: exactly the total allowed.
  const std::size_t header = skill_text("s0").size();
  // The ids all have two characters, so the header measured for "s0" fits each of them: 32 bytes
  // plus 1,048,544 of padding make 1,048,576. Eight of these reach 8,388,608 bytes, and even the
  // 32 bytes of "s8" are then too many.
  for (int i = 0; i < 8; ++i) {
    const std::string id = "s" + std::to_string(i);
    ASSERT_TRUE(disk_->write_skill(agent_, id, skill_text(id, 1'048'576 - header), std::nullopt).has_value()) << i;
  }
  EXPECT_EQ(kind_of(disk_->write_skill(agent_, "s8", skill_text("s8"), std::nullopt)), Kind::TooLarge);
  // Replacing counts the others and the new text, never the old one.
  const std::string old = skill_text("s0", 1'048'576 - header);
  // The new text has the same length as the old but another last byte. Seven other skills plus
  // this one give exactly 8 MiB; counting the old text as well would give 9 MiB and a refusal.
  ASSERT_TRUE(disk_->write_skill(agent_, "s0", skill_text("s0", 1'048'576 - header - 1) + "y", sha256_revision(old))
                  .has_value());
  EXPECT_EQ(fresh().skills.size(), 8u);
}

TEST_F(AgentMindDiskTest, ARefreshStopsAtEightMebibytesAndKeepsWhatItCannotRead) {
  const AgentMindSnapshot empty = fresh();
  for (int i = 0; i < 20; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "k%02d", i);
    // Each file has 500,033 bytes. Sixteen make 8,000,528, below the total of 8,388,608; a
    // seventeenth would make 8,500,561. The refresh therefore keeps 16 and reports the remaining
    // four with one issue.
    put(skills() / id / "SKILL.md", skill_text(id, 500'000));
  }
  const AgentMindSnapshot first = fresh();
  EXPECT_EQ(first.skills.size(), 16u);
  ASSERT_EQ(first.read_issues.size(), 1u);
  EXPECT_EQ(first.read_issues[0].code, ReadIssueCode::SkillsTruncated);
  ASSERT_TRUE(first.read_issues[0].skill_id.has_value());
  // With a previous snapshot the list is the previous one.
  EXPECT_TRUE(fresh(&empty).skills.empty());

  fs::remove_all(skills());
  fs::create_directories(skills());
  put(skills() / "big" / "SKILL.md", skill_text("big"));
  const AgentMindSnapshot good = fresh();
  const std::string oversized = skill_text("big", 1'048'577);
  put(skills() / "big" / "SKILL.md", oversized);
  put(home() / "MEMORY.md", std::string(262'145, 'm'));
  // Both files are now over their size limits, so the snapshot keeps the earlier text and
  // revision. The issues carry the hash of the oversized bytes on disk, which differs from the
  // revision that is kept.
  const AgentMindSnapshot kept = fresh(&good);
  EXPECT_EQ(kept.skills, good.skills);
  EXPECT_EQ(kept.memory_revision, good.memory_revision);
  EXPECT_EQ(kept.read_issues,
            (std::vector<ReadIssue>{{ReadIssueCode::MemoryUnreadable, {}, sha256_revision(std::string(262'145, 'm'))},
                                    {ReadIssueCode::SkillInvalid, "big", sha256_revision(oversized)}}));
  const AgentMindSnapshot without = fresh();
  EXPECT_EQ(without.memory, "");
  // With nothing to fall back on, the text is empty but revision and time are absent. That tells
  // an unreadable file from an empty one, which does have a revision.
  EXPECT_FALSE(without.memory_revision.has_value());
  EXPECT_FALSE(without.memory_updated_at_unix_ms.has_value());

  // An unsafe memory file fails the refresh instead.
  fs::remove(home() / "MEMORY.md");
  // The target is a regular file in the same home, and the link is still refused. Unlike an
  // oversized file, this yields no snapshot at all.
  fs::create_symlink(home() / "USER.md", home() / "MEMORY.md");
  EXPECT_EQ(disk_->refresh(agent_, nullptr).error().kind, Kind::UnsafePath);
}

TEST_F(AgentMindDiskTest, SkillsSortByNameIgnoringCaseThenById) {
  // There is no refresh beforehand: the planted files create the home, so the refresh has to open
  // existing folders. "Alpha" and "alpha" tie when case is ignored, so the ids "a" and "c" decide,
  // and "beta" comes last.
  put(skills() / "b" / "SKILL.md", skill_text("beta"));
  put(skills() / "a" / "SKILL.md", skill_text("Alpha"));
  put(skills() / "c" / "SKILL.md", skill_text("alpha"));
  const AgentMindSnapshot snapshot = fresh();
  ASSERT_EQ(snapshot.skills.size(), 3u);
  EXPECT_EQ(snapshot.skills[0].id, "a");
  EXPECT_EQ(snapshot.skills[1].id, "c");
  EXPECT_EQ(snapshot.skills[2].id, "b");
}

// The forgotten ids are held in the disk object, so the refusals below last as long as that object
// does.
TEST_F(AgentMindDiskTest, ForgettingRemovesTheHomeForTheRestOfTheProcess) {
  const core::Uuid never = core::Uuid::v4();
  EXPECT_FALSE(*disk_->forget(never));
  ASSERT_TRUE(disk_->write_skill(agent_, "research", skill_text("R"), std::nullopt).has_value());
  put(home() / "work" / "deep" / "file", "x");
  auto forgotten = disk_->forget(agent_);
  ASSERT_TRUE(forgotten.has_value()) << forgotten.error().debug_text();
  EXPECT_TRUE(*forgotten);
  // The nested work folder and the skill went with the home, and no tombstone stays behind in
  // Agents/.
  EXPECT_TRUE(fs::is_empty(disk_->agents_path()));
  EXPECT_EQ(disk_->ensure_home(agent_).error().kind, Kind::InvalidAgent);
  EXPECT_EQ(disk_->refresh(agent_, nullptr).error().kind, Kind::InvalidAgent);
  EXPECT_EQ(disk_->existing_home(agent_).error().kind, Kind::Unreadable);
  // False means there was no home to remove, the same answer as for an Agent that never had one.
  EXPECT_FALSE(*disk_->forget(agent_));
}

TEST(AgentMindDiskOpen, TheRootMustBeARealFolder) {
  vz::testing::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The link is the last part of the path here and is refused even though it leads to a real
  // folder. A missing root is a different error and is not created.
  EXPECT_EQ(AgentMindDisk::open(dir / "link").error().kind, AgentMindErrorKind::UnsafePath);
  EXPECT_EQ(AgentMindDisk::open(dir / "missing").error().kind, AgentMindErrorKind::Io);
  // A link further up the path is resolved to its real folder first.
  auto opened = AgentMindDisk::open(dir / "link" / ".");
  ASSERT_TRUE(opened.has_value());
  // The disk reports the resolved path. The expected side is made canonical as well, since the
  // temporary folder may itself be reached through a link.
  EXPECT_EQ((*opened)->agents_path(), fs::canonical(dir / "real") / "Agents");
}

}  // namespace
}  // namespace vz::agents
