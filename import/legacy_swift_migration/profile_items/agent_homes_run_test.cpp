// Agent homes, managed accounts and layouts carried by a whole run with the
// migration on, after the profile items they depend on, and a second run
// over the same fixture that writes nothing twice.

#include <fmt/format.h>

#include "agents/mind/agent_mind.hpp"
#include "import/legacy_swift_migration/profile_items/managed_accounts_test_support.hpp"
#include "persistence/legacy_import/legacy_agent_panes.hpp"
#include "persistence/workspaces/workspace_layout_store.hpp"
#include "persistence/workspaces/workspace_registry.hpp"

namespace vz::import::legacy_swift_migration::testing::agent_homes_run_cases {
namespace {

constexpr std::string_view kAda = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kAccount = "ac000000-0000-4000-8000-000000000001";
constexpr std::string_view kTab = "7a000000-0000-4000-8000-000000000001";
constexpr std::string_view kPane = "9a000000-0000-4000-8000-000000000001";

// The items whose journal records the tests check one by one. ProfileData and Workspaces run as
// well, but only as steps these three depend on, so they are reset in run_again and not listed
// here.
constexpr std::array kCarriedItems{MigrationItem::Layouts, MigrationItem::AgentHomes, MigrationItem::ManagedAccounts};

class CarriedRun : public AccountsFixture {
 protected:
  // Hands one mind service to both the arms' context and the test, so an assertion through minds_
  // reads the same homes the run wrote. A fresh journal is put at the service's journal path
  // before any test body starts.
  CarriedRun() {
    minds_ = agents::AgentMindService::open(app_data_, pool_).value();
    context_->minds = minds_;
    EXPECT_TRUE(write_private_atomically(service_->journal_path(), write_journal(Journal::fresh())));
  }
  // The files only make sense together. kAda names the agent, its home folder and the "agent:"
  // policy scope; "~/code/app" joins the workspace to its layout; kPane joins the pane record to
  // the leaf that shows it. Changing one side alone breaks the link and with it the expected
  // counts.
  void write_fixture() {
    project("code/app");
    write("agents.json", fmt::format(R"([{{"id": "{}", "name": "Ada", "engine": "gemini"}}])", kAda));
    write("workspaces.json", R"([{"path": "~/code/app"}])");
    // Doubled braces are literal ones for fmt. The pane id is argument 0 and is used twice, in the
    // record and in the leaf, while the tab id is argument 1.
    write("layouts.json", fmt::format(R"({{"panes": [{{"kind": "terminal", "payload": {{"id": "{0}", "agent": "codex"}}}}],
        "workspaces": [{{"workspace": "~/code/app", "tabs": [{{"id": "{1}", "root": {{"kind": "leaf", "paneID": "{0}"}}}}]}}]}})",
                                      kPane, kTab));
    std::filesystem::create_directories(mac_ / "Agents" / std::string(kAda));
    write("Agents/" + std::string(kAda) + "/MEMORY.md", "Likes tea.\n");
    write_registry(agents::provider_accounts::AccountProvider::Codex,
                   fmt::format(R"({{"accounts": [{{"id": "{}", "email": "ada@example.com"}}],
                                   "policies": {{"agent:{}": {{"primary": "{}"}}}}}})",
                               kAccount, kAda, kAccount));
  }
  Journal journal() { return service_->load_journal().value().value(); }
  // Uses fatal assertions in a helper, which end the helper and not the test, so callers wrap it
  // in ASSERT_NO_FATAL_FAILURE.
  void run_again() {
    Journal again = journal();
    for (MigrationItem item : {MigrationItem::ProfileData, MigrationItem::Workspaces, MigrationItem::Layouts,
                               MigrationItem::AgentHomes, MigrationItem::ManagedAccounts}) {
      // Only the status is reset. The id maps and imported account ids from the first run stay in
      // the journal, so the second run meets the same agents and accounts.
      again.items[item].status = ItemStatus::Pending;
    }
    ASSERT_TRUE(service_->store_journal(again).has_value());
    ASSERT_TRUE(run(service_->run(RunMode::Startup)).has_value());
  }

  std::shared_ptr<agents::AgentMindService> minds_;
};

