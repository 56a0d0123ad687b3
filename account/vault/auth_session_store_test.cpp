/*
 * Tests both session stores through their public operations, with a fake vault whose calls can be
 * counted or made to fail or hang, and a telemetry recorder. The fixture gives each test a fresh
 * vault, recorder and native store, and `run` drives one coroutine to its end, so the answer, the
 * vault's content and the reports can be checked afterwards. Entries queued with `fail_next` are
 * used up by vault calls in order, and a nullopt entry lets its call through. The queue therefore
 * has to follow the order of the store's reads and writes.
 */
#include "account/vault/auth_session_store.hpp"

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "account/vault/auth_record_test_support.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/platform_fakes.hpp"

namespace vz::account {
namespace {

using core::PlatformError;
using platform::CredentialItem;
using vz::testing::error_of;

// Compared with the vault's content as text, so the order of the fields and the absence of spaces
// matter.
constexpr std::string_view kSignedOutEpoch1 = R"({"kind":"signedOut","schema_version":1,"epoch":1})";

// What the store reported, one "kind:stage" a line.
class RecordingTelemetry final : public SessionStoreTelemetry {
 public:
  void persistence_failure(PersistenceStage stage) override { add("failure", stage); }
  void persistence_recovered(PersistenceStage stage) override { add("recovered", stage); }
  void persistence_session_only(PersistenceStage stage) override { add("session_only", stage); }

