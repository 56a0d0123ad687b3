/*
 * Runs the service's restore against a fake session store and a clock that moves only when a test
 * advances it. Tests fill the store first, then start the restore and compare its answer with the
 * published snapshot, the token and the store's counters. Settled cases go through one
 * parameterised test, while the timing tests close a gate in the store, wait until a read hangs on
 * it, and then move the clock or sign out. Order matters there: before the read is waiting, an
 * advance or a sign-out would not test a restore caught in mid-read.
 */
#include <gtest/gtest.h>

#include "account/sign_in/test_support/sign_in_fixture.hpp"
#include "tests/support/error_of.hpp"

namespace vz::account {
namespace {

using domain::AuthPhase;
using domain::AuthProblem;
using domain::AuthServiceError;
using testing::eventually;
using testing::signed_out_with;
using testing::SignInFixture;
using vz::testing::error_of;

// Restoring a `test_session` succeeds with this stored value and is refused when its last byte
// differs, so it has to stay equal to the fingerprint those sessions carry.
constexpr std::string_view kFingerprint = "fingerprint-0123456789abcdef";

using AuthRestoreTest = SignInFixture;

TEST_F(AuthRestoreTest, AStoredSessionOfThisInstallationIsSignedInAndThenSynced) {
  store->set_record(testing::test_session(7));
  store->set_fingerprint(std::string(kFingerprint));
  auto first = begin(service->restore());
  // Begun before the first is awaited, so both calls are answered by the same read of the store.
  auto second = begin(service->restore());
  const auto restored = testing::wait_for(first);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->phase, AuthPhase{AuthPhase::SignedIn{}});
  EXPECT_EQ(restored->user->email, "ada@example.com");
  ASSERT_TRUE(testing::wait_for(second).has_value());
  EXPECT_EQ(store->record_loads(), 1);  // one restore for both callers
  EXPECT_EQ(token(), "access-1");
  auto lease = service->issue_lease();
  ASSERT_TRUE(lease.has_value());
  // The lease carries the epoch of the stored record, 7, not one counted up from zero.
  EXPECT_EQ(lease->session_epoch, 7u);
  // The account sync that follows asks the service once and stores again.
  EXPECT_TRUE(eventually([&] { return store->stored().size() == 1; }));
  EXPECT_EQ(api->account_calls(), 1);
  // Later calls answer at once without the store.
  ASSERT_TRUE(run(service->restore()).has_value());
  EXPECT_EQ(store->record_loads(), 1);
}

// What is stored decides the phase and the outcome; nothing is written.
struct StoredCase {
  // Becomes the suffix of the test's name, so it must be unique and hold only characters
  // GoogleTest accepts there.
  std::string name;
  std::function<void(testing::FakeSessionStore&)> prepare;
  // The problem the snapshot shows afterwards, which is independent of `error`: a memory-only
  // store restores without an error and still shows one.
  std::optional<AuthProblem> problem;
  // What the restore itself returns; none means that it must succeed.
  std::optional<AuthServiceError> error;
};

class RestoreOutcomeTest : public SignInFixture, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(RestoreOutcomeTest, SettlesSignedOut) {
  GetParam().prepare(*store);
  const auto restored = run(service->restore());
  if (GetParam().error) {
    EXPECT_EQ(error_of(restored), *GetParam().error);
  } else {
    EXPECT_TRUE(restored.has_value());
  }
  EXPECT_TRUE(signed_out_with(snapshot(), GetParam().problem));
  EXPECT_FALSE(token().has_value());
  EXPECT_TRUE(store->stored().empty());  // a stored record stays as it was
}

// Swaps the final "f" for "g", giving "...abcdeg". The length and every earlier byte still match,
// so a comparison of lengths or prefixes would wrongly accept it.
const std::string kOffByOne = std::string(kFingerprint.substr(0, kFingerprint.size() - 1)) + "g";

INSTANTIATE_TEST_SUITE_P(
    Stored, RestoreOutcomeTest,
    ::testing::Values(StoredCase{"NothingStored", [](auto&) {}, std::nullopt, std::nullopt},
                      StoredCase{"MemoryOnly", [](auto& s) { s.set_session_only(true); },
                                 AuthProblem::CredentialStoreUnavailable, std::nullopt},
                      StoredCase{"FingerprintOffByOneByte",
                                 [](auto& s) {
                                   s.set_record(testing::test_session(3));
                                   s.set_fingerprint(kOffByOne);
                                 },
                                 AuthProblem::SessionUnavailable, AuthServiceError::SessionUnavailable},
                      StoredCase{"NoFingerprintStored", [](auto& s) { s.set_record(testing::test_session(3)); },
                                 AuthProblem::SessionUnavailable, AuthServiceError::SessionUnavailable},
                      StoredCase{"LoadFails", [](auto& s) { s.fail_loads(true); }, AuthProblem::SessionUnavailable,
                                 AuthServiceError::SessionUnavailable},
                      StoredCase{"SignedOutRecordOfEpochZero",
                                 [](auto& s) { s.set_record(SignedOutRecord{.epoch = 0}); },
                                 AuthProblem::SessionUnavailable, AuthServiceError::SessionUnavailable}),
    [](const auto& info) { return info.param.name; });

TEST_F(AuthRestoreTest, ASignedOutRecordSetsTheEpochTheNextAttemptCountsFrom) {
  store->set_record(SignedOutRecord{.epoch = 41});
  ASSERT_TRUE(run(service->restore()).has_value());
  EXPECT_TRUE(signed_out_with(snapshot(), std::nullopt));
  ASSERT_TRUE(run(service->start_sign_in()).has_value());
  deliver_code();
  // The sign-in carries on in the background after `start_sign_in` has returned, so its record has
  // to be waited for.
  ASSERT_TRUE(eventually([&] { return !store->stored().empty(); }));
  EXPECT_TRUE(store->stored().front().active);
  // The signed-out record's 41 plus one; counting from zero again would give the new session an
  // epoch older than the stored one.
  EXPECT_EQ(store->stored().front().epoch, 42u);
}

TEST_F(AuthRestoreTest, AHangingStoreEndsTheRestoreAfterItsBoundAndALateReadChangesNothing) {
  store->set_record(testing::test_session(5));
  store->set_fingerprint(std::string(kFingerprint));
  store->hang_loads().close();
  auto restoring = begin(service->restore());
  ASSERT_TRUE(eventually([&] { return store->hang_loads().waiting() == 1; }));
  // Stops at 34.999 s of the 35 s bound, where the restore must still be pending; the last
  // millisecond below ends it.
  clock.advance(AuthService::kRestoreBound - std::chrono::milliseconds(1));
  // These 50 ms are real time, giving a restore that ends too early the chance to show it.
  EXPECT_EQ(restoring.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(error_of(testing::wait_for(restoring)), AuthServiceError::SessionUnavailable);
  EXPECT_TRUE(signed_out_with(snapshot(), AuthProblem::SessionUnavailable));
  // Noted before the gate opens, so anything the late read published would show as a higher
  // revision.
  const auto revision = snapshot().revision;
  store->hang_loads().open();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(snapshot().revision, revision);
  EXPECT_FALSE(token().has_value());
}

TEST_F(AuthRestoreTest, TheBoundDoesNotRunWhileTheVaultWaitsAtAnUnlockPrompt) {
  store->set_record(testing::test_session(5));
  store->set_fingerprint(std::string(kFingerprint));
  store->hang_loads().close();
  auto restoring = begin(service->restore());
  ASSERT_TRUE(eventually([&] { return store->hang_loads().waiting() == 1; }));
  // The keyring asks for its password after 10 s; the user types for 50 s.
  clock.advance(std::chrono::seconds(10));
  store->set_prompt(true, {});
  for (int second = 1; second <= 50; ++second) {
    // The second argument is the total time spent at the prompt. It grows in step with the clock,
    // so the time that counts against the bound stays at 10 s.
    store->set_prompt(true, std::chrono::seconds(second));
    clock.advance(std::chrono::seconds(1));
  }
  store->set_prompt(false, std::chrono::seconds(50));
  // The clock has moved 60 s, well past the bound of 35 s, but 60 - 50 leaves only 10 s counted,
  // so the restore must still be waiting.
  EXPECT_EQ(restoring.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  store->hang_loads().open();
  const auto restored = testing::wait_for(restoring);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->phase, AuthPhase{AuthPhase::SignedIn{}});
}

TEST_F(AuthRestoreTest, ASignOutWhileTheStoreIsReadEndsTheRestoreAsStale) {
  store->set_record(testing::test_session(5));
  store->set_fingerprint(std::string(kFingerprint));
  store->hang_loads().close();
  auto restoring = begin(service->restore());
  ASSERT_TRUE(eventually([&] { return store->hang_loads().waiting() == 1; }));
  auto signing_out = begin(service->sign_out());
  // Awaited while the gate is still closed: the sign-out itself has to release the restore's
  // caller, without the hanging read returning.
  EXPECT_EQ(error_of(testing::wait_for(restoring)), AuthServiceError::Stale);
  store->hang_loads().open();
  ASSERT_TRUE(testing::wait_for(signing_out).has_value());
  // The sign-out decides the final state, so the interrupted restore leaves no problem behind in
  // the snapshot.
  EXPECT_TRUE(signed_out_with(snapshot(), std::nullopt));
  EXPECT_FALSE(token().has_value());
}

}  // namespace
}  // namespace vz::account
