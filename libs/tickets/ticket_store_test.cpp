/*
 * Drives the ticket store through its public calls on a real temporary folder and compares the
 * answers with the bytes in `workspace.json`. Calls made through the fixture's `store()` each get
 * a new store, so what one call leaves for the next has to pass through the file. The tests about
 * the kept board instead hold one store, and use a second one as the other process or as the
 * reader with a fresh decode. Time comes from a clock that moves when a test advances it, so time
 * stamps can be compared as exact text. The receipt retention test at the end works on plain JSON
 * and needs no folder.
 */
#include "libs/tickets/ticket_store.hpp"

#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"
#include "libs/tickets/ticket_test_support.hpp"

namespace vz::tickets {
namespace {

using namespace std::chrono_literals;
using namespace vz::tickets::testing;

// GoogleTest builds a new fixture for each test, so folder and clock start fresh. The stores hold
// a pointer to `clock`, so none of them may outlive the fixture.
class TicketStoreTest : public ::testing::Test {
 protected:
  // Builds a separate store on each call. It shares no kept board with earlier ones, unlike a copy
  // of a store, so a test that is about the kept board must hold on to one result.
  TicketStore store() const { return TicketStore(temp.path(), StoreOptions{.clock = &clock}); }
  std::string document_bytes() const { return read_file(temp / "workspace.json"); }
  Json document() const { return json(document_bytes()); }
  // Writes around the store: no lock is taken, no previous file is made and the revision stays as
  // given. The value goes through `encode`, so text that is not valid JSON has to be written with
  // `temp.write` instead.
  void seed(const Json& value) { temp.write("workspace.json", encode(value).value()); }

  // Passes no id, so each call that is not a repeat asks for a new project and fails when the name
  // is taken. Several tests use that failure to tell a repeat from a new request.
  Result<Json> save_project(std::string_view key, std::string_view name, const TicketActor& actor = kLocal) const {
    Json arguments = Json::object();
    arguments["idempotencyKey"] = key;
    arguments["name"] = name;
    return store().call("save_project", arguments, actor);
  }