TEST_F(CarriedRun, CarryHomesAccountsAndLayoutsAfterTheProfile) {
  write_fixture();
  ASSERT_TRUE(run(service_->run(RunMode::Startup)).has_value());
  const Journal carried = journal();
  for (MigrationItem item : kCarriedItems) {
    EXPECT_EQ(carried.record(item).status, ItemStatus::Migrated) << name(item);
    // There is one workspace layout with one tab, one note and one account, so each of the three
    // counts exactly 1.
    EXPECT_EQ(carried.record(item).migrated, 1u) << name(item);
  }
  // Everything after the profile step is looked up under the id recorded here, not under the
  // folder's name. at() throws if the profile step did not record the agent.
  const core::Uuid ada = carried.agent_ids.at(uuid_of(kAda));
  EXPECT_EQ(run(minds_->refresh(ada)).value().memory, "Likes tea.\n");
  EXPECT_EQ(carried.imported_accounts.codex, (std::set<core::Uuid>{uuid_of(kAccount)}));
  const agents::provider_accounts::Document accounts = stored(*codex_);
  ASSERT_EQ(accounts.accounts.size(), 1u);
  // The policy scope is keyed by the agent's id from the journal, while the account keeps its
  // older UUID.
  EXPECT_EQ(accounts.carried.scopes.at("agent:" + ada.to_string()), uuid_of(kAccount));
  const auto workspaces = run(persistence::listed_workspaces(*persistence_)).value();
  ASSERT_EQ(workspaces.size(), 1u);
  const auto layout = run(persistence::load_workspace_layout(*persistence_, workspaces[0].id)).value().value;
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->tabs.at(0).id, derived_id("layout-tab", uuid_of(kTab)));
  EXPECT_EQ(run(persistence::legacy_agent_panes(*persistence_)).value().size(), 1u);

  ASSERT_NO_FATAL_FAILURE(run_again());
  const Journal again = journal();
  // Zero is expected because the homes and layouts are already in place. Managed accounts are
  // checked by comparing the whole stored document with the one read after the first run.
  EXPECT_EQ(again.record(MigrationItem::Layouts).migrated, 0u);
  EXPECT_EQ(again.record(MigrationItem::AgentHomes).migrated, 0u);
  EXPECT_EQ(stored(*codex_), accounts);
  EXPECT_EQ(run(persistence::load_workspace_layout(*persistence_, workspaces[0].id)).value().value, layout);
  EXPECT_EQ(run(minds_->refresh(ada)).value().memory, "Likes tea.\n");
}

// No files are written first, so this covers a source that has a location but none of the three
// kinds of data.
TEST_F(CarriedRun, FindNothingWithoutHomesAccountsOrLayouts) {
  ASSERT_TRUE(run(service_->run(RunMode::Startup)).has_value());
  for (MigrationItem item : kCarriedItems) {
    EXPECT_EQ(journal().record(item).status, ItemStatus::NotPresent) << name(item);
  }
  EXPECT_EQ(*resumed_, 0);
  // A run that finds nothing must not leave an import folder in the account store either.
  EXPECT_FALSE(std::filesystem::exists(claude_->store()->root() / ".legacy-import"));
}

// The older files do exist here, which shows that the result comes from the absent source and not
// from an empty folder.
TEST_F(CarriedRun, FindNothingAtOnceWithoutALocation) {
  write_fixture();
  auto unlocated = LegacySwiftMigration::create({.app_data = app_data_,
                                                 .enabled = true,
                                                 .source = std::nullopt,
                                                 .executor = io_.get_executor(),
                                                 .clock = clock_,
                                                 .preferences = preferences_,
                                                 .arms = std::make_shared<profile::ProfileArms>(context_),
                                                 .owner = {}});
  Journal journal = Journal::fresh();
  const Journal before = journal;
  SkipTopUp skip_top_up = 0;
  for (MigrationItem item : kCarriedItems) {
    // Calls the item directly instead of a whole run, so that the raw outcome can be checked,
    // including its status override.
    const ItemOutcome outcome = run(LegacySwiftMigration::run_item(unlocated, skip_top_up, journal, item));
    ASSERT_TRUE(outcome.has_value()) << name(item);
    EXPECT_EQ(outcome->status_override, ItemStatus::NotPresent) << name(item);
    EXPECT_TRUE(outcome->reasons.empty()) << name(item);
    EXPECT_EQ(outcome->migrated + outcome->skipped, 0u) << name(item);
  }
  // Compared with a copy taken before the loop, so a change to any compared part of the journal by
  // any of the three items would show.
  EXPECT_EQ(journal, before);
  EXPECT_EQ(*resumed_, 0);
  EXPECT_TRUE(stored(*codex_).accounts.empty());
  // This service was created by the test itself, so the test also stops it and drives io_ until
  // the stop has finished.
  vz::testing::run_to_completion(io_, unlocated->stop());
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration::testing::agent_homes_run_cases
