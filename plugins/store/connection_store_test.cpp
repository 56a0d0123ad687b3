// The connection store over an in-memory vault that can be told to fail:
// strict reading, bounds, compare-and-swap and the two-write disconnect.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/log.hpp"
#include "plugins/store/connection_store.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/platform_fakes.hpp"

namespace vz::plugins {
namespace {

using core::PlatformError;
using platform::CredentialItem;
using vz::testing::run_to_completion;

// Fixed, so that documents written out by hand have a known revision. It is a well-formed version
// 4 UUID, so a case built on it fails for its own defect and not for the revision.
constexpr std::string_view kRevisionA = "0f5c7f2e-8a4b-4c1d-9e2f-3a4b5c6d7e8f";

// Each call draws a new random revision, so a test that needs to name the revision later must copy
// it before moving the record away.
Record key_record(std::string secret, std::string account = "octocat") {
  return Record{core::Uuid::v4(), std::move(account), false, Credential{Credential::Key{VaultSecret(secret)}}};
}

// Leaves refresh, client secret, resource and developer token unset, so that the test of the
// written text can see them appear as null.
OAuthGrant sample_grant() {
  OAuthGrant grant;
  grant.access = VaultSecret("access-1");
  grant.client_id = "client";
  grant.client_auth_method = "none";
  grant.token_url = "https://auth.example.com/token";
  grant.expires_at = 1700000000;
  return grant;
}

// `record_body` must be a complete JSON value; the three closing braces end the owner, the
// accounts and the document. A body of `{}` gives
// `{"schemaVersion":1,"accounts":{"local":{"github":{}}}}`.
std::string stored_document(std::string_view record_body) {
  return R"({"schemaVersion":1,"accounts":{"local":{"github":)" + std::string(record_body) + "}}}";
}

// `extra` lands after the closing brace of the credential, so it adds members to the record itself
// and must begin with a comma, as in `,"extra":1`.
std::string key_record_text(std::string_view extra = "") {
  return R"({"revision":")" + std::string(kRevisionA) +
         R"(","account":"octocat","disabled":false,"credential":{"kind":"key","secret":"ghp_x"})" + std::string(extra) +
         "}";
}

// Runs each store operation to its end on `io_`, so the tests read as plain sequential calls. The
// fixture and the store share one fake vault, which lets a test compare what the store answers
// from memory with what it really wrote.
class StoreFixture : public ::testing::Test {
 protected:
  std::expected<OwnerRecords, PluginError> records(std::string owner = "local") {
    return run_to_completion(io_, store_.records(std::move(owner)));
  }
  // Leaving `expected` out means the call may only create: it is refused with Cancelled when the
  // owner already has a record for the plugin.
  std::expected<void, PluginError> replace(std::string owner, PluginId plugin, Record record,
                                           std::optional<core::Uuid> expected = std::nullopt) {
    return run_to_completion(io_, store_.replace(std::move(owner), plugin, std::move(record), expected));
  }
  std::expected<void, PluginError> disconnect(std::string owner, PluginId plugin) {
    return run_to_completion(io_, store_.disconnect(std::move(owner), plugin));
  }
  std::string stored() const { return vault_->peek(CredentialItem::PluginConnections).value_or("<none>"); }

  boost::asio::io_context io_;
  std::shared_ptr<vz::testing::FakeCredentialVault> vault_ = std::make_shared<vz::testing::FakeCredentialVault>();
  // Declared after `vault_` because it is built from it; members are initialised in the order of
  // declaration.
  ConnectionStore store_{vault_};
};

TEST_F(StoreFixture, AnAbsentItemReadsEmptyAndTheFirstReplaceWritesTheDocument) {
  ASSERT_TRUE(records());
  EXPECT_TRUE(records()->empty());
  EXPECT_EQ(vault_->store_calls(), 0);
  // Two reads have run by now and only the first reached the vault, so an absent item counts as
  // loaded and is not looked up again.
  EXPECT_EQ(vault_->retrieve_calls(), 1);  // served from memory afterwards
  Record record = key_record("ghp_secret");
  const std::string revision = record.revision.to_string();
  ASSERT_TRUE(replace("local", PluginId::GitHub, std::move(record)));
  // Compares the whole text, which fixes the order of the keys and the absence of white space as
  // well as the values.
  EXPECT_EQ(stored(),
            R"({"schemaVersion":1,"accounts":{"local":{"github":{"revision":")" + revision +
                R"(","account":"octocat","disabled":false,"credential":{"kind":"key","secret":"ghp_secret"}}}}})");
}

