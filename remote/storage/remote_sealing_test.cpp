/*
 * Seals events through a store kept in the fixture's vault, then reads the envelopes back by
 * decoding the header, by opening them here, or by having a scripted phone open them. Each fixture
 * test starts with one signed link already saved and no number issued. The tests watch three
 * things together: the number in the envelope, the ceiling in the record, and how often the vault
 * was written. Opening a second store over the same vault plays the part of the next run.
 */
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"
#include "remote/kit/envelope.hpp"
#include "remote/kit/link_crypto.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/kit/pairing_values.hpp"
#include "remote/storage/remote_store.hpp"
#include "remote/storage/remote_test_support.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/remote_phone.hpp"

namespace vz::remote {
namespace {

using testing::link_id;
using testing::signed_link;
using vz::testing::error_of;
namespace wire = kit::wire;

// The command id is the part that varies, so that a test can recognise its own event after it was
// opened.
wire::RemoteEvent result_event(std::string cmd_id = "c1") {
  return {wire::CommandResultEvent{.result = {.cmd_id = std::move(cmd_id)}}};
}

// StoreFixture is a base and not a member so that the vault exists before store_ is opened from
// it.
class RemoteSealing : public ::testing::Test, protected testing::StoreFixture {
 protected:
  // The link is signed with the identity of the record it joins, then saved, so that a store
  // opened later finds it too.
  RemoteSealing() : store_(open().value()) {
    store_.record().links.push_back(signed_link(store_.record(), link_id(1)));
    EXPECT_TRUE(save(store_).has_value());
  }

  // The temporary event lives until the end of the full expression, which covers the whole run of
  // the coroutine that refers to it.
  std::expected<core::Bytes, RemoteError> seal(Store& store, std::string id = link_id(1)) {
    return testing::run(io, store.seal(id, result_event(), std::nullopt));
  }
  static kit::Header header_of(const core::Bytes& bytes) { return kit::Envelope::decode(bytes).value().header; }
  // Reads the ceiling from the stored text, not from the store's memory, so it shows what a
  // restart would find.
  std::uint64_t stored_ceiling() { return read_record(state()).value().links[0].counter.send_seq; }

