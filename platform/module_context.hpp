#pragma once

// What the desktop program lends every feature module it builds: the task
// runtime's executor and blocking pool, the clock, the one child reaper of
// the process, and the native terminals with the environment they inherit.
// The composition root fills it once; each module keeps what it uses. The
// pool and the environment are owned by the program and outlive every
// module; the clock is shared.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/pty_host/terminal_environment.hpp"

namespace vz::pty {
class NativePtyBackend;
}

namespace vz::platform {

struct ModuleContext {
  boost::asio::any_io_executor executor;
  std::shared_ptr<const core::Clock> clock;
  core::BlockingPool& blocking;
  // Every child of the process is started and waited for through it.
  pty::ReaperHandle reaper;
  // The backend that starts native terminals, and what they inherit.
  std::shared_ptr<pty::NativePtyBackend> native_terminals;
  const pty::InheritedEnvironment& terminal_environment;
};

}  // namespace vz::platform