  TempDir temp;
  // Milliseconds since the Unix epoch, which is 2023-11-14T22:13:20.000Z, the time stamp expected
  // in the tests below.
  core::ManualClock clock{1'700'000'000'000};
};

TEST_F(TicketStoreTest, TheFirstReadCreatesTheDocument) {
  auto answer = store().call("get_workspace", Json::object(), kLocal);
  ASSERT_TRUE(answer.has_value());
  Json stored = document();
  EXPECT_EQ((*answer)["id"], stored["id"]);
  EXPECT_EQ(stored["revision"], 1);
  // Creating the document replaces no older bytes, so there is nothing to set aside.
  EXPECT_FALSE(std::filesystem::exists(temp / "workspace.previous.json"));

  // Reads of an existing document write nothing.
  std::string bytes = document_bytes();
  ASSERT_TRUE(store().call("list_issues", Json::object(), kLocal).has_value());
  EXPECT_EQ(document_bytes(), bytes);
  EXPECT_FALSE(std::filesystem::exists(temp / "workspace.previous.json"));
}

TEST_F(TicketStoreTest, RefusedCallsDoNotTouchTheFolder) {
  // The folder does not exist yet, so any operation that got as far as storing a board would leave
  // it behind. The three calls fail for an unknown tool, a missing `id` and a name that is empty
  // once trimmed.
  TicketStore nowhere(temp / "Tickets");
  EXPECT_EQ(failure(nowhere.call("delete_issue", Json::object(), kLocal)), Error::UnknownTool);
  EXPECT_EQ(failure(nowhere.call("get_issue", Json::object(), kLocal)), Error::InvalidRequest);
  EXPECT_EQ(failure(nowhere.create_connection("   ", false)), Error::InvalidRequest);
  EXPECT_FALSE(std::filesystem::exists(temp / "Tickets"));
}

TEST_F(TicketStoreTest, ChangesRaiseTheRevisionAndKeepThePreviousBytes) {
  ASSERT_TRUE(store().snapshot().has_value());
  std::string first = document_bytes();
  auto project = save_project("k1", "Roadmap");
  ASSERT_TRUE(project.has_value());
  // Two counters are at work: the new project starts at its own revision 1, while the document
  // goes from 1 to 2.
  EXPECT_EQ((*project)["revision"], 1);
  EXPECT_EQ(read_file(temp / "workspace.previous.json"), first);
  Json stored = document();
  EXPECT_EQ(stored["revision"], 2);
  EXPECT_EQ(stored["projects"][0]["createdAt"], "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(stored["receipts"].size(), 1u);
  EXPECT_EQ(stored["history"].size(), 1u);
  // The stored text is the canonical form: storing it again gives the same bytes.
  EXPECT_EQ(document_bytes(), encode(stored).value());
}

TEST_F(TicketStoreTest, FailedCallsLeaveTheDocumentUnchanged) {
  ASSERT_TRUE(save_project("k1", "Roadmap").has_value());
  std::string before = document_bytes();
  // In order: a parent that does not exist, a title of blanks, a project name that differs from
  // "Roadmap" only in case, and an update of a task that was never created.
  const std::pair<std::string, std::string> calls[] = {
      {"save_issue", R"({"idempotencyKey":"a","title":"T","parentId":"ZTH-9"})"},
      {"save_issue", R"({"idempotencyKey":"b","title":"   "})"},
      {"save_project", R"({"idempotencyKey":"c","name":"roadmap"})"},
      {"save_issue", R"({"idempotencyKey":"d","id":"ZTH-1","expectedRevision":1,"title":"x"})"},
  };
  for (const auto& [tool, arguments] : calls) {
    EXPECT_FALSE(store().call(tool, json(arguments), kLocal).has_value()) << arguments;
    EXPECT_EQ(document_bytes(), before) << arguments;
  }
  // Nothing of the failed create survives, not even its task number.
  auto created = store().call("save_issue", json(R"({"idempotencyKey":"e","title":"First"})"), kLocal);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ((*created)["id"], "ZTH-1");
}

TEST_F(TicketStoreTest, ARepeatedRequestReturnsTheFirstAnswer) {
  auto first = save_project("key", "Roadmap");
  ASSERT_TRUE(first.has_value());
  Json after_first = document();
  // With the clock moved, running the request a second time would give new time stamps. Equal
  // answers and an equal document therefore show that the first result was replayed.
  clock.advance(5s);
  auto again = save_project("key", "Roadmap");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(document(), after_first);

  EXPECT_EQ(failure(save_project("key", "Other")), Error::IdempotencyConflict);
  // Keys are scoped by client, and taken exactly as given.
  EXPECT_EQ(failure(save_project(" key ", "Roadmap")), Error::InvalidRequest);
  EXPECT_EQ(failure(save_project(" \t", "Else")), Error::InvalidRequest);
  auto connection = store().create_connection("Agent", false);
  ASSERT_TRUE(connection.has_value());
  // Uses the key the local user already spent, with another name. Were keys shared between
  // clients, this would be `IdempotencyConflict`. The name is new as well, so a duplicate name
  // cannot be what decides the outcome.
  auto from_agent = save_project("key", "Agenda", TicketActor::connection((*connection)["id"].get<std::string>()));
  ASSERT_TRUE(from_agent.has_value());
  // History names the actor by the connection's name, while the receipt holds its id.
  EXPECT_EQ(document()["history"].back()["actor"], "Agent");
  EXPECT_EQ(document()["receipts"].back()["client"], (*connection)["id"]);
}

TEST_F(TicketStoreTest, KeysWithBlanksMustBeRepeatedExactly) {
  ASSERT_TRUE(save_project(" spaced ", "Roadmap").has_value());
  EXPECT_EQ(document()["receipts"][0]["key"], " spaced ");
  // Succeeds although the name is taken by now: the receipt is found before the create could fail
  // on the duplicate.
  EXPECT_TRUE(save_project(" spaced ", "Roadmap").has_value());
  EXPECT_EQ(failure(save_project("spaced", "Roadmap")), Error::InvalidRequest);  // a new create, same name
}

TEST_F(TicketStoreTest, ConnectionsLimitWhatCallersMayDo) {
  auto reader = store().create_connection("  Reader  ", true);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ((*reader)["name"], "Reader");
  EXPECT_EQ((*reader)["revokedAt"], nullptr);
  TicketActor as_reader = TicketActor::connection((*reader)["id"].get<std::string>());

  EXPECT_TRUE(store().call("list_projects", Json::object(), as_reader).has_value());
  EXPECT_EQ(failure(save_project("k", "P", as_reader)), Error::ReadOnly);
  EXPECT_EQ(store().is_read_only(as_reader), true);
  EXPECT_EQ(store().is_read_only(kLocal), false);

  ASSERT_TRUE(store().revoke_connection(text_of((*reader)["id"])).has_value());
  EXPECT_EQ(failure(store().call("list_projects", Json::object(), as_reader)), Error::ConnectionRevoked);
  EXPECT_EQ(failure(store().is_read_only(as_reader)), Error::ConnectionRevoked);
  // A well-formed id without a record gets the same answer as a revoked one when it calls a tool.
  // Revoking such an id is different and gives `NotFound`, as the last check shows.
  TicketActor stranger = TicketActor::connection("22222222-2222-4222-8222-222222222222");
  EXPECT_EQ(failure(store().call("list_projects", Json::object(), stranger)), Error::ConnectionRevoked);
  // Revoking again stamps the new time.
  clock.advance(1s);
  ASSERT_TRUE(store().revoke_connection(text_of((*reader)["id"])).has_value());
  EXPECT_EQ(document()["connections"][0]["revokedAt"], "2023-11-14T22:13:21.000Z");
  EXPECT_EQ(failure(store().revoke_connection("22222222-2222-4222-8222-222222222222")), Error::NotFound);
}

TEST_F(TicketStoreTest, ConnectionNamesAndCountAreBounded) {
  EXPECT_TRUE(store().create_connection(std::string(160, 'n'), false).has_value());
  EXPECT_EQ(failure(store().create_connection(std::string(161, 'n'), false)), Error::InvalidRequest);
  // The 160-byte name above made the first record and the refused one made none, so these 99 bring
  // the total to exactly 100. Each is revoked at once, which shows that revoked records still
  // count towards the limit.
  for (int i = 1; i < 100; ++i) {
    auto created = store().create_connection("Agent " + std::to_string(i), false);
    ASSERT_TRUE(created.has_value());
    ASSERT_TRUE(store().revoke_connection(text_of((*created)["id"])).has_value());
  }
  EXPECT_EQ(failure(store().create_connection("One too many", false)), Error::CapacityExceeded);
}

TEST_F(TicketStoreTest, ANewerBuildsDocumentIsReadOnly) {
  Json newer = board_with({task_record(1)});
  // A schema version above this build's own keeps reads working and turns changes away, for the
  // local user too.
  newer["schemaVersion"] = 2;
  seed(newer);
  std::string bytes = document_bytes();
  auto issue = store().call("get_issue", json(R"({"id":"ZTH-1"})"), kLocal);
  ASSERT_TRUE(issue.has_value());
  EXPECT_EQ((*store().call("get_workspace", Json::object(), kLocal))["schemaVersion"], 2);
  EXPECT_EQ(store().is_read_only(kLocal), true);
  EXPECT_EQ(failure(save_project("k", "P")), Error::UnsupportedSchema);
  EXPECT_EQ(failure(store().create_connection("Agent", false)), Error::UnsupportedSchema);
  EXPECT_EQ(document_bytes(), bytes);
}

TEST_F(TicketStoreTest, TheRevisionStopsBelowTwoToTheFiftyThird) {
  Json document = Workspace::create().value();
  // Starts one below the limit, so the first save lands exactly on `kLargestRevision` and the
  // second has no number left. Reads need no new revision and go on working.
  document["revision"] = kLargestRevision - 1;
  seed(document);
  ASSERT_TRUE(save_project("k1", "One").has_value());
  // `this->` is needed because the local variable `document` hides the fixture's method.
  EXPECT_EQ(this->document()["revision"], kLargestRevision);
  EXPECT_EQ(failure(save_project("k2", "Two")), Error::CapacityExceeded);
  EXPECT_TRUE(store().call("list_projects", Json::object(), kLocal).has_value());
}

// One store (and its copies) keeps the board it last decoded for reads; these
// use a single store throughout, so that it is kept between the calls.
TEST_F(TicketStoreTest, AKeptBoardServesOnlyTheVeryBytesItWasDecodedFrom) {
  seed(board_with({task_record(1)}));
  const TicketStore shared = store();
  const Json get = json(R"({"id":"ZTH-1"})");
  ASSERT_EQ((*shared.call("get_issue", get, kLocal))["title"], "Task 1");
  // Answers from the kept board are the very bytes a fresh decode gives.
  for (std::string_view tool : {"list_issues", "get_workspace", "list_history"}) {
    const Json arguments = tool == "list_history" ? json(R"({"issueId":"ZTH-1"})") : Json::object();
    // The same question goes to the store that holds a board and to a new one that must decode the
    // file.
    auto kept = shared.call(tool, arguments, kLocal);
    auto fresh = store().call(tool, arguments, kLocal);
    ASSERT_TRUE(kept.has_value() && fresh.has_value()) << tool;
    EXPECT_EQ(encode(*kept).value(), encode(*fresh).value()) << tool;
  }

  // Another writer puts text of the same length in place and gives the file
  // back its modification time: only the bytes tell the change.
  struct stat before {};
  ASSERT_EQ(::stat((temp / "workspace.json").c_str(), &before), 0);
  std::string bytes = document_bytes();
  bytes.replace(bytes.find("Task 1"), 6, "Task 2");
  seed(json(bytes));
  // `seed` encodes the text anew, so the equal length is checked rather than assumed. Without it
  // the size alone could give the change away and the test would prove less.
  ASSERT_EQ(document_bytes().size(), bytes.size());
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (temp / "workspace.json").c_str(), times, 0), 0);
  // A copy shares the kept board with its original, so both must notice the new bytes, whichever
  // of them reads first.
  const TicketStore copy = shared;
  EXPECT_EQ((*copy.call("get_issue", get, kLocal))["title"], "Task 2");
  EXPECT_EQ((*shared.snapshot())["issues"][0]["title"], "Task 2");

