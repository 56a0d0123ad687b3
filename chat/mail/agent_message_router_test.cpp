/*
 * Drives the mail router, its message fingerprint and its snapshot text through their public
 * functions and compares whole ledgers, so an unwanted change to any field shows up. Small
 * builders turn integers into ids, Agents and notes, and the fixture supplies one router plus
 * shortcuts that throw on a refusal. Tests that need states hard to reach by sending, such as full
 * replay records or an exhausted counter, fill a ledger by hand and give the router a copy. The
 * snapshot tests write a ledger out, edit the text and read it back, also holding the two snapshot
 * readers against each other.
 */
#include "chat/mail/agent_message_router.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/mail/agent_message_snapshot.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/json/json.hpp"
#include "tests/support/error_of.hpp"

namespace vz::agents {
namespace {

using Error = AgentMessageRouterError;
using vz::testing::error_of;

// Spreads the low 16 bits of `n` over the first two bytes, so ids differ for values from 0 to
// 65,535 and repeat beyond that. id_of(1) prints as 00010000-0000-4000-0000-000000000001, the text
// the snapshot tests spell out. The last byte is 1, which keeps even id_of(0) from being the nil
// id that the router refuses.
core::Uuid id_of(int n) {
  core::Uuid::ByteArray bytes{};
  bytes[0] = static_cast<std::uint8_t>(n >> 8);
  bytes[1] = static_cast<std::uint8_t>(n);
  bytes[6] = 0x40;
  bytes[15] = 0x01;
  return core::Uuid(bytes);
}

// Profile ids start at 1,000, so agent(1) is id_of(1001). Two calls with the same number name the
// same Agent even when `allows` differs.
AgentMessageParty agent(int n, bool allows = true) { return AgentMessageParty{id_of(1000 + n), allows}; }

// `hop` is that of the sending turn, so the stored message carries one more. Keys sit at 50,000
// and up, away from the 20,001 to 31,023 range used by hand-built ledgers; 9,999 is the largest
// key here and gives 59,999, still below the point where id_of repeats.
OutgoingAgentMessage note(std::string body, int key, std::uint8_t hop = 0, std::optional<core::Uuid> origin = {}) {
  return OutgoingAgentMessage{std::move(body), id_of(50'000 + key), origin, hop};
}

// Counts pieces, not bytes: four thousand euro signs are 4,000 characters but 12,000 bytes, which
// lets a test reach one body limit without the other.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// GoogleTest builds a new fixture for each TEST_F, so a test starts with an empty ledger whose
// first sequence is 1. Several expectations on exact sequence numbers rest on that.
class RouterTest : public ::testing::Test {
 protected:
  // Returns the result unchecked, for tests that expect a refusal or look at the disposition.
  RouterResult<AgentSendOutcome> send(const AgentMessageParty& from, const AgentMessageParty& to,
                                      OutgoingAgentMessage message) {
    return router_.send(true, from, to, std::move(message), AgentSendDisposition::WakePending);
  }
  // For sends that must succeed. The key moves on with each call, so two equal bodies are two
  // messages and not a replay. A refusal becomes an exception carrying its code, which ends the
  // test at once or is caught by EXPECT_NO_THROW.
  core::Uuid sent(const AgentMessageParty& from, const AgentMessageParty& to, std::string body) {
    auto outcome = send(from, to, note(std::move(body), next_key_++));
    if (!outcome) throw std::runtime_error(std::string(code(outcome.error())));
    return outcome->message_id;
  }
  // The recipient acts as its own caller. The answer counts only messages that were unread before,
  // so marking the same one twice gives 1 and then 0.
  std::size_t read(const AgentMessageParty& to, std::vector<core::Uuid> ids) {
    auto marked = router_.mark_read(to, to.profile_id, ids);
    if (!marked) throw std::runtime_error(std::string(code(marked.error())));
    return *marked;
  }

  AgentMessageRouter router_;
  // Starts above the small keys that tests pass to note() directly, so an automatic key does not
  // meet one of those and turn into a replay or a conflict.
  int next_key_ = 1'000;
};

// The early rows break several rules at once, and each next one mends the fault just reported. The
// first has messaging off, a barred sender, no recipient, an empty body and hop 9, yet must answer
// MessagingDisabled. Reordering the checks in send therefore fails here even if every single check
// still works.
TEST_F(RouterTest, SendRefusesInTheOrderOfItsChecksAndChangesNothing) {
  struct Case {
    const char* what;
    bool enabled;
    AgentMessageParty sender;
    std::optional<AgentMessageParty> recipient;
    OutgoingAgentMessage message;
    Error expected;
  };
  // The seventh row still has hop 9, so the body is judged before the hop. The byte limit is
  // passed alone by 289 × 4 + 3,711 × 3 = 12,289 bytes in exactly 4,000 characters, and the
  // character limit alone by 4,001 one-byte letters. Outgoing hop 3 would be stored as 4, above
  // the limit of 3. The explicit length in the zero-byte row matters, since a plain literal would
  // end at "a".
  const std::vector<Case> cases = {
      {"preference off first", false, agent(1, false), std::nullopt, note("", 1, 9), Error::MessagingDisabled},
      {"sender not permitted", true, agent(1, false), std::nullopt, note("", 1, 9), Error::SenderNotPermitted},
      {"no recipient", true, agent(1), std::nullopt, note("", 1, 9), Error::RecipientMissing},
      {"recipient not permitted", true, agent(1), agent(2, false), note("", 1, 9), Error::RecipientNotPermitted},
      {"self addressed", true, agent(1), agent(1), note("", 1, 9), Error::SelfAddressed},
      {"empty body", true, agent(1), agent(2), note("", 1, 9), Error::EmptyBody},
      {"zero byte", true, agent(1), agent(2), note(std::string("a\0b", 3), 1, 9), Error::BodyRejected},
      {"zero byte inside plain text", true, agent(1), agent(2), note(repeat("a", 21) + '\0' + repeat("b", 30), 1),
       Error::BodyRejected},
      {"zero byte after other text", true, agent(1), agent(2), note(repeat("\u20AC", 9) + '\0', 1),
       Error::BodyRejected},
      {"not UTF-8", true, agent(1), agent(2), note("a\xff", 1), Error::BodyRejected},
      {"12,289 bytes in 4,000 characters", true, agent(1), agent(2),
       note(repeat("\U0001F600", 289) + repeat("\u20AC", 3711), 1), Error::BodyRejected},
      {"4,001 characters", true, agent(1), agent(2), note(repeat("a", 4001), 1), Error::BodyRejected},
      {"not UTF-8 after plain text", true, agent(1), agent(2), note(repeat("a", 16) + "\xc3", 1), Error::BodyRejected},
      {"outgoing hop 3", true, agent(1), agent(2), note("hi", 1, 3), Error::HopLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AgentMessageRouter router;
    EXPECT_EQ(error_of(router.send(c.enabled, c.sender, c.recipient, c.message, AgentSendDisposition::Queued)),
              c.expected);
    // Equality with a fresh ledger also covers the counter: a refusal that had already taken a
    // sequence would leave `next_sequence` at 2.
    EXPECT_EQ(router.ledger(), AgentMessageLedger{});
  }
}

TEST_F(RouterTest, AcceptsTheLargestBodyAndRaisesTheHop) {
  // 288 four-byte and 3,712 three-byte characters: 12,288 bytes, 4,000 characters.
  const std::string largest = repeat("\U0001F600", 288) + repeat("\u20AC", 3712);
  ASSERT_EQ(largest.size(), 12'288u);
  // The sending turn has hop 2, the highest that may still send, and the message is stored with
  // hop 3.
  auto outcome = send(agent(1), agent(2), note(largest, 1, 2, id_of(7)));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->disposition, AgentSendDisposition::WakePending);
  const AgentMessage& stored = router_.ledger().messages.at(0);
  EXPECT_EQ(stored.hop, 3);
  EXPECT_EQ(stored.body, largest);
  EXPECT_EQ(stored.origin_thread_id, id_of(7));
  EXPECT_EQ(stored.created_sequence, 1u);
  EXPECT_EQ(router_.ledger().next_sequence, 2u);
  // The recorded fingerprint is made with the stored hop 3, although the note passed alongside
  // still says 2. Hashing the outgoing hop on one side and the stored hop on the other would make
  // every honest resend look like a conflict.
  EXPECT_EQ(router_.ledger().replay_records.at(0).fingerprint,
            message_fingerprint(agent(1).profile_id, agent(2).profile_id, 3, note(largest, 1, 2, id_of(7))));
  EXPECT_TRUE(send(agent(1), agent(2), note(repeat("a", 4'000), 2)).has_value()) << "4,000 plain characters";
}

TEST_F(RouterTest, ASenderHoldsAtMostFiveUnreadMessages) {
  std::vector<core::Uuid> first;
  // The five go in turn to Agents 2 and 3, and the sixth to Agent 4. Its refusal shows that the
  // limit is counted over all recipients of a sender, not per pair.
  for (int i = 0; i < 5; ++i) first.push_back(sent(agent(1), agent(2 + i % 2), "hello " + std::to_string(i)));
  const auto before = router_.ledger();
  EXPECT_EQ(error_of(send(agent(1), agent(4), note("one more", 99))), Error::SenderBacklog);
  EXPECT_EQ(router_.ledger(), before);
  EXPECT_NO_THROW(sent(agent(5), agent(2), "another sender is not held back"));
  // first[0] went to Agent 2, since 0 % 2 is 0. Once it is read, Agent 1 has four unread messages
  // left and may send one more.
  EXPECT_EQ(read(agent(2), {first[0]}), 1u);
  EXPECT_NO_THROW(sent(agent(1), agent(4), "room again"));
}

// The delivery key finds the earlier record and the fingerprint tells whether the content is the
// same. Equal content answers Replayed with the first message id; different content under the same
// key is a conflict, not a second message.
TEST_F(RouterTest, AResendIsAReplayEvenAfterEvictionAndAChangedOneConflicts) {
  const auto origin = id_of(77);
  auto first = send(agent(1), agent(2), note("report", 1, 1, origin));
  ASSERT_TRUE(first.has_value());
  auto again = send(agent(1), agent(2), note("report", 1, 1, origin));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (AgentSendOutcome{AgentSendDisposition::Replayed, first->message_id}));
  EXPECT_EQ(router_.ledger().messages.size(), 1u);

  struct Changed {
    const char* what;
    AgentMessageParty recipient;
    OutgoingAgentMessage message;
  };
  // Each row changes one fingerprinted value and keeps key 1. The hop row sends with 0 in place of
  // 1, which gives a stored hop of 1 against the recorded 2.
  const std::vector<Changed> changes = {
      {"body", agent(2), note("report!", 1, 1, origin)},
      {"recipient", agent(3), note("report", 1, 1, origin)},
      {"origin thread", agent(2), note("report", 1, 1, id_of(78))},
      {"no origin thread", agent(2), note("report", 1, 1)},
      {"hop", agent(2), note("report", 1, 0, origin)},
  };
  for (const Changed& change : changes) {
    SCOPED_TRACE(change.what);
    EXPECT_EQ(error_of(send(agent(1), change.recipient, change.message)), Error::DeliveryKeyConflict);
  }

  // Read, then pushed out by large bodies: the replay record stays.
  EXPECT_EQ(read(agent(2), {first->message_id}), 1u);
  // Each body has 12,000 bytes. After 43 of them the ledger holds 516,000 bytes plus the 6 of
  // "report"; the 44th would make 528,006, over 524,288, so the oldest read messages go, "report"
  // first. Each message is read at once, because unread ones could not be evicted, and only 46
  // messages are sent before this check, so neither the 200 read nor the 256 message limit plays a
  // part.
  for (int i = 0; i < 45; ++i) {
    const auto id = sent(agent(10 + i), agent(2), repeat("\u20AC", 4'000));
    EXPECT_EQ(read(agent(2), {id}), 1u);
  }
  // Guards the premise of the next send: without a real eviction the replay below would prove
  // nothing about departed messages.
  ASSERT_NE(router_.ledger().messages.front().id, first->message_id);
  // The answer names a message that is no longer in the ledger, so a caller must not expect to
  // find it there.
  auto late = send(agent(1), agent(2), note("report", 1, 1, origin));
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(*late, (AgentSendOutcome{AgentSendDisposition::Replayed, first->message_id}));
}

// Separates the two budgets. 256 bodies of 10 bytes take only 2,560 bytes, so just the count is
// full; 43 bodies of 12,000 take 516,000 bytes, so just the byte budget is short. The incoming
// body has 12,000 bytes in every case.
TEST_F(RouterTest, MessageCapacityEvictsOnlyReadMessages) {
  struct Case {
    const char* what;
    std::size_t messages;
    std::string body;
    bool one_read;
    bool accepted;
  };
  // 12,000 bytes in 4,000 characters: 43 of them and one more pass 512 KiB.
  const std::string large = repeat("\u20AC", 4'000);
  const std::vector<Case> cases = {
      {"256 unread messages", 256, "ten bytes.", false, false},
      {"256 messages, one read", 256, "ten bytes.", true, true},
      {"bodies near the byte limit, all unread", 43, large, false, false},
      {"bodies near the byte limit, one read", 43, large, true, true},
      {"255 unread messages", 255, "ten bytes.", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AgentMessageRouter router;
    std::vector<core::Uuid> ids;
    for (std::size_t i = 0; i < c.messages; ++i) {
      // Dividing by 5 gives each sender exactly five messages, the most it may have unread. With
      // fewer senders the setup would stop at SenderBacklog before the ledger fills.
      auto outcome = router.send(true, agent(static_cast<int>(10 + i / 5)), agent(1), note(c.body, static_cast<int>(i)),
                                 AgentSendDisposition::Queued);
      ASSERT_TRUE(outcome.has_value()) << i;
      ids.push_back(outcome->message_id);
    }
    if (c.one_read) {
      // The read message is the fourth oldest, so eviction has to pass over three older unread
      // ones to find it.
      ASSERT_TRUE(router.mark_read(agent(1), agent(1).profile_id, {ids[3]}).has_value());
    }
    const auto before = router.ledger();
    // A sender and a key not used in the setup, so that neither the backlog limit nor a replay can
    // decide the result.
    auto outcome = router.send(true, agent(900), agent(1), note(large, 9'999), AgentSendDisposition::Queued);
    EXPECT_EQ(outcome.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(outcome.error(), Error::LedgerFull);
      EXPECT_EQ(router.ledger(), before);
      continue;
    }
    const auto& messages = router.ledger().messages;
    EXPECT_LE(messages.size(), kMaxLedgerMessages);
    EXPECT_LE(router.ledger().body_bytes(), kMaxLedgerBodyBytes);
    // With 256 messages and one read, 255 unread ones remain and the new one makes 256. A lower
    // count would mean that an unread message was evicted.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](const AgentMessage& m) { return m.unread(); }),
              static_cast<std::ptrdiff_t>(c.messages - (c.one_read ? 1 : 0) + 1))
        << "every unread message stays";
  }
}

// Covers the order of work inside send: room is made for the message first, then for its record,
// and only if both succeed may anything change.
TEST_F(RouterTest, FullReplayRecordsMakeRoomByDroppingTheOldestDepartedOne) {
  AgentMessageLedger ledger;
  // Record 0 still has its message; records 1..1023 belong to departed ones.
  ledger.messages.push_back(AgentMessage{id_of(1), id_of(20'001), agent(1).profile_id, agent(2).profile_id, "kept", 1,
                                         std::nullopt, 1, std::nullopt});
  // Record i names message id_of(1 + i), and only id_of(1) is in the ledger. The scan must skip
  // record 0 and drop record 1, so id_of(3) moves up to index 1 while the new record brings the
  // count back to 1,024.
  for (int i = 0; i < 1'024; ++i) {
    ledger.replay_records.push_back(
        ReplayRecord{id_of(20'001 + i), id_of(1 + i), {}, static_cast<std::uint64_t>(i + 1)});
  }
  ledger.next_sequence = 1'025;
  AgentMessageRouter router(ledger);
  ASSERT_TRUE(router.send(true, agent(3), agent(2), note("new", 1), AgentSendDisposition::Queued).has_value());
  const auto& records = router.ledger().replay_records;
  ASSERT_EQ(records.size(), 1'024u);
  EXPECT_EQ(records[0].message_id, id_of(1)) << "the oldest record still has its message";
  EXPECT_EQ(records[1].message_id, id_of(3)) << "the oldest departed one is gone";

  // With every record's message still present there is no room.
  AgentMessageLedger full;
  full.next_sequence = 1'025;
  // All 1,024 messages are marked read and present. That is four times what send allows, which is
  // possible only because the ledger is filled directly.
  for (int i = 0; i < 1'024; ++i) {
    full.replay_records.push_back(ReplayRecord{id_of(20'001 + i), id_of(1 + i), {}, static_cast<std::uint64_t>(i + 1)});
    full.messages.push_back(AgentMessage{id_of(1 + i), id_of(20'001 + i), agent(1).profile_id, agent(2).profile_id, "m",
                                         1, std::nullopt, static_cast<std::uint64_t>(i + 1), 9'999});
  }
  // Called on its own, without evicting messages first, the step finds no departed message. The
  // same ledger is accepted by a full send just below.
  EXPECT_EQ(error_of(full.make_replay_capacity()), Error::LedgerFull);

  // A message the same send evicts has departed: its record makes room.
  AgentMessageRouter evicting(full);
  // The ledger must shrink from 1,024 messages to 255 before the new one fits, so the 769 oldest
  // depart. One record is enough to drop: that of id_of(1), which leaves id_of(2) in front. Making
  // record room before message room would refuse this send.
  ASSERT_TRUE(evicting.send(true, agent(3), agent(2), note("new", 2), AgentSendDisposition::Queued).has_value());
  EXPECT_EQ(evicting.ledger().messages.size(), kMaxLedgerMessages);
  EXPECT_EQ(evicting.ledger().replay_records.front().message_id, id_of(2));

  // Room for the message but none for its record: the read message that
  // would have been evicted is still there, and so is everything else.
  AgentMessageLedger no_record_room;
  no_record_room.next_sequence = 1'025;
  no_record_room.messages.push_back(AgentMessage{id_of(5'000), id_of(25'000), agent(1).profile_id, agent(2).profile_id,
                                                 "read", 1, std::nullopt, 1, 2});
  // 255 unread messages from 255 different senders. With the read one in front the count is at
  // 256, so that one is the only message eviction could take.
  for (int i = 1; i < 256; ++i) {
    no_record_room.messages.push_back(AgentMessage{id_of(i), id_of(20'000 + i), agent(10 + i).profile_id,
                                                   agent(2).profile_id, "m", 1, std::nullopt,
                                                   static_cast<std::uint64_t>(2 + i), std::nullopt});
  }
  // The remainder by 255 points all records at ids 1 to 255, which are the unread messages. None
  // names the read message id_of(5000), so evicting it frees no record and send fails at its
  // second step.
  for (int i = 0; i < 1'024; ++i) {
    no_record_room.replay_records.push_back(
        ReplayRecord{id_of(30'000 + i), id_of(1 + i % 255), {}, static_cast<std::uint64_t>(i + 1)});
  }
  AgentMessageRouter refused(no_record_room);
  EXPECT_EQ(error_of(refused.send(true, agent(3), agent(2), note("new", 3), AgentSendDisposition::Queued)),
            Error::LedgerFull);
  // A send that evicted directly in the live ledger and then failed on the records would lose the
  // read message here.
  EXPECT_EQ(refused.ledger(), no_record_room);
}

TEST_F(RouterTest, MarkReadChecksItsCallerAndIds) {
  const auto a = sent(agent(1), agent(2), "to two");
  const auto b = sent(agent(1), agent(3), "to three");
  std::vector<core::Uuid> many;
  // These ids are distinct, not nil and unknown. InvalidMessageIds rather than NotRecipient shows
  // that the list length is judged before any id is looked up.
  for (int i = 0; i < 65; ++i) many.push_back(id_of(30'000 + i));
  struct Case {
    const char* what;
    AgentMessageParty caller;
    core::Uuid recipient;
    std::vector<core::Uuid> ids;
    Error expected;
  };
  // The row with `a` and `b` lists one message that could be marked, and the ledger must still
  // stay as it was: a call marks all its ids or none. An unknown id answers the same error as
  // another Agent's message. Two nil ids match each other, yet a nil recipient is refused.
  const std::vector<Case> cases = {
      {"caller is not the recipient", agent(3), agent(2).profile_id, {a}, Error::NotRecipient},
      {"nil recipient", AgentMessageParty{}, core::Uuid{}, {a}, Error::NotRecipient},
      {"no ids", agent(2), agent(2).profile_id, {}, Error::InvalidMessageIds},
      {"65 ids", agent(2), agent(2).profile_id, many, Error::InvalidMessageIds},
      {"nil id", agent(2), agent(2).profile_id, {a, core::Uuid{}}, Error::InvalidMessageIds},
      {"repeated id", agent(2), agent(2).profile_id, {a, a}, Error::InvalidMessageIds},
      {"another Agent's message", agent(2), agent(2).profile_id, {a, b}, Error::NotRecipient},
      {"unknown message", agent(2), agent(2).profile_id, {id_of(4)}, Error::NotRecipient},
  };
  const auto before = router_.ledger();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of(router_.mark_read(c.caller, c.recipient, c.ids)), c.expected);
    EXPECT_EQ(router_.ledger(), before);
  }
  EXPECT_EQ(read(agent(2), {a}), 1u);
  // The two sends took sequences 1 and 2, so the first marking takes 3. The second marking finds
  // nothing unread and leaves the counter at 4.
  EXPECT_EQ(router_.ledger().messages[0].read_sequence, 3u);
  const auto after = router_.ledger();
  EXPECT_EQ(read(agent(2), {a}), 0u);
  EXPECT_EQ(router_.ledger(), after) << "marking read messages again uses no sequence";
}

TEST_F(RouterTest, KeepsTheNewest200ReadMessages) {
  std::vector<core::Uuid> ids;
  // A different sender for each message keeps all of them clear of the limit of five unread.
  for (int i = 0; i < 201; ++i) ids.push_back(sent(agent(10 + i), agent(1), "m" + std::to_string(i)));
  const auto unread = sent(agent(500), agent(1), "still unread");
  // One id per call, because 201 would pass the limit of 64. Reading in sending order makes ids[0]
  // the oldest read message by either sequence. The last call brings the read count to 201, so
  // ids[0] goes and 200 read ones stay beside the unread one.
  for (const auto& id : ids) read(agent(1), {id});
  const auto& messages = router_.ledger().messages;
  ASSERT_EQ(messages.size(), 201u);
  EXPECT_EQ(messages.front().id, ids[1]) << "the oldest read message is gone";
  EXPECT_EQ(messages.back().id, unread);
}

// Taking the largest value would need the counter to move past it, so that value is refused rather
// than used. Both operations that consume a sequence are tried, and neither may change the ledger.
TEST_F(RouterTest, AnExhaustedSequenceIsLedgerFull) {
  AgentMessageLedger ledger;
  ledger.next_sequence = std::numeric_limits<std::uint64_t>::max();
  ledger.messages.push_back(AgentMessage{id_of(1), id_of(2), agent(1).profile_id, agent(2).profile_id, "hi", 1,
                                         std::nullopt, 5, std::nullopt});
  AgentMessageRouter router(ledger);
  EXPECT_EQ(error_of(router.send(true, agent(3), agent(2), note("x", 1), AgentSendDisposition::Queued)),
            Error::LedgerFull);
  EXPECT_EQ(error_of(router.mark_read(agent(2), agent(2).profile_id, {id_of(1)})), Error::LedgerFull);
  EXPECT_EQ(router.ledger(), ledger);
}

// send mints its id at random, so only send_with_id can bring about a collision. Sender, key and
// body are all new, which rules out a replay or a conflict as the cause.
TEST_F(RouterTest, AMintedIdThatWasRecordedBeforeIsLedgerFull) {
  const auto first = sent(agent(1), agent(2), "one");
  EXPECT_EQ(
      error_of(router_.send_with_id(true, agent(3), agent(2), note("two", 77), AgentSendDisposition::Queued, first)),
      Error::LedgerFull);
}

// Reading `a` keeps it in the full inbox and takes it out of the unread one. The message to Agent
// 3 lies between the two others and must be filtered out without disturbing their order.
TEST_F(RouterTest, InboxesKeepLedgerOrderAndBelongToTheirRecipient) {
  const auto a = sent(agent(1), agent(2), "first");
  sent(agent(1), agent(3), "elsewhere");
  const auto c = sent(agent(4), agent(2), "second");
  read(agent(2), {a});
  auto all = router_.inbox(agent(2), agent(2).profile_id);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, a);
  EXPECT_EQ((*all)[1].id, c);
  auto unread = router_.unread_inbox(agent(2), agent(2).profile_id);
  ASSERT_TRUE(unread.has_value());
  ASSERT_EQ(unread->size(), 1u);
  EXPECT_EQ((*unread)[0].id, c);
  EXPECT_EQ(error_of(router_.inbox(agent(3), agent(2).profile_id)), Error::NotRecipient);
  EXPECT_EQ(error_of(router_.unread_inbox(AgentMessageParty{}, core::Uuid{})), Error::NotRecipient);
}

// Rebuilds the hashed bytes by hand: 24 of label, a zero, two ids of 16, the hop, a byte 1, the
// origin id, an 8-byte length with the highest byte first, and the body, 88 bytes for "hello".
// Stored records hold this digest, so a changed layout would turn resends of recorded messages
// into conflicts.
TEST(MessageFingerprint, IsTheDigestOfTheDocumentedBytes) {
  const auto sender = *core::Uuid::parse("11111111-2222-4333-8444-555555555555");
  const auto recipient = *core::Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa");
  const auto origin = *core::Uuid::parse("bbbbbbbb-cccc-4ddd-8eee-ffffffffffff");
  std::string bytes("velmora-agent-message-v1", 24);
  bytes.push_back('\0');
  auto append_id = [&bytes](const core::Uuid& id) {
    bytes.append(reinterpret_cast<const char*>(id.bytes().data()), 16);
  };
  append_id(sender);
  append_id(recipient);
  bytes.push_back('\x02');
  bytes.push_back('\x01');
  append_id(origin);
  bytes.append(std::string("\0\0\0\0\0\0\0\x05", 8));
  bytes += "hello";
  // The note has hop 1 while 2 is passed as argument, and the digest must contain the 2.
  const OutgoingAgentMessage message{"hello", id_of(1), origin, 1};
  EXPECT_EQ(message_fingerprint(sender, recipient, 2, message), core::sha256(bytes));

  OutgoingAgentMessage other_key = message;
  other_key.delivery_key = id_of(2);
  EXPECT_EQ(message_fingerprint(sender, recipient, 2, other_key), message_fingerprint(sender, recipient, 2, message))
      << "the delivery key is not part of it";
  OutgoingAgentMessage no_origin = message;
  no_origin.origin_thread_id.reset();
  // Swapped parties, another hop, no origin thread and a trailing space must each change the
  // digest. The last one shows that the body is hashed as given, without trimming.
  const std::vector<MessageFingerprint> variants = {
      message_fingerprint(recipient, sender, 2, message),
      message_fingerprint(sender, recipient, 3, message),
      message_fingerprint(sender, recipient, 2, no_origin),
      message_fingerprint(sender, recipient, 2, OutgoingAgentMessage{"hello ", id_of(1), origin, 1}),
  };
  for (const auto& variant : variants) EXPECT_NE(variant, message_fingerprint(sender, recipient, 2, message));
}

TEST(AgentMessageSnapshot, IsWrittenByteForByte) {
  EXPECT_EQ(AgentMessageRouter().snapshot_json().value(),
            R"({"schema_version":1,"next_sequence":1,"messages":[],"replay_records":[]})");

  AgentMessageLedger ledger;
  ledger.next_sequence = 4;
  const auto sender = *core::Uuid::parse("11111111-2222-4333-8444-555555555555");
  const auto recipient = *core::Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa");
  ledger.messages.push_back(
      AgentMessage{id_of(1), id_of(2), sender, recipient, "say \"hi\"\n\u00e9", 2, std::nullopt, 1, 3});
  MessageFingerprint fingerprint{};
  fingerprint[0] = 255;
  fingerprint[31] = 7;
  ledger.replay_records.push_back(ReplayRecord{id_of(2), id_of(1), fingerprint, 1});
  const std::string expected =
      R"({"schema_version":1,"next_sequence":4,"messages":[{"id":"00010000-0000-4000-0000-000000000001",)"
      R"("delivery_key":"00020000-0000-4000-0000-000000000001","sender_profile_id":"11111111-2222-4333-8444-555555555555",)"
      R"("recipient_profile_id":"66666666-7777-4888-9999-aaaaaaaaaaaa","body":"say \"hi\"\n)"
      "\u00e9"
      R"(","hop":2,"origin_thread_id":null,"created_sequence":1,"read_sequence":3}],"replay_records":[)"
      R"({"delivery_key":"00020000-0000-4000-0000-000000000001","message_id":"00010000-0000-4000-0000-000000000001",)"
      R"("fingerprint":[255,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7],"created_sequence":1}]})";
  const std::string written = AgentMessageRouter(ledger).snapshot_json().value();
  EXPECT_EQ(written, expected);
  EXPECT_EQ(read_agent_message_snapshot(written), ledger);
  EXPECT_EQ(read_agent_message_snapshot(" " + written + "\n "), ledger) << "white space around the object";
}

TEST(AgentMessageSnapshot, ReadsOnlyTheExactFormat) {
  // Left without its closing brace, so that a case can add further members or close it at once.
  const std::string message =
      R"({"id":"00010000-0000-4000-0000-000000000001","delivery_key":"00020000-0000-4000-0000-000000000001",)"
      R"("sender_profile_id":"11111111-2222-4333-8444-555555555555",)"
      R"("recipient_profile_id":"66666666-7777-4888-9999-aaaaaaaaaaaa","body":"b","hop":1)";
  auto snapshot = [](const std::string& messages, const std::string& extra = "") {
    return R"({"schema_version":1,"next_sequence":9,"messages":[)" + messages + R"(],"replay_records":[])" + extra +
           "}";
  };
  // The accepted text comes first: it shows that the shared pieces are valid, so a refusal below
  // is due to what the row changes.
  EXPECT_TRUE(read_agent_message_snapshot(snapshot(message + R"(,"created_sequence":1})")).has_value())
      << "origin thread and read sequence may be missing";
  struct Case {
    const char* what;
    std::string text;
  };
  // The hop row cuts off the final digit 1 and puts 256 there, one more than the 8-bit field can
  // hold.
  const std::vector<Case> cases = {
      {"extra key", snapshot(message + R"(,"created_sequence":1})", R"(,"more":1)")},
      {"extra message key", snapshot(message + R"(,"created_sequence":1,"x":0})")},
      {"no created_sequence", snapshot(message + "}")},
      {"repeated key", snapshot(message + R"(,"created_sequence":1,"created_sequence":1})")},
      {"hop out of range", snapshot(message.substr(0, message.size() - 1) + R"(256,"created_sequence":1})")},
      {"negative sequence", snapshot(message + R"(,"created_sequence":-1})")},
      {"trailing text", snapshot(message + R"(,"created_sequence":1})") + "x"},
      {"schema version 2", R"({"schema_version":2,"next_sequence":1,"messages":[],"replay_records":[]})"},
      {"missing replay records", R"({"schema_version":1,"next_sequence":1,"messages":[]})"},
      {"bad uuid", R"({"schema_version":1,"next_sequence":1,"messages":[],"replay_records":[)"
                   R"({"delivery_key":"x","message_id":"00010000-0000-4000-0000-000000000001",)"
                   R"("fingerprint":[],"created_sequence":1}]})"},
      {"short fingerprint", R"({"schema_version":1,"next_sequence":1,"messages":[],"replay_records":[)"
                            R"({"delivery_key":"00020000-0000-4000-0000-000000000001",)"
                            R"("message_id":"00010000-0000-4000-0000-000000000001",)"
                            R"("fingerprint":[1,2],"created_sequence":1}]})"},
      {"not an object", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(read_agent_message_snapshot(c.text).has_value());
  }
}

// The byte 0xff cannot occur in UTF-8, so the body has no JSON string form and the whole snapshot
// is refused.
TEST(AgentMessageSnapshot, RefusesWhatCannotBeStored) {
  AgentMessageLedger bad;
  bad.messages.push_back(
      AgentMessage{id_of(1), id_of(2), id_of(3), id_of(4), "\xff", 1, std::nullopt, 1, std::nullopt});
  EXPECT_EQ(error_of(AgentMessageRouter(bad).snapshot_json()), Error::SnapshotEncoding);

  // Quotes double when escaped: 256 bodies of 12,288 of them pass 1 MiB.
  AgentMessageLedger large;
  large.next_sequence = 300;
  for (int i = 0; i < 256; ++i) {
    // 256 bodies of 2,048 quotes are 524,288 bytes, exactly the body budget. Escaped they take
    // 1,048,576, already the full snapshot limit, and the ids and member names push the text over
    // it. A ledger within its own limits can thus still fail to be stored.
    large.messages.push_back(AgentMessage{id_of(1 + i), id_of(500 + i), id_of(3), id_of(4), std::string(2'048, '"'), 1,
                                          std::nullopt, static_cast<std::uint64_t>(i + 1), std::nullopt});
  }
  EXPECT_EQ(error_of(AgentMessageRouter(large).snapshot_json()), Error::SnapshotTooLarge);
}

TEST(AgentMessageSnapshot, EscapesBodiesAsTheJsonWriterDoes) {
  // The last entry is split into two literals because a hex escape takes in every hex digit that
  // follows, and the "b" would become part of it.
  std::vector<std::string> bodies = {"plain",
                                     "quote \" backslash \\ slash /",
                                     "tab\tline\nreturn\r",
                                     "\x7f delete",
                                     "\u00e9\u20ac\U0001F600 wide",
                                     "\u2028 line separator",
                                     "a\x01\x1f"
                                     "b"};
  std::string every_ascii;
  // Starts at 1 because a message body may not contain a zero byte.
  for (int c = 1; c < 0x80; ++c) every_ascii += static_cast<char>(c);
  bodies.push_back(every_ascii);
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    AgentMessageLedger ledger;
    ledger.next_sequence = 2;
    ledger.messages.push_back(AgentMessage{id_of(1), id_of(2), id_of(3), id_of(4), body, 1, std::nullopt, 1, {}});
    const std::string written = AgentMessageRouter(ledger).snapshot_json().value();
    // The neighbouring member names are part of the search, so the whole string value has to match
    // and not just a piece of it.
    EXPECT_NE(written.find(",\"body\":" + core::Json(body).dump() + ",\"hop\":"), std::string::npos) << written;
    EXPECT_EQ(read_agent_message_snapshot(written), ledger);
  }
}

// The quick reader of the written form may only ever answer what the strict
// reader answers; where it cannot, the strict reader decides.
TEST(AgentMessageSnapshot, TheWrittenFormReaderAgreesWithTheStrictReader) {
  AgentMessageLedger ledger;
  // The largest 64-bit value, so that reading it without overflow is tested and a case below can
  // raise its last digit to reach 2^64.
  ledger.next_sequence = 18'446'744'073'709'551'615u;
  // The first message has an origin thread and a read sequence, the second has null for both, so
  // both forms of the optional members go through the quick reader.
  ledger.messages.push_back(
      AgentMessage{id_of(1), id_of(2), id_of(3), id_of(4), "say \"hi\" \\ \x01\u00e9\U0001F600", 3, id_of(9), 1, 7});
  ledger.messages.push_back(AgentMessage{id_of(5), id_of(6), id_of(3), id_of(4), "unread", 1, std::nullopt, 2, {}});
  MessageFingerprint fingerprint{};
  fingerprint[0] = 255;
  ledger.replay_records.push_back(ReplayRecord{id_of(2), id_of(1), fingerprint, 1});
  ledger.replay_records.push_back(ReplayRecord{id_of(6), id_of(5), fingerprint, 2});
  const std::string written = AgentMessageRouter(ledger).snapshot_json().value();
  ASSERT_EQ(snapshot_readers::read_written_form(written), ledger);

  // Changes only the first occurrence. If `from` is absent the test fails, since a case would
  // otherwise pass on unchanged text without testing its edit.
  auto replaced = [&written](std::string_view from, std::string_view to) {
    std::string text = written;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::string first_id = "\"00010000-0000-4000-0000-000000000001\"";
  struct Case {
    const char* what;
    std::string text;
    bool quick;  // whether the written-form reader answers
  };
  // A false in the last column does not mean that the text is invalid, only that the quick reader
  // gives no answer. Outer white space and a missing read sequence are examples the strict reader
  // accepts. Hop 255 is answered because it fits the 8-bit field; the 1 to 3 range is not checked
  // by either reader.
  const std::vector<Case> cases = {
      {"as written", written, true},
      {"empty ledger", AgentMessageRouter().snapshot_json().value(), true},
      {"white space", " " + written + "\n", false},
      {"space after a colon", replaced("\"hop\":3", "\"hop\": 3"), false},
      {"members reordered",
       replaced(R"("schema_version":1,"next_sequence":18446744073709551615)",
                R"("next_sequence":18446744073709551615,"schema_version":1)"),
       false},
      {"escaped slash", replaced("say", "s\\/y"), true},
      {"upper-case escape", replaced("\\u0001", "\\u00C9"), true},
      {"surrogate pair", replaced("say", "\\ud83d\\ude00"), false},
      {"lone surrogate", replaced("say", "\\ud83d"), false},
      {"short escape", replaced("\\u0001", "\\u01"), false},
      {"unknown escape", replaced("say", "\\x"), false},
      {"raw control byte", replaced("say", "\x02"), false},
      {"invalid UTF-8", replaced("say", "\xc3\x28"), false},
      {"overlong UTF-8", replaced("say", "\xc0\xaf"), false},
      {"encoded surrogate", replaced("say", "\xed\xa0\x80"), false},
      {"beyond U+10FFFF", replaced("say", "\xf4\x90\x80\x80"), false},
      {"cut-off sequence", replaced("\u00e9", "\xc3"), false},
      {"sequence past 2^64", replaced("18446744073709551615", "18446744073709551616"), false},
      {"leading zero", replaced("\"hop\":3", "\"hop\":03"), false},
      {"hop 255", replaced("\"hop\":3", "\"hop\":255"), true},
      {"hop 256", replaced("\"hop\":3", "\"hop\":256"), false},
      {"negative hop", replaced("\"hop\":3", "\"hop\":-3"), false},
      {"fractional hop", replaced("\"hop\":3", "\"hop\":3.0"), false},
      {"fingerprint byte 256", replaced("[255,", "[256,"), false},
      {"upper-case uuid", replaced(first_id, "\"00010000-0000-4000-0000-00000000000A\""), true},
      {"braced uuid", replaced(first_id, "\"{00010000-0000-4000-0000-000000000001}\""), true},
      {"escaped uuid", replaced(first_id, "\"00010000-0000-4000-0000-00000000000\\u0031\""), false},
      {"string for a number", replaced("\"hop\":3", "\"hop\":\"3\""), false},
      {"missing read sequence", replaced(",\"read_sequence\":7", ""), false},
      {"repeated member", replaced("\"hop\":3", "\"hop\":3,\"hop\":3"), false},
      {"extra member", replaced("\"hop\":3", "\"hop\":3,\"x\":1"), false},
      {"trailing text", written + "x", false},
      {"cut short", written.substr(0, written.size() - 1), false},
      {"trailing comma", replaced("]}", ",]}"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto strict = snapshot_readers::read_any_form(c.text);
    const auto quick = snapshot_readers::read_written_form(c.text);
    // Pins down which texts take the quick path. Without it, a quick reader that answered nothing
    // at all would still agree with the strict one.
    EXPECT_EQ(quick.has_value(), c.quick);
    if (quick) {
      EXPECT_EQ(quick, strict);
    }
    // The public function must give the strict answer whichever path it takes, including no value
    // where the strict reader refuses.
    EXPECT_EQ(read_agent_message_snapshot(c.text), strict);
  }

  // One message over the limit of 256. Writing does not check the count, so value() succeeds, but
  // neither the quick reader nor the public one may accept the text.
  AgentMessageLedger too_many;
  too_many.next_sequence = 1'000;
  for (int i = 0; i < 257; ++i) {
    too_many.messages.push_back(AgentMessage{id_of(1 + i), id_of(500 + i), id_of(3), id_of(4), "b", 1, std::nullopt,
                                             static_cast<std::uint64_t>(i + 1), std::nullopt});
  }
  const std::string crowded = AgentMessageRouter(too_many).snapshot_json().value();
  EXPECT_FALSE(snapshot_readers::read_written_form(crowded).has_value());
  EXPECT_FALSE(read_agent_message_snapshot(crowded).has_value());
}

}  // namespace
}  // namespace vz::agents
