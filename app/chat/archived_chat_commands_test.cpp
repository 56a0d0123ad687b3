// The archive and search commands through the program's dispatcher, over a
// real main database and the real attachment store, with the application's
// clock a manual one.

#include "chat/commands/archived_chat_commands.hpp"

#include <gtest/gtest.h>

#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/command_calls.hpp"
#include "app/test_support/test_services.hpp"
#include "chat/attachments/chat_attachment_store.hpp"
#include "chat/commands/chat_module.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/pty_host/pty_test_support.hpp"
#include "persistence/chat/chat_shelf.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/history/transcript_search_service.hpp"
#include "routines/commands/routines_module.hpp"
#include "routines/routine_scheduler.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::chat_commands {
namespace {

using namespace ::vz::chat_commands;

// The fixed part is 24 characters and the padded number 12, which with the terminator fills the 37
// bytes. For example, 7 gives 00000000-0000-4000-8000-000000000007. n must not be negative,
// because a minus sign would make the id unparsable.
core::Uuid numbered(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return *core::Uuid::parse(text);
}

// A general chat with one user message and fixed times. Tests that need an order between chats
// change updated_at_unix_ms afterwards.
domain::ChatThread chat(int n, std::string text = "hello") {
  domain::ChatThread thread;
  thread.id = numbered(n);
  thread.provider = domain::AgentEngine::Codex;
  thread.title = "Chat " + std::to_string(n);
  domain::ChatItem item;
  item.id = "item-1";
  item.kind = domain::ChatItemKind::User;
  item.text = std::move(text);
  item.created_at_unix_ms = 1'000;
  thread.items.push_back(std::move(item));
  thread.created_at_unix_ms = 1'000;
  thread.updated_at_unix_ms = 2'000;
  return thread;
}

// Requests go in through the dispatcher as a page's would, while chats are stored and counted
// directly in the database. A wrong command therefore cannot hide behind another command's answer.
class ArchiveCommands : public ::testing::Test {
 protected:
  // The services' tasks wait on the clock from the start: the state is left
  // its last holder, so that it goes while the stopped runtime those waits
  // belong to still stands.
  ~ArchiveCommands() override { clock_.reset(); }

  void SetUp() override {
    auto database = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ = app::testing::publish_test_services(state_, std::move(*database), dir_.path());
    ASSERT_TRUE(services_);
  }
  // Runs before the fixture's destructor, so the runtime has stopped by the time the clock and the
  // members go.
  void TearDown() override { state_.stop_runtime(); }

  // {"ok": value} or {"error": {code, message}}, as a page sees a reply.
  core::Json call(const std::string& command, const core::Json& request, const std::string& caller = "main") {
    // The arguments carry the request under one "request" key. caller is the label of the asking
    // window; a label other than "main" stands for another surface.
    const core::Json arguments = {{"request", request}};
    shell::CommandReply reply = app::testing::call_command(dispatcher_, command, arguments.dump(), caller);
    return reply ? core::Json{{"ok", *reply}} : core::Json{{"error", reply.error()}};
  }
  // The whole reply is compared with this, so a changed code, a changed message or an extra field
  // fails the test.
  static core::Json failure(std::string_view code, std::string_view message) {
    return {{"error", {{"code", code}, {"message", message}}}};
  }

