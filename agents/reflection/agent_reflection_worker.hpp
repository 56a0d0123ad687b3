#pragma once

// Memory reflection after an Agent's successful turns. The chat service
// hands the worker a copy of the thread; the worker starts one background
// pass that re-reads the Agent and the chat, decides whether the turn
// deserves a reflection, claims the receipt of the transcript's revision (so
// each state of a conversation is reflected on at most once), lets the
// provider run the Agent's program, and settles the receipt. Tool calls go
// through the tool executor, one at a time across all passes, and only while
// the pass is admitted and the Agent and chat are unchanged. Nothing a pass
// meets is shown to the builder: each pass ends in its receipt and one log
// event `agent_reflection.settled` with its disposition.
//
// `close` (sign-out) ends every pass and admits none until `rearm`, which
// the builder's next Agent turn calls; `stop` (quit) is final.
// Any thread may schedule; passes run on the executor given at construction.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agents/reflection/reflection_transport.hpp"
#include "agents/tools/agent_tool_executor.hpp"
#include "domain/chat/chat_thread.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/clock.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::agents {

enum class ReflectionDisposition : std::uint8_t { Skipped, Replayed, Completed, Blocked, Failed, Cancelled, Stale };
std::string_view disposition_name(ReflectionDisposition disposition);

struct AgentReflectionWorkerOptions {
  persistence::PersistenceService persistence;
  AgentToolExecutor tool_executor;
  // Held by every reflection tool call of every pass.
  std::shared_ptr<core::AsyncMutex> tool_lock;
  std::shared_ptr<ReflectionProviderTransport> provider;
  std::shared_ptr<const core::Clock> clock;
  // Told how each pass that got past scheduling ended (tests).
  std::function<void(ReflectionDisposition)> on_pass_end = {};
};

class AgentReflectionWorker {
 public:
  AgentReflectionWorker(boost::asio::any_io_executor executor, AgentReflectionWorkerOptions options);
  ~AgentReflectionWorker();
  AgentReflectionWorker(const AgentReflectionWorker&) = delete;
  AgentReflectionWorker& operator=(const AgentReflectionWorker&) = delete;

  // Starts a pass for the thread of an Agent's chat right after a
  // successful turn; does nothing once the worker is closed.
  void schedule_after_success(domain::ChatThread thread);
  // No pass is admitted from now on; the provider's running passes end.
  boost::asio::awaitable<void> close();
  // The builder starts an Agent's turn again (after a sign-out): passes are
  // admitted again; those closed stay ended. Nothing while open, nor once
  // stopped.
  void rearm();
  // Closes the worker, lets the passes still running settle, then ends its
  // tasks (quit's last step).
  boost::asio::awaitable<void> stop();
  std::size_t running_passes() const;
  bool is_open() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Now in milliseconds since the epoch; 0 before the epoch.
std::int64_t reflection_now_unix_ms(const core::Clock& clock);

}  // namespace vz::agents