TEST_F(StoreFixture, AGrantIsWrittenWithItsNineKeysAndReadsBackTheSame) {
  Record record{core::Uuid::v4(), "me", false, Credential{Credential::OAuth{sample_grant()}}};
  ASSERT_TRUE(replace("local", PluginId::Linear, record));
  const std::string text = stored();
  // The optional keys are written as null and not left out, so a written grant has the same nine
  // keys whichever of them are set.
  EXPECT_NE(text.find(R"("grant":{"access":"access-1","refresh":null,"clientId":"client","clientSecret":null,)"
                      R"("clientAuthMethod":"none","tokenUrl":"https://auth.example.com/token","resource":null,)"
                      R"("expiresAt":1700000000,"developerToken":null})"),
            std::string::npos)
      << text;
  // A grant without the optional keys reads as one with them null.
  auto sparse = stored_document(R"({"revision":")" + std::string(kRevisionA) +
                                R"(","account":"","disabled":true,"credential":{"grant":{"access":"a","clientId":"c",)"
                                R"("clientAuthMethod":"none","tokenUrl":"https://t","expiresAt":5},"kind":"oAuth"}})");
  // Here `grant` stands before `kind`, so this also shows that the reader does not depend on the
  // order of members. The record sits under "github" because stored_document puts it there.
  auto document = read_document(sparse);
  ASSERT_TRUE(document) << document.error().to_string();
  const Record& read = document->accounts.at("local").at(PluginId::GitHub);
  const auto& grant = std::get<Credential::OAuth>(read.credential.kind).grant;
  // A single optional that is set makes the whole expression true, so this one check covers all
  // four.
  EXPECT_FALSE(grant.refresh || grant.client_secret || grant.resource || grant.developer_token);
  EXPECT_EQ(grant.expires_at, 5u);
  EXPECT_TRUE(read.disabled);
}

// Every damaged or newer document fails every operation and is left as it was.
TEST_F(StoreFixture, AnUnreadableDocumentFailsEveryOperationAndStaysUntouched) {
  // Each text has one defect, in order: a newer schema version, an unknown member, a line feed in
  // a secret, a grant without `expiresAt`, a nil revision, an unknown credential kind, an unknown
  // plugin, text after the document, and no `accounts`.
  const std::vector<std::string> cases = {
      R"({"schemaVersion":2,"accounts":{}})",
      stored_document(key_record_text(R"(,"extra":1)")),
      stored_document(R"({"revision":")" + std::string(kRevisionA) +
                      R"(","account":"a","disabled":false,"credential":{"kind":"key","secret":"a\nb"}})"),
      stored_document(R"({"revision":")" + std::string(kRevisionA) +
                      R"(","account":"a","disabled":false,"credential":{"kind":"oAuth","grant":{"access":"a",)"
                      R"("clientId":"c","clientAuthMethod":"none","tokenUrl":"https://t"}}})"),
      stored_document(R"({"revision":"00000000-0000-0000-0000-000000000000","account":"a","disabled":false,)"
                      R"("credential":{"kind":"local"}})"),
      stored_document(R"({"revision":")" + std::string(kRevisionA) +
                      R"(","account":"a","disabled":false,"credential":{"kind":"password"}})"),
      R"({"schemaVersion":1,"accounts":{"local":{"nosuch":{}}}})",
      R"({"schemaVersion":1,"accounts":{}} x)",
      R"({"schemaVersion":1})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // Every case gets its own vault and store, as a store that had once loaded a document would
    // answer from memory.
    boost::asio::io_context io;
    auto vault = std::make_shared<vz::testing::FakeCredentialVault>();
    vault->put(CredentialItem::PluginConnections, text);
    ConnectionStore store(vault);
    EXPECT_EQ(run_to_completion(io, store.records("local")).error(), PluginError::VaultFailed);
    EXPECT_EQ(run_to_completion(io, store.replace("local", PluginId::GitHub, key_record("k"), std::nullopt)).error(),
              PluginError::VaultFailed);
    EXPECT_EQ(run_to_completion(io, store.disconnect("local", PluginId::GitHub)).error(), PluginError::VaultFailed);
    EXPECT_EQ(vault->peek(CredentialItem::PluginConnections), text);
    // The comparison above would also pass if the same text had been written back; the count shows
    // that no write was even tried.
    EXPECT_EQ(vault->store_calls(), 0);
  }
  // White space around a sound document is fine.
  EXPECT_TRUE(read_document(" \n" + stored_document(key_record_text()) + "\n "));
}

