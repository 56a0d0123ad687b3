/*
 * Runs the migration of older agent home folders on real files and reads the result back through
 * the agent mind service. The journal's agent_ids map links a folder's UUID to an agent, and the
 * migration uses it to tell carried homes from orphaned ones. Each test lays out folders under
 * mac_, calls migrate() and compares counts and reasons with what the agent then holds. Since
 * journal_, the database and minds_ live as long as the test, a second migrate() acts as a rerun
 * over the first one's results.
 */
#include "import/legacy_swift_migration/profile_items/agent_homes.hpp"

#include <fmt/format.h>

#include "agents/mind/agent_mind.hpp"
#include "import/legacy_swift_migration/profile_test_support.hpp"
#include "persistence/agents/agent_store.hpp"

namespace vz::import::legacy_swift_migration::testing::agent_homes_cases {
namespace {

using Reason = MigrationReason;
using Reasons = std::map<Reason, std::uint32_t>;

// Three states of a home: kAda maps to a stored agent, kGone maps to an id no agent has, and
// kStranger is not in the map at all. The last two both count as HomeOrphaned.
constexpr std::string_view kAda = "a1000000-0000-4000-8000-000000000001";
constexpr std::string_view kGone = "a1000000-0000-4000-8000-000000000002";
constexpr std::string_view kStranger = "a1000000-0000-4000-8000-000000000003";
constexpr std::string_view kReview = "---\nname: Review\n---\nRead the diff first.\n";

class Homes : public ProfileFixture {
 protected:
  // The agent is stored first because its generated id is what the journal entry for kAda must
  // point to.
  Homes() {
    minds_ = agents::AgentMindService::open(app_data_, pool_).value();
    context_->minds = minds_;
    auto created = persistence::create_agent(database(), {"Ada", domain::AgentEngine::Codex, "", std::nullopt}, *clock_);
    ada_ = created.value().id;
    journal_.agent_ids[uuid_of(kAda)] = ada_;
    // A random id without a stored agent stands for one that was carried and is no longer there.
    journal_.agent_ids[uuid_of(kGone)] = core::Uuid::v4();
  }

