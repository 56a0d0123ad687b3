// The messaging service on a real database file: restoring routers with
// every rule, setting damage aside, read marks under the ledger lock and
// inbox pages.

#include "chat/mail/agent_messaging_service.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/crypto.hpp"
#include "persistence/agents/agent_mail_test_support.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"

namespace vz::agents {
namespace {

using persistence::AgentMessageLedgerRecord;
using persistence::mail_testing::agent_id;
using persistence::mail_testing::chat_id;
using persistence::mail_testing::mail_id;
using vz::testing::error_of;
using vz::testing::run_to_completion;

AgentMessageParty party(std::int64_t n, bool allows = true) { return AgentMessageParty{agent_id(n), allows}; }

// A router after `sends` messages from fifty senders taking turns to
// Agent 2.
AgentMessageRouter router_with(int sends) {
  AgentMessageRouter router;
  for (int i = 0; i < sends; ++i) {
    // Taking turns keeps each sender within the five unread messages the router allows: for 201
    // sends, Agent 10 sends messages 0, 50, 100, 150 and 200, exactly five, and the other senders
    // have four each. More than 250 sends would need more senders.
    auto sent = router.send(true, party(10 + i % 50), party(2),
                            OutgoingAgentMessage{"message " + std::to_string(i), mail_id(70'000 + i), chat_id(1), 0},
                            AgentSendDisposition::Queued);
    // GoogleTest's fatal assertions work only in functions that return void, so the helpers that
    // return a value throw instead, and the test fails with the router's code.
    if (!sent) throw std::runtime_error(std::string(code(sent.error())));
  }
  return router;
}

// Sends a ledger through its stored form and back. The router writes out an edited ledger without
// complaint, so in the tests below the refusal comes from restore_router(). The 7 is an arbitrary
// revision, there to show that the record's revision reaches the result.
MessagingResult<RestoredRouter> restored_from(const AgentMessageLedger& ledger) {
  auto text = AgentMessageRouter(ledger).snapshot_json();
  if (!text) throw std::runtime_error("snapshot failed");
  return restore_router(AgentMessageLedgerRecord{7, *text});
}

TEST(RestoreRouter, AcceptsWhatTheRouterWritesAndNothingThatBreaksARule) {
  auto empty = restore_router(std::nullopt);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->revision, 0u);
  EXPECT_EQ(empty->router.ledger().next_sequence, 1u);

  AgentMessageRouter base = router_with(6);
  // One message is read and five are not, so the accepted ledger covers both states and the round
  // trip must bring back the read sequence too.
  ASSERT_TRUE(base.mark_read(party(2), agent_id(2), {base.ledger().messages[0].id}).has_value());
  auto fine = restored_from(base.ledger());
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->revision, 7u);
  EXPECT_EQ(fine->router.ledger(), base.ledger());

  using Edit = std::function<void(AgentMessageLedger&)>;
  // Each edit is applied to a ledger that has just been accepted. Edits to a fingerprinted part,
  // such as the body or the hop, also leave the replay record's fingerprint behind, so either rule
  // may refuse them; the white space test further down recomputes the fingerprint to try one rule
  // alone.
  const std::vector<std::pair<const char*, Edit>> cases = {
      {"body ends with a space", [](auto& l) { l.messages[1].body += " "; }},
      {"hop 4", [](auto& l) { l.messages[1].hop = 4; }},
      {"read at its creation", [](auto& l) { l.messages[0].read_sequence = l.messages[0].created_sequence; }},
      {"next sequence already used", [](auto& l) { l.next_sequence = l.messages.back().created_sequence; }},
      {"next sequence 0", [](auto& l) { l.next_sequence = 0; }},
      {"fingerprint of an edited body", [](auto& l) { l.messages[2].body = "edited in the database"; }},
      {"sender is the recipient",
       [](auto& l) { l.messages[2].sender_profile_id = l.messages[2].recipient_profile_id; }},
      {"nil origin thread", [](auto& l) { l.messages[2].origin_thread_id = core::Uuid{}; }},
      {"repeated message id", [](auto& l) { l.messages[2].id = l.messages[1].id; }},
      {"sequences out of order", [](auto& l) { std::swap(l.messages[1], l.messages[2]); }},
      {"message without replay record", [](auto& l) { l.replay_records.erase(l.replay_records.begin() + 3); }},
      {"replay record of another message", [](auto& l) { l.replay_records[3].message_id = mail_id(1); }},
      {"nil replay key", [](auto& l) { l.replay_records[3].delivery_key = core::Uuid{}; }},
  };
  for (const auto& [what, edit] : cases) {
    SCOPED_TRACE(what);
    // A fresh copy for each case, so that the edits do not add up and every refusal belongs to the
    // edit named in the trace.
    AgentMessageLedger ledger = base.ledger();
    edit(ledger);
    EXPECT_EQ(error_of(restored_from(ledger)), AgentMessagingError::Internal);
  }
  // A record that exists but lacks the ledger's fields is a failure. Only a missing record, as in
  // the first lines of this test, stands for an empty ledger.
  EXPECT_EQ(error_of(restore_router(AgentMessageLedgerRecord{1, "{}"})), AgentMessagingError::Internal);
  EXPECT_EQ(error_of(restore_router(AgentMessageLedgerRecord{1, ""})), AgentMessagingError::Internal);
}

// A saved ledger is kept for the next restore of its bytes only when it
// keeps every rule; a restore of those bytes then gives what reading them
// gives.
TEST(RestoreRouter, AKeptLedgerIsWhatItsBytesReadAs) {
  AgentMessageRouter base = router_with(40);
  ASSERT_TRUE(base.mark_read(party(2), agent_id(2), {base.ledger().messages[3].id}).has_value());
  std::string text = *base.snapshot_json();
  // The call takes over the router it is given, so it gets one built from a copy of the ledger;
  // `base` is still needed for the edits below.
  remember_saved_ledger(text, AgentMessageRouter(base.ledger()));
  auto restored = restore_router(AgentMessageLedgerRecord{3, text});
  ASSERT_TRUE(restored.has_value());
  // The revision belongs to the record and not to the kept ledger: remember_saved_ledger() was
  // given none, and the 3 passed to the restore comes back.
  EXPECT_EQ(restored->revision, 3u);
  EXPECT_EQ(restored->router.ledger(), read_agent_message_snapshot(text));

  // With that ledger kept, the same message changed in any fingerprinted
  // part, its replay record left as it was, is still refused.
  using Edit = std::function<void(AgentMessage&)>;
  const std::vector<std::pair<const char*, Edit>> edits = {
      {"body", [](AgentMessage& m) { m.body += "!"; }},
      {"hop", [](AgentMessage& m) { m.hop = 2; }},
      {"sender", [](AgentMessage& m) { m.sender_profile_id = agent_id(98); }},
      {"origin", [](AgentMessage& m) { m.origin_thread_id = chat_id(9); }},
  };
  for (const auto& [what, edit] : edits) {
    SCOPED_TRACE(what);
    AgentMessageLedger edited = base.ledger();
    // Only the message changes, so its fingerprint no longer matches the one in its replay record.
    // A kept ledger must not let the restore skip that comparison for a message it has seen before
    // under the same id.
    edit(edited.messages[5]);
    EXPECT_EQ(error_of(restored_from(edited)), AgentMessagingError::Internal);
  }

  // A router that breaks a rule (a body the send path would have trimmed)
  // is not kept: its bytes are still refused.
  ASSERT_TRUE(base.send(true, party(99), party(2), OutgoingAgentMessage{"untrimmed ", mail_id(1), chat_id(1), 0},
                        AgentSendDisposition::Queued)
                  .has_value());
  // The send above was accepted with its trailing space, so the router does not trim. That is left
  // to its caller, prepared_body() in the send tool, and the restore refuses a body that comes in
  // untrimmed.
  text = *base.snapshot_json();
  remember_saved_ledger(text, AgentMessageRouter(base.ledger()));
  EXPECT_EQ(error_of(restore_router(AgentMessageLedgerRecord{4, text})), AgentMessagingError::Internal);
}

// Only the trimming rule stands between these bodies and a restore: each
// edited message gets its replay record's fingerprint back.
TEST(RestoreRouter, RefusesBodiesWithWhiteSpaceAtEitherEnd) {
  const AgentMessageRouter base = router_with(2);
  // White space here means the Unicode kind: a no-break space, an em space or an ideographic space
  // at an end is refused just as a plain one is, while white space between other characters is
  // kept.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"plain", true},
      {"inner  white\tspace", true},
      {"\u00e9t\u00e9", true},
      {"\U0001F600", true},
      {"x\u00a0y", true},
      {" leading", false},
      {"trailing ", false},
      {"\nnew line first", false},
      {"ideographic space last\u3000", false},
      {"\u2003em space first", false},
      {"x\u00a0", false},
  };
  for (const auto& [body, kept] : cases) {
    SCOPED_TRACE(body);
    AgentMessageLedger ledger = base.ledger();
    ledger.messages[1].body = body;
    ledger.replay_records[1].fingerprint = message_fingerprint(ledger.messages[1]);
    EXPECT_EQ(restored_from(ledger).has_value(), kept);
  }
}

// Tries two limits from both sides: five unread messages of one sender pass and six do not, and
// 200 read messages pass and 201 do not.
TEST(RestoreRouter, RefusesTooManyReadOrUnreadMessages) {
  // Six unread of one sender, built by hand: the router itself refuses them.
  AgentMessageRouter five = router_with(0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(five.send(true, party(1), party(2),
                          OutgoingAgentMessage{"m" + std::to_string(i), mail_id(i + 1), {}, 0},
                          AgentSendDisposition::Queued)
                    .has_value());
  }
  AgentMessageLedger six = five.ledger();
  // The sixth message gets its own id, delivery key and sequence, the next sequence moves past it,
  // and a matching replay record follows. All this leaves the number of unread messages as the one
  // thing a restore can object to.
  AgentMessage extra = six.messages.back();
  extra.id = mail_id(99);
  extra.delivery_key = mail_id(98);
  extra.created_sequence = six.next_sequence;
  six.next_sequence += 1;
  six.messages.push_back(extra);
  six.replay_records.push_back(
      ReplayRecord{extra.delivery_key, extra.id, message_fingerprint(extra), extra.created_sequence});
  EXPECT_TRUE(restored_from(five.ledger()).has_value());
  EXPECT_EQ(error_of(restored_from(six)), AgentMessagingError::Internal);

  AgentMessageRouter many = router_with(201);
  AgentMessageLedger read = many.ledger();
  std::uint64_t sequence = read.next_sequence;
  // All messages share one read sequence, the first unused one, which lies above every creation
  // sequence. The next sequence must then move on by one, because a ledger whose next sequence is
  // already in use is refused.
  for (auto& message : read.messages) message.read_sequence = sequence;
  read.next_sequence = sequence + 1;
  EXPECT_EQ(error_of(restored_from(read)), AgentMessagingError::Internal) << "201 read messages";
  // Only the message goes; its replay record stays. A replay record may outlive its message,
  // whereas a message without its record is refused, as the first test shows.
  read.messages.erase(read.messages.begin());
  EXPECT_TRUE(restored_from(read).has_value()) << "200 read messages";
}

// Runs the service on a database file with Agents 1 to 3, each owning the chat of the same number.
// Tests fill the ledger in one of three ways: send() for a full send with receipt and wake,
// store() for a router built in memory, and store_text() for raw bytes that need not be valid.
class MessagingService : public persistence::mail_testing::MailStoreFile {
 protected:
  void SetUp() override {
    MailStoreFile::SetUp();
    add_agent(1);
    add_agent(2);
    add_agent(3);
    add_thread(1, 1);
    add_thread(2, 2);
    add_thread(3, 3);
    // The hook looks at `before_save_` each time it is called, so a test can set or clear it after
    // the service has been built. Left unset, it does nothing.
    service_.emplace(persistence::PersistenceService(database(), pool_), AgentMessagingHooks{[this] {
                       if (before_save_) before_save_();
                     }});
  }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return run_to_completion(io_, std::move(operation));
  }
  // Stores `router` as the next revision, as a read mark would.
  void store(const AgentMessageRouter& router) {
    // The load is there for its revision: the replace compares it with the stored one and would
    // answer false for any other.
    auto current = run(service_->load_router());
    ASSERT_TRUE(current.has_value());
    auto saved = persistence::replace_agent_message_read_ledger_if_revision(database(), current->revision,
                                                                            router.snapshot_json().value());
    // Two things can go wrong here: the outer value is missing when the database failed, and the
    // inner one is false when the revision had moved.
    ASSERT_TRUE(saved.has_value() && *saved);
  }
  void store_text(std::string_view snapshot) {
    // Without a row this inserts revision 3; with one it swaps the snapshot and leaves the
    // revision alone. The text goes between single quotes in the SQL, so it must not contain one
    // itself.
    exec("INSERT INTO agent_message_ledger VALUES (1, 3, CAST('" + std::string(snapshot) +
         "' AS BLOB), 1) ON CONFLICT (singleton) DO UPDATE SET snapshot = excluded.snapshot");
  }
  // A send through the real send transaction, from Agent `from` in chat
  // `from` to Agent `to`.
  core::Uuid send(std::int64_t from, std::int64_t to, std::string body, std::int64_t key) {
    // Unlike the send tool, this does not take MESSAGE_LEDGER_LOCK. That is what lets a test send
    // from `before_save_` while a read mark holds the lock; waiting for it there would never end.
    auto restored = run(service_->load_router_for_send());
    if (!restored) throw std::runtime_error(std::string(code(restored.error())));
    // The delivery key and the send's own key further down come from separate ranges, both derived
    // from `key`. Each send in a test therefore needs its own `key`, or it would repeat an earlier
    // one.
    OutgoingAgentMessage message{body, mail_id(40'000 + key), chat_id(from), 0};
    auto sent = restored->router.send(true, party(from), party(to), message, AgentSendDisposition::WakePending);
    if (!sent) throw std::runtime_error(std::string(code(sent.error())));
    std::vector<core::Uuid> replayable;
    // Collected after the send, so the new message is among them.
    for (const auto& record : restored->router.ledger().replay_records) replayable.push_back(record.message_id);
    const persistence::AgentMessageSendReceipt receipt{
        agent_id(from),
        chat_id(from),
        agent_id(to),
        send_input_digest(agent_id(from), chat_id(from), agent_id(to), 0, body),
        message.delivery_key,
        sent->message_id,
        persistence::AgentMessageSendDisposition::WakeRequested};
    auto committed = persistence::replace_agent_message_ledger_if_revision(
        database(), restored->revision, restored->router.snapshot_json().value(), mail_id(60'000 + key), receipt,
        persistence::AgentMessageWakeIntent{sent->message_id, agent_id(to)}, replayable);
    // Both a database failure and a moved revision end the test here; this helper does not try
    // again.
    if (!committed || !*committed) throw std::runtime_error("send not committed");
    return sent->message_id;
  }
  // Answers 0 when no ledger was ever stored, the same value a restored empty router carries.
  std::int64_t revision() { return count("SELECT COALESCE((SELECT revision FROM agent_message_ledger), 0)"); }

  // Members are destroyed in reverse order, so the pool, declared first, outlives the service that
  // runs its database work on it.
  core::BlockingPool pool_{2};
  boost::asio::io_context io_;
  std::function<void()> before_save_;
  std::optional<AgentMessagingService> service_;
};

TEST_F(MessagingService, ADamagedSnapshotIsSetAsideOnceAndMailGoesOn) {
  store_text(R"({"schema_version":1,"next_sequence":0,"messages":[],"replay_records":[]})");
  auto restored = run(service_->load_router());
  ASSERT_TRUE(restored.has_value());
  // The stored text had revision 3. Setting it aside saves an empty ledger as the next revision,
  // so the router returned is already up to date and can be saved against 4.
  EXPECT_EQ(restored->revision, 4u);
  EXPECT_EQ(restored->router.ledger(), AgentMessageLedger{});
  EXPECT_EQ(ledger_row(), R"(4|{"schema_version":1,"next_sequence":1,"messages":[],"replay_records":[]})");
  EXPECT_EQ(
      text("SELECT source_key || '|' || reason_code || '|' || document_json FROM quarantined_documents"),
      R"(agent-message-ledger|invalid_agent_message_ledger|{"schema_version":1,"next_sequence":0,"messages":[],"replay_records":[]})");
  EXPECT_EQ(database().held_notices().take(), std::vector<persistence::RecoveryNotice>{kMessageLedgerRecoveredNotice});

  // The send loads the empty ledger that replaced the damaged one. The count after it shows that
  // this load found nothing more to set aside.
  EXPECT_NO_THROW(send(1, 2, "after the damage", 1));
  EXPECT_EQ(count("SELECT count(*) FROM quarantined_documents"), 1);

  // An inbox page that meets damage sets it aside the same way.
  store_text(R"({"schema_version":1,"next_sequence":1,"messages":[],"replay_records":[],"extra":1})");
  // The ledger stored here is sound but for one unknown field, and that is enough to refuse it.
  // The reader gets an empty page rather than an error.
  auto page = run(service_->inbox_page(agent_id(2), std::nullopt));
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->entries.empty());
  EXPECT_EQ(count("SELECT count(*) FROM quarantined_documents"), 2);
}

TEST_F(MessagingService, MarksWokenMessagesReadOnce) {
  const auto first = send(1, 2, "one", 1);
  const auto second = send(3, 2, "two", 2);
  auto marked = run(service_->mark_wake_messages_read(agent_id(2), chat_id(2), {first, second}));
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ(*marked, 2u);
  const std::int64_t after = revision();
  // A message that is already read is accepted but not counted. With nothing newly marked the
  // service skips the save, so the revision stands still and no concurrent writer is made to try
  // again.
  auto again = run(service_->mark_wake_messages_read(agent_id(2), chat_id(2), {first}));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(revision(), after) << "nothing new, nothing saved";

  // An id outside the recipient's mail fails the call, where mark_undeliverable_messages_read() is
  // meant to pass over such ids.
  EXPECT_EQ(error_of(run(service_->mark_wake_messages_read(agent_id(2), chat_id(2), {mail_id(1)}))),
            AgentMessagingError::Unauthorized)
      << "not one of the recipient's messages";
}

TEST_F(MessagingService, AThreadOfAnotherAgentIsRefusedBeforeTheLedgerIsRead) {
  store_text("damaged");
  // Chat 1 belongs to Agent 1, not Agent 2. Any load of the stored text would have set it aside,
  // so the empty quarantine below proves that the thread is checked first.
  EXPECT_EQ(error_of(run(service_->mark_wake_messages_read(agent_id(2), chat_id(1), {mail_id(1)}))),
            AgentMessagingError::Unauthorized);
  EXPECT_EQ(count("SELECT count(*) FROM quarantined_documents"), 0) << "the ledger was never loaded";
}

TEST_F(MessagingService, AReadMarkRacingASendTriesAgain) {
  const auto first = send(1, 2, "one", 1);
  int saves = 0;
  core::Uuid raced;
  before_save_ = [&] {
    // A send that gets in between the load and the save, once.
    if (saves++ == 0) raced = send(3, 2, "raced", 2);
  };
  auto marked = run(service_->mark_wake_messages_read(agent_id(2), chat_id(2), {first}));
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ(*marked, 1u);
  // The first attempt loads, the hook's send moves the revision and the save is turned down. The
  // second attempt loads the ledger with the raced message in it and saves. The hook therefore
  // runs twice, and the raced message is neither lost nor marked read.
  EXPECT_EQ(saves, 2);
  before_save_ = nullptr;
  auto page = run(service_->inbox_page(agent_id(2), std::nullopt));
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->entries.size(), 2u);
  EXPECT_EQ(page->entries[0], (AgentInboxEntry{raced, "Agent 3", "raced", false})) << "the raced send is kept";
  EXPECT_EQ(page->entries[1], (AgentInboxEntry{first, "Agent 1", "one", true}));
}

TEST_F(MessagingService, GivesUpAsBusyAfterThreeMovedRevisions) {
  const auto first = send(1, 2, "one", 1);
  int key = 10;
  // The hook sends before every save, so no attempt can succeed. The keys 10, 11 and 12 are used
  // by three attempts and `key` ends at 13; a fourth attempt would show as 14.
  before_save_ = [&] { send(3, 1, "moving", key++); };
  EXPECT_EQ(error_of(run(service_->mark_wake_messages_read(agent_id(2), chat_id(2), {first}))),
            AgentMessagingError::Busy);
  EXPECT_EQ(key, 13);
}

TEST_F(MessagingService, ConcurrentReadMarksTakeTheLedgerLockInTurn) {
  // Four threads run ten read marks at once; the ledger lock lets one
  // load-and-save through at a time, so none of them ever meets a moved
  // revision and every message ends up read exactly once.
  std::vector<core::Uuid> ids;
  // The senders alternate between Agents 1 and 3, which gives each five unread messages, as many
  // as a sender may have.
  for (int i = 0; i < 10; ++i) ids.push_back(send(1 + i % 2 * 2, 2, "m" + std::to_string(i), i));
  boost::asio::thread_pool threads(4);
  std::vector<std::future<MessagingResult<std::size_t>>> marks;
  for (const auto& id : ids) {
    marks.push_back(boost::asio::co_spawn(threads, service_->mark_wake_messages_read(agent_id(2), chat_id(2), {id}),
                                          boost::asio::use_future));
  }
  for (auto& mark : marks) {
    auto marked = mark.get();
    // A mark that kept meeting moved revisions would answer Busy here after its third attempt.
    ASSERT_TRUE(marked.has_value()) << code(marked.error());
    EXPECT_EQ(*marked, 1u);
  }
  threads.join();
  auto page = run(service_->inbox_page(agent_id(2), std::nullopt));
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(std::all_of(page->entries.begin(), page->entries.end(), [](const auto& e) { return e.delivered; }));
}

TEST_F(MessagingService, InboxPagesGoBackByCursor) {
  AgentMessageRouter router;
  for (int i = 0; i < 45; ++i) {
    ASSERT_TRUE(router
                    .send(true, party(1 + i % 2 * 2), party(2),
                          OutgoingAgentMessage{"message " + std::to_string(i), mail_id(i + 1), {}, 0},
                          AgentSendDisposition::Queued)
                    .has_value());
    // Reading the first 41 messages as they are sent keeps the senders under their unread limit;
    // without it the router would refuse a send early on. Messages 41 to 44 stay unread, two from
    // each sender.
    if (i < 41) {
      ASSERT_TRUE(router.mark_read(party(2), agent_id(2), {router.ledger().messages.back().id}).has_value());
    }
  }
  store(router);
  std::vector<std::size_t> sizes;
  std::vector<std::string> first_bodies;
  std::optional<std::uint64_t> before;
  // Walks from the newest message to the oldest: 44 to 25, then 24 to 5, then 4 to 0. Taking
  // front() relies on a cursor being handed out only when a further page has entries.
  for (;;) {
    auto page = run(service_->inbox_page(agent_id(2), before));
    ASSERT_TRUE(page.has_value());
    sizes.push_back(page->entries.size());
    first_bodies.push_back(page->entries.front().body);
    if (!page->next_cursor) break;
    // The cursor is a sequence in decimal text, and the next page holds what lies strictly below
    // it, so no message is shown twice.
    before = std::stoull(*page->next_cursor);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 5}));
  EXPECT_EQ(first_bodies, (std::vector<std::string>{"message 44", "message 24", "message 4"}));
  // Sequences start at 1, so nothing lies below 0. That is an empty last page and not an error.
  auto none = run(service_->inbox_page(agent_id(2), 0));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->entries.empty());
  EXPECT_FALSE(none->next_cursor.has_value());
  // An Agent that does not exist and a nil id are told apart: the first is an unavailable
  // recipient, the second an unauthorised call.
  EXPECT_EQ(error_of(run(service_->inbox_page(agent_id(77), std::nullopt))), AgentMessagingError::RecipientUnavailable);
  EXPECT_EQ(error_of(run(service_->inbox_page(core::Uuid{}, std::nullopt))), AgentMessagingError::Unauthorized);
}

