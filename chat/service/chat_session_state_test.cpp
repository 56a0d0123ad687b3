#include "chat/service/chat_session_state.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "chat/service/chat_service_test_support.hpp"

namespace vz::chat {
namespace {

using testing::id;

domain::ChatThread draft(std::string_view tail, std::string title = "New thread") {
  domain::ChatThread thread = testing::minimal_general();
  thread.id = id(tail);
  thread.items.clear();
  thread.title = std::move(title);
  return thread;
}

TEST(SessionState, StoringADraftReplacesItsFreshEntryOrElseTheSlot) {
  ChatSessionState state;
  state.general_drafts.emplace(id("000000000001"), draft("000000000001"));
  state.general_draft = draft("000000000002");

  state.store_general_draft(draft("000000000001", "Renamed"));
  EXPECT_EQ(state.general_drafts.at(id("000000000001")).title, "Renamed");
  EXPECT_EQ(state.general_draft->id, id("000000000002"));

  state.store_general_draft(draft("000000000003"));
  EXPECT_EQ(state.general_draft->id, id("000000000003"));  // the other slot draft is dropped
  EXPECT_EQ(state.general_drafts.size(), 1u);

  // Lookups: fresh drafts and the slot; Agent drafts are not general drafts.
  state.agent_drafts.emplace(id("0000000000dd"), draft("000000000004"));
  EXPECT_TRUE(state.general_draft_copy(id("000000000003")).has_value());
  EXPECT_TRUE(state.general_draft_copy(id("000000000001")).has_value());
  EXPECT_FALSE(state.general_draft_copy(id("000000000004")).has_value());

  state.remove_general_draft(id("000000000003"));
  EXPECT_FALSE(state.general_draft.has_value());
  state.remove_general_draft(id("000000000001"));
  EXPECT_TRUE(state.general_drafts.empty());
  state.remove_general_draft(id("000000000009"));  // in neither: nothing changes
  EXPECT_EQ(state.agent_drafts.size(), 1u);
}

TEST(SessionLock, AHolderThatThrowsBreaksItForGood) {
  ChatSessionLock lock;
  {
    auto guard = lock.lock();
    ASSERT_TRUE(guard.has_value());
    (*guard)->general_draft = draft("000000000001");
  }
  EXPECT_TRUE(lock.lock().has_value());  // released normally: still usable
  EXPECT_THROW(
      {
        auto guard = lock.lock();
        ASSERT_TRUE(guard.has_value());
        (*guard)->general_drafts.emplace(id("000000000002"), draft("000000000002"));
        throw std::runtime_error("a holder failed half way");
      },
      std::runtime_error);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto again = lock.lock();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), domain::AppErrorKind::PersistenceLock);
  }
}

}  // namespace
}  // namespace vz::chat
