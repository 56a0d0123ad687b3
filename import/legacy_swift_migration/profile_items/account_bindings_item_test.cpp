/*
 * Runs the migration over written registries and checks both the noted reasons and the stored
 * account document. The fixture's journal maps one Agent and one workspace, and only some chats
 * are stored, so each registry entry meets a known fate. The first case also runs the migration
 * twice to show that the second run changes nothing.
 */
#include "import/legacy_swift_migration/profile_items/account_bindings_item.hpp"

#include "import/legacy_swift_migration/carried_records.hpp"
#include "import/legacy_swift_migration/profile_items/managed_accounts_test_support.hpp"

namespace vz::import::legacy_swift_migration::testing::account_bindings_cases {
namespace {

using Reason = MigrationReason;
using Reasons = std::map<Reason, std::uint32_t>;
using agents::provider_accounts::AccountProvider;
using agents::provider_accounts::Binding;

constexpr std::string_view kAda = "ac000000-0000-4000-8000-000000000001";
// Listed in the registry without an email, so it is skipped as `AccountNeverSignedIn` and bindings
// to it cannot be carried.
constexpr std::string_view kNever = "ac000000-0000-4000-8000-000000000002";
// Named by a policy but absent from the registry's accounts.
constexpr std::string_view kElsewhere = "ac000000-0000-4000-8000-000000000003";
constexpr std::string_view kOlderAgent = "a1000000-0000-4000-8000-000000000001";
// Left out of the journal, so its scope has no counterpart here.
constexpr std::string_view kUnmappedAgent = "a1000000-0000-4000-8000-000000000002";
constexpr std::string_view kAgentHere = "a2000000-0000-4000-8000-000000000001";
constexpr std::string_view kWorkspaceHere = "3c000000-0000-4000-8000-000000000001";

// The number is padded to the twelve digits of a UUID's last group: 1 gives
// "c4000000-0000-4000-8000-000000000001".
std::string chat(int n) { return fmt::format("c4000000-0000-4000-8000-{:012}", n); }

class Bindings : public AccountsFixture {
 protected:
  Bindings() {
    journal_.agent_ids[uuid_of(kOlderAgent)] = uuid_of(kAgentHere);
    // Keyed by the full path, while the registry may write the same folder with a leading "~".
    journal_.workspace_ids[workspace_key((home_ / "code/app").string())] = uuid_of(kWorkspaceHere);
    // Chats 2, 5 and 7 are not stored, so they count as not carried.
    for (int n : {1, 3, 4, 6}) store_chat(uuid_of(chat(n)));
  }
};

TEST_F(Bindings, CarryCarriedChatsAndRepresentableScopesOnce) {
  // Of the bindings, chats 1 and 3 are carried, 3 without an account because of its
  // "externalCheckpoint". Chat 2 names an account that was not imported; chat 5 is not stored;
  // chat 4 has no readable account, which drops it despite its checkpoint; the last two entries
  // cannot be read as bindings. Among the thread policies, chat 1 is already bound and chat 6 adds
  // a binding.
  write_registry(AccountProvider::Codex, fmt::format(R"({{
      "accounts": [{{"id": "{ada}", "email": "ada@example.com"}}, {{"id": "{never}"}}],
      "bindings": {{
        "{c1}": {{"accountID": "{ada}"}},
        "{c2}": {{"accountID": "{never}"}},
        "{c3}": {{"accountID": "{never}", "externalCheckpoint": true}},
        "{c4}": {{"accountID": "not-a-uuid", "externalCheckpoint": true}},
        "{c5}": {{"accountID": "{ada}"}},
        "not-a-thread": {{"accountID": "{ada}"}},
        "{c7}": "not an object"}},
      "policies": {{
        "default": {{"primary": "{ada}"}},
        "agent:{older}": {{"primary": "{ada}"}},
        "agent:{unmapped}": {{"primary": "{ada}"}},
        "workspace:~/code/app": {{"primary": null}},
        "workspace:~/code/none": {{}},
        "thread:{c1}": {{"primary": "{ada}"}},
        "thread:{c6}": {{"primary": "{ada}"}},
        "thread:nope": {{"primary": "{ada}"}},
        "agent:{older}x": {{"primary": "{elsewhere}"}},
        "other": {{"primary": 5}}}}}})",
      fmt::arg("ada", kAda), fmt::arg("never", kNever), fmt::arg("elsewhere", kElsewhere),
      fmt::arg("older", kOlderAgent), fmt::arg("unmapped", kUnmappedAgent), fmt::arg("c1", chat(1)),
      fmt::arg("c2", chat(2)), fmt::arg("c3", chat(3)), fmt::arg("c4", chat(4)), fmt::arg("c5", chat(5)),
      fmt::arg("c6", chat(6)), fmt::arg("c7", chat(7))));
  const ItemOutcome outcome = migrate();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->migrated, 1u);
  EXPECT_EQ(outcome->skipped, 1u);
  // The three carried policies are the default, the mapped Agent and "~/code/app". The five
  // refused are the unmapped Agent, "~/code/none", "thread:nope", the Agent key with a trailing
  // "x" and "other". The one skipped binding is chat 2; chat 5 leaves no reason.
  EXPECT_EQ(outcome->reasons, (Reasons{{Reason::AccountNeverSignedIn, 1}, {Reason::SignInRequired, 1},
                                       {Reason::PolicyCarried, 3}, {Reason::PolicyNotRepresentable, 5},
                                       {Reason::BindingSkipped, 1}}));
  const agents::provider_accounts::Document document = stored(*codex_);
  const core::Uuid ada = uuid_of(kAda);
  EXPECT_EQ(document.bindings, (std::vector<Binding>{{"chat:" + chat(1), ada},
                                                     {"chat:" + chat(3), std::nullopt},
                                                     {"chat:" + chat(6), ada}}));
  EXPECT_EQ(document.carried.scopes, (std::map<std::string, std::optional<core::Uuid>>{
                                         {"agent:" + std::string(kAgentHere), ada},
                                         {"workspace:" + std::string(kWorkspaceHere), std::nullopt}}));
  // A carried default is held as pending and does not become the default account itself.
  EXPECT_EQ(document.carried.pending_default, ada);
  EXPECT_EQ(document.default_account_id, std::nullopt);
  // Only the Codex registry was written, so the other provider's store must stay untouched.
  EXPECT_TRUE(stored(*claude_).bindings.empty());

  const ItemOutcome again = migrate();
  ASSERT_TRUE(again.has_value());
  // The six already present are the three policies and three bindings of the first run; entries
  // refused then are refused again.
  EXPECT_EQ(again->reasons, (Reasons{{Reason::AccountNeverSignedIn, 1}, {Reason::SignInRequired, 1},
                                     {Reason::AlreadyPresent, 6}, {Reason::PolicyNotRepresentable, 5},
                                     {Reason::BindingSkipped, 1}}));
  EXPECT_EQ(stored(*codex_), document);
}

// An empty default policy must leave neither a reason nor a pending default, and a workspace path
// without "~" must map to the same workspace as the short form.
TEST_F(Bindings, LeaveADefaultWithoutAnAccountAndMapAPathWrittenOut) {
  write_registry(AccountProvider::ClaudeCode, fmt::format(R"({{
      "accounts": [{{"id": "{0}", "email": "ada@example.com"}}],
      "policies": {{"default": {{}}, "workspace:{1}/code/app": {{"primary": "{0}"}}}}}})",
                                                          kAda, home_.string()));
  const ItemOutcome outcome = migrate();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->reasons, (Reasons{{Reason::SignInRequired, 1}, {Reason::PolicyCarried, 1}}));
  const agents::provider_accounts::Document document = stored(*claude_);
  EXPECT_EQ(document.carried.pending_default, std::nullopt);
  EXPECT_EQ(document.carried.scopes, (std::map<std::string, std::optional<core::Uuid>>{
                                         {"workspace:" + std::string(kWorkspaceHere), uuid_of(kAda)}}));
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration::testing::account_bindings_cases
