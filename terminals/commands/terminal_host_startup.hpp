#pragma once

// The terminal host start-up task: started once by the terminal host
// module's build, on the runtime, never awaited. It readies the
// persistent-terminal gate, finds or starts the terminal host, and then
// clears away what no live terminal needs any more. In order:
//
//    1. the gate gets its start-up inputs (the user's keep-agents-running
//       setting, the stored remote switch unless a live one came first) and
//       is marked ready, so that its first callers stop waiting;
//    2. the terminal manager's re-adoption of host sessions starts;
//    3. the host is found, adopted or started (or the supervisor falls
//       back), and an idle host is closed when persistent terminals are off;
//    4. live hosts of other protocol majors are discovered and handed to the
//       router;
//    5. the live session ids form the keep set (none when the host's
//       sessions cannot be listed);
//    6. on the blocking pool: the attachment folders of sessions outside the
//       keep set are removed (without a keep set nothing is removed and
//       "terminal_host.attachment_sweep_skipped" is logged), then the staged
//       host copies of versions that neither this build nor a live host use
//       (staged_host_copies.hpp).
//
// Steps 1 to 5 and the attachment removal belong to the terminal host's side
// (the gate, the supervisor, the router, the terminal manager, the terminal
// attachment store), which implements `TerminalHostStartupSteps`
// (terminal_host_module.cpp). Nothing here can fail start-up: each step
// keeps its own failures.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/uuid.hpp"

namespace vz::core {
class BlockingPool;
}

namespace vz::terminals {

class TerminalHostStartupSteps {
 public:
  virtual ~TerminalHostStartupSteps() = default;

  // 1: loads the gate's inputs and marks it ready (its watchers are told).
  virtual boost::asio::awaitable<void> ready_gate() = 0;
  // 2: starts the manager's re-adoption task when the persistent backend
  // offers connection notices; it runs on its own.
  virtual void start_readoption() = 0;
  // 3: ensure, then drain if idle; results stay with the supervisor.
  virtual boost::asio::awaitable<void> ensure_host() = 0;
  // 4.
  virtual boost::asio::awaitable<void> adopt_discovered_hosts() = 0;
  // 5: the live sessions of the running host and of older hosts, or none
  // when the running host's sessions cannot be listed.
  virtual boost::asio::awaitable<std::optional<std::set<core::Uuid>>> live_sessions() = 0;

  // Blocking, on the blocking pool (step 6): the application versions of
  // the live hosts of other protocol majors, discovered again; and the
  // removal of the attachment folders of every session not in `keep`.
  virtual std::vector<std::string> live_host_versions() = 0;
  virtual void remove_attachments_except(const std::set<core::Uuid>& keep) = 0;
};

// The task; `steps` stays alive until it ends.
boost::asio::awaitable<void> run_terminal_host_startup(std::shared_ptr<TerminalHostStartupSteps> steps,
                                                       std::filesystem::path host_folder, std::string app_version,
                                                       core::BlockingPool& blocking);

// Step 6 on its own (blocking): the attachment sweep, then the staged copy
// sweep. Answers how many staged copy folders it removed.
std::size_t sweep_after_terminal_host_startup(TerminalHostStartupSteps& steps,
                                              const std::optional<std::set<core::Uuid>>& keep_sessions,
                                              const std::filesystem::path& host_folder, const std::string& app_version);

}  // namespace vz::terminals