// A store that cannot be used at all is named as such, and said once in
// the log however often it fails; a vault that answered but failed is
// the change's failure.
TEST_F(StoreFixture, AFailedReadIsTriedAgainByTheNextOperation) {
  std::vector<std::string> lines;
  core::set_log_sink([&lines](std::string_view line) { lines.emplace_back(line); });
  // Queued failures are used up one per vault call, in order. This one stands for a vault that
  // answered but failed, so it gives VaultFailed and logs nothing.
  vault_->fail_next(PlatformError::OperationFailed);
  EXPECT_EQ(records().error(), PluginError::VaultFailed);
  EXPECT_TRUE(lines.empty());
  vault_->fail_next(PlatformError::Unavailable);
  vault_->fail_next(PlatformError::Unavailable);
  EXPECT_EQ(records().error(), PluginError::StoreUnavailable);
  EXPECT_EQ(records().error(), PluginError::StoreUnavailable);
  EXPECT_TRUE(records());
  // One OperationFailed, two Unavailable and one success make four reads. A failed load leaves
  // nothing in memory, so the next operation goes to the vault again.
  EXPECT_EQ(vault_->retrieve_calls(), 4);
  // The sink holds a reference to `lines` and has to be gone before that vector is, including when
  // the assertion below returns early.
  core::set_log_sink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("event=plugins.credential_store_unavailable store=org.freedesktop.secrets"),
            std::string::npos);
}

TEST_F(StoreFixture, ReplaceChangesARecordOnlyFromTheRevisionItNames) {
  Record first = key_record("ghp_one");
  // Copied now because `first` is moved into the store before the cases run.
  const core::Uuid first_revision = first.revision;
  struct Case {
    const char* what;
    PluginId plugin;
    std::optional<core::Uuid> expected;
    bool succeeds;
  };
  // The case that succeeds comes last: it puts a new revision in place, after which
  // `first_revision` would no longer be the current one.
  const std::vector<Case> cases = {
      {"a revision where there is no record", PluginId::Linear, first_revision, false},
      {"no revision where a record exists", PluginId::GitHub, std::nullopt, false},
      {"another revision", PluginId::GitHub, core::Uuid::v4(), false},
      {"the current revision", PluginId::GitHub, first_revision, true},
  };
  ASSERT_TRUE(replace("local", PluginId::GitHub, std::move(first)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = stored();
    auto result = replace("local", c.plugin, key_record("ghp_two"), c.expected);
    EXPECT_EQ(result.has_value(), c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(result.error(), PluginError::Cancelled);
      EXPECT_EQ(stored(), before);
    }
  }
  // Only the last case could have brought this secret in, since the refused ones left the stored
  // text as it was.
  EXPECT_EQ(std::get<Credential::Key>(records()->at(PluginId::GitHub).credential.kind).secret, "ghp_two");
}

TEST_F(StoreFixture, AFailedWriteLeavesMemoryAsItWas) {
  ASSERT_TRUE(replace("local", PluginId::GitHub, key_record("ghp_one")));
  // The document is already in memory after the first replace, so the next vault call, the one
  // that fails, is the write.
  vault_->fail_next(PlatformError::OperationFailed);
  EXPECT_EQ(replace("local", PluginId::Linear, key_record("lin_one")).error(), PluginError::VaultFailed);
  // The Linear record is missing from memory too: replace takes over the changed document only
  // once it is written. Disconnect differs, as its disabled mark stays in memory even when writing
  // fails.
  EXPECT_EQ(records()->size(), 1u);
}

TEST_F(StoreFixture, ChangesThatBreakABoundAreRefusedWithoutWriting) {
  struct Case {
    const char* what;
    std::string owner;
    Record record;
    bool accepted;
  };
  // A default-constructed Uuid serves as the nil revision, which the reader refuses as well.
  Record nil = key_record("k");
  nil.revision = core::Uuid();
  std::vector<Case> cases;
  // The accepted cases use owners of their own, because a second create for the same owner and
  // plugin would be refused as Cancelled. The refused ones with a valid owner share "c", so one
  // read at the end shows that none got in.
  cases.push_back({"a 256-byte owner", std::string(256, 'o'), key_record("k"), true});
  cases.push_back({"a 257-byte owner", std::string(257, 'o'), key_record("k"), false});
  cases.push_back({"the empty owner", "", key_record("k"), false});
  cases.push_back({"a 256-byte label", "a", key_record("k", std::string(256, 'l')), true});
  cases.push_back({"the empty label", "b", key_record("k", ""), true});
  cases.push_back({"a label with a tab", "c", key_record("k", "a\tb"), false});
  // U+0085 is a control character that takes two bytes in UTF-8, C2 85. A test for bytes below
  // 0x20 would let it through, so the label has to be judged by characters.
  cases.push_back({"a label with U+0085", "c", key_record("k", "a\xC2\x85"), false});
  cases.push_back({"a 257-byte label", "c", key_record("k", std::string(257, 'l')), false});
  cases.push_back({"a nil revision", "c", nil, false});
  // A secret the reader would refuse would lock every later read out.
  cases.push_back({"a secret with a line feed", "c", key_record("a\nb"), false});
  cases.push_back({"a 16,385-byte secret", "c", key_record(std::string(16385, 's')), false});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int writes = vault_->store_calls();
    auto result = replace(c.owner, PluginId::GitHub, std::move(c.record));
    EXPECT_EQ(result.has_value(), c.accepted);
    // An accepted change costs exactly one write and a refused one none, so the bounds are checked
    // before the vault is called.
    EXPECT_EQ(vault_->store_calls(), writes + (c.accepted ? 1 : 0));
  }
  EXPECT_TRUE(records("c")->empty());
}