  Store store_;
};

TEST_F(RemoteSealing, NumbersAreReservedInTheRecordABlockAtATime) {
  // Taken as a baseline because the constructor's save has already written to the vault.
  const int stores = vault->store_calls();
  EXPECT_EQ(header_of(seal(store_).value()).seq, 1u);
  EXPECT_EQ(store_.record().links[0].counter.send_seq, 256u);
  EXPECT_EQ(stored_ceiling(), 256u);
  // One reservation is one save, and a save writes to the vault twice.
  EXPECT_EQ(vault->store_calls(), stores + 2);
  // Numbers 2 to 256 come out of the block reserved by the first seal, without another write.
  for (std::uint64_t seq = 2; seq <= 256; ++seq) ASSERT_EQ(header_of(seal(store_).value()).seq, seq);
  EXPECT_EQ(vault->store_calls(), stores + 2);
  // 257 is the first number above the ceiling of 256, so it reserves the next block, up to 512.
  EXPECT_EQ(header_of(seal(store_).value()).seq, 257u);
  EXPECT_EQ(stored_ceiling(), 512u);

  // The next run resumes above the stored ceiling.
  Store next = open().value();
  // The new store knows only the ceiling of 512, not that 257 was the last number used, so 258 to
  // 512 are never sent.
  EXPECT_EQ(header_of(seal(next).value()).seq, 513u);
  EXPECT_EQ(stored_ceiling(), 768u);
}

TEST_F(RemoteSealing, AFailedReservationSealsNothingAndLeavesTheStoreUntrusted) {
  // Only the next vault call fails. The second seal is refused all the same, because a store that
  // failed a save stays unusable.
  vault->fail_next(core::PlatformError::Unavailable);
  EXPECT_EQ(error_of(seal(store_)), RemoteError::StorageUnavailable);
  // No number counts as issued when the save that should have reserved it failed.
  EXPECT_FALSE(store_.issued().contains(link_id(1)));
  EXPECT_EQ(error_of(seal(store_)), RemoteError::StorageUnavailable);

  // This store works but has no such link, and the refusal comes before anything is reserved or
  // written.
  testing::StoreFixture other;
  Store fresh = other.open().value();
  const int stores = other.vault->store_calls();
  EXPECT_EQ(error_of(other.run_seal(fresh)), RemoteError::NotPermitted);
  EXPECT_EQ(other.vault->store_calls(), stores);
}

// In the first two rows the last number is the largest one, so there is no next. In the third,
// kLargest - 255 has a next number, but a block of 256 would run past the end.
TEST_F(RemoteSealing, ALinkWhoseNumbersRunOutSealsNothing) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  // The last number used, and the ceiling stored.
  const std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>> rows = {
      {std::nullopt, kLargest},
      {kLargest, kLargest},
      {std::nullopt, kLargest - 255},
  };
  for (const auto& [issued, ceiling] : rows) {
    // Set in memory only, as seal reads the ceiling from there; sealing up to such numbers one by
    // one would be impossible.
    store_.record().links[0].counter.send_seq = ceiling;
    store_.issued().erase(link_id(1));
    if (issued) store_.issued()[link_id(1)] = *issued;
    const int stores = vault->store_calls();
    EXPECT_EQ(error_of(seal(store_)), RemoteError::Unverified);
    EXPECT_EQ(vault->store_calls(), stores);
    // A refusal leaves the ceiling as it was, so the record does not claim numbers that were never
    // reserved.
    EXPECT_EQ(store_.record().links[0].counter.send_seq, ceiling);
  }
  // The last block that fits is still reserved.
  store_.issued().erase(link_id(1));
  // One lower than the refused row: adding 256 lands exactly on kLargest, and the first number of
  // that block is kLargest - 255.
  store_.record().links[0].counter.send_seq = kLargest - 256;
  EXPECT_EQ(header_of(seal(store_).value()).seq, kLargest - 255);
  EXPECT_EQ(store_.record().links[0].counter.send_seq, kLargest);
}

TEST_F(RemoteSealing, EnvelopesOpenUnderTheEpochKeyThePhoneDerives) {
  vz::testing::RemotePhone phone(VZ_REMOTE_PHONE_SCRIPT);
  ASSERT_TRUE(phone.started());
  Link& link = store_.record().links[0];
  link.counter.epoch = 3;
  link.counter.epoch_secret = kit::SecretBytes(core::Bytes(32, 9));
  const core::Json derived = phone.call({{"op", "epoch_key"},
                                         {"link_id", link.grant.link_id},
                                         {"link_key", kit::b64url_encode(link.root.view())},
                                         {"epoch", 3},
                                         {"secret", vz::testing::RemotePhone::blob(core::Bytes(32, 9))}});
  // Store and phone derive the key separately from the same root, link id, epoch and secret, so a
  // change on one side alone shows here.
  EXPECT_EQ(derived["key"], kit::b64url_encode(link.epoch_key().view()));

  const kit::Envelope envelope = kit::Envelope::decode(seal(store_).value()).value();
  EXPECT_EQ(envelope.header.epoch, 3u);
  EXPECT_EQ(envelope.header.mac_id, store_.record().identity.device_id);
  EXPECT_EQ(envelope.header.link_id, link_id(1));
  // Opening gives back the exact canonical JSON, so the comparison is by text and not by field.
  const auto plain = kit::open(envelope, link.epoch_key().span());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(core::as_text(*plain), wire::canonical_json(result_event()).value());
}

TEST_F(RemoteSealing, ThePhoneOpensEverySealedEventAcrossReservationsAndRestarts) {
  vz::testing::RemotePhone phone(VZ_REMOTE_PHONE_SCRIPT);
  ASSERT_TRUE(phone.started());
  // This link carries the phone's own keys, unlike link 1, and is saved so that the store opened
  // after the restart has it as well.
  store_.record().links.push_back(testing::phone_link(store_.record(), phone, link_id(9), {kit::RemoteScope::Read}));
  ASSERT_TRUE(save(store_).has_value());
  auto opened_seq = [&](Store& store, std::string cmd_id) -> std::uint64_t {
    const auto sealed = testing::run(io, store.seal(link_id(9), result_event(cmd_id), std::nullopt));
    // Numbering starts at 1, so 0 can stand for a failed seal and makes the caller's comparison
    // fail.
    if (!sealed) return 0;
    const core::Json opened = phone.call({{"op", "open"}, {"envelope", vz::testing::RemotePhone::blob(*sealed)}});
    EXPECT_EQ(opened["event"]["type"], "command.result");
    EXPECT_NE(core::write_json(opened["event"]).find(cmd_id), std::string::npos);
    return opened["header"]["seq"].get<std::uint64_t>();
  };
  // 257 events cross one reservation, from the block ending at 256 into the one ending at 512.
  for (std::uint64_t seq = 1; seq <= 257; ++seq) ASSERT_EQ(opened_seq(store_, "c" + std::to_string(seq)), seq);
  Store next = open().value();
  EXPECT_EQ(opened_seq(next, "after-restart"), 513u);
}

TEST_F(RemoteSealing, FramesExpireWithTheirApprovalOrInFiveMinutes) {
  // The clock is set in milliseconds while expiries are in seconds: 1,700,000,000 + 300 gives the
  // first expected value. The approval's expiry, 900 seconds ahead, is neither shortened nor
  // extended.
  const core::ManualClock clock(1'700'000'000'000);
  auto framed = testing::run(io, store_.frame(link_id(1), result_event(), clock));
  EXPECT_EQ(header_of(framed.value()).expires_at, 1'700'000'300);
  const wire::RemoteEvent opened{wire::ApprovalOpened{.approval = {.id = "a1", .thread_id = "t1", .expires_at = 1'700'000'900}}};
  framed = testing::run(io, store_.frame(link_id(1), opened, clock));
  EXPECT_EQ(header_of(framed.value()).expires_at, 1'700'000'900);
}

TEST_F(RemoteSealing, APendingEpochOpensAsTheNextLink) {
  Link link = store_.record().links[0];
  link.counter.send_seq = 40;
  link.counter.highest_received_seq = 7;
  // Without a pending epoch there is nothing to open, and below, a pending epoch 1 does not answer
  // to the number 2.
  EXPECT_FALSE(link.opening(1).has_value());
  link.pending_epoch = kit::Counter{.epoch = 1, .opened_at = 1'800'000'000, .epoch_secret = kit::SecretBytes(core::Bytes(32, 5))};
  EXPECT_FALSE(link.opening(2).has_value());
  const auto next = link.opening(1);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->counter.epoch, 1u);
  EXPECT_EQ(next->counter.opened_at, 1'800'000'000);
  EXPECT_EQ(next->counter.epoch_secret, link.pending_epoch->epoch_secret);
  EXPECT_EQ(next->counter.send_seq, 40u);
  EXPECT_EQ(next->counter.highest_received_seq, 7u);
  EXPECT_FALSE(next->pending_epoch.has_value());
  // The new epoch has another number and a secret of its own, so its key must differ although the
  // root is the same.
  EXPECT_NE(next->epoch_key(), link.epoch_key());
  EXPECT_EQ(link.pending_epoch->epoch, 1u);  // the stored link is as it was
}

}  // namespace
}  // namespace vz::remote
