#pragma once

// Runs the memory side of the Agents' first-party tools: the reading tools
// `memory_search` and `session_search`, and the four that change a file of
// the Agent's home (`memory_add`, `memory_update`, `memory_forget`,
// `skill_used`) exactly once under idempotency receipts.
//
// A change is planned completely first (tool_mutation_planning.hpp), then a
// receipt binding the idempotency key to the call and to the plan is
// claimed, the file is written by compare-and-swap on the planned
// pre-revision (at most three attempts, planning again after a conflict),
// and the receipt is settled. A repeated key answers from its receipt; a
// receipt left pending by a call that stopped half-way is completed from
// the file's current revision, which tells whether the write happened.
//
// One executor per process, built at start-up and kept to the end; copies
// share the persistence handle, the mind service and the one mutation lock
// that serialises every change of every Agent from planning to settling.
// `execute` may be awaited from any task; reading calls run in parallel and
// never take the lock.
//
// The schedule tool's calls go to the routine service (which stands above
// this library and is handed in as an `AgentScheduleRunner`): a listing is
// answered at once, a change runs under the same receipts and the same
// mutation lock as a memory change, so a repeated idempotency key answers
// from its receipt and the routine is changed once. A refusal of the routine service is an answer
// too ({"error":{"code","message"},"ok":false,...}), kept in the receipt
// like a success.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/tools/agent_tool_call.hpp"
#include "agents/tools/agent_tool_error.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json/json.hpp"

namespace vz::persistence {
class PersistenceService;
}

namespace vz::agents {

class AgentMindService;

struct AgentToolExecution {
  std::string json;  // compact, keys sorted, at most 24,000 bytes
  bool replayed = false;
};

// Where a change stands, for tests that stop it there as an ended process
// would.
enum class MutationStage : std::uint8_t {
  Claimed,  // the receipt is claimed, nothing written
  Writing,  // before a write attempt (and before its budget check)
  Written,  // the file is written, the receipt not yet settled
};
// Answers false to stop the call at that stage: it returns InternalError
// and leaves the receipt as it stands.
using MutationProbe = std::function<bool(MutationStage stage, std::uint32_t attempt)>;

// Runs the schedule tool's calls for an Agent: the Agent's routine summaries
// after the call (a JSON array), or the refusal's code and sentence.
class AgentScheduleRunner {
 public:
  virtual ~AgentScheduleRunner() = default;
  virtual boost::asio::awaitable<std::expected<core::Json, domain::CommandError>> run_schedule_call(
      core::Uuid agent, AgentToolCall call, std::optional<core::Uuid> receipt_id) const = 0;
};

class AgentToolExecutor {
 public:
  AgentToolExecutor(const persistence::PersistenceService& persistence, std::shared_ptr<AgentMindService> mind);

  boost::asio::awaitable<AgentToolResult<AgentToolExecution>> execute(AgentToolIntent intent,
                                                                      AgentToolCapability capability) const;

  // Tests only; set before the first call.
  void set_mutation_probe(MutationProbe probe);
  // Once, by the composition root, before the first call; without a runner
  // the schedule tool is CapabilityUnavailable.
  void set_schedule_runner(std::shared_ptr<const AgentScheduleRunner> runner);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The checks a stored or just-stored result document passes before it is
// answered; UnsafePersistedResult otherwise.
AgentToolResult<AgentToolExecution> persisted_result(const std::optional<std::string>& text, bool replayed);

}  // namespace vz::agents
