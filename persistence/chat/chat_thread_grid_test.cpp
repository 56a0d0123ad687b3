/*
 * Exercises loading and saving of the thread grid against a database supplied by the settings
 * fixture. Tests write raw rows or save through the store, then compare both the load result and
 * the exact stored text, so a change of member order or spacing in the JSON fails here too.
 * Together they cover a round trip, damaged rows that are set aside, rows of a newer version that
 * must stay untouched, and grids refused before saving.
 */
#include "persistence/chat/chat_thread_grid.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/settings_store_test_fixture.hpp"
#include "tests/support/error_of.hpp"

namespace vz::persistence {
namespace {

using domain::AppErrorKind;
using domain::ThreadGridDocument;
using testing::numbered;
using vz::testing::error_of;

class ThreadGridStore : public testing::SettingsStoreTest {
 protected:
  // Goes through the coroutine overload. A failed load is recorded as a test failure and yields a
  // default result, so the calling test carries on to its own checks.
  ThreadGridLoad load() {
    auto loaded = run(load_thread_grid(service()));
    if (!loaded) {
      ADD_FAILURE() << "load failed: " << loaded.error().to_string();
      return {};
    }
    return std::move(*loaded);
  }
  std::int64_t quarantined() { return count("SELECT count(*) FROM quarantined_documents"); }
};

std::string id_text(int n) { return numbered(n).to_string(); }

// {"schemaVersion":1,"threadIds":[...],"focusedThreadId":...} from ids.
std::string grid_json(const std::vector<std::string>& ids, const std::string& focused, int schema = 1) {
  std::string json = R"({"schemaVersion":)" + std::to_string(schema) + R"(,"threadIds":[)";
  // The first id gets just its opening quote and later ones a comma as well, so ids a and b give
  // "a","b" and an empty list gives [].
  for (std::size_t i = 0; i < ids.size(); ++i) json += (i ? ",\"" : "\"") + ids[i] + "\"";
  return json + R"(],"focusedThreadId":")" + focused + "\"}";
}

TEST_F(ThreadGridStore, ASavedGridLoadsBackAsSaved) {
  EXPECT_EQ(load().value, std::nullopt);
  // The ids are out of order and the focus is not on the first, so sorting the list or resetting
  // the focus would show up.
  const ThreadGridDocument grid{
      .schema_version = 1, .thread_ids = {numbered(3), numbered(1), numbered(2)}, .focused_thread_id = numbered(1)};
  ASSERT_TRUE(run(save_thread_grid(service(), grid)).has_value());
  const ThreadGridLoad loaded = load();
  EXPECT_EQ(loaded.value, grid);
  EXPECT_TRUE(loaded.notices.empty());
  EXPECT_FALSE(loaded.read_only);
  EXPECT_EQ(rows(), "thread-grid 1 " + grid_json({id_text(3), id_text(1), id_text(2)}, id_text(1)));

  // The grid never looks at the chat table: ids of deleted chats stay.
  EXPECT_EQ(count("SELECT count(*) FROM chat_threads"), 0);
}

TEST_F(ThreadGridStore, ADamagedGridIsSetAsideOnceWithItsNotice) {
  const std::string a = id_text(1), b = id_text(2);
  std::string padded = grid_json({a}, a);
  // Trailing spaces are legal JSON white space, so this text differs from a good one in length
  // alone. One more space makes the 4,097-byte case, which isolates the size limit.
  const std::string exactly_4096 = padded + std::string(4'096 - padded.size(), ' ');
  // Seven distinct ids with the focus among them, so the count is what gets this grid refused.
  const std::string seven = grid_json({a, b, id_text(3), id_text(4), id_text(5), id_text(6), id_text(7)}, a);
  struct Case {
    const char* damage;
    std::int64_t version;
    std::string text;
  };
  // Each text departs from a good grid in one respect. The extra-member case cuts off the closing
  // brace and appends another member with a new brace. The last case has row version 1 but schema
  // version 2 in its text: the row is not treated as a newer build's, so the text is decoded,
  // refused and set aside instead of becoming read-only.
  const std::vector<Case> cases = {
      {"4,097 bytes", 1, exactly_4096 + " "},
      {"seven ids", 1, seven},
      {"no ids", 1, grid_json({}, a)},
      {"a repeated id", 1, grid_json({a, a}, a)},
      {"the nil id", 1, grid_json({"00000000-0000-0000-0000-000000000000"}, "00000000-0000-0000-0000-000000000000")},
      {"focus outside the list", 1, grid_json({a}, b)},
      {"an extra member", 1, grid_json({a}, a).substr(0, grid_json({a}, a).size() - 1) + R"(,"title":"x"})"},
      {"text after the object", 1, grid_json({a}, a) + "x"},
      {"the positional form", 1, "[1,[\"" + a + "\"],\"" + a + "\"]"},
      {"a row of version 1 saying 2", 1, grid_json({a}, a, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    clear_documents();
    put("thread-grid", c.version, c.text);
    const ThreadGridLoad first = load();
    EXPECT_EQ(first.value, std::nullopt);
    ASSERT_EQ(first.notices.size(), 1u);
    EXPECT_EQ(first.notices[0].code, "thread_grid_recovered");
    EXPECT_EQ(first.notices[0].message, "A damaged thread layout was set aside. Your threads were not changed.");
    // The set-aside copy must hold the original text byte for byte, along with its key and the
    // reason.
    EXPECT_EQ(text("SELECT source_key || ' ' || reason_code || ' ' || document_json FROM quarantined_documents"),
              "thread-grid invalid_thread_grid " + c.text);
    // The first load removed the row, so the second finds nothing stored and has no notice to
    // repeat.
    const ThreadGridLoad second = load();
    EXPECT_TRUE(second.notices.empty());
    EXPECT_EQ(rows(), "");
  }

  // 4,096 bytes exactly are read.
  clear_documents();
  put("thread-grid", 1, exactly_4096);
  EXPECT_EQ(load().value->thread_ids, std::vector{numbered(1)});
}

TEST_F(ThreadGridStore, ANewerBuildsGridIsReadOnly) {
  // This text would not decode as a grid either. It must still end up read-only and not set aside,
  // which shows that the row version is judged before the text.
  const std::string stored = R"({"schemaVersion":2,"panes":[]})";
  put("thread-grid", 2, stored);
  const ThreadGridLoad loaded = load();
  EXPECT_EQ(loaded.value, std::nullopt);
  EXPECT_TRUE(loaded.read_only);
  ASSERT_EQ(loaded.notices.size(), 1u);
  EXPECT_EQ(loaded.notices[0].code, "future_thread_grid");
  EXPECT_EQ(loaded.notices[0].message, "Your thread layout was saved by a newer Velmora build and is read-only here.");

  // The grid itself is valid, so the refusal below comes from the stored row's version and not
  // from validation.
  const ThreadGridDocument grid{.schema_version = 1, .thread_ids = {numbered(1)}, .focused_thread_id = numbered(1)};
  EXPECT_EQ(error_of(run(save_thread_grid(service(), grid))).kind(), AppErrorKind::UnsupportedSchema);
  EXPECT_EQ(rows(), "thread-grid 2 " + stored);
  // The refused save must not change how the row is seen: it still loads as read-only, and nothing
  // has been quarantined along the way.
  EXPECT_TRUE(load().read_only);
  EXPECT_EQ(quarantined(), 0);
}

TEST_F(ThreadGridStore, AnInvalidGridIsNotSaved) {
  // In order: no ids, a repeated id, a focus outside the list, and a schema version other than 1.
  const ThreadGridDocument invalid[] = {
      {.schema_version = 1, .thread_ids = {}, .focused_thread_id = numbered(1)},
      {.schema_version = 1, .thread_ids = {numbered(1), numbered(1)}, .focused_thread_id = numbered(1)},
      {.schema_version = 1, .thread_ids = {numbered(1)}, .focused_thread_id = numbered(2)},
      {.schema_version = 2, .thread_ids = {numbered(1)}, .focused_thread_id = numbered(1)},
  };
  for (const ThreadGridDocument& grid : invalid) {
    // Calls the blocking overload directly, so its own validation is tested and not the earlier
    // check in the coroutine.
    EXPECT_EQ(error_of(save_thread_grid(database(), grid)).sentence(), "The thread layout is invalid.");
  }
  EXPECT_EQ(rows(), "");
}

}  // namespace
}  // namespace vz::persistence