  // Stores the chat and archives it now; its shelf revision.
  std::string archived(const domain::ChatThread& thread) {
    // EXPECT is used because ASSERT needs a function that returns void. After a failure the caller
    // goes on with whatever comes back.
    const persistence::Database& database = services_->persistence.database();
    EXPECT_TRUE(persistence::replace_chat_thread_checked(database, thread.id, std::nullopt, thread,
                                                         persistence::ArchivedThreads::Ignore)
                    .value_or(false));
    // Two revisions are in play: archiving checks the live chat's payload revision, while restore
    // and purge want the shelf entry's revision. The latter is read back from the listing, as the
    // window would get it.
    const std::string live = persistence::chat_payload_revision(thread).value();
    EXPECT_TRUE(persistence::archive_chat(database, thread, live, clock_->now_unix_ms()).value_or(false));
    auto listing = persistence::list_archived_chats(database, std::nullopt, clock_->now_unix_ms());
    for (const auto& entry : listing.value().entries) {
      if (entry.id == thread.id) return entry.revision;
    }
    // The empty string lets the caller go on, but the test is already marked as failed.
    ADD_FAILURE() << "not on the shelf";
    return {};
  }
  // An unconfirmed request leaves the field out instead of sending false, so the refusals also
  // cover a missing confirmation.
  static core::Json mutation(const core::Uuid& id, const std::string& revision, bool confirmed = false) {
    core::Json request = {{"supportedSchemaVersion", 1}, {"threadId", id.to_string()}, {"expectedRevision", revision}};
    if (confirmed) request["confirmedByBuilder"] = true;
    return request;
  }
  std::int64_t live_count() {
    // The guard is declared before the query, so the query is destroyed first and never outlives
    // the read lock it runs under.
    auto guard = services_->persistence.database().read_lock();
    auto query = (*guard)->prepare("SELECT count(*) FROM chat_threads");
    return query->single_int64().value();
  }

  vz::testing::TempDir dir_;
  // Must stay above state_: members are built in the order they are declared, and the lambda that
  // builds state_ reads clock_.
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  AppState state_{[this] {
    AppStateOptions options;
    options.clock = clock_;
    return options;
  }()};
  commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<AppModules> services_;
};

// Chat 1 is restored and chat 2 purged, each with the revision that archiving gave it.
TEST_F(ArchiveCommands, TheWindowListsRestoresAndPurgesArchivedChats) {
  const std::string first = archived(chat(1));
  // Without the step both chats would carry the same archive time, and "newest first" would have
  // nothing to go by.
  clock_->advance(std::chrono::seconds(5));
  const std::string second = archived(chat(2));

  const core::Json listed = call("list_archived_chats", {{"supportedSchemaVersion", 1}});
  ASSERT_TRUE(listed["ok"].is_array()) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 2u);
  EXPECT_EQ(listed["ok"][0]["id"], numbered(2).to_string()) << "newest first";
  EXPECT_EQ(listed["ok"][0]["revision"], second);
  EXPECT_EQ(listed["ok"][1]["profileId"], nullptr);

  EXPECT_EQ(call("restore_archived_chat", mutation(numbered(1), first)), core::Json({{"ok", nullptr}}));
  // Chat 1 is back and chat 2 is still on the shelf, so the live table holds one row. The repeated
  // restore that follows fails because the entry its revision named is gone.
  EXPECT_EQ(live_count(), 1);
  EXPECT_EQ(call("restore_archived_chat", mutation(numbered(1), first)),
            failure("invalid_request", "That archived chat changed or expired."));

  // Id and revision are right here, so the confirmation is what is missing. The same request with
  // it succeeds next, which shows that the refusal deleted nothing.
  EXPECT_EQ(call("purge_archived_chat", mutation(numbered(2), second)),
            failure("invalid_request", "Permanent deletion requires confirmation."));
  EXPECT_EQ(call("purge_archived_chat", mutation(numbered(2), second, true)), core::Json({{"ok", nullptr}}));
  EXPECT_EQ(call("list_archived_chats", {{"supportedSchemaVersion", 1}}), core::Json({{"ok", core::Json::array()}}));
}