TEST_F(MessagingService, ShowsDeletedSendersAndSanitisedText) {
  add_agent(4);
  add_thread(4, 4);
  send(4, 2, "before\u202Eafter\tand\nmore", 1);
  // Deleting the sender leaves its message in the recipient's inbox; only the name can no longer
  // be looked up, and a fixed one takes its place.
  delete_agent(4);
  auto page = run(service_->inbox_page(agent_id(2), std::nullopt));
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(page->entries[0].sender_name, "Deleted agent");
  EXPECT_EQ(page->entries[0].body, "beforeafter\tand\nmore");
}

TEST_F(MessagingService, MailOfADeletedRecipientNoLongerHoldsItsSender) {
  add_agent(4);
  add_thread(4, 4);
  for (int i = 0; i < 5; ++i) send(1, 4, "unread " + std::to_string(i), i);
  // The five unread messages went to Agent 4, yet a message to Agent 2 is refused: the limit
  // counts a sender's unread messages across all recipients.
  EXPECT_THROW(send(1, 2, "held back", 10), std::runtime_error) << "five unread messages";
  delete_agent(4);
  // Nobody marked the old messages read. The load for this send drops them because their recipient
  // is gone, and that frees the sender.
  EXPECT_NO_THROW(send(1, 2, "free again", 11));
  auto restored = run(service_->load_router());
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->router.ledger().messages.size(), 1u);
  // Five records outlived their dropped messages and the last send added the sixth. The refused
  // send left none, as it threw before anything was saved.
  EXPECT_EQ(restored->router.ledger().replay_records.size(), 6u) << "replays are still recognised";
}

