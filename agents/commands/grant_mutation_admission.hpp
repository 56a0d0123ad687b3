#pragma once

// A change of an Agent's folder grants waits while a lane is being removed:
// the Agent commands hold an admission from this interface for the whole
// change, so a removal never checks a lane that an edit is about to grant.
// The worktrees module above implements it with its grant fence (a shared
// hold) and registers it as a state.
//
// Any task of the runtime. A hold is released when it is dropped.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace vz::agent_commands {

class GrantMutationAdmission {
 public:
  class Hold {
   public:
    virtual ~Hold() = default;
  };

  virtual ~GrantMutationAdmission() = default;
  virtual boost::asio::awaitable<std::unique_ptr<Hold>> admit() = 0;
};

}  // namespace vz::agent_commands