  std::filesystem::path older_home(std::string_view id) {
    const auto home = mac_ / "Agents" / std::string(id);
    std::filesystem::create_directories(home);
    return home;
  }
  void put(const std::filesystem::path& file, std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  ItemOutcome migrate() { return run(homes::migrate_agent_homes(service_, context_, journal_)); }
  // Refreshes on each call, so a snapshot taken earlier keeps its old texts and revisions while a
  // new one shows later writes.
  agents::AgentMindSnapshot mind() { return run(minds_->refresh(ada_)).value(); }

  std::shared_ptr<agents::AgentMindService> minds_;
  core::Uuid ada_;
  Journal journal_ = Journal::fresh();
};

TEST_F(Homes, CarryNotesAndSkillsOfCarriedAgentsOnce) {
  const auto ada = older_home(kAda);
  put(ada / "MEMORY.md", "Likes tea.\n");
  put(ada / "USER.md", "Prefers short answers.\n");
  put(ada / "skills" / "review" / "SKILL.md", kReview);
  // Has a valid header but a body that looks like a stored password, and is refused as
  // SkillInvalid. The folder without a SKILL.md below gives the second SkillInvalid.
  put(ada / "skills" / "keys" / "SKILL.md", "---\nname: Keys\n---\npassword = hunter2hunter2\n");
  std::filesystem::create_directories(ada / "skills" / "empty");
  older_home(kGone);
  older_home(kStranger);
  // Passed over without a count: a file named like a UUID, a folder of
  // another name, and a link to a carried home.
  put(mac_ / "Agents" / "a1000000-0000-4000-8000-000000000004", "x");
  older_home("notes");
  std::filesystem::create_directory_symlink(ada, mac_ / "Agents" / "a1000000-0000-4000-8000-000000000005");
  // The link's name is mapped to a real agent on purpose, so that being a link is the only thing
  // that can keep it out.
  journal_.agent_ids[uuid_of("a1000000-0000-4000-8000-000000000005")] = ada_;

  const ItemOutcome outcome = migrate();
  ASSERT_TRUE(outcome.has_value());
  // The two notes and the review skill make 3. The 4 skipped are two orphaned homes and two
  // invalid skills.
  EXPECT_EQ(outcome->migrated, 3u);
  EXPECT_EQ(outcome->skipped, 4u);
  EXPECT_EQ(outcome->reasons, (Reasons{{Reason::HomeOrphaned, 2}, {Reason::SkillInvalid, 2}}));
  const agents::AgentMindSnapshot carried = mind();
  EXPECT_EQ(carried.memory, "Likes tea.\n");
  EXPECT_EQ(carried.user, "Prefers short answers.\n");
  ASSERT_EQ(carried.skills.size(), 1u);
  EXPECT_EQ(run(minds_->load_skill(ada_, "review")).value().text, kReview);

  // A rerun keeps what the Agent has now and writes nothing twice.
  ASSERT_TRUE(run(minds_->write_memory(ada_, domain::MemoryTarget::Memory, "Learned since.\n",
                                       carried.memory_revision.value(), true, 0))
                  .has_value());
  const ItemOutcome again = migrate();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->migrated, 0u);
  // Still 4, although the reasons add up to 7: the two MemoryKept and the one SkillExists are
  // noted without counting as skipped.
  EXPECT_EQ(again->skipped, 4u);
  EXPECT_EQ(again->reasons, (Reasons{{Reason::HomeOrphaned, 2}, {Reason::SkillInvalid, 2}, {Reason::MemoryKept, 2},
                                     {Reason::SkillExists, 1}}));
  // The text written between the two runs wins over the older MEMORY.md.
  EXPECT_EQ(mind().memory, "Learned since.\n");
  // Nothing was migrated this time, yet the skipped entries make the item Partial.
  EXPECT_EQ(again->status(), ItemStatus::Partial);
}

TEST_F(Homes, WriteWhatTheAgentLacksAndCountARefusedFile) {
  const auto ada = older_home(kAda);
  put(ada / "USER.md", "Prefers tea.\n");
  put(mac_ / "elsewhere.md", "x");
  // A note that is a link is not followed, even to a readable file. It counts as SourceUnreadable
  // and as the single skipped entry.
  std::filesystem::create_symlink(mac_ / "elsewhere.md", ada / "MEMORY.md");
  ASSERT_TRUE(run(minds_->install_skill_if_absent(ada_, "review", std::string(kReview))).has_value());
  // Differs from the installed text, so the later comparison with kReview shows that the existing
  // skill was not overwritten.
  put(ada / "skills" / "review" / "SKILL.md", "---\nname: Review\n---\nAnother text.\n");
  const ItemOutcome outcome = migrate();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->migrated, 1u);
  EXPECT_EQ(outcome->skipped, 1u);
  EXPECT_EQ(outcome->reasons, (Reasons{{Reason::SourceUnreadable, 1}, {Reason::SkillExists, 1}}));
  EXPECT_EQ(mind().user, "Prefers tea.\n");
  EXPECT_EQ(run(minds_->load_skill(ada_, "review")).value().text, kReview);
}

TEST_F(Homes, GoOnAfterARefusedMemoryWrite) {
  const auto ada = older_home(kAda);
  // The password-like text makes the memory write fail. That gives TargetUnavailable for this one
  // file, and the user note and the skill after it are still carried, which makes the 2 migrated.
  put(ada / "MEMORY.md", "The key: password = hunter2hunter2\n");
  put(ada / "USER.md", "Prefers tea.\n");
  put(ada / "skills" / "review" / "SKILL.md", kReview);
  const ItemOutcome outcome = migrate();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->migrated, 2u);
  EXPECT_EQ(outcome->skipped, 1u);
  EXPECT_EQ(outcome->reasons, (Reasons{{Reason::TargetUnavailable, 1}}));
  const agents::AgentMindSnapshot carried = mind();
  EXPECT_TRUE(carried.memory.empty());
  EXPECT_EQ(carried.user, "Prefers tea.\n");
  EXPECT_EQ(carried.skills.size(), 1u);
}

TEST_F(Homes, FindNothingWithoutAnAgentsFolder) {
  const ItemOutcome missing = migrate();
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status(), ItemStatus::NotPresent);
  // An Agents folder that is a link is no folder of homes.
  std::filesystem::create_directories(dir_ / "other" / std::string(kAda));
  // The link's target holds a folder named for a carried agent, so following the link would find a
  // home and the status could not be NotPresent.
  std::filesystem::create_directory_symlink(dir_ / "other", mac_ / "Agents");
  const ItemOutcome linked = migrate();
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(linked->status(), ItemStatus::NotPresent);
  EXPECT_TRUE(mind().memory.empty());
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration::testing::agent_homes_cases