// Each refused request is aimed at one archived chat. The restore at the end still succeeds with
// the first revision, which shows that none of them touched the entry.
TEST_F(ArchiveCommands, BadRequestsAreRefusedBeforeAnythingChanges) {
  const std::string revision = archived(chat(1));
  const core::Json newer = failure("unsupported_schema", "This state was written by a newer Velmora build.");
  const core::Json invalid = failure("invalid_request", "The chat mutation request is invalid.");
  // The same revision in capitals is refused as malformed and not as stale, so its form is checked
  // strictly. The cast to unsigned char is needed because toupper is undefined for negative
  // values.
  std::string upper = revision;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The revision is nonsense as well, yet the expected answer is the schema error. The version is
  // thus checked before the fields that a newer schema might have changed.
  core::Json schema2 = mutation(numbered(1), "nonsense", true);
  schema2["supportedSchemaVersion"] = 2;
  struct Case {
    const char* command;
    core::Json request;
    core::Json expected;
  };
  // The malformed revisions are made from the true one, one character short or one too long, so
  // nothing but the length can cause the refusal. An unknown field fails in reading the request
  // and gets a different message from a field that reads but holds a bad value.
  const std::vector<Case> cases = {
      {"list_archived_chats", {{"supportedSchemaVersion", 2}}, newer},
      {"list_archived_chats",
       {{"supportedSchemaVersion", 1}, {"extra", true}},
       failure("invalid_request", "The request could not be read.")},
      {"restore_archived_chat", schema2, newer},
      {"purge_archived_chat", schema2, newer},
      {"restore_archived_chat", mutation(numbered(1), upper), invalid},
      {"purge_archived_chat", mutation(numbered(1), revision.substr(1)), invalid},
      {"purge_archived_chat", mutation(numbered(1), revision + "a"), invalid},
      {"restore_archived_chat", mutation(core::Uuid(), revision), invalid},
      {"purge_archived_chat", mutation(numbered(1), revision, false),
       failure("invalid_request",
               "Permanent deletion requires "
               "confirmation.")},
      {"purge_archived_chat",
       [&] {
         // Id, revision and confirmation are all right, but the scope is an Agent's and the chat
         // is a general one. The answer is the one for a vanished entry, so it does not reveal
         // that the chat exists elsewhere.
         core::Json request = mutation(numbered(1), revision, true);
         request["profileId"] = numbered(900).to_string();
         return request;
       }(),
       failure("invalid_request", "That archived chat changed or expired.")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.command, c.request), c.expected) << c.command << " " << c.request.dump();
  }
  EXPECT_EQ(call("list_archived_chats", {{"supportedSchemaVersion", 1}}, "browser-pane"),
            failure("invalid_request", "This request is not allowed from this surface."));
  // The positional form reads too; a restore does not need the confirmation.
  EXPECT_EQ(call("restore_archived_chat", core::Json::array({1, nullptr, numbered(1).to_string(), revision})),
            core::Json({{"ok", nullptr}}));
}

TEST_F(ArchiveCommands, TheClockMustReadAfterTheEpoch) {
  const std::string revision = archived(chat(1));
  // One millisecond before the epoch is enough. The clock is turned back after archiving because
  // archived() reads it too. The requests are otherwise valid, so the clock alone can refuse them.
  clock_->set_unix_ms(-1);
  const core::Json unavailable = failure("invalid_request", "The system clock is unavailable.");
  EXPECT_EQ(call("list_archived_chats", {{"supportedSchemaVersion", 1}}), unavailable);
  EXPECT_EQ(call("restore_archived_chat", mutation(numbered(1), revision)), unavailable);
  EXPECT_EQ(call("purge_archived_chat", mutation(numbered(1), revision, true)), unavailable);
}

