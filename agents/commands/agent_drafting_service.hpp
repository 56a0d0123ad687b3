#pragma once

// "Create with AI": the builder's seed goes to the hosted service, which
// drafts an Agent (a name and a brief); the draft waits until the builder
// accepts it (it becomes a stored Agent) or gives it up. One draft at a time,
// each bounded by a 90-second deadline, and every hosted draft row that the
// desktop will not use is deleted, retried at each later chance until the
// deletion succeeds.
//
// The service owns the program's one draft lifecycle
// (domain/agent/agent_draft_lifecycle.hpp) and these records:
//   active request     the draft running now, with its call (cancellation
//                      and answer) and the engine the Agent is to run on;
//   ready draft        the request whose draft waits for the builder;
//   pending / completed acceptance   an acceptance whose store is not yet
//                      confirmed, and the last finished one (for replays);
//   orphaned rows      hosted rows to delete that the lifecycle no longer
//                      holds. The rows waiting for deletion (these and the
//                      lifecycle's own) are also kept in the documents store
//                      (agent_draft_orphan_store.hpp), so rows still waiting
//                      at exit are deleted after the next start.
//
// Locks: the acceptance lock, taken only by `accept` and `abandon_ready`,
// always before the state lock. The state lock guards the records above and
// is held for memory work only: never across a network call, a store of the
// sink, a document write or `cleanup_all`. Document writes are serialised by
// a third lock of their own, taken with no other held, and a write older
// than the last one written is skipped.
//
// Every drafting task belongs to the service's task set; `stop` cancels and
// joins them (the owner awaits it before the last handle goes). Any task of
// the runtime may call any operation.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "account/hosted_service/velmora_agent_draft_api.hpp"
#include "agents/commands/agent_drafting_ports.hpp"
#include "domain/agent/agent_draft_lifecycle.hpp"
#include "domain/agent/agent_drafting_error.hpp"
#include "domain/agent/agent_engine.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/uuid.hpp"

namespace vz::account {
class AuthService;
class BearerTokenSource;
}  // namespace vz::account
namespace vz::persistence {
class PersistenceService;
}

