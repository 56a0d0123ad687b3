/*
 * Checks the record's rules by changing one thing at a time and looking at what validate,
 * remember, bind, the encoder and the reader then answer. Tests that need a paired phone start
 * from a fresh record and add a link signed with that same record, since validate ties each grant
 * to the device id and signing key of the identity beside it. The text tests encode a record,
 * alter or shrink it and read it back. One test goes through a store, to show what a record that
 * is too long does to a save, and the last walks the error enumeration by index.
 */
#include "remote/storage/remote_record.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/json/json.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/storage/remote_test_support.hpp"
#include "tests/support/error_of.hpp"

namespace vz::remote {
namespace {

using testing::kOrigin;
using testing::link_id;
using testing::signed_link;
using vz::testing::error_of;

// Each call makes a new identity, so two fresh records differ in signing key and device id. The
// cases that mix two records rest on this.
Record fresh_record() { return Record::fresh(std::string(kOrigin)).value(); }

// The secret's size is the caller's choice because 32 bytes is the only well-formed one: 31 makes
// a counter that validate must refuse. Its content does not matter to the rules.
kit::Counter counter_with_secret(std::uint32_t epoch, std::size_t secret_size) {
  kit::Counter counter;
  counter.epoch = epoch;
  counter.epoch_secret = kit::SecretBytes(core::Bytes(secret_size, 7));
  return counter;
}

// Copies the bytes into an ordinary string, which the tests can search and edit and which outlives
// the wiping buffer it came from.
std::string text_of(const platform::SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.view().data()), bytes.size()};
}

// One change to a record that was valid with a single link. An absent error means that the changed
// record must still validate.
struct RuleCase {
  std::string_view what;
  std::function<void(Record&)> change;
  std::optional<RemoteError> error;
};