// The snapshot is followed on disk through archive, restore, a second archive and the purge, and
// it may vanish at the last step alone.
TEST_F(ArchiveCommands, APurgeTakesTheChatsSentAttachmentsWithIt) {
  const std::string owner = "user-ann";
  chat::ChatAttachmentStore& attachments = *services_->chat->chat_attachments;
  auto staged = attachments.stage_blob(owner, numbered(1), "notes.txt", "", core::base64_encode(core::as_bytes("hi")));
  ASSERT_TRUE(staged.has_value());
  const std::vector<core::Uuid> ids = {staged->resource_id};
  {
    // The claim gets its own block so that it is committed and gone before the chat is archived.
    auto claim = attachments.claim(owner, numbered(1), ids);
    ASSERT_TRUE(claim.has_value());
    claim->commit();
  }
  const std::filesystem::path snapshot = attachments.resource_root(staged->resource_id);
  // The message text holds the resource id, and that mention is what ties the snapshot to this
  // chat. Without it the snapshot would have no chat naming it.
  const std::string revision = archived(chat(1, "see " + staged->resource_id.to_string()));
  ASSERT_TRUE(std::filesystem::exists(snapshot));

  // While the chat waits on the shelf its attachment is kept; a restore
  // keeps it too.
  EXPECT_EQ(call("restore_archived_chat", mutation(numbered(1), revision)), core::Json({{"ok", nullptr}}));
  EXPECT_TRUE(std::filesystem::exists(snapshot));
  // The second archive needs the revision of the chat as the restore stored it, so the thread is
  // loaded again and not rebuilt with chat().
  auto live = persistence::load_chat_thread(services_->persistence.database(), numbered(1)).value().value();
  // archived() would first store the chat as new, but here it is already live, so the archive step
  // is done directly. The shelf holds this one entry, which is why at(0) is the right one.
  const std::string again = [&] {
    EXPECT_TRUE(persistence::archive_chat(services_->persistence.database(), live,
                                          persistence::chat_payload_revision(live).value(), clock_->now_unix_ms())
                    .value_or(false));
    return persistence::list_archived_chats(services_->persistence.database(), std::nullopt, clock_->now_unix_ms())
        .value()
        .entries.at(0)
        .revision;
  }();
  EXPECT_EQ(call("purge_archived_chat", mutation(numbered(1), again, true)), core::Json({{"ok", nullptr}}));
  // Checked without waiting, so the sweep has to be finished by the time the purge answers.
  EXPECT_FALSE(std::filesystem::exists(snapshot));
}

// A granted restore or search cancel starts the routine scheduler when it
// is stopped (it started with the window's session bootstrap) and leaves a
// running one be.
TEST_F(ArchiveCommands, ARestoreOrASearchCancelStartsAStoppedRoutineScheduler) {
  // The count of passes tells the starts apart: 1 after the bootstrap, 2 after the restore and 3
  // after the cancel. A start gives one pass at once.
  routines::RoutineScheduler& scheduler = *services_->routines->scheduler;
  EXPECT_FALSE(scheduler.running());
  ASSERT_TRUE(app::testing::call_command(dispatcher_, "auth_bootstrap", "{}").has_value());
  ASSERT_TRUE(pty::testing::eventually([&] { return scheduler.passes() == 1; }));
  // Waits until the stop has completed, so the next command meets a scheduler that is really
  // stopped. The coroutine lambda takes the scheduler as a parameter and captures nothing, because
  // captures live in the lambda object, which may be gone when the coroutine resumes.
  const auto stop = [&] {
    pty::testing::block_on(state_.runtime().executor(),
                           [](routines::RoutineScheduler& stopped) -> boost::asio::awaitable<bool> {
                             co_await stopped.stop();
                             co_return true;
                           }(scheduler));
    EXPECT_FALSE(scheduler.running());
  };
  const core::Json cancel = {{"supportedSchemaVersion", 1}, {"requestId", numbered(77).to_string()}};
  stop();
  // archived() is evaluated before the call and goes straight to the store, so the restore command
  // is what starts the scheduler.
  EXPECT_EQ(call("restore_archived_chat", mutation(numbered(1), archived(chat(1)))), core::Json({{"ok", nullptr}}));
  EXPECT_TRUE(pty::testing::eventually([&] { return scheduler.passes() == 2; }));
  stop();
  // The cancel finds no search and answers false, yet it counts as granted and starts the
  // scheduler all the same.
  EXPECT_EQ(call("cancel_transcript_search", cancel), core::Json({{"ok", false}}));
  EXPECT_TRUE(pty::testing::eventually([&] { return scheduler.passes() == 3; }));
  // Running: neither starts a second task, whose first pass would come at once.
  EXPECT_EQ(call("restore_archived_chat", mutation(numbered(2), archived(chat(2)))), core::Json({{"ok", nullptr}}));
  EXPECT_EQ(call("cancel_transcript_search", cancel), core::Json({{"ok", false}}));
  // When all is well this waits out the full 200 ms, since it is looking for a pass that must not
  // come.
  EXPECT_FALSE(pty::testing::eventually([&] { return scheduler.passes() > 3; }, std::chrono::milliseconds(200)));
  EXPECT_TRUE(scheduler.running());
}

