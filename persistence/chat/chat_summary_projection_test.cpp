#include "persistence/chat/chat_summary_projection.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/log.hpp"
#include "libs/core/try.hpp"
#include "persistence/chat/chat_store_test_support.hpp"
#include "persistence/chat/chat_summary_listing.hpp"
#include "tests/support/error_of.hpp"

namespace vz::persistence::chat_testing {
namespace {

using domain::AppErrorKind;
using vz::testing::error_of;

// Log lines for the life of the object.
class ProjectionLogLines {
 public:
  ProjectionLogLines() {
    core::set_log_sink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~ProjectionLogLines() { core::set_log_sink({}); }
  bool contains(std::string_view text) const {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> lines_;
};

std::vector<std::string> listed_titles(const ChatSummaryArchiveLoad& load) {
  std::vector<std::string> titles;
  for (const auto& summary : load.summaries) titles.push_back(summary.title);
  return titles;
}

// A file left by a version-13 build, with the chats it stored, is migrated
// and opened like any other: the open rebuilds the projection from the
// threads that still read and the listing counts the rest.
TEST(ChatSummaryProjectionUpgrade, AVersionThirteenFileGetsItsSummariesAtOpen) {
  vz::testing::TempDir dir;
  const auto path = dir / "velmora-zenth.sqlite3";
  {
    Connection seed = testing::open_raw(path);
    testing::exec(seed, "BEGIN;" + vz::testing::read_file(vz::testing::fixture_path("persistence/main-v13.sql")) +
                            vz::testing::read_file(vz::testing::fixture_path("persistence/main-v13-chats.sql")) +
                            "COMMIT;");
  }
  std::optional<Database> database;
  {
    auto opened = Database::open(path);
    ASSERT_TRUE(opened.has_value()) << opened.error().detail();
    database.emplace(std::move(*opened));
  }
  {
    auto writer = database->lock();
    EXPECT_EQ(testing::text_scalar(**writer,
                                   "SELECT value FROM chat_archive_metadata "
                                   "WHERE key = 'summary_projection_version'"),
              "1");
    EXPECT_EQ(
        testing::text_scalar(**writer,
                             "SELECT workspace_id || ' ' || pinned || ' ' || tab_order FROM chat_thread_summaries "
                             "WHERE title = 'Pinned notes'"),
        "2d9f6a1c-7b3e-4e58-8c0d-5a4b3c2d1e0f 1 2.5");
  }

  auto general = load_chat_summaries(*database, GeneralChats{});
  ASSERT_TRUE(general.has_value());
  EXPECT_EQ(listed_titles(*general), (std::vector<std::string>{"Pinned notes", "Plan the release"}));
  // Three damaged chats of the fixture and the two of the chats file.
  EXPECT_EQ(general->skipped_threads, 5);
  auto agent = load_chat_summaries(*database, AgentChats{*core::Uuid::parse("0b7e4d2f-8c61-4f0e-b3a2-91d5c6e7f812")});
  ASSERT_TRUE(agent.has_value());
  EXPECT_EQ(listed_titles(*agent), (std::vector<std::string>{"Nightly run", "Morning check"}));
  ASSERT_EQ(agent->summaries.size(), 2u);
  EXPECT_TRUE(agent->summaries[0].routine_id.has_value());
  EXPECT_EQ(agent->summaries[0].status, domain::ChatThreadStatus::Error);

  // The next open finds the projection built and leaves it alone.
  database.reset();
  {
    Connection raw = testing::open_raw(path);
    testing::exec(raw, "DELETE FROM chat_thread_summaries WHERE title = 'Plan the release'");
  }
  auto reopened = Database::open(path);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(listed_titles(load_chat_summaries(*reopened, GeneralChats{}).value()),
            std::vector<std::string>{"Pinned notes"});
}

class ChatSummaryRebuild : public ChatStoreFile {
 protected:
  // Back to the state before the first rebuild: no summaries, version '0'.
  void unbuild() {
    exec(
        "DELETE FROM chat_thread_summaries;"
        "UPDATE chat_archive_metadata SET value = '0' WHERE key = 'summary_projection_version'");
  }
  DbResult<void> rebuild() {
    auto writer = VZ_TRY(database().lock());
    return rebuild_chat_summary_projection_if_needed(*writer);
  }
  std::string version() {
    return text("SELECT value FROM chat_archive_metadata WHERE key = 'summary_projection_version'");
  }
};

TEST_F(ChatSummaryRebuild, SkipsWhatDoesNotReadAndProjectsTheRest) {
  const core::Uuid agent = chat_id(900);
  add_agent(agent);
  store(general_thread(chat_id(1)));
  store(agent_thread(chat_id(2), agent));
  // An orphan (its Agent deleted without the cascade) and a payload of a
  // non-chat engine.
  add_agent(chat_id(901));
  store(agent_thread(chat_id(3), chat_id(901)));
  exec("DROP TRIGGER agents_cascade_chat_threads; DELETE FROM agents WHERE id = '" + chat_id(901).to_string() + "'");
  domain::ChatThread gemini = general_thread(chat_id(4));
  gemini.provider = domain::AgentEngine::Gemini;
  put_row(gemini.id.to_string(), std::nullopt, gemini.updated_at_unix_ms, domain::write_chat_thread_json(gemini));
  unbuild();

  EXPECT_EQ(outcome(rebuild()), "ok");
  EXPECT_EQ(version(), "1");
  EXPECT_EQ(text("SELECT group_concat(thread_id, ' ') FROM (SELECT thread_id FROM chat_thread_summaries "
                 "ORDER BY thread_id)"),
            chat_id(1).to_string() + " " + chat_id(2).to_string());
}

TEST_F(ChatSummaryRebuild, TheVersionRowDecidesWhetherAndHowItRuns) {
  // '0' with no threads: emptied, marked, and a second run does nothing.
  unbuild();
  EXPECT_EQ(outcome(rebuild()), "ok");
  EXPECT_EQ(version(), "1");
  // '1': only the version is read, so even broken totals do not matter.
  exec("UPDATE chat_archive_totals SET thread_count = 7");
  EXPECT_EQ(outcome(rebuild()), "ok");

  // Totals that disagree with the rows fail it and roll it back.
  store(general_thread(chat_id(1)));
  unbuild();
  EXPECT_EQ(error_of(rebuild()).kind(), AppErrorKind::PersistedDataInvalid);
  EXPECT_EQ(version(), "0");
  exec("UPDATE chat_archive_totals SET thread_count = 1, payload_bytes = 536870913");
  EXPECT_EQ(error_of(rebuild()).kind(), AppErrorKind::PersistedDataInvalid);
  EXPECT_EQ(version(), "0");

  for (const char* damaged : {"2", "x", ""}) {
    SCOPED_TRACE(damaged);
    exec(std::string("UPDATE chat_archive_metadata SET value = '") + damaged +
         "' WHERE key = 'summary_projection_version'");
    EXPECT_EQ(error_of(rebuild()).kind(), AppErrorKind::PersistedDataInvalid);
  }
  exec("DELETE FROM chat_archive_metadata WHERE key = 'summary_projection_version'");
  EXPECT_EQ(error_of(rebuild()).kind(), AppErrorKind::PersistedDataInvalid);
}

TEST_F(ChatSummaryRebuild, AFailedRebuildIsLoggedAndTheDatabaseStillOpens) {
  exec("UPDATE chat_archive_metadata SET value = '2' WHERE key = 'summary_projection_version'");
  database_.reset();
  ProjectionLogLines log;
  auto reopened = Database::open(path());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_TRUE(log.contains("event=chat.summary_projection_rebuild_failed"));
}

}  // namespace
}  // namespace vz::persistence::chat_testing