namespace vz::agent_commands {

class DraftCall;
class DraftOrphanStore;

inline constexpr std::chrono::milliseconds kDraftDeadline{90'000};
// New drafts wait while this many orphaned rows do.
inline constexpr std::size_t kOrphanedRowsRefusal = 32;

template <typename T>
using DraftingResult = std::expected<T, domain::AgentDraftingServiceError>;

// What `draft_hosted` answers: the request it belongs to and its draft.
struct DraftResult {
  std::string request_id;
  domain::AgentDraft draft;
};

struct PendingAcceptance {
  AgentProfilePersistIntent intent;
  std::string request_id;
  std::string idempotency_key;
};

struct CompletedAcceptance {
  std::string request_id;
  std::string idempotency_key;
  core::Uuid agent_id;
};

// A copy of the records, for tests.
struct DraftingInspection {
  domain::DraftLifecycleState lifecycle;
  std::vector<std::string> orphaned_rows;
  bool active = false;
  std::optional<std::string> ready_request;
  bool pending_acceptance = false;
};

class AgentDraftingService final : public std::enable_shared_from_this<AgentDraftingService> {
 public:
  struct Ports {
    // Both none without a hosted service and its sign-in: every hosted step
    // then answers not signed in.
    std::shared_ptr<account::BearerTokenSource> tokens;
    std::shared_ptr<const account::HostedDraftBackend> hosted;
    // None: nobody can sign in, so no sign-in can be lost either.
    std::shared_ptr<DraftSignInWatch> sign_in;
    std::shared_ptr<AgentProfileSink> sink;
    // Where the rows waiting for deletion are kept; none: in memory only.
    std::shared_ptr<DraftOrphanStore> orphans;
    // Deadlines (monotonic) and the new Agents' creation time (wall).
    std::shared_ptr<const core::Clock> clock;
  };

  // Idle, with the rows the store kept from an earlier run queued for
  // deletion. Reads the store (blocks on the database).
  static std::shared_ptr<AgentDraftingService> create(Ports ports, boost::asio::any_io_executor executor,
                                                      std::filesystem::path working_directory);
  // The program's service: the sign-in service (none without one) as token
  // source and sign-in watch, the hosted client (none without a hosted
  // service), the Agent store as sink and the rows kept in the documents
  // store. The working directory is the private "agent-drafts" folder.
  static std::shared_ptr<AgentDraftingService> native_adapters(
      std::shared_ptr<account::AuthService> auth, std::shared_ptr<const account::HostedDraftBackend> hosted,
      persistence::PersistenceService persistence, std::filesystem::path working_directory,
      std::shared_ptr<const core::Clock> clock, boost::asio::any_io_executor executor);

  AgentDraftingService(const AgentDraftingService&) = delete;
  AgentDraftingService& operator=(const AgentDraftingService&) = delete;
  ~AgentDraftingService();

  // Drafts an Agent from `seed` for `engine`; returns once the draft is
  // ready, failed, cancelled or past its deadline. A seed may hold tab, line
  // feed and carriage return (the voice path sends transcripts).
  boost::asio::awaitable<DraftingResult<DraftResult>> draft_hosted(std::string request_id, std::string seed,
                                                                  domain::AgentEngine engine);
  // Stops the running draft of `request_id`.
  boost::asio::awaitable<DraftingResult<void>> cancel(std::string request_id);
  // Gives up the ready draft of `request_id` (or the accepted one whose
  // store is not confirmed) and deletes its hosted row.
  boost::asio::awaitable<DraftingResult<void>> abandon_ready(std::string request_id);
  // Tries once more to delete every hosted row waiting for deletion:
  // the number of rows tried, or the first failure's error while a row
  // still waits.
  boost::asio::awaitable<DraftingResult<std::size_t>> cleanup_all();
  // Turns the ready draft into a stored Agent, idempotently: the Agent's id.
  boost::asio::awaitable<DraftingResult<core::Uuid>> accept(std::string request_id, std::string idempotency_key);

  // The sign-in watch of the Create-with-AI command; none without sign-in.
  const std::shared_ptr<DraftSignInWatch>& sign_in_watch() const { return ports_.sign_in; }
  const core::Clock& clock() const { return *ports_.clock; }
  const std::filesystem::path& working_directory() const { return working_directory_; }

  boost::asio::awaitable<DraftingInspection> inspect();
  // Cancels every drafting task and waits until each has ended.
  boost::asio::awaitable<void> stop();

 public:
  // The service's records (agent_drafting_state.hpp), for its own sources.
  struct ServiceState;
  struct RowsWrite {
    std::uint64_t version = 0;
    std::vector<std::string> rows;
  };

 private:
  AgentDraftingService(Ports ports, boost::asio::any_io_executor executor, std::filesystem::path working_directory);

  std::uint64_t elapsed_ms() const;
  boost::asio::awaitable<DraftingResult<DraftResult>> wait_for_draft(std::string request_id,
                                                                     std::shared_ptr<DraftCall> call);
  boost::asio::awaitable<void> drafting_task(std::shared_ptr<AgentDraftingService> self, std::string request_id,
                                             std::string seed, std::shared_ptr<DraftCall> call);

  boost::asio::awaitable<std::expected<core::SecretText, account::HostedDraftError>> first_token();
  boost::asio::awaitable<std::expected<core::SecretText, account::HostedDraftError>> token_after_refusal();
  template <typename T, typename Call>
  boost::asio::awaitable<std::expected<T, account::HostedDraftError>> authorized(Call call);
  boost::asio::awaitable<std::expected<std::string, account::HostedDraftError>> authorized_create(std::string seed);
  boost::asio::awaitable<std::expected<void, account::HostedDraftError>> authorized_delete(std::string row_id);
  boost::asio::awaitable<DraftingResult<void>> cleanup_remote_row(std::string row_id);

  // Runs `step` on the state under the state lock, then, with the lock
  // released, writes the waiting rows when the step changed them
  // (agent_drafting_state.hpp).
  template <typename Step>
  boost::asio::awaitable<std::invoke_result_t<Step&, ServiceState&>> with_state(Step step);
  // Writes the waiting rows unless a later write went first.
  boost::asio::awaitable<void> store_rows(std::optional<RowsWrite> write);

  Ports ports_;
  std::filesystem::path working_directory_;
  core::SteadyTime start_;
  core::AsyncMutex acceptance_lock_;
  core::AsyncMutex state_lock_;
  std::unique_ptr<ServiceState> state_;  // guarded by state_lock_
  core::AsyncMutex store_lock_;
  std::uint64_t written_version_ = 0;  // guarded by store_lock_
  core::TaskSet tasks_;
};

}  // namespace vz::agent_commands
