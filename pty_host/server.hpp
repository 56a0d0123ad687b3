#pragma once

// The server mode of velmora-pty-host: claim the data folder (lock, socket,
// token, host.json), serve connections until a shutdown is requested, then
// clean up the files that are still this host's.
//
// `run` blocks the calling thread (not one of the runtime's workers) until
// the host has shut down; every task it started has ended when it returns.

#include <functional>
#include <memory>

#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "pty_host/host.hpp"

namespace vz::pty_host {

enum class RunOutcome { Clean, AlreadyRunning, Failed };

int exit_status(RunOutcome outcome);

struct ServerEnvironment {
  core::Runtime& runtime;
  const core::Clock& clock;
  // Called once the host serves (for in-process tests).
  std::function<void(const std::shared_ptr<Host>&)> on_serving;
  // Without a hook listener even when one could be bound (for tests).
  bool without_hook_port = false;
};

RunOutcome run(HostConfig config, ServerEnvironment environment);

}  // namespace vz::pty_host
