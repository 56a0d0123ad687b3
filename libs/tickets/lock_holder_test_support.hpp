#pragma once

// A second process that holds a lock of a ticket storage folder, as a second
// copy of a program would: a lock file of the writers, or the ownership of
// the executions files. The constructor returns once the child has said
// whether it holds it; the child lets go when it is ended (or once its hold
// time has passed), and the object ends it and has it reaped through the
// child reaper. The test program defines VZ_FAKE_TICKET_LOCK_HOLDER and links
// vz_pty_host.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"

namespace vz::tickets::testing {

class LockHolder {
 public:
  // An exclusive lock on `file`, let go after `hold` (never, when zero).
  LockHolder(const std::filesystem::path& file, std::chrono::milliseconds hold)
      : LockHolder({"lock", file.string(), std::to_string(hold.count())}) {
    EXPECT_EQ(answer_, "held") << "the child could not lock " << file;
  }
  ~LockHolder() { end(); }

  // "held", "owned" or "busy"; empty when the child said nothing.
  const std::string& answer() const { return answer_; }

  // Ends the child and waits until it is reaped: the system has then let go
  // of what it held.
  void end() {
    child_.close_input();
    child_.wait();
  }

 protected:
  explicit LockHolder(std::vector<std::string> arguments)
      : child_(vz::testing::ChildCommand{.program = VZ_FAKE_TICKET_LOCK_HOLDER, .arguments = std::move(arguments)}),
        answer_(child_.read_line().value_or("")) {}

 private:
  vz::testing::ChildProcess child_;
  std::string answer_;
};

// The ownership of the executions files of `folder`, taken by a second
// process: answer() is "owned", or "busy" when another owner has them.
class OtherOwner : public LockHolder {
 public:
  explicit OtherOwner(const std::filesystem::path& folder)
      : LockHolder(std::vector<std::string>{"owner", folder.string()}) {}
  bool owns() const { return answer() == "owned"; }
};

}  // namespace vz::tickets::testing
