#include "chat/service/run_revision.hpp"

#include <memory>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service_test_support.hpp"
#include "libs/core/clock.hpp"

namespace vz::chat {
namespace {

using domain::ChatItem;
using domain::ChatThread;

// A live state over `thread`, stored as it is.
ActiveChatRunState live_state(ChatThread thread) {
  core::ManualClock clock(1'000);
  auto revision = thread_revision(thread);
  EXPECT_TRUE(revision.has_value());
  return ActiveChatRunState::create(std::move(thread), revision.value_or(std::string(64, '0')), clock);
}

// The revision the kept digest gives must always be the whole payload's.
void expect_whole_revision(ActiveChatRunState& state, const std::string& step) {
  auto live = state.current_revision();
  auto whole = thread_revision(state.thread);
  ASSERT_EQ(live.has_value(), whole.has_value()) << step;
  if (live) {
    EXPECT_EQ(*live, *whole) << step;
  } else {
    EXPECT_EQ(testing::kind_of(live.error()), testing::kind_of(whole.error())) << step;
  }
}

// Random changes of every kind a live run makes, each followed by the reset
// its maker does (a batch names the first item it changed, anyone else
// empties the cache), with batches staged and rolled back between them:
// after each, the revision equals the one of the whole payload.
TEST(LiveThreadRevision, EqualsTheWholePayloadsThroughEveryKindOfChange) {
  ChatThread thread = testing::minimal_general();
  thread.title = R"(Why "items":[] shows up)";
  ActiveChatRunState state = live_state(thread);
  std::mt19937 random(7);
  const std::string pieces[] = {"plain words ", "a \"quote\" and \\ ", "tab\tnew\nline ", "é ✓ 😀 ", "\x01\x1f"};
  int next_item = 2;
  int reused = 0;
  std::optional<ActiveChatRunState> staged;
  for (int step = 0; step < 600; ++step) {
    const int what = static_cast<int>(random() % 9);
    std::vector<ChatItem>& items = state.thread.items;
    const std::string& piece = pieces[random() % std::size(pieces)];
    std::string name = std::to_string(step) + ":" + std::to_string(what);
    const auto kept = state.revision.prefix();
    switch (what) {
      case 0:
      case 1:
      case 2:  // a batch grows the answer
        items.back().text += piece;
        state.revision.reset_from_item(items.size() - 1);
        break;
      case 3:  // a batch adds an item
        items.push_back(testing::chat_item("item-" + std::to_string(next_item++), piece, 1'000 + step));
        state.revision.reset_from_item(items.size() - 1);
        break;
      case 4: {  // a batch changes an earlier item
        const std::size_t at = random() % items.size();
        items[at].text += piece;
        state.revision.reset_from_item(at);
        break;
      }
      case 5:  // a title applied while the turn runs
        state.thread.title = "Title " + std::to_string(step % 3);
        state.revision.reset();
        break;
      case 6:  // a batch changes what comes after the items
        state.thread.updated_at_unix_ms += 1;
        state.thread.status = step % 2 == 0 ? domain::ChatThreadStatus::Running : domain::ChatThreadStatus::Idle;
        state.revision.reset_from_item(items.size());
        break;
      case 7:  // a batch is staged, or the staged state comes back
        if (staged) {
          state = std::move(*staged);
          staged.reset();
          name += " restored";
        } else {
          staged.emplace(state);
        }
        break;
      default:  // nothing changed: the cached revision stands
        break;
    }
    expect_whole_revision(state, name);
    if (kept && state.revision.prefix() == kept) ++reused;
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(reused, 100);  // the kept digest did serve
}

TEST(LiveThreadRevision, AGrowingAnswerDigestsOnlyItsLastItem) {
  ChatThread thread = testing::full_general();
  ActiveChatRunState state = live_state(thread);
  state.revision.reset();
  expect_whole_revision(state, "first");
  const auto kept = state.revision.prefix();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->items, thread.items.size() - 1);
  state.thread.items.back().text += " more";
  state.revision.reset_from_item(thread.items.size() - 1);
  expect_whole_revision(state, "grown");
  EXPECT_EQ(state.revision.prefix(), kept);
  // An earlier item changed: digested again from the start.
  state.thread.items.front().text += " edited";
  state.revision.reset_from_item(0);
  EXPECT_FALSE(state.revision.prefix());
  expect_whole_revision(state, "first item edited");
  EXPECT_NE(state.revision.prefix(), kept);
}

TEST(LiveThreadRevision, AnInvalidCopyFailsAsTheWholeRevisionDoes) {
  ActiveChatRunState state = live_state(testing::full_general());
  state.revision.reset();
  ASSERT_TRUE(state.current_revision().has_value());
  state.thread.items.push_back(state.thread.items.front());  // a second item with the same id
  state.revision.reset_from_item(state.thread.items.size() - 1);
  expect_whole_revision(state, "duplicate id");
  EXPECT_FALSE(state.current_revision().has_value());
}

}  // namespace
}  // namespace vz::chat