// Chats 1 and 3 match and chat 2 does not. With a limit of one the matches take two pages, and the
// second page has to step over chat 2.
TEST_F(ArchiveCommands, TheWindowSearchesTranscriptsAndCancelsByRequestId) {
  const persistence::Database& database = services_->persistence.database();
  for (int n = 1; n <= 3; ++n) {
    // The matching text holds a line break and U+202E, a character that reverses the direction of
    // displayed text. The snippet below shows the break as a space and the control character
    // dropped.
    domain::ChatThread thread = chat(n, n == 2 ? "nothing" : "Deploy\nthe \u202Eapp");
    // Gives the times 2'001, 2'002 and 2'003, so chat 3 is the newest and the page order is fixed.
    thread.updated_at_unix_ms += n;
    ASSERT_TRUE(persistence::replace_chat_thread_checked(database, thread.id, std::nullopt, thread,
                                                         persistence::ArchivedThreads::Ignore)
                    .value_or(false));
  }
  // The query has spaces around it and a small d, while the stored word is "Deploy". It matches
  // only if it is trimmed and compared without regard to case.
  const core::Json request = {
      {"supportedSchemaVersion", 1}, {"requestId", numbered(77).to_string()}, {"query", " deploy "}, {"limit", 1}};
  const core::Json first = call("search_transcripts", request);
  // The cursor is built from the last result on the page, its update time and its id: 2003 and
  // chat 3. The id keeps the place exact when two chats share a time.
  EXPECT_EQ(first, core::Json::parse(R"({"ok":{"results":[{"id":")" + numbered(3).to_string() +
                                     R"(","profileId":null,"title":"Chat 3","snippet":"Deploy the app"}],)"
                                     R"("nextCursor":"2003:)" +
                                     numbered(3).to_string() + R"(","cancelled":false,"omittedOversized":0}})"));
  // Continuing after chat 3 gives chat 1. The null cursor then says that nothing is left.
  core::Json next = request;
  next["afterId"] = first["ok"]["nextCursor"];
  const core::Json second = call("search_transcripts", next);
  EXPECT_EQ(second["ok"]["results"][0]["id"], numbered(1).to_string()) << second.dump();
  EXPECT_EQ(second["ok"]["nextCursor"], nullptr);
  // Finished searches are taken off the list of running ones, which is why the cancel further down
  // answers false.
  EXPECT_EQ(services_->chat->transcript_search->running(), 0u);

  core::Json newer = request;
  newer["supportedSchemaVersion"] = 2;
  EXPECT_EQ(call("search_transcripts", newer),
            failure("unsupported_schema", "This state was written by a newer Velmora build."));
  // A cursor has a time and an id with a colon between them; "12" has no id part and is refused
  // instead of being read as a time.
  core::Json bad_cursor = request;
  bad_cursor["afterId"] = "12";
  EXPECT_EQ(call("search_transcripts", bad_cursor),
            failure("invalid_request", "The transcript search cursor is invalid."));

  const core::Json cancel = {{"supportedSchemaVersion", 1}, {"requestId", numbered(77).to_string()}};
  EXPECT_EQ(call("cancel_transcript_search", cancel), core::Json({{"ok", false}}));
  // A nil id is refused outright, unlike a well-formed id that matches no search. A nil scope gets
  // the same message even though its request id is good.
  core::Json nil = cancel;
  nil["requestId"] = core::Uuid().to_string();
  EXPECT_EQ(call("cancel_transcript_search", nil), failure("invalid_request", "The search identifier is invalid."));
  core::Json nil_scope = cancel;
  nil_scope["profileId"] = core::Uuid().to_string();
  EXPECT_EQ(call("cancel_transcript_search", nil_scope),
            failure("invalid_request", "The search identifier is invalid."));
}

}  // namespace
}  // namespace vz::app::chat_commands