TEST_F(StoreFixture, OwnersAndRecordsAreBounded) {
  // Fills the store to its limit with owners numbered from 0. The refused "owner16" below fits a
  // limit of 16: with a higher limit that owner would already exist, and the answer would be
  // Cancelled.
  for (std::size_t i = 0; i < kMaxConnectionOwners; ++i) {
    ASSERT_TRUE(replace("owner" + std::to_string(i), PluginId::GitHub, key_record("k")));
  }
  const std::string sixteen = stored();
  // The expected revision, none, does match here, so the error is VaultFailed for the bound and
  // not Cancelled.
  EXPECT_EQ(replace("owner16", PluginId::GitHub, key_record("k")).error(), PluginError::VaultFailed);
  EXPECT_TRUE(records("owner16")->empty());
  EXPECT_EQ(stored(), sixteen);
  // GitHub is left out because each owner already has it from the loop above. The catalog must
  // hold at least kMaxRecordsPerOwner other plugins for the indexes below to be valid.
  std::vector<PluginId> others;
  for (PluginId plugin : PluginId::ALL) {
    if (plugin != PluginId::GitHub) others.push_back(plugin);
  }
  // owner0 starts with one record, so one fewer than the limit is added. With a limit of 4,
  // others[0] to others[2] would fill it and others[3] would be the one refused.
  for (std::size_t i = 0; i + 1 < kMaxRecordsPerOwner; ++i) {
    ASSERT_TRUE(replace("owner0", others[i], key_record("k")));
  }
  const std::string full = stored();
  EXPECT_EQ(replace("owner0", others[kMaxRecordsPerOwner - 1], key_record("k")).error(), PluginError::VaultFailed);
  EXPECT_EQ(records("owner0")->size(), kMaxRecordsPerOwner);
  EXPECT_EQ(stored(), full);
}

TEST_F(StoreFixture, TheDocumentIsWrittenUpTo65536Bytes) {
  // One secret cannot fill the document because it has a bound of its own. Three of the largest
  // take up most of the space, and a fourth record fills the rest to the byte.
  for (PluginId plugin : {PluginId::GitHub, PluginId::Linear, PluginId::Stripe}) {
    ASSERT_TRUE(replace("local", plugin, key_record(std::string(kMaxVaultSecretBytes, 's'))));
  }
  // With an empty secret this record measures the fixed cost of a fourth entry. The estimate is
  // exact because every revision has the same text length, the account is the same, and each 's'
  // adds one byte without escaping.
  Record probe = key_record("");
  ConnectionDocument sized = *read_document(stored());
  sized.accounts["local"].emplace(PluginId::Resend, probe);
  // If the document with the empty secret came to 50,000 bytes, room would be 65,536 - 50,000 =
  // 15,536. The value must also stay within kMaxVaultSecretBytes, or the secret's own bound would
  // refuse the write below.
  const std::size_t room = kMaxConnectionDocumentBytes - write_document(sized).size();
  // The size that is one byte too long goes first: had the fitting one been stored already, this
  // create would fail as Cancelled and say nothing about the limit.
  EXPECT_EQ(replace("local", PluginId::Resend, key_record(std::string(room + 1, 's'))).error(),
            PluginError::VaultFailed);
  ASSERT_TRUE(replace("local", PluginId::Resend, key_record(std::string(room, 's'))));
  EXPECT_EQ(stored().size(), kMaxConnectionDocumentBytes);
}

