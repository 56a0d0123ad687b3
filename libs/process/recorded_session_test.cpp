/*
 * Starts a fresh leader and tool for each case, records the leader's session, applies at most one
 * change and then checks both the returned flag and whether the processes really ended.
 */
#include <csignal>

#include <gtest/gtest.h>

#include "libs/process/process_tree.hpp"
#include "tests/support/session_with_tool.hpp"

namespace vz::pty {
namespace {

TEST(RecordedSession, EndsTheWholeSessionOnlyWhileTheRecordStillNamesIt) {
  enum class Change { None, LeaderDiedFirst, OtherStartTime, OtherBoot };
  struct Case {
    const char* name;
    Change change;
    bool ended;
  };
  const Case cases[] = {
      {"the record as taken", Change::None, true},
      {"the leader died with the program, its tool lives on", Change::LeaderDiedFirst, true},
      {"the leader's number names a younger process", Change::OtherStartTime, false},
      {"the record is of another boot", Change::OtherBoot, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    vz::testing::SessionWithTool agent;
    ASSERT_GT(agent.leader, 0);
    ASSERT_GT(agent.tool, 0);
    auto record = record_session(agent.leader);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->boot_id, current_boot_id());
    // The tool still belongs to the session after its leader dies, so the record must still end
    // it.
    if (test.change == Change::LeaderDiedFirst) {
      ::kill(agent.leader, SIGKILL);
      ASSERT_TRUE(vz::testing::ends_soon(agent.leader));
    }
    // The smallest possible difference from the live leader's start time must already be enough to
    // refuse.
    if (test.change == Change::OtherStartTime) ++record->started;
    if (test.change == Change::OtherBoot) record->boot_id = "00000000-0000-0000-0000-000000000000";

    EXPECT_EQ(end_recorded_session(*record), test.ended);
    EXPECT_TRUE(agent.ended_as(test.ended));
  }
}

TEST(RecordedSession, IsNotTakenOfAProcessThatIsGone) {
  // No process has the number 0, so there is nothing to record.
  EXPECT_FALSE(record_session(0).has_value());
  EXPECT_FALSE(end_recorded_session(RecordedSession{}));
}

}  // namespace
}  // namespace vz::pty