  // A damaged file is refused on every read, whatever was kept before.
  temp.write("workspace.json", "{");
  EXPECT_EQ(failure(shared.call("get_issue", get, kLocal)), Error::RecoveryRequired);
  EXPECT_EQ(failure(shared.is_read_only(kLocal)), Error::RecoveryRequired);
}

// A caller keeps what it made of a shared snapshot by its number: the number
// must change with every new text of the file, whoever wrote it.
TEST_F(TicketStoreTest, ASharedSnapshotKeepsItsNumberExactlyWhileTheFileIsUnchanged) {
  const TicketStore shared = store();
  auto first = shared.shared_snapshot();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first->document, document()) << "the first read created the document it answers";
  auto again = shared.shared_snapshot();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->number, first->number);
  // Compares the pointers, since equal content would also be found in a second decode.
  EXPECT_EQ(again->document.get(), first->document.get()) << "the kept board, not a copy";
  EXPECT_EQ(again->replaced, nullptr) << "nothing was put out of the keeping";

  // Another store of the folder (a tool process) writes: a new number, and the
  // board held before stays as it was.
  ASSERT_TRUE(store().call("save_issue", json(R"({"idempotencyKey":"a","title":"Theirs"})"), kLocal).has_value());
  auto after_theirs = shared.shared_snapshot();
  ASSERT_TRUE(after_theirs.has_value());
  EXPECT_NE(after_theirs->number, first->number);
  EXPECT_EQ((*after_theirs->document)["issues"][0]["title"], "Theirs");
  // The caller's shared pointer keeps the earlier board alive and unchanged after the store has
  // moved on, so a held snapshot can still be read.
  EXPECT_EQ((*first->document)["issues"], Json::array());
  EXPECT_NE(after_theirs->replaced, nullptr) << "the board it replaced, for the caller to let go of";

  // Its own change: the board it stored is kept and answered under one number.
  ASSERT_TRUE(shared.call("save_issue", json(R"({"idempotencyKey":"b","title":"Mine"})"), kLocal).has_value());
  auto after_mine = shared.shared_snapshot();
  ASSERT_TRUE(after_mine.has_value());
  EXPECT_NE(after_mine->number, after_theirs->number);
  EXPECT_EQ(*after_mine->document, document());
  EXPECT_EQ(shared.shared_snapshot()->number, after_mine->number);

  // Text of the same length with the old modification time still tells.
  struct stat before {};
  ASSERT_EQ(::stat((temp / "workspace.json").c_str(), &before), 0);
  std::string bytes = document_bytes();
  bytes.replace(bytes.find("Mine"), 4, "Ours");
  // Written raw instead of through `seed`, so the file holds exactly these bytes.
  temp.write("workspace.json", bytes);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (temp / "workspace.json").c_str(), times, 0), 0);
  auto rewritten = shared.shared_snapshot();
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_NE(rewritten->number, after_mine->number);
  EXPECT_EQ(*rewritten->document, json(bytes));

  temp.write("workspace.json", "{");
  EXPECT_EQ(failure(shared.shared_snapshot()), Error::RecoveryRequired);
}

