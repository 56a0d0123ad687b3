#pragma once

// The start of the routine scheduler, as the commands that act for the
// signed-in session reach it: each granted effect starts the scheduler when
// it is stopped, so that routines run again once the account is in use
// after a sign-out. The scheduler itself lives with the routines
// (routines/routine_scheduler.hpp), above these commands.
//
// `start` never waits and never fails: it does nothing while the scheduler
// runs or while a stop of it is in progress. Any thread.

namespace vz::platform {

class RoutineSchedulerStart {
 public:
  virtual void start() = 0;

 protected:
  ~RoutineSchedulerStart() = default;
};

}  // namespace vz::platform