  std::vector<std::string> lines() const {
    // The caller gets a copy made under the lock, since a reference would still be in use after
    // the lock is released.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void add(std::string_view kind, PersistenceStage stage) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(kind) + ":" + std::string(name(stage)));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// An answer of nothing stored (or nothing kept).
template <typename T>
bool nothing(const StoreResult<std::optional<T>>& answer) {
  // False for a failed call as well, so an error cannot pass for an empty store.
  return answer && !answer->has_value();
}

bool lower_hex_fingerprint(std::string_view text) {
  // 32 bytes at two digits each. The "<failed>" of `created_text` does not pass either.
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

StoreResult<InstallationFingerprint> create_on(boost::asio::io_context& io, AuthSessionStore& store) {
  // The dereference takes off the optional that `boxed` adds; the result inside, fingerprint or
  // failure, is moved out.
  return std::move(*vz::testing::run_to_completion(io, boxed(store.create_or_store_installation_fingerprint())));
}

// The fingerprint's text, for comparing across calls.
boost::asio::awaitable<std::string> created_text(AuthSessionStore& store) {
  // The store is used by reference while the coroutine waits, so it has to outlive the operation.
  auto creating = store.create_or_store_installation_fingerprint();
  auto made = co_await std::move(creating);
  co_return made ? std::string(made->reveal()) : "<failed>";
}

class SessionStore : public ::testing::Test {
 protected:
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_to_completion(io_, std::move(operation));
  }
  StoreResult<InstallationFingerprint> create(AuthSessionStore& store) { return create_on(io_, store); }

  std::optional<SessionRecord> load() {
    // A failed load and an empty store both come back as nullopt, but the expectation fails the
    // test in the first case, so callers may read nullopt as "no record".
    auto loaded = run(store_.load_record());
    EXPECT_TRUE(loaded);
    return loaded ? std::move(*loaded) : std::nullopt;
  }
  std::string fingerprint() {
    return run(created_text(store_));
  }
  std::vector<std::string> reported() const { return telemetry_->lines(); }

  boost::asio::io_context io_;
  std::shared_ptr<vz::testing::FakeCredentialVault> vault_ = std::make_shared<vz::testing::FakeCredentialVault>();
  std::shared_ptr<RecordingTelemetry> telemetry_ = std::make_shared<RecordingTelemetry>();
  // Declared last because its initialiser uses the vault and the recorder above. No prompt counter
  // is passed, so it stays null.
  NativeAuthSessionStore store_{vault_, telemetry_};
};

TEST_F(SessionStore, AFirstStartHasNoRecordAndMakesOneFingerprint) {
  EXPECT_FALSE(load());
  const std::string made = fingerprint();
  EXPECT_TRUE(lower_hex_fingerprint(made)) << made;
  EXPECT_EQ(vault_->peek(CredentialItem::InstallationFingerprint), made);
  EXPECT_EQ(fingerprint(), made);
  // One write for two creations: the second one read back what the first had stored.
  EXPECT_EQ(vault_->store_calls(), 1);
  auto loaded = run(store_.load_installation_fingerprint());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->reveal(), made);
  EXPECT_FALSE(store_.session_only());
  EXPECT_TRUE(reported().empty());
}

TEST_F(SessionStore, RecordsAreKeptInTheVaultAndComeBack) {
  SessionRecord records[] = {test_session(), SignedOutRecord{.epoch = 9}};
  for (SessionRecord& record : records) {
    // Encoded before the record is moved into the store, as its content cannot be relied on
    // afterwards.
    const std::string text = text_of(encode_auth_record(record));
    ASSERT_TRUE(run(store_.store_record(std::move(record))));
    EXPECT_EQ(vault_->peek(CredentialItem::AuthSession), text);
    auto loaded = load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(text_of(encode_auth_record(*loaded)), text);
  }
}

TEST_F(SessionStore, AnUnavailableVaultAtTheFirstCallKeepsTheRunInMemory) {
  // Whichever operation meets the unavailable vault first.
  const std::string firsts[] = {"load_record", "store_record", "load_fingerprint", "create_fingerprint"};
  for (const std::string& first : firsts) {
    SCOPED_TRACE(first);
    // A new store for each case, because one that has switched to memory does not go back to the
    // vault.
    auto vault = std::make_shared<vz::testing::FakeCredentialVault>();
    auto telemetry = std::make_shared<RecordingTelemetry>();
    NativeAuthSessionStore store(vault, telemetry);
    // Only the first vault call fails. For create_fingerprint that is the read: the store switches
    // there, the write that follows answers SessionOnly without reaching the vault, and the
    // ephemeral store makes the fingerprint.
    vault->fail_next(PlatformError::Unavailable);
    if (first == "load_record") {
      EXPECT_TRUE(nothing(run(store.load_record())));
    } else if (first == "store_record") {
      // A success, and already known to be kept in memory only.
      EXPECT_TRUE(run(store.store_record(test_session())));
    } else if (first == "load_fingerprint") {
      EXPECT_TRUE(nothing(run(store.load_installation_fingerprint())));
    } else {
      EXPECT_TRUE(create(store));
    }
    EXPECT_TRUE(store.session_only());
    ASSERT_EQ(telemetry->lines().size(), 1u);
    // The stage after the colon depends on the operation that came first, so only the kind is
    // compared.
    EXPECT_TRUE(telemetry->lines()[0].starts_with("session_only:"));

    // From then on the vault is left alone and the fingerprint lives in memory.
    const int calls = vault->store_calls() + vault->retrieve_calls();
    EXPECT_TRUE(run(store.store_record(test_session())));
    EXPECT_TRUE(nothing(run(store.load_record())));
    auto made = create(store);
    auto again = create(store);
    auto loaded = run(store.load_installation_fingerprint());
    ASSERT_TRUE(made && again && loaded && *loaded);
    EXPECT_TRUE(lower_hex_fingerprint(made->reveal()));
    EXPECT_EQ(again->reveal(), made->reveal());
    EXPECT_EQ((*loaded)->reveal(), made->reveal());
    // The five operations since the count was taken have not reached the vault.
    EXPECT_EQ(vault->store_calls() + vault->retrieve_calls(), calls);
    EXPECT_EQ(vault->peek(CredentialItem::AuthSession), std::nullopt);
    EXPECT_EQ(telemetry->lines().size(), 1u);
  }
}

TEST_F(SessionStore, VaultFailuresAfterASuccessOrOfAnotherKindArePlainFailures) {
  // This failure and the next are not Unavailable, so both leave the state Unknown and do not
  // switch to memory.
  vault_->fail_next(PlatformError::OperationFailed);
  EXPECT_EQ(error_of(run(store_.load_record())), SessionStoreFailure::Unavailable);
  vault_->fail_next(PlatformError::InvalidRequest);
  EXPECT_EQ(error_of(run(store_.store_record(test_session()))), SessionStoreFailure::Unavailable);
  EXPECT_FALSE(store_.session_only());

  // This success moves the state to Persisted; from here on an Unavailable is an ordinary failure.
  ASSERT_TRUE(run(store_.store_record(test_session())));
  vault_->fail_next(PlatformError::Unavailable);
  EXPECT_EQ(error_of(run(store_.load_record())), SessionStoreFailure::Unavailable);
  vault_->fail_next(PlatformError::Unavailable);
  // Creation stops at its read, so the last report is fingerprint_read and no new fingerprint is
  // written over one that might exist.
  EXPECT_EQ(error_of(create(store_)), SessionStoreFailure::Unavailable);
  EXPECT_FALSE(store_.session_only());
  EXPECT_EQ(reported(), (std::vector<std::string>{"failure:record_read", "failure:record_write", "failure:record_read",
                                                   "failure:fingerprint_read"}));
  // The record is still there for the next load.
  EXPECT_TRUE(load());
}

// The texts are damaged in four ways: no JSON, no fields, schema version 0 and epoch 0. The first
// load answers Invalid and rewrites the item; the second finds the replacement, with epoch 1 even
// where the damaged text said 4.
TEST_F(SessionStore, ADamagedRecordGivesWayToASignedOutRecord) {
  const std::string damaged[] = {"not json", "{}", R"({"kind":"signedOut","schema_version":0,"epoch":4})",
                                 R"({"kind":"signedOut","schema_version":1,"epoch":0})"};
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    vault_->put(CredentialItem::AuthSession, text);
    EXPECT_EQ(error_of(run(store_.load_record())), SessionStoreFailure::Invalid);
    EXPECT_EQ(vault_->peek(CredentialItem::AuthSession), kSignedOutEpoch1);
    EXPECT_EQ(reported().back(), "recovered:record_decode");
    auto next = load();
    ASSERT_TRUE(next);
    EXPECT_TRUE(same_record(*next, SignedOutRecord{.epoch = 1}));
  }
}

// Schema version 2 is above the version 1 that the store writes, and the second text is one byte
// over the limit, so `load_record` turns it down before decoding. The answer is Invalid, as for a
// damaged record; the unchanged text and the store count of 0 tell the two cases apart.
TEST_F(SessionStore, RecordsItCannotUseAndMustNotReplaceAreLeftAsTheyAre) {
  const std::string kept[] = {
      R"({"kind":"signedOut","schema_version":2,"epoch":4})",
      // More than a record may hold, from a vault that does not check.
      std::string(kMaxStoredAuthRecordBytes + 1, ' '),
  };
  for (const std::string& text : kept) {
    SCOPED_TRACE(text.substr(0, 60));
    vault_->put(CredentialItem::AuthSession, text);
    EXPECT_EQ(error_of(run(store_.load_record())), SessionStoreFailure::Invalid);
    EXPECT_EQ(vault_->peek(CredentialItem::AuthSession), text);
  }
  EXPECT_EQ(vault_->store_calls(), 0);
  EXPECT_TRUE(reported().empty());
}

TEST_F(SessionStore, AResetThatCannotBeWrittenIsUnavailable) {
  vault_->put(CredentialItem::AuthSession, "not json");
  vault_->fail_next(std::nullopt);  // the read
  // This one meets the write of the reset. It turns the answer from Invalid into Unavailable, and
  // the report names the failed write with no recovery after it.
  vault_->fail_next(PlatformError::OperationFailed);
  EXPECT_EQ(error_of(run(store_.load_record())), SessionStoreFailure::Unavailable);
  EXPECT_EQ(vault_->peek(CredentialItem::AuthSession), "not json");
  EXPECT_EQ(reported(), std::vector<std::string>{"failure:record_write"});
}

TEST_F(SessionStore, InvalidRecordsAreRefusedBeforeAnythingIsWritten) {
  // Epoch 0 is below the lowest valid epoch, 1. Schema version 2 is refused when storing, although
  // a text of that version already in the vault is left alone when loading.
  SessionRecord invalid[] = {SignedOutRecord{.epoch = 0}, SignedOutRecord{.epoch = 5, .schema_version = 2}};
  for (SessionRecord& record : invalid) {
    EXPECT_EQ(error_of(run(store_.store_record(std::move(record)))), SessionStoreFailure::Invalid);
  }
  EXPECT_EQ(vault_->store_calls(), 0);
  EXPECT_EQ(reported(), (std::vector<std::string>{"failure:record_validate", "failure:record_validate"}));
}

TEST_F(SessionStore, AStoredFingerprintTheRulesRefuseIsNeverReplaced) {
  const std::string refused[] = {"", "line\nfeed", std::string(513, 'f')};
  for (const std::string& text : refused) {
    vault_->put(CredentialItem::InstallationFingerprint, text);
    EXPECT_EQ(error_of(run(store_.load_installation_fingerprint())), SessionStoreFailure::Invalid);
    // Creation loads first and passes the Invalid on, so it does not get as far as generating or
    // writing a replacement.
    EXPECT_EQ(error_of(create(store_)), SessionStoreFailure::Invalid);
    EXPECT_EQ(vault_->peek(CredentialItem::InstallationFingerprint), text);
  }
  EXPECT_EQ(vault_->store_calls(), 0);
}

TEST_F(SessionStore, AFingerprintThatCannotBeWrittenIsNotAnswered) {
  // Read nothing, then the write fails: nothing has succeeded yet, so an
  // unavailable vault switches to memory, any other failure fails.
  vault_->fail_next(std::nullopt);
  // The generated fingerprint is dropped with the failed write. The state stays Unknown, which the
  // second half of the test depends on.
  vault_->fail_next(PlatformError::OperationFailed);
  EXPECT_EQ(error_of(create(store_)), SessionStoreFailure::Unavailable);
  EXPECT_EQ(vault_->peek(CredentialItem::InstallationFingerprint), std::nullopt);
  EXPECT_FALSE(store_.session_only());

  vault_->fail_next(std::nullopt);
  // The same steps, but now the write switches the store to memory: the fingerprint meant for the
  // vault is dropped, and `made` is the one the ephemeral store creates.
  vault_->fail_next(PlatformError::Unavailable);
  const std::string made = fingerprint();
  EXPECT_TRUE(store_.session_only());
  EXPECT_EQ(vault_->peek(CredentialItem::InstallationFingerprint), std::nullopt);
  // The load inside this creation skips the vault and finds the fingerprint kept in memory, so the
  // text is the same.
  EXPECT_EQ(fingerprint(), made);
  EXPECT_EQ(reported(), (std::vector<std::string>{"failure:fingerprint_write", "session_only:fingerprint_write"}));
}

TEST_F(SessionStore, TwoConcurrentCreationsGiveOneFingerprint) {
  // The first read hangs while the second creation starts.
  vault_->hang_next();
  auto first = vz::testing::start_future(io_.get_executor(), created_text(store_));
  auto second = vz::testing::start_future(io_.get_executor(), created_text(store_));
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return vault_->hanging() == 1; }));
  // Lets the second creation run as far as it can before the read is released; otherwise it might
  // not have started yet, and the two would not overlap.
  for (int i = 0; i < 20; ++i) io_.poll();
  EXPECT_TRUE(vault_->release());
  // Asks without waiting: the futures are filled by work on `io_`, which this thread has to pump,
  // so a blocking `get()` before they are ready would not return.
  const auto ready = [](auto& future) { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return ready(first) && ready(second); }));
  const std::string a = first.get();
  // Checked before the comparison, because two failed creations would both give "<failed>" and
  // count as equal.
  EXPECT_TRUE(lower_hex_fingerprint(a)) << a;
  EXPECT_EQ(second.get(), a);
  // A second write here would mean that both creations had read an empty vault and each stored its
  // own fingerprint.
  EXPECT_EQ(vault_->store_calls(), 1);
  EXPECT_EQ(vault_->peek(CredentialItem::InstallationFingerprint), a);
}