TEST_F(TicketStoreTest, FailedWritesNeverReachTheKeptBoard) {
  const TicketStore shared = store();
  ASSERT_TRUE(shared.snapshot().has_value());
  // Reads once more before the failing writes, so that a kept board exists which they could spoil.
  // An unknown parent and an unknown label then make the two creates fail.
  ASSERT_TRUE(shared.call("list_issues", Json::object(), kLocal).has_value());
  for (std::string_view arguments : {R"({"idempotencyKey":"a","title":"T","parentId":"ZTH-9"})",
                                     R"({"idempotencyKey":"b","title":"T","labels":["missing"]})"}) {
    EXPECT_FALSE(shared.call("save_issue", json(arguments), kLocal).has_value()) << arguments;
    EXPECT_EQ((*shared.call("list_issues", Json::object(), kLocal))["issues"], Json::array()) << arguments;
  }
  auto created = shared.call("save_issue", json(R"({"idempotencyKey":"c","title":"First"})"), kLocal);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ((*created)["id"], "ZTH-1") << "the failed creates used up no number";
  EXPECT_EQ((*shared.call("get_issue", json(R"({"id":"ZTH-1"})"), kLocal))["title"], "First");
}

// After a change the store keeps the board it wrote; what it answers from it
// must be what any other reader of the file gets.
TEST_F(TicketStoreTest, AfterAChangeTheKeptBoardAnswersAsTheFileDoes) {
  seed(board_with({task_record(1), task_record(2)}));
  const TicketStore shared = store();
  // The order matters. The task needs the project "Apollo" from the first step and becomes ZTH-3,
  // as the seeded board ends at ZTH-2. Its `blockedBy` also changes ZTH-2 and raises that task
  // from revision 1 to 2, which is the revision `archive_issue` expects.
  const std::vector<std::pair<std::string_view, std::string_view>> changes = {
      {"save_project", R"({"idempotencyKey":"p","name":"Apollo"})"},
      {"save_issue", R"({"idempotencyKey":"a","title":"New","priority":3,"project":"Apollo","dueDate":"2024-05-01",)"
                     R"("relatedTo":["ZTH-1"],"blockedBy":["ZTH-2"]})"},
      {"save_comment", R"({"idempotencyKey":"c","issueId":"ZTH-3","body":"Looks right"})"},
      {"archive_issue", R"({"idempotencyKey":"r","id":"ZTH-2","expectedRevision":2})"},
  };
  const std::vector<std::pair<std::string_view, std::string_view>> reads = {
      {"list_issues", R"({"includeArchived":true})"},
      {"get_issue", R"({"id":"ZTH-3"})"},
      {"list_comments", R"({"issueId":"ZTH-3"})"},
      {"list_history", R"({"issueId":"ZTH-3"})"},
      {"get_workspace", "{}"},
      {"list_projects", "{}"},
  };
  for (const auto& [tool, arguments] : changes) {
    ASSERT_TRUE(shared.call(tool, json(arguments), kLocal).has_value()) << tool;
    for (const auto& [read, read_arguments] : reads) {
      auto kept = shared.call(read, json(read_arguments), kLocal);
      auto fresh = store().call(read, json(read_arguments), kLocal);
      ASSERT_EQ(kept.has_value(), fresh.has_value()) << tool << " then " << read;
      // ZTH-3 does not exist until the second change, so after the first one some reads fail. The
      // kept board must then give the same error as the file.
      if (!kept) {
        EXPECT_EQ(kept.error(), fresh.error()) << tool << " then " << read;
        continue;
      }
      EXPECT_EQ(encode(*kept).value(), encode(*fresh).value()) << tool << " then " << read;
    }
  }
  EXPECT_EQ(encode(*shared.snapshot()).value(), document_bytes());
}