// Changes to a record with one link, each with the error it must give.
const RuleCase kRuleCases[] = {
    {"as made", [](Record&) {}, std::nullopt},
    {"version 2", [](Record& r) { r.version = 2; }, RemoteError::StorageUnavailable},
    {"8 links",
     [](Record& r) {
       // Link 1 is already there, so ids 2 to 8 bring the record to exactly kMaxLinks.
       for (int i = 2; i <= 8; ++i) r.links.push_back(signed_link(r, link_id(i)));
     },
     std::nullopt},
    {"9 links",
     [](Record& r) {
       // Every link has its own id and a proper signature, so the count of nine is the only rule
       // broken.
       for (int i = 2; i <= 9; ++i) r.links.push_back(signed_link(r, link_id(i)));
     },
     RemoteError::StorageUnavailable},
    {"256 seen",
     [](Record& r) {
       // The expiries run from 0 to 255, long past, and the record still holds: validate bounds
       // the number of entries and leaves expiry to remember.
       for (int i = 0; i < 256; ++i) r.seen.emplace("k" + std::to_string(i), i);
     },
     std::nullopt},
    {"257 seen",
     [](Record& r) {
       for (int i = 0; i < 257; ++i) r.seen.emplace("k" + std::to_string(i), i);
     },
     RemoteError::StorageUnavailable},
    {"9 revocations", [](Record& r) { r.revocations.assign(9, link_id(5)); }, RemoteError::StorageUnavailable},
    {"a 120-byte name", [](Record& r) { r.name = std::string(120, 'n'); }, std::nullopt},
    {"a 121-byte name", [](Record& r) { r.name = std::string(121, 'n'); }, RemoteError::StorageUnavailable},
    {"a result not remembered", [](Record& r) { r.completed["k"] = {.cmd_id = "c"}; }, RemoteError::StorageUnavailable},
    {"a key that is no key", [](Record& r) { r.identity.signing = kit::SecretBytes(core::Bytes(32, 0)); },
     RemoteError::Unverified},
    {"the device id kept with another signing key",
     [](Record& r) { r.identity.signing = fresh_record().identity.signing; }, RemoteError::StorageUnavailable},
    {"two links with one id", [](Record& r) { r.links.push_back(signed_link(r, link_id(1))); },
     RemoteError::StorageUnavailable},
    {"another computer's grant",
     [](Record& r) {
       // The link id stays the same, so only the foreign device id and signature can be the reason
       // for the refusal.
       Record other = fresh_record();
       r.links[0] = signed_link(other, link_id(1));
     },
     RemoteError::StorageUnavailable},
    {"a grant changed after signing", [](Record& r) { r.links[0].grant.scopes.push_back(kit::RemoteScope::Manage); },
     RemoteError::StorageUnavailable},
    {"a 121-byte phone name", [](Record& r) { r.links[0].name = std::string(121, 'p'); },
     RemoteError::StorageUnavailable},
    {"a 31-byte epoch secret", [](Record& r) { r.links[0].counter = counter_with_secret(0, 31); },
     RemoteError::StorageUnavailable},
    {"the next epoch prepared", [](Record& r) { r.links[0].pending_epoch = counter_with_secret(1, 32); }, std::nullopt},
    {"an epoch two ahead", [](Record& r) { r.links[0].pending_epoch = counter_with_secret(2, 32); },
     RemoteError::StorageUnavailable},
    {"a pending epoch without its secret",
     [](Record& r) {
       // The number is the right successor of epoch 0, which leaves the missing secret as the only
       // fault.
       r.links[0].pending_epoch = kit::Counter{};
       r.links[0].pending_epoch->epoch = 1;
     },
     RemoteError::StorageUnavailable},
    {"the last epoch stays the last",
     [](Record& r) {
       // This is the largest 32-bit number, so adding one would wrap to 0. At that end a pending
       // epoch with the same number as the current one is accepted.
       r.links[0].counter = counter_with_secret(4'294'967'295u, 32);
       r.links[0].pending_epoch = counter_with_secret(4'294'967'295u, 32);
     },
     std::nullopt},
};

TEST(RemoteRecord, ValidateAppliesItsRulesInOrder) {
  for (const RuleCase& c : kRuleCases) {
    Record record = fresh_record();
    record.links.push_back(signed_link(record, link_id(1)));
    // A store remembers what its last save proved: the change is judged
    // the same with that memory as without it.
    CheckedRecord checked;
    // Must run before the change: it fills the memory from a valid record, so that the second pass
    // below starts with an identity and a grant already taken as proved.
    ASSERT_TRUE(record.validate(&checked).has_value());
    c.change(record);
    // The pass without memory leaves `checked` as the valid record filled it. The cast gives both
    // elements of the braced list one type, which a bare nullptr would not.
    for (CheckedRecord* memory : {static_cast<CheckedRecord*>(nullptr), &checked}) {
      const auto valid = record.validate(memory);
      if (c.error) {
        EXPECT_EQ(error_of(valid), *c.error) << c.what << (memory ? " after a save" : "");
      } else {
        EXPECT_TRUE(valid.has_value()) << c.what << (memory ? " after a save" : "");
      }
    }
  }
}

// Edits one phone key inside the encoded text and expects the error to name that key's own rule.
// The shortened case keeps 84 base64url characters, which decode to 84 / 4 * 3 = 63 bytes, one
// short of the 64 required.
TEST(RemoteRecord, PhoneKeysAreReadByTheirOwnRules) {
  Record record = fresh_record();
  record.links.push_back(signed_link(record, link_id(1)));
  const std::string text = text_of(encode_record(record).value());
  const std::string sig_pub = kit::b64url_encode(record.links[0].grant.phone_keys.sig_pub);
  const std::string ka_pub = kit::b64url_encode(record.links[0].grant.phone_keys.ka_pub);
  const struct {
    std::string from;
    std::string to;
    std::string message;
  } cases[] = {
      {sig_pub, sig_pub + "=", "sig_pub is not base64url"},
      {ka_pub, ka_pub + "=", "ka_pub is not base64url"},
      {sig_pub, sig_pub.substr(0, 84), "device public keys must be 64 bytes"},
  };
  for (const auto& c : cases) {
    std::string changed = text;
    // The encoder must write the key exactly as b64url_encode gives it: if find missed it, replace
    // would throw for a position past the end.
    changed.replace(changed.find(c.from), c.from.size(), c.to);
    const auto read = read_record(changed);
    EXPECT_NE(error_of(read).message.find(c.message), std::string::npos) << error_of(read).to_string();
  }
  // The untouched text reads back to the same grant, so the refusals above come from the edits
  // alone.
  EXPECT_EQ(read_record(text).value().links[0].grant, record.links[0].grant);
}

TEST(RemoteRecord, RememberKeepsEachKeyUntilItsExpiry) {
  Record record = fresh_record();
  EXPECT_EQ(record.remember("l:a", 100, 200).value(), true);
  // A time equal to the stored expiry still counts as a replay, and the later expiry offered with
  // the replay is not taken.
  EXPECT_EQ(record.remember("l:a", 200, 300).value(), false);  // lives through its last second
  EXPECT_EQ(record.seen.at("l:a"), 200);
  // Put in by hand, to show that a result goes together with its expired key and is not replayed
  // for the new command.
  record.completed["l:a"] = {.cmd_id = "a"};
  EXPECT_EQ(record.remember("l:a", 201, 300).value(), true);  // expired: entered anew
  EXPECT_EQ(record.seen.at("l:a"), 300);
  EXPECT_FALSE(record.completed.contains("l:a"));

  Record full = fresh_record();
  // Expiries run from 100 to 355. k0 expires at 100, the very second of these calls, and still
  // counts as live, so all 256 places fill.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(full.remember("k" + std::to_string(i), 100, 100 + i).value());
  EXPECT_EQ(error_of(full.remember("new", 100, 500)), RemoteError::NotPermitted);
  EXPECT_FALSE(full.seen.contains("new"));
  // At 110 the keys expiring at 100 to 109 are gone, which makes room: 256 - 10 + 1 = 247.
  EXPECT_TRUE(full.remember("new", 110, 500).value());  // ten expired meanwhile
  EXPECT_EQ(full.seen.size(), 247u);
}

// Binding the same account again succeeds but reports false, and a refused account leaves the
// first one in place.
TEST(RemoteRecord, BindTakesTheFirstAccountOnly) {
  Record record = fresh_record();
  EXPECT_EQ(record.bind("acct-1").value(), true);
  EXPECT_EQ(record.bind("acct-1").value(), false);
  EXPECT_EQ(error_of(record.bind("acct-2")), RemoteError::OtherAccount);
  EXPECT_EQ(record.account, "acct-1");
}

TEST(RemoteRecord, AnOversizedRecordGivesUpTheResultsThatExpireSoonest) {
  Record record = fresh_record();
  // 256 results of about 270 bytes each: some 70,000 bytes in all.
  for (int i = 0; i < 256; ++i) {
    // Four-digit numbers keep the keys equally long and in the order of i, so the map's order is
    // the reverse of the expiry order. Dropping from the front of the map would therefore fail the
    // comparison below.
    const std::string key = link_id(1) + ":" + std::to_string(1000 + i);
    record.seen[key] = 2'000'000'000 - i;  // later keys expire sooner
    record.completed[key] = {.cmd_id = std::to_string(i), .message = std::string(180, 'm')};
  }
  // The record must start above the 65,536-byte limit, or nothing would be dropped and the checks
  // below would prove nothing.
  ASSERT_GT(encode_record(record).value().size(), 69'000u);
  auto encoded = record.encode_within(kMaxRecordBytes).value();
  ASSERT_TRUE(encoded.has_value());
  EXPECT_LE(encoded->size(), kMaxRecordBytes);
  // A result takes about 270 bytes, so a text less than 600 bytes under the limit shows that
  // dropping stopped as soon as the rest fitted.
  EXPECT_GT(encoded->size(), kMaxRecordBytes - 600);  // only as many as needed went
  EXPECT_EQ(record.seen.size(), 256u);
  ASSERT_LT(record.completed.size(), 256u);
  // Every one kept expires no sooner than every one dropped.
  std::int64_t soonest_kept = std::numeric_limits<std::int64_t>::max();
  std::int64_t latest_dropped = std::numeric_limits<std::int64_t>::min();
  for (const auto& [key, until] : record.seen) {
    if (record.completed.contains(key)) {
      soonest_kept = std::min(soonest_kept, until);
    } else {
      latest_dropped = std::max(latest_dropped, until);
    }
  }
  EXPECT_LT(latest_dropped, soonest_kept);
  // The results are dropped from the record itself as well as from the text, so the two counts
  // agree.
  EXPECT_EQ(read_record(text_of(*encoded)).value().completed.size(), record.completed.size());

  // Without results to give up, a record that is still too long does not fit.
  Record long_keys = fresh_record();
  // 256 keys of more than 300 bytes pass 76,800 bytes by themselves, and `seen` entries are not
  // given up. The answer is an empty optional, not an error.
  for (int i = 0; i < 256; ++i) long_keys.seen[std::string(300, 'k') + std::to_string(i)] = i;
  EXPECT_FALSE(long_keys.encode_within(kMaxRecordBytes).value().has_value());
}

TEST(RemoteRecord, ASaveThatDoesNotFitCompromisesTheStore) {
  testing::StoreFixture fixture;
  Store store = fixture.open().value();
  // The record is changed in memory only; its length first matters when the save encodes it.
  for (int i = 0; i < 256; ++i) store.record().seen[std::string(300, 'k') + std::to_string(i)] = i;
  EXPECT_EQ(error_of(fixture.save(store)), RemoteError::StorageUnavailable);
  EXPECT_TRUE(store.compromised());
}

// The sentences stand in the order of the enumeration's values, so a new error needs its sentence
// at the same position.
TEST(RemoteRecord, TheErrorsHaveTheirSentences) {
  const std::string_view expected[] = {
      "Sign in to Velmora to use Remote.",
      "Remote belongs to another account. Reset Remote before pairing again.",
      "Remote secure storage is unavailable. No action was authorized.",
      "Remote could not reach the service. Retrying the connection.",
      "Remote is unavailable on the server or for this account.",
      "The pairing or command could not be verified. Try again.",
      "This action is not enabled for this phone.",
      "This computer was removed from Remote. Reset Remote to pair your phone again.",
  };
  std::set<std::string_view> codes;
  for (std::size_t i = 0; i < kRemoteErrorCount; ++i) {
    const auto error = static_cast<RemoteError>(i);
    EXPECT_EQ(message(error), expected[i]);
    codes.insert(code(error));
  }
  // The set folds equal codes into one, so a full count means that no two errors share a code.
  EXPECT_EQ(codes.size(), kRemoteErrorCount);
}

}  // namespace
}  // namespace vz::remote