TEST(EphemeralSessionStore, KeepsNothingButOneFingerprintForTheRun) {
  boost::asio::io_context io;
  EphemeralAuthSessionStore store;
  EXPECT_TRUE(store.session_only());
  EXPECT_TRUE(vz::testing::run_to_completion(io, store.store_record(test_session())));
  EXPECT_TRUE(nothing(vz::testing::run_to_completion(io, store.load_record())));
  // Loading does not make a fingerprint; it finds one only after the creation below.
  EXPECT_TRUE(nothing(vz::testing::run_to_completion(io, store.load_installation_fingerprint())));
  auto made = create_on(io, store);
  auto loaded = vz::testing::run_to_completion(io, store.load_installation_fingerprint());
  ASSERT_TRUE(made && loaded && *loaded);
  EXPECT_TRUE(lower_hex_fingerprint(made->reveal()));
  EXPECT_EQ((*loaded)->reveal(), made->reveal());
}

TEST(InstallationFingerprint, IsSixtyFourHexDigitsOfFreshRandomness) {
  auto a = generate_installation_fingerprint();
  auto b = generate_installation_fingerprint();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(lower_hex_fingerprint(a->reveal()));
  // Two draws of 32 random bytes agree by chance once in 2^256 pairs, so equal texts would point
  // to a source that repeats itself.
  EXPECT_NE(a->reveal(), b->reveal());
}

}  // namespace
}  // namespace vz::account
