// The mail ledger row, send receipts and wake intents on a real database
// file.

#include "persistence/agents/agent_message_ledger_store.hpp"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/agents/agent_mail_test_support.hpp"
#include "persistence/agents/agent_messaging_preference.hpp"
#include "tests/support/error_of.hpp"

namespace vz::persistence::mail_testing {
namespace {

using vz::testing::error_of;

// Sixty-four lower-case hexadecimal digits, the shape a receipt's digest must have. The store
// checks the form alone, so one constant serves for the sends here.
const std::string kDigest(64, 'a');

// Fixture for the ledger tests: Agents 1 and 2 and chat 10 owned by Agent 1, which is enough for
// an authorized send from 1 to 2. Send number n derives its ids from separate ranges: message n,
// delivery key 100,000 + n and idempotency key 200,000 + n. Send 1 thus uses 1, 100,001 and
// 200,001, and no two sends in a test clash unless the test makes them.
class LedgerStore : public MailStoreFile {
 protected:
  // The base SetUp has to run first, since the Agents and the chat are added to the database it
  // prepares. Chat 10 comes after Agent 1, its owner.
  void SetUp() override {
    MailStoreFile::SetUp();
    add_agent(1);
    add_agent(2);
    add_thread(10, 1);
  }

  // The receipt of send number `n` from Agent 1 in chat 10 to Agent 2.
  static AgentMessageSendReceipt receipt(std::int64_t n) {
    // The initializers follow the order of the struct's fields. Delivery key and message id must
    // differ, which the offset of 100,000 ensures.
    return AgentMessageSendReceipt{agent_id(1),
                                   chat_id(10),
                                   agent_id(2),
                                   kDigest,
                                   mail_id(100'000 + n),
                                   mail_id(n),
                                   AgentMessageSendDisposition::WakeRequested};
  }
  // Names the same message and recipient as receipt(n), so the pair describes one delivery.
  static AgentMessageWakeIntent intent(std::int64_t n) { return AgentMessageWakeIntent{mail_id(n), agent_id(2)}; }

  // The default snapshot "{}" is exactly the two-byte minimum. Leaving `replayable` empty protects
  // no receipt from pruning, which matters once 1,024 receipts are stored. The caller passes the
  // revision it believes is stored, not the one to be written.
  DbResult<bool> send(std::uint64_t revision, std::int64_t n, std::string_view snapshot = "{}",
                      std::optional<AgentMessageWakeIntent> wake = std::nullopt,
                      std::span<const core::Uuid> replayable = {}) {
    return replace_agent_message_ledger_if_revision(database(), revision, snapshot, mail_id(200'000 + n), receipt(n),
                                                    wake, replayable);
  }
  // Everything a refused send must leave as it was.
  std::string state() {
    // The ledger row followed by two row counts: "none|0|0" before the first save, and "1|{}|1|1"
    // after one send with an intent. A rollback that missed one of the three tables shows up as a
    // changed string.
    return ledger_row() + "|" + std::to_string(count("SELECT count(*) FROM agent_message_send_receipts")) + "|" +
           std::to_string(count("SELECT count(*) FROM agent_message_wake_intents"));
  }
};

// Walks the revision from 0 to 2: a send from 0 writes 1, two saves from the stale 0 are answered
// false, and a read mark from 1 writes 2. A stale revision is an ordinary false, not an error.
TEST_F(LedgerStore, SavesUnderTheRevisionItLoaded) {
  auto none = load_agent_message_ledger(database());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(outcome(send(0, 1, "{\"a\":1}", intent(1))), "true");
  EXPECT_EQ(ledger_row(), "1|{\"a\":1}");
  auto loaded = load_agent_message_ledger(database());
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, (AgentMessageLedgerRecord{1, "{\"a\":1}"}));

  const std::string before = state();
  EXPECT_EQ(outcome(send(0, 2, "{\"b\":1}", intent(2))), "false") << "a stale revision";
  EXPECT_EQ(state(), before);
  EXPECT_EQ(outcome(replace_agent_message_read_ledger_if_revision(database(), 0, "{\"c\":1}")), "false");
  EXPECT_EQ(state(), before);
  EXPECT_EQ(outcome(replace_agent_message_read_ledger_if_revision(database(), 1, "{\"c\":1}")), "true");
  EXPECT_EQ(ledger_row(), "2|{\"c\":1}");
  // The receipt still carries the disposition and clock time of the first send, so the read mark
  // that moved the ledger to revision 2 left it alone.
  EXPECT_EQ(text("SELECT disposition || '|' || created_at_unix_ms FROM agent_message_send_receipts"),
            "wake_requested|1700000000000");
}

TEST_F(LedgerStore, AReadForAChangeCopiesOnlyBytesItWasNotToldOf) {
  {
    // The inner block gives the writer back before the send below, which needs that same
    // connection.
    auto writer = database().lock();
    ASSERT_TRUE(writer.has_value());
    auto none = load_agent_message_ledger_for_change(**writer, "{}");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->record.has_value());
    EXPECT_FALSE(none->known);
  }
  // Three pieces of the comparison and a part of a fourth.
  std::string stored = "{\"a\":\"" + std::string(100'000, 'x') + "\"}";
  ASSERT_EQ(outcome(send(0, 1, stored)), "true");
  // Changes one byte and keeps the length, so a comparison of sizes alone cannot tell the texts
  // apart. The `x` run covers offsets 6 to 100,005, so offsets 10 and 70,000 fall inside it, while
  // the last offset, 100,007, holds the closing brace; `y` differs from both.
  const auto changed_at = [&stored](std::size_t at) {
    std::string text = stored;
    text[at] = 'y';
    return text;
  };
  struct Case {
    const char* what;
    std::string known;
    bool is_known;
  };
  // The last two cases are a prefix of the stored text and an extension of it: equal bytes over
  // the shared length are not enough, the lengths must agree too. The empty text cannot match, as
  // a stored snapshot has at least two bytes.
  const std::vector<Case> cases = {
      {"the stored bytes", stored, true},
      {"nothing known", "", false},
      {"a byte changed in the first piece", changed_at(10), false},
      {"a byte changed in a later piece", changed_at(70'000), false},
      {"the last byte changed", changed_at(stored.size() - 1), false},
      {"one byte shorter", stored.substr(0, stored.size() - 1), false},
      {"one byte longer", stored + " ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Borrowed anew in each round and released at its end.
    auto writer = database().lock();
    ASSERT_TRUE(writer.has_value());
    auto read = load_agent_message_ledger_for_change(**writer, c.known);
    ASSERT_TRUE(read.has_value()) << read.error().detail();
    ASSERT_TRUE(read->record.has_value());
    EXPECT_EQ(read->record->revision, 1u);
    EXPECT_EQ(read->known, c.is_known);
    // On a match the caller already holds the bytes, so the empty snapshot here means "use yours"
    // and not that an empty ledger is stored. `known` has to be looked at before the snapshot is
    // used.
    EXPECT_EQ(read->record->snapshot, c.is_known ? std::string() : stored);
    // The read must not leave a transaction open on the borrowed connection: the save that follows
    // starts its own with BEGIN, which SQLite refuses inside another.
    EXPECT_FALSE((*writer)->in_transaction());
  }
}

// Each case spoils one argument of an otherwise valid first send, so the sentence it gets can be
// traced to that argument. The state is checked after each one, as a refusal must come before
// anything is written.
TEST_F(LedgerStore, RefusesBadArgumentsBeforeTouchingTheDatabase) {
  auto upper = receipt(1);
  // Right in length and still hexadecimal; the letter case alone makes it invalid.
  upper.input_digest = std::string(64, 'A');
  auto short_digest = receipt(1);
  short_digest.input_digest = std::string(63, 'a');
  auto self = receipt(1);
  self.recipient_profile_id = agent_id(1);
  auto same_ids = receipt(1);
  // Both ids are valid on their own; the rule broken is that they must be distinct.
  same_ids.message_id = same_ids.delivery_key;
  auto nil_thread = receipt(1);
  // A default-constructed Uuid is the nil id, which the store takes as missing.
  nil_thread.sender_thread_id = core::Uuid{};
  struct Case {
    const char* what;
    std::uint64_t revision;
    std::string snapshot;
    core::Uuid key;
    AgentMessageSendReceipt receipt;
    std::optional<AgentMessageWakeIntent> intent;
    std::string_view sentence;
  };
  const std::string_view kSnapshot = "The Agent message ledger snapshot is invalid.";
  const std::string_view kReceipt = "The Agent message send receipt is invalid.";
  // The sizes sit just outside the bounds: 1 byte against a minimum of 2, and 1,048,577 against a
  // maximum of 1,048,576. The last revision is the largest signed 64-bit value: it would fit the
  // column itself, but the revision + 1 that a save writes would not.
  const std::vector<Case> cases = {
      {"empty snapshot", 0, "", mail_id(1), receipt(1), {}, kSnapshot},
      {"one-byte snapshot", 0, "x", mail_id(1), receipt(1), {}, kSnapshot},
      {"snapshot over 1 MiB", 0, std::string(1'048'577, ' '), mail_id(1), receipt(1), {}, kSnapshot},
      {"nil key", 0, "{}", core::Uuid{}, receipt(1), {}, kReceipt},
      {"upper-case digest", 0, "{}", mail_id(1), upper, {}, kReceipt},
      {"short digest", 0, "{}", mail_id(1), short_digest, {}, kReceipt},
      {"self addressed", 0, "{}", mail_id(1), self, {}, kReceipt},
      {"message id is the delivery key", 0, "{}", mail_id(1), same_ids, {}, kReceipt},
      {"nil thread", 0, "{}", mail_id(1), nil_thread, {}, kReceipt},
      {"nil intent id", 0, "{}", mail_id(1), receipt(1), AgentMessageWakeIntent{core::Uuid{}, agent_id(2)},
       "The Agent message wake intent is invalid."},
      {"intent ids equal", 0, "{}", mail_id(1), receipt(1), AgentMessageWakeIntent{agent_id(2), agent_id(2)},
       "The Agent message wake intent is invalid."},
      {"revision past the column",
       9'223'372'036'854'775'807ULL,
       "{}",
       mail_id(1),
       receipt(1),
       {},
       "The Agent message ledger revision is invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = error_of(
        replace_agent_message_ledger_if_revision(database(), c.revision, c.snapshot, c.key, c.receipt, c.intent, {}));
    EXPECT_EQ(refused.kind(), domain::AppErrorKind::InvalidRequest);
    EXPECT_EQ(refused.sentence(), c.sentence);
    EXPECT_EQ(state(), "none|0|0");
  }
  // The read-mark save applies the same lower bound to its snapshot, although it takes no receipt
  // or intent.
  EXPECT_EQ(error_of(replace_agent_message_read_ledger_if_revision(database(), 0, "x")).sentence(), kSnapshot);
  // A mebibyte of spaces is not JSON, yet it is stored: the store checks the size and leaves the
  // content to the ledger. That revision 0 is still accepted also shows the refusals above wrote
  // no ledger.
  EXPECT_EQ(outcome(send(0, 1, std::string(1'048'576, ' '))), "true") << "exactly 1 MiB is stored";
}

// The arguments are well formed throughout, so these refusals come from what the database holds at
// the time of the send.
TEST_F(LedgerStore, ASendIsRefusedWhenItIsNoLongerAuthorized) {
  // Agent 3 exists with messaging disallowed in its profile. Chat 11 belongs to it, so as a sender
  // it fails on the profile and not on thread ownership.
  add_agent(3, false);
  add_agent(4);
  add_thread(11, 3);
  // Chat 12 exists but belongs to Agent 2, which separates "not the sender's thread" from "no such
  // thread".
  add_thread(12, 2);
  struct Case {
    const char* what;
    core::Uuid sender;
    core::Uuid thread;
    core::Uuid recipient;
  };
  const std::vector<Case> cases = {
      {"thread of another Agent", agent_id(1), chat_id(12), agent_id(2)},
      {"no such thread", agent_id(1), chat_id(99), agent_id(2)},
      {"sender does not allow messaging", agent_id(3), chat_id(11), agent_id(2)},
      {"recipient does not allow messaging", agent_id(1), chat_id(10), agent_id(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bound = receipt(1);
    bound.sender_profile_id = c.sender;
    bound.sender_thread_id = c.thread;
    bound.recipient_profile_id = c.recipient;
    auto refused =
        error_of(replace_agent_message_ledger_if_revision(database(), 0, "{}", mail_id(1), bound, intent(1), {}));
    EXPECT_EQ(refused.sentence(), "The Agent messaging capability is no longer authorized.");
  }
  auto gone = receipt(1);
  // Agent 77 was never added. A missing Agent has its own sentence, so a caller can tell it from a
  // permission that was withdrawn.
  gone.recipient_profile_id = agent_id(77);
  EXPECT_EQ(
      error_of(replace_agent_message_ledger_if_revision(database(), 0, "{}", mail_id(1), gone, {}, {})).sentence(),
      "The agent no longer exists.");

  // The profiles of Agents 1 and 2 still allow messaging here; switching the preference off is
  // enough to block a send that would otherwise pass.
  auto off = set_agent_messaging_preference(database(), "default", false);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(error_of(send(0, 1)).sentence(), "The Agent messaging capability is no longer authorized.");
  EXPECT_EQ(state(), "none|0|0");
}

TEST_F(LedgerStore, AFailureLateInTheSendRollsEverythingBack) {
  // Puts one row in each table, so the comparisons below start from "1|{\"first\":1}|1|1" and
  // would notice a lost row as well as an added one.
  ASSERT_EQ(outcome(send(0, 1, "{\"first\":1}", intent(1))), "true");
  const std::string before = state();
  // The same idempotency key again breaks the receipt's key after the ledger was written.
  auto duplicate = replace_agent_message_ledger_if_revision(database(), 1, "{\"second\":1}", mail_id(200'001),
                                                            receipt(2), intent(2), {});
  EXPECT_EQ(error_of(duplicate).kind(), domain::AppErrorKind::Database);
  EXPECT_EQ(state(), before);
  // An intent for an Agent that no longer exists.
  auto stray = AgentMessageWakeIntent{mail_id(3), agent_id(55)};
  // The intent is written last, after the ledger and the receipt, so this failure has to undo
  // both. The revision is still 1, because the failed send before it did not move the ledger
  // either.
  EXPECT_EQ(error_of(send(1, 3, "{\"third\":1}", stray)).sentence(), "The Agent message recipient is unavailable.");
  EXPECT_EQ(state(), before);
}

TEST_F(LedgerStore, ReceiptsOfMessagesThatLeftTheReplayRecordsArePruned) {
  // 1,025 sends; the snapshot of send n replays the last 1,024 messages.
  std::vector<core::Uuid> replayable;
  // Send n goes out from revision n - 1. At n = 1,025 the list has dropped message 1 and holds 2
  // to 1,025, while the table is full with receipts 1 to 1,024; receipt 1 is then free to go and
  // the new one takes its place.
  for (std::int64_t n = 1; n <= 1'025; ++n) {
    replayable.push_back(mail_id(n));
    if (replayable.size() > 1'024) replayable.erase(replayable.begin());
    // Gives each receipt its own creation time, so "oldest" is unambiguous.
    clock_->advance(std::chrono::milliseconds(1));
    ASSERT_EQ(outcome(send(static_cast<std::uint64_t>(n - 1), n, "{}", std::nullopt, replayable)), "true") << n;
  }
  EXPECT_EQ(count("SELECT count(*) FROM agent_message_send_receipts"), 1'024);
  EXPECT_EQ(
      count("SELECT count(*) FROM agent_message_send_receipts WHERE message_id = '" + mail_id(1).to_string() + "'"), 0)
      << "the oldest departed receipt made room";

  // The oldest receipt that left comes after many that did not.
  std::vector<core::Uuid> but_one;
  // Receipts 2 to 1,025 are stored at this point. Leaving out message 40 frees a receipt with 38
  // older ones before it, so pruning has to search past protected receipts and not stop at the
  // oldest.
  for (std::int64_t n = 2; n <= 1'026; ++n) {
    if (n != 40) but_one.push_back(mail_id(n));
  }
  clock_->advance(std::chrono::milliseconds(1));
  ASSERT_EQ(outcome(send(1'025, 1'026, "{}", std::nullopt, but_one)), "true");
  EXPECT_EQ(count("SELECT count(*) FROM agent_message_send_receipts WHERE message_id IN ('" + mail_id(2).to_string() +
                  "', '" + mail_id(40).to_string() + "')"),
            1)
      << "receipt 40 made room, receipt 2 stays";

  // When every receipt still belongs to a replayable message nothing can go.
  const std::string before = state();
  std::vector<core::Uuid> all;
  // The stored receipts are now 2 to 1,026 without 40, which is 1,024 of them, and this list names
  // each one. Send 1,027 finds no room and must fail as a whole, because dropping a protected
  // receipt would let a replayed send go through twice.
  for (std::int64_t n = 2; n <= 1'027; ++n) {
    if (n != 40) all.push_back(mail_id(n));
  }
  EXPECT_EQ(error_of(send(1'026, 1'027, "{\"full\":1}", std::nullopt, all)).sentence(),
            "The Agent message receipt ledger is full.");
  EXPECT_EQ(state(), before);
}

// A file from before the index of receipts in creation order gains it
// with every receipt as it was, and prunes the same receipts: the oldest
// departed first, receipts made in the same millisecond in key order.
TEST_F(LedgerStore, AFileFromBeforeTheReceiptOrderIndexKeepsItsReceiptsAndPrunesAsBefore) {
  // Four sends a millisecond, each four made highest key first.
  std::vector<core::Uuid> replayable;
  // Counts the sends made and so equals the stored revision. It is kept apart from n, which runs
  // backwards within a group.
  std::int64_t sent = 0;
  for (std::int64_t group = 0; group < 256; ++group) {
    clock_->advance(std::chrono::milliseconds(1));
    // Group 0 sends 4, 3, 2, 1 and group 1 sends 8, 7, 6, 5. Keys grow with n, so within a
    // millisecond the order of insertion is the reverse of key order, and a prune that followed
    // insertion order would pick differently.
    for (std::int64_t n = 4 * group + 4; n > 4 * group; --n) {
      replayable.push_back(mail_id(n));
      ASSERT_EQ(outcome(send(static_cast<std::uint64_t>(sent), n, "{}", std::nullopt, replayable)), "true") << n;
      ++sent;
    }
  }
  // Folds the receipts into one text in key order, so the table before and after the reopening can
  // be compared with a single string comparison.
  const std::string receipts_sql =
      "SELECT group_concat(idempotency_key || ' ' || message_id || ' ' || created_at_unix_ms || ' ' || disposition, "
      "',') FROM (SELECT * FROM agent_message_send_receipts ORDER BY idempotency_key)";
  const std::string stored = text(receipts_sql);
  ASSERT_EQ(count("SELECT count(*) FROM agent_message_send_receipts"), 1'024);

  // The file as the build before the index left it.
  exec("DROP INDEX agent_message_receipts_created_idx");
  // With the record of version 22 gone, the next open takes that migration as not yet applied and
  // runs it again.
  exec("DELETE FROM schema_migrations WHERE version = 22");
  // Closes the file before it is opened again, so the migration does not meet a connection of this
  // test.
  database_.reset();
  // The same clock is passed on, so receipts made after the reopening stay later than the stored
  // ones.
  auto reopened =
      Database::open(dir_ / "velmora-zenth.sqlite3", {.repairs = default_startup_repairs(), .clock = clock_});
  ASSERT_TRUE(reopened.has_value()) << reopened.error().detail();
  database_.emplace(std::move(*reopened));
  EXPECT_EQ(count("SELECT count(*) FROM schema_migrations WHERE version = 22"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND name = "
                  "'agent_message_receipts_created_idx'"),
            1);
  EXPECT_EQ(text(receipts_sql), stored);

  // Messages 3, 2 and 6 left the replay records; the next sends take
  // their receipts oldest first, 2 before 3 as its key is lower, then 6.
  std::vector<core::Uuid> kept;
  // Messages 2 and 3 share the first millisecond and 6 belongs to the second. Creation time puts 6
  // last, and the tie between 2 and 3 is settled by key, 200,002 before 200,003, although 3 was
  // sent first.
  for (const core::Uuid& id : replayable) {
    if (id != mail_id(2) && id != mail_id(3) && id != mail_id(6)) kept.push_back(id);
  }
  const std::int64_t expected_gone[] = {2, 3, 6};
  std::int64_t n = 1'025;
  for (const std::int64_t gone : expected_gone) {
    SCOPED_TRACE("send " + std::to_string(n));
    // The new message joins the list before its send, so its receipt is protected in the rounds
    // that follow and cannot be taken in place of an expected one.
    kept.push_back(mail_id(n));
    clock_->advance(std::chrono::milliseconds(1));
    ASSERT_EQ(outcome(send(static_cast<std::uint64_t>(sent), n, "{}", std::nullopt, kept)), "true");
    ++sent;
    ++n;
    EXPECT_EQ(count("SELECT count(*) FROM agent_message_send_receipts"), 1'024);
    EXPECT_EQ(count("SELECT count(*) FROM agent_message_send_receipts WHERE message_id = '" +
                    mail_id(gone).to_string() + "'"),
              0);
  }
  // The three departed receipts are used up, so the 1,024 left are all protected and send 1,028 is
  // refused.
  kept.push_back(mail_id(n));
  EXPECT_EQ(error_of(send(static_cast<std::uint64_t>(sent), n, "{}", std::nullopt, kept)).sentence(),
            "The Agent message receipt ledger is full.");
}

// A receipt's message id counts as replayable only in the text ids are
// stored as: any other text of the same id leaves the receipt free to go.
TEST_F(LedgerStore, OnlyAnIdsStoredTextKeepsItsReceipt) {
  // No id is ever taken off this list, so a receipt can become prunable here only through a change
  // to its stored text.
  std::vector<core::Uuid> replayable;
  for (std::int64_t n = 1; n <= 1'024; ++n) {
    replayable.push_back(mail_id(n));
    clock_->advance(std::chrono::milliseconds(1));
    ASSERT_EQ(outcome(send(static_cast<std::uint64_t>(n - 1), n, "{}", std::nullopt, replayable)), "true") << n;
  }
  struct Case {
    const char* name;
    const char* stored_as;  // SQL over the column
  };
  // Each expression keeps the 32 hexadecimal digits and changes the text around them. The first
  // also keeps the length of 36: it moves the first hyphen from the ninth place to the eighth, so
  // a check of length and digits would still accept it.
  const Case cases[] = {
      {"a hyphen one place early",
       "substr(message_id, 1, 7) || '-' || substr(message_id, 8, 1) || "
       "substr(message_id, 10)"},
      {"a space after it", "message_id || ' '"},
      {"without hyphens", "replace(message_id, '-', '')"},
      {"with braces", "'{' || message_id || '}'"},
  };
  std::int64_t n = 1'024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at receipt 1 and moves up by one each round, so the altered receipt is also the
    // oldest one left.
    const std::int64_t changed = n - 1'023;
    exec(std::string("UPDATE agent_message_send_receipts SET message_id = ") + c.stored_as + " WHERE message_id = '" +
         mail_id(changed).to_string() + "'");
    ++n;
    replayable.push_back(mail_id(n));
    clock_->advance(std::chrono::milliseconds(1));
    ASSERT_EQ(outcome(send(static_cast<std::uint64_t>(n - 1), n, "{}", std::nullopt, replayable)), "true");
    // Looks the receipt up by its idempotency key, since its message id no longer has the text
    // mail_id gives.
    EXPECT_EQ(count("SELECT count(*) FROM agent_message_send_receipts WHERE idempotency_key = '" +
                    mail_id(200'000 + changed).to_string() + "'"),
              0);
    EXPECT_EQ(count("SELECT count(*) FROM agent_message_send_receipts"), 1'024);
  }
  // Every receipt left holds a replayable message's id as stored.
  EXPECT_EQ(error_of(send(static_cast<std::uint64_t>(n), n + 1, "{}", std::nullopt, replayable)).sentence(),
            "The Agent message receipt ledger is full.");
}

// Saves free the old snapshot's pages without zeroing them; the writer's
// own setting is back after every save, whatever it was.
TEST_F(LedgerStore, SavesLeaveTheWritersSecureDeleteAsTheyFoundIt) {
  // Reads the setting back as a number, so the comparison does not depend on which number SQLite
  // reports for ON, OFF or FAST.
  const auto setting = [this] { return count("PRAGMA secure_delete"); };
  std::uint64_t revision = 0;
  // Each round makes two saves, so the sends start from revisions 0, 2 and 4 and are numbered 1, 3
  // and 5, which keeps their keys unused.
  for (const std::string value : {"ON", "OFF", "FAST"}) {
    exec("PRAGMA secure_delete = " + value);
    const std::int64_t before = setting();
    ASSERT_EQ(outcome(send(revision, static_cast<std::int64_t>(revision) + 1)), "true") << value;
    ++revision;
    EXPECT_EQ(setting(), before) << value << " after a send";
    ASSERT_EQ(outcome(replace_agent_message_read_ledger_if_revision(database(), revision, "{\"read\":1}")), "true");
    ++revision;
    EXPECT_EQ(setting(), before) << value << " after a read mark";
    // At least two saves have been made, so revision 0 is stale. `value_or(true)` turns an error
    // into true, so the check passes only for a plain false. This path returns without saving and
    // must restore the setting too.
    EXPECT_FALSE(send(0, 100).value_or(true)) << "a stale revision";
    EXPECT_EQ(setting(), before) << value << " after a stale save";
  }
}

TEST_F(LedgerStore, TheWakeQueueHoldsAt256Intents) {
  // Fills the queue directly to one short of its limit. The message ids start at 10,001 to stay
  // clear of the ids of the sends below.
  for (std::int64_t n = 1; n <= 255; ++n) {
    exec("INSERT INTO agent_message_wake_intents VALUES ('" + mail_id(10'000 + n).to_string() + "', '" +
         agent_id(2).to_string() + "', 1)");
  }
  ASSERT_EQ(outcome(send(0, 1, "{}", intent(1))), "true");
  const std::string before = state();
  // The 257th intent is refused together with its ledger and receipt, so the revision is still 1
  // for the send after it.
  EXPECT_EQ(error_of(send(1, 2, "{}", intent(2))).sentence(), "The Agent message wake queue is full.");
  EXPECT_EQ(state(), before);
  EXPECT_EQ(outcome(send(1, 3, "{}")), "true") << "a send without an intent is not held back";
}

TEST_F(LedgerStore, DeletingAnAgentTakesItsReceiptsAndIntentsButNotTheLedger) {
  add_agent(3);
  ASSERT_EQ(outcome(send(0, 1, "{\"x\":1}", intent(1))), "true");
  auto other = receipt(2);
  // The second send also comes from Agent 1 but goes to Agent 3, so one receipt names Agent 2 and
  // the other does not.
  other.recipient_profile_id = agent_id(3);
  ASSERT_EQ(outcome(replace_agent_message_ledger_if_revision(database(), 1, "{\"y\":1}", mail_id(7), other,
                                                             AgentMessageWakeIntent{mail_id(2), agent_id(3)}, {})),
            "true");
  // Agent 2 was the recipient of the first send; the receipt and intent for Agent 3 remain. The
  // ledger row is one shared snapshot, tied to no single Agent, and keeps its revision.
  delete_agent(2);
  EXPECT_EQ(count("SELECT count(*) FROM agent_message_send_receipts"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM agent_message_wake_intents"), 1);
  EXPECT_EQ(ledger_row(), "2|{\"y\":1}");
}

TEST_F(LedgerStore, TwoSendsFromOneRevisionCommitOnce) {
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  // Both threads wait on the same future, so their sends start as close together as possible, each
  // holding revision 0.
  auto racer = [&](std::int64_t n) {
    start.wait();
    return send(0, n, "{}", intent(n));
  };
  // `std::launch::async` is needed: a deferred call would run inside get(), one after the other,
  // and there would be no race.
  auto first = std::async(std::launch::async, racer, 1);
  auto second = std::async(std::launch::async, racer, 2);
  go.set_value();
  // The later transaction finds revision 1 instead of 0 and answers false. Either thread may win,
  // but an error in the loser would not pass: waiting for the other writer must end in a clean
  // "stale" answer.
  const std::string results = outcome(first.get()) + outcome(second.get());
  EXPECT_TRUE(results == "truefalse" || results == "falsetrue") << results;
  EXPECT_EQ(count("SELECT count(*) FROM agent_message_send_receipts"), 1);
}

TEST_F(LedgerStore, ReadsReceiptsBackAndRefusesDamagedOnes) {
  EXPECT_EQ(error_of(load_agent_message_send_receipt(database(), core::Uuid{})).sentence(),
            "The Agent message idempotency key is invalid.");
  auto none = load_agent_message_send_receipt(database(), mail_id(200'001));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  ASSERT_EQ(outcome(send(0, 1)), "true");
  auto found = load_agent_message_send_receipt(database(), mail_id(200'001));
  ASSERT_TRUE(found.has_value() && found->has_value());
  // Compares all the fields of the receipt at once, the disposition included.
  EXPECT_EQ(**found, receipt(1));

  struct Damage {
    const char* what;
    std::string column;
    std::string value;
  };
  // Each value is text the column can hold but the receipt's rules forbid. The nil delivery key
  // does parse as an id, so parsing alone is not a sufficient check on load.
  const std::vector<Damage> damage = {
      {"unknown disposition", "disposition", "sent"},
      {"message id that does not parse", "message_id", "not an id"},
      {"nil delivery key", "delivery_key", "00000000-0000-0000-0000-000000000000"},
      {"upper-case digest", "input_digest", std::string(64, 'F')},
  };
  for (const Damage& d : damage) {
    SCOPED_TRACE(d.what);
    // Lets the UPDATE store values that the table's own CHECK constraints would refuse. It is
    // switched off again right after, so the row put back below is checked as usual.
    exec("PRAGMA ignore_check_constraints = ON");
    exec("UPDATE agent_message_send_receipts SET " + d.column + " = '" + d.value + "'");
    exec("PRAGMA ignore_check_constraints = OFF");
    EXPECT_EQ(error_of(load_agent_message_send_receipt(database(), mail_id(200'001))).kind(),
              domain::AppErrorKind::PersistedDataInvalid);
    // Replaces the damaged row with the receipt of send 1 under the same key, so each case starts
    // from a valid row and fails for its own damage alone.
    exec("DELETE FROM agent_message_send_receipts");
    exec("INSERT INTO agent_message_send_receipts VALUES ('" + mail_id(200'001).to_string() + "', '" +
         agent_id(1).to_string() + "', '" + chat_id(10).to_string() + "', '" + agent_id(2).to_string() + "', '" +
         kDigest + "', '" + mail_id(100'001).to_string() + "', '" + mail_id(1).to_string() + "', 'wake_requested', 1)");
  }
}

}  // namespace
}  // namespace vz::persistence::mail_testing