TEST_F(StoreFixture, DisconnectMarksTheRecordThenRemovesIt) {
  EXPECT_TRUE(disconnect("local", PluginId::GitHub));  // nothing there: no write
  EXPECT_EQ(vault_->store_calls(), 0);
  Record record = key_record("ghp_one");
  const core::Uuid revision = record.revision;
  ASSERT_TRUE(replace("local", PluginId::GitHub, std::move(record)));
  ASSERT_TRUE(disconnect("local", PluginId::GitHub));
  // One write for the replace and two for the disconnect, the disabled mark and the removal.
  EXPECT_EQ(vault_->store_calls(), 3);
  EXPECT_TRUE(records()->empty());
  // The owner's entry stays behind as an empty object; only the record is dropped.
  EXPECT_EQ(stored(), R"({"schemaVersion":1,"accounts":{"local":{}}})");
  // A caller that read the record before the disconnect cannot bring the connection back with the
  // revision it holds.
  EXPECT_EQ(replace("local", PluginId::GitHub, key_record("k"), revision).error(), PluginError::Cancelled);
}

// Which write fails decides what memory and the vault hold afterwards.
TEST_F(StoreFixture, AFailedDisconnectWriteKeepsTheDisabledMark) {
  struct Case {
    const char* what;
    bool first_fails;
    bool vault_holds_disabled;
  };
  for (const Case& c : {Case{"the first write fails", true, false}, Case{"the second write fails", false, true}}) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context io;
    auto vault = std::make_shared<vz::testing::FakeCredentialVault>();
    ConnectionStore store(vault);
    Record record = key_record("ghp_one");
    const core::Uuid revision = record.revision;
    ASSERT_TRUE(run_to_completion(io, store.replace("local", PluginId::GitHub, std::move(record), std::nullopt)));
    // A queued nullopt lets one vault call succeed, which moves the failure to the second write.
    // Disconnect reads from memory here, so its two writes are the only vault calls in play.
    if (!c.first_fails) vault->fail_next(std::nullopt);
    vault->fail_next(PlatformError::OperationFailed);
    EXPECT_EQ(run_to_completion(io, store.disconnect("local", PluginId::GitHub)).error(), PluginError::VaultFailed);
    // Copied and not bound by reference: the records live in a temporary that is gone at the end
    // of this statement.
    const Record marked = run_to_completion(io, store.records("local"))->at(PluginId::GitHub);
    EXPECT_TRUE(marked.disabled);
    EXPECT_NE(marked.revision, revision);
    EXPECT_EQ(marked.revision.version(), 4);
    // Reads the vault's text directly, since the store would answer from memory and hide the
    // difference between the two cases.
    auto in_vault = read_document(*vault->peek(CredentialItem::PluginConnections));
    const Record& kept = in_vault->accounts.at("local").at(PluginId::GitHub);
    EXPECT_EQ(kept.disabled, c.vault_holds_disabled);
    // If the first write fails, the vault still has the enabled record with the old revision. If
    // the second fails, it has the very record that memory holds, with the same new revision.
    EXPECT_EQ(kept.revision == marked.revision, c.vault_holds_disabled);
    // Refused in both cases, even where the vault still holds the old revision: the comparison is
    // made against memory.
    EXPECT_EQ(run_to_completion(io, store.replace("local", PluginId::GitHub, key_record("k"), revision)).error(),
              PluginError::Cancelled);
    // The queued failures are used up, so a repeated disconnect finishes the removal from the
    // disabled record.
    EXPECT_TRUE(run_to_completion(io, store.disconnect("local", PluginId::GitHub)));
  }
}

TEST(UnopenedVault, StoresNothingAndReadsEmpty) {
  boost::asio::io_context io;
  // This vault refuses to store but reads as having no item. Only the replace, which has to write,
  // reports StoreUnavailable; reading finds no records, and disconnect succeeds because there is
  // nothing to remove and so nothing to write.
  ConnectionStore store(std::make_shared<platform::FallbackCredentialVault>());
  EXPECT_EQ(run_to_completion(io, store.replace("local", PluginId::GitHub, key_record("k"), std::nullopt)).error(),
            PluginError::StoreUnavailable);
  EXPECT_TRUE(run_to_completion(io, store.records("local"))->empty());
  EXPECT_TRUE(run_to_completion(io, store.disconnect("local", PluginId::GitHub)));
}

}  // namespace
}  // namespace vz::plugins
