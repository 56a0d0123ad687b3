/*
 * Exercises opening, saving and resetting the store against a fake vault that can be preloaded,
 * told to fail and asked how often it was written to. Tests that need prepared contents put them
 * straight into the vault and then open a store over them. The failure cases rely on the order of
 * vault calls in a normal save: checkpoint read, state write, checkpoint write. Cases run in a
 * loop get a new fixture each, so one case's damage cannot reach the next.
 */
#include "remote/storage/remote_store.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/json/json.hpp"
#include "remote/storage/remote_test_support.hpp"
#include "tests/support/error_of.hpp"

namespace vz::remote {
namespace {

using platform::CredentialItem;
using testing::kOrigin;
using testing::link_id;
using testing::signed_link;
using vz::testing::error_of;

// Keeps the order in which the object yields its keys, so the comparisons below check order as
// well as presence.
std::vector<std::string> keys_of(const core::Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// StoreFixture supplies the vault and the event loop as members, so repeated open() calls within
// one test see the same vault, as successive runs would.
class RemoteStore : public ::testing::Test, protected testing::StoreFixture {
 protected:
  // A stored record with one link and Remote switched on.
  Store stored_and_enabled() {
    Store store = open().value();
    store.record().enabled = true;
    store.record().links.push_back(signed_link(store.record(), link_id(1)));
    EXPECT_TRUE(save(store).has_value());
    return store;
  }
};

TEST_F(RemoteStore, AnEmptyVaultGetsAFreshRecordWrittenInItsKeyOrder) {
  Store store = open().value();
  EXPECT_TRUE(store.usable());
  EXPECT_EQ(store.record().name, "Velmora Zenth computer");
  EXPECT_FALSE(store.record().enabled);
  EXPECT_EQ(store.record().origin, kOrigin);
  ASSERT_TRUE(checkpoint().has_value());
  EXPECT_EQ(*checkpoint(), checkpoint_digest(core::as_bytes(state())));
  EXPECT_EQ(store.checkpoint(), checkpoint());

  const core::Json written = core::parse_json(state()).value();
  EXPECT_EQ(keys_of(written), (std::vector<std::string>{"version", "identity", "account", "origin", "enabled", "name",
                                                        "links", "seen", "completed", "revocations"}));
  EXPECT_EQ(core::write_json(written), state());  // compact
  EXPECT_TRUE(written["account"].is_null());
  EXPECT_EQ(keys_of(written["identity"]),
            (std::vector<std::string>{"deviceID", "secureEnclave", "signing", "keyAgreement", "createdAt"}));

  store.record().links.push_back(signed_link(store.record(), link_id(1)));
  store.record().approvals_armed_until = 1'800'000'000;
  // Entered as b then a, to show that the stored keys come out sorted.
  store.record().seen = {{"b", 2}, {"a", 1}};
  ASSERT_TRUE(save(store).has_value());
  const core::Json again = core::parse_json(state()).value();
  // This key is missing from the ten listed above while the value is unset, and comes last once it
  // is set.
  EXPECT_EQ(keys_of(again).back(), "approvals_armed_until");
  EXPECT_EQ(keys_of(again["seen"]), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(keys_of(again["links"][0]),
            (std::vector<std::string>{"files_read", "grant", "name", "root", "counter", "pending_epoch"}));
  EXPECT_EQ(again["links"][0]["root"].size(), 32u);
  EXPECT_TRUE(again["links"][0]["pending_epoch"].is_null());
}

TEST_F(RemoteStore, AStoredRecordLoadsAsItWasAndIsRewritten) {
  Store first = stored_and_enabled();
  // Counted after the four writes of the first open and its save, so the second open must bring it
  // to six: state and checkpoint again, though nothing changed.
  const int stores = vault->store_calls();
  Store second = open().value();
  EXPECT_TRUE(second.usable());
  EXPECT_TRUE(second.record().enabled);
  ASSERT_EQ(second.record().links.size(), 1u);
  EXPECT_EQ(second.record().links[0].grant, first.record().links[0].grant);
  EXPECT_EQ(second.record().identity.device_id, first.record().identity.device_id);
  EXPECT_EQ(vault->store_calls(), stores + 2);
}

TEST_F(RemoteStore, StateAndCheckpointThatDisagreeLoadCompromisedAndWriteNothing) {
  // In turn: a checkpoint without a state, a state without a checkpoint, and a matching pair whose
  // state then gains a space. The last still parses, so only the digest gives it away.
  const std::function<void(testing::StoreFixture&, const std::string&)> damages[] = {
      [](testing::StoreFixture& f, const std::string&) {
        f.vault->put(CredentialItem::RemoteCheckpoint, checkpoint_digest(core::as_bytes("gone")));
      },
      [](testing::StoreFixture& f, const std::string& text) { f.vault->put(CredentialItem::RemoteState, text); },
      [](testing::StoreFixture& f, const std::string& text) {
        f.put_record(text);
        f.vault->put(CredentialItem::RemoteState, text + " ");
      },
  };
  // This text has Remote switched on, so in the cases that store it, finding Remote off after the
  // load shows that the store cleared it.
  const std::string text = [this] {
    stored_and_enabled();
    return state();
  }();
  for (const auto& damage : damages) {
    testing::StoreFixture fresh;
    damage(fresh, text);
    const std::optional<std::string> kept_state = fresh.vault->peek(CredentialItem::RemoteState);
    auto store = fresh.open();
    ASSERT_TRUE(store.has_value());
    EXPECT_TRUE(store->compromised());
    EXPECT_FALSE(store->record().enabled);
    // Preloading with put does not count as a store call, so zero means the open wrote nothing.
    EXPECT_EQ(fresh.vault->store_calls(), 0);
    EXPECT_EQ(fresh.vault->peek(CredentialItem::RemoteState), kept_state);
    EXPECT_EQ(error_of(fresh.save(*store)), RemoteError::StorageUnavailable);
    EXPECT_EQ(fresh.vault->store_calls(), 0);
  }
}

TEST_F(RemoteStore, TheStoredTextIsBoundedAndUnknownKeysVanishAtTheNextSave) {
  Store store = open().value();
  std::string text = state();
  // An unknown key padding the text to exactly the limit.
  const std::string head = R"({"padding":")";
  const std::string tail = "\",";
  // The insertion goes just after the opening brace. It adds 11 characters of head, then as many x
  // as the limit minus the text's size minus 13, then 2 of tail: together the limit minus the
  // text's size.
  text.insert(1, head.substr(1) + std::string(kMaxRecordBytes - text.size() - head.size() - tail.size() + 1, 'x') +
                     tail);
  ASSERT_EQ(text.size(), kMaxRecordBytes);
  put_record(text);
  auto loaded = open();
  ASSERT_TRUE(loaded.has_value());
  // No save is called here: opening a consistent vault rewrites it from the record, which does not
  // carry the unknown key.
  EXPECT_EQ(state().find("padding"), std::string::npos);

  // The first x lies in the padding, so this makes the text one byte too long and leaves it valid
  // JSON.
  text.insert(text.find('x'), "x");
  put_record(text);
  EXPECT_EQ(error_of(open()), RemoteError::StorageUnavailable);
}

TEST_F(RemoteStore, ARecordItCannotUseStopsTheOpen) {
  Store store = open().value();
  const std::string text = state();
  // A fragment that is not in the text makes find return npos and replace throw, so a case cannot
  // pass silently on unchanged text.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string changed = text;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  const struct {
    std::string text;
    std::string origin;
  } cases[] = {
      {text, "https://other.example/"},
      {replaced(R"("version":1)", R"("version":2)"), std::string(kOrigin)},
      {replaced(R"("enabled":false)", R"("enabled":"no")"), std::string(kOrigin)},
      {replaced(R"("enabled":false,)", R"("enabled":false,"enabled":false,)"), std::string(kOrigin)},
      {replaced(R"("name":)", R"("nom":)"), std::string(kOrigin)},
      {"not json", std::string(kOrigin)},
  };
  for (const auto& c : cases) {
    testing::StoreFixture fresh;
    // put_record writes a matching checkpoint, so the refusal comes from the text or the origin
    // and not from a disagreement.
    fresh.put_record(c.text);
    EXPECT_EQ(error_of(fresh.open(c.origin)), RemoteError::StorageUnavailable) << c.text.substr(0, 60);
  }
  // Unlike the name key above, a missing completed key is accepted.
  const std::string without_completed = replaced(R"("completed":{},)", "");
  ASSERT_NE(without_completed, text);
  put_record(without_completed);
  EXPECT_TRUE(open().has_value());
}

TEST_F(RemoteStore, AVaultThatFailsIsUnavailable) {
  vault->failure = core::PlatformError::Unavailable;
  EXPECT_EQ(error_of(open()), RemoteError::StorageUnavailable);
  vault->failure.reset();

  // The stand-in vault reads empty and keeps nothing: its first save fails.
  boost::asio::io_context io;
  auto fallback = std::make_shared<platform::FallbackCredentialVault>();
  EXPECT_EQ(error_of(testing::run(io, Store::open(fallback, std::string(kOrigin)))),
            RemoteError::StorageUnavailable);
}

TEST_F(RemoteStore, AFailedSaveCompromisesTheStoreUntilAReset) {
  Store store = stored_and_enabled();
  store.record().name = "Renamed";
  vault->fail_next(core::PlatformError::Unavailable);  // the checkpoint read
  EXPECT_EQ(error_of(save(store)), RemoteError::StorageUnavailable);
  EXPECT_TRUE(store.compromised());
  EXPECT_FALSE(store.record().enabled);
  EXPECT_EQ(store.record().name, "Renamed");  // kept in memory, never written
  // The second save stops at the usable_ check, so this count must not move.
  const int stores = vault->store_calls();
  EXPECT_EQ(error_of(save(store)), RemoteError::StorageUnavailable);
  EXPECT_EQ(vault->store_calls(), stores);

  // Something else writes the checkpoint; a reset writes over it.
  vault->put(CredentialItem::RemoteCheckpoint, "outside");
  const std::string old_device = store.record().identity.device_id;
  // A reset does not read the checkpoint first, so the foreign value cannot stop it.
  ASSERT_TRUE(testing::run(io, store.reset()).has_value());
  EXPECT_TRUE(store.usable());
  EXPECT_NE(store.record().identity.device_id, old_device);
  EXPECT_TRUE(store.record().links.empty());
  EXPECT_EQ(*checkpoint(), checkpoint_digest(core::as_bytes(state())));
  EXPECT_TRUE(open().has_value());
}

TEST_F(RemoteStore, EveryKindOfFailedSaveCompromisesTheStore) {
  const std::function<void(testing::StoreFixture&, Store&)> failures[] = {
      // Another writer changed the checkpoint since the last save.
      [](testing::StoreFixture& f, Store&) { f.vault->put(CredentialItem::RemoteCheckpoint, "outside"); },
      // The record's first write fails; then its checkpoint's.
      [](testing::StoreFixture& f, Store&) {
        // An empty entry lets one call through, so here the checkpoint read succeeds and the state
        // write fails.
        f.vault->fail_next(std::nullopt);
        f.vault->fail_next(core::PlatformError::Unavailable);
      },
      [](testing::StoreFixture& f, Store&) {
        // Two calls pass, leaving the checkpoint write to fail.
        f.vault->fail_next(std::nullopt);
        f.vault->fail_next(std::nullopt);
        f.vault->fail_next(core::PlatformError::Unavailable);
      },
      // A rule broken in memory.
      [](testing::StoreFixture&, Store& store) { store.record().name = std::string(121, 'n'); },
  };
  for (const auto& fail : failures) {
    testing::StoreFixture fresh;
    Store store = fresh.open().value();
    fail(fresh, store);
    EXPECT_EQ(error_of(fresh.save(store)), RemoteError::StorageUnavailable);
    EXPECT_TRUE(store.compromised());
  }
}

TEST_F(RemoteStore, AStateWrittenWithoutItsCheckpointReadsAsChangedAtTheNextStart) {
  Store store = stored_and_enabled();
  store.record().name = "Half written";
  vault->fail_next(std::nullopt);                       // the checkpoint read
  vault->fail_next(std::nullopt);                       // the record's write
  vault->fail_next(core::PlatformError::Unavailable);  // the checkpoint's write
  EXPECT_EQ(error_of(save(store)), RemoteError::StorageUnavailable);
  // The vault now holds the new state beside the digest of the old one. The record itself is
  // valid, so the open succeeds and reports the mismatch through compromised().
  auto next_run = open();
  ASSERT_TRUE(next_run.has_value());
  EXPECT_TRUE(next_run->compromised());
}

}  // namespace
}  // namespace vz::remote