TEST(MessagingHelpers, SanitiseNormaliseAndDigest) {
  EXPECT_EQ(inbox_text("a\r\nb", 10), "a\nb");
  EXPECT_EQ(inbox_text("x\u0007\u0085\u2066y\u2069\tz", 10), "xy\tz");
  const std::string long_body = std::string(4'000, 'a') + "b";
  EXPECT_EQ(inbox_text(long_body, 4'000), std::string(4'000, 'a'));
  EXPECT_EQ(inbox_text("\u202Aab\u202Ccd", 3), "abc") << "dropped characters do not count";
  // The limit counts characters, not bytes: the three that are kept take four bytes.
  EXPECT_EQ(inbox_text("\u00e9abc\u20ac", 3), "\u00e9ab") << "the limit falls inside plain text";
  // The literal is split because a hexadecimal escape takes in every hex digit after it; unsplit,
  // the `c` would become part of the escape.
  EXPECT_EQ(inbox_text("ab\xff"
                       "c\x7f",
                       10),
            "ab\uFFFDc")
      << "a broken byte comes back replaced";

  EXPECT_EQ(normalized_agent_name("  Research   Bot "), "research-bot");
  EXPECT_EQ(normalized_agent_name("research-bot"), "research-bot");
  // A name made of separators alone becomes empty, which the send tool treats as matching no
  // Agent.
  EXPECT_EQ(normalized_agent_name("--  - "), "");
  // This is lower-casing and not case folding: the sharp s stays as it is, so a name spelt with it
  // differs from one spelt with "ss". The no-break space splits words too, and a double hyphen
  // leaves a single one.
  EXPECT_EQ(normalized_agent_name("STRASSE\u00A0Gr\u00FC\u00DFe--Team"), "strasse-gr\u00FC\u00DFe-team");

  const auto base = send_input_digest(agent_id(1), chat_id(1), agent_id(2), 0, "hello");
  EXPECT_EQ(base.size(), 64u);
  // Builds the digest's input by hand to pin its layout. Digests are stored in send receipts and
  // compared when a call is repeated, so a changed layout would turn repeats of earlier sends into
  // conflicts.
  std::string bytes("velmora-agent-send-digest-v01", 29);
  bytes.push_back('\0');
  for (const auto& id : {agent_id(1), chat_id(1), agent_id(2)}) {
    bytes.append(reinterpret_cast<const char*>(id.bytes().data()), 16);
  }
  bytes.push_back('\0');
  // The body's length as eight bytes, most significant first: 5 for "hello". The explicit size
  // keeps the zero bytes, at which a plain C string would end.
  bytes.append(std::string("\0\0\0\0\0\0\0\x05", 8));
  bytes += "hello";
  EXPECT_EQ(base, core::sha256_hex(bytes));
  // Each digest differs from the base in one input. The last one shows that the body is hashed as
  // given, with its trailing space.
  const std::vector<std::string> changed = {
      send_input_digest(agent_id(3), chat_id(1), agent_id(2), 0, "hello"),
      send_input_digest(agent_id(1), chat_id(2), agent_id(2), 0, "hello"),
      send_input_digest(agent_id(1), chat_id(1), agent_id(3), 0, "hello"),
      send_input_digest(agent_id(1), chat_id(1), agent_id(2), 1, "hello"),
      send_input_digest(agent_id(1), chat_id(1), agent_id(2), 0, "hello "),
  };
  for (const auto& digest : changed) EXPECT_NE(digest, base);
}

TEST(MessagingErrors, EveryKindHasACodeAndAToolCode) {
  // Relies on the kinds being numbered from 0 without gaps and on Internal being the last; a kind
  // added after it would go untested.
  for (int i = 0; i <= static_cast<int>(AgentMessagingError::Internal); ++i) {
    const auto error = static_cast<AgentMessagingError>(i);
    EXPECT_FALSE(code(error).empty());
    EXPECT_FALSE(tool_code(error).empty());
  }
  EXPECT_EQ(map_router_error(AgentMessageRouterError::SenderBacklog), AgentMessagingError::Full);
  EXPECT_EQ(map_router_error(AgentMessageRouterError::DeliveryKeyConflict), AgentMessagingError::Conflict);
  EXPECT_EQ(map_router_error(AgentMessageRouterError::SelfAddressed), AgentMessagingError::RecipientUnavailable);
  EXPECT_EQ(map_router_error(AgentMessageRouterError::InvalidMessageIds), AgentMessagingError::Unauthorized);
  // All three errors are invalid requests and differ only in their text, so the mapping depends on
  // the store's exact wording. Rewording a message there would turn Full into Internal.
  EXPECT_EQ(
      map_messaging_persistence_error(domain::AppError::invalid_request("The Agent message receipt ledger is full.")),
      AgentMessagingError::Full);
  EXPECT_EQ(map_messaging_persistence_error(domain::AppError::invalid_request("The Agent message wake queue is full.")),
            AgentMessagingError::Full);
  EXPECT_EQ(map_messaging_persistence_error(domain::AppError::invalid_request("The agent no longer exists.")),
            AgentMessagingError::Internal);
  EXPECT_EQ(map_messaging_persistence_error(domain::AppError::persisted_data_invalid()), AgentMessagingError::Internal);
}

}  // namespace
}  // namespace vz::agents