// A task holding an unknown member of `padding` bytes, so that its detail
// (the answer of archive_issue) can be sized exactly.
Json padded_board(std::size_t padding) {
  Json task = task_record(1);
  task["notes"] = std::string(padding, 'p');
  return board_with({task});
}

TEST_F(TicketStoreTest, WriteAnswersStopBelowAMegabyte) {
  const Json archive = json(R"({"idempotencyKey":"k","id":"ZTH-1","expectedRevision":1})");
  seed(padded_board(1000));
  auto probe = store().call("archive_issue", archive, kLocal);
  ASSERT_TRUE(probe.has_value());
  // Each padding character adds one byte to the answer, so the probe's size tells how much is
  // missing. If the probe came to 1,500 bytes, the padding would be 1,000 + 998,499 = 999,499 and
  // the answer 999,999 bytes.
  std::size_t padding = 1000 + (999'999 - encode(*probe)->size());

  // Seeding replaces the whole board, including the probe's receipt and the raised task revision.
  // That is why the same key and `expectedRevision` 1 work again.
  seed(padded_board(padding));
  auto fits = store().call("archive_issue", archive, kLocal);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(encode(*fits)->size(), 999'999u);

  // One more byte makes the answer 1,000,000 bytes. The call is refused and the archiving is not
  // stored either.
  seed(padded_board(padding + 1));
  std::string before = document_bytes();
  EXPECT_EQ(failure(store().call("archive_issue", archive, kLocal)), Error::CapacityExceeded);
  EXPECT_EQ(document_bytes(), before);
}

// Takes the time as plain text, so a test can also pass one that cannot be read as a time.
Json receipt(std::string_view key, std::string_view created_at) {
  Json value = Json::object();
  value["key"] = key;
  value["client"] = "builder";
  value["hash"] = std::string(64, 'a');
  value["result"] = Json::object();
  value["createdAt"] = created_at;
  return value;
}

// Keeps the order of the receipts, so the comparisons below check the order as well as which ones
// remain.
std::vector<std::string> keys_of(const Json& receipts) {
  std::vector<std::string> keys;
  for (const Json& r : receipts) keys.push_back(r["key"].get<std::string>());
  return keys;
}

TEST(ReceiptRetention, KeepsAWeekAtMostAThousandAndFourMegabytes) {
  const std::string now = "2024-01-08T00:00:00.000Z";
  // "week" is exactly 7 days old and stays, while "older" is one millisecond past that and goes. A
  // receipt whose own time cannot be read is not dropped for age.
  Json receipts =
      Json::array({receipt("week", "2024-01-01T00:00:00.000Z"), receipt("older", "2023-12-31T23:59:59.999Z"),
                   receipt("unreadable", "yesterday"), receipt("new", now)});
  EXPECT_EQ(keys_of(retain_receipts(receipts, now).value()), (std::vector<std::string>{"week", "unreadable", "new"}));
  // An unreadable current time drops nothing for age.
  EXPECT_EQ(retain_receipts(receipts, "later").value().size(), 4u);

  Json many = Json::array();
  // One receipt too many, all of the same age: the count alone decides, and the oldest, k0, goes.
  for (int i = 0; i < 1'001; ++i) many.push_back(receipt("k" + std::to_string(i), now));
  Json kept = retain_receipts(many, now).value();
  ASSERT_EQ(kept.size(), 1'000u);
  EXPECT_EQ(kept.front()["key"], "k1");
  EXPECT_EQ(kept.back()["key"], "k1000");

  Json large = Json::array();
  // Each receipt takes a little over 1,000,000 bytes. Four fit into 4 MiB (4,194,304 bytes) and a
  // fifth does not. Counting starts from the newest, so b0 is the one left out, and the rest come
  // back in their given order.
  for (int i = 0; i < 5; ++i) {
    Json big = receipt("b" + std::to_string(i), now);
    big["result"]["text"] = std::string(1'000'000, 'x');
    large.push_back(big);
  }
  EXPECT_EQ(keys_of(retain_receipts(large, now).value()), (std::vector<std::string>{"b1", "b2", "b3", "b4"}));
}

}  // namespace
}  // namespace vz::tickets
