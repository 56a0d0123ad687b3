#pragma once

// The one writer of agent pane continuity records while the program runs.
// Hook calls of a running pane (`observe`) are buffered per pane and merged
// into its record one settle delay (250 ms) after the first call of a
// burst, so a burst becomes one write. The resume choices of the user
// (`choose`), a resume that failed at once (`mark_resume_failed`), a
// conversation id the launch chose (`assign`) and a reopened pane
// (`reopened`) edit the record directly. The sink also keeps the default
// program homes and the transcript index of the transcript check, and, in
// memory only, the panes whose user chose to start them fresh and the named
// Agents started in this run.
//
// Threads: every operation may be called from any task of the runtime; the
// edits and the folder checks run on the blocking pool. The pending map and
// the chose-fresh set are plain locks held only for map operations; the
// write lock (asynchronous) is held by `drain` and `choose` across their
// edits; `mark_resume_failed`, `assign` and `reopened` do not take it (the
// database writer orders their edits). The attention listener is called
// after its lock is released. The sink owns its settle tasks: `stop` (and
// the destructor) cancels them; buffered observations are then lost, which
// `flush` at exit bounds.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agents/hooks/continuity_observation.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/agents/agent_pane_continuity.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::core {
class BlockingPool;
}

namespace vz::terminals {

class TranscriptIndex;

using agents::ContinuityContext;
using agents::ContinuityObservation;

struct ContinuitySinkOptions {
  boost::asio::any_io_executor executor;  // the settle tasks run here
  const core::Clock& clock;               // must outlive the sink
  core::BlockingPool& blocking;           // transcript scans; must outlive the sink
  persistence::PersistenceService persistence;
  std::filesystem::path claude_home;  // the default Claude Code configuration folder
  std::filesystem::path codex_home;   // the default Codex home
  std::chrono::steady_clock::duration settle_delay = std::chrono::milliseconds(250);
};

class ContinuitySink final : public agents::ContinuityObserver, public std::enable_shared_from_this<ContinuitySink> {
 public:
  using AttentionListener = std::function<void(const core::Uuid& pane)>;

  static std::shared_ptr<ContinuitySink> create(ContinuitySinkOptions options);
  ~ContinuitySink() override;
  ContinuitySink(const ContinuitySink&) = delete;
  ContinuitySink& operator=(const ContinuitySink&) = delete;

  // Buffers what a hook call told; the first call of a pane's burst
  // schedules its drain one settle delay later. Never fails.
  void observe(const ContinuityContext& context, const ContinuityObservation& observation) override;
  // Writes the buffered entry of `pane`, or of every pane. An entry leaves
  // the buffer only as its write begins, so a drain cut short leaves the
  // entries it did not reach for the next one.
  boost::asio::awaitable<void> drain(std::optional<core::Uuid> pane = std::nullopt);
  // Drains every pane; true when that finished within `deadline`.
  boost::asio::awaitable<bool> flush(std::chrono::steady_clock::duration deadline);
  // Applies the user's choice for a pane after writing what its hooks told;
  // whether the record changed. A carried record (from the older Mac
  // application) lets a pane without a record start fresh and keep its old
  // conversation in its history.
  boost::asio::awaitable<persistence::DbResult<bool>> choose(core::Uuid pane, core::Uuid workspace,
                                                             domain::AgentEngine engine, persistence::PaneChoice choice,
                                                             std::optional<persistence::LegacyAgentPane> carried);
  // Marks the pane's conversation as one that failed to reopen and tells the
  // attention listener, once per failure; failures are logged.
  boost::asio::awaitable<void> mark_resume_failed(ContinuityContext context, std::string conversation);
  // Records a conversation id the launch chose itself; whether the record
  // changed.
  boost::asio::awaitable<persistence::DbResult<bool>> assign(ContinuityContext context, std::string conversation,
                                                             std::vector<std::string> directory, bool drop_unconfirmed);
  // The pane opens again: a saved record is no longer saved. Failures are
  // logged.
  boost::asio::awaitable<void> reopened(ContinuityContext context);

  void note_chose_fresh(core::Uuid pane);
  // Whether the pane was noted; the note goes.
  bool take_chose_fresh(core::Uuid pane);
  // Whether this is the first start of the named Agent `agent` in this run
  // of the program; the Agents noted are kept until the program exits.
  bool note_named_agent_start(core::Uuid agent);

  // Installed once by the application state, before panes launch.
  void set_attention_listener(AttentionListener listener);

  boost::asio::awaitable<persistence::DbResult<std::vector<std::pair<core::Uuid, persistence::AgentPaneContinuity>>>>
  list_agent_pane_continuity() const;

  const std::filesystem::path& claude_home() const { return claude_home_; }
  const std::filesystem::path& codex_home() const { return codex_home_; }
  const std::shared_ptr<TranscriptIndex>& transcript_index() const { return index_; }
  const core::Clock& clock() const { return clock_; }
  core::BlockingPool& blocking() const { return blocking_; }
  persistence::PersistenceService& persistence() { return persistence_; }
  // Buffered entries (for tests and benchmarks).
  std::size_t pending_count() const;

  // Starts a task of the sink's own (a watch that reports to it); `stop`
  // cancels it with the settle tasks.
  void start_task(boost::asio::awaitable<void> task, std::string_view name);
  // Cancels the settle tasks.
  void stop();

 private:
  explicit ContinuitySink(ContinuitySinkOptions options);

  struct Pending {
    ContinuityContext context;
    std::optional<std::string> session;
    std::optional<std::string> cwd;
    std::optional<std::string> title;
  };

  std::optional<Pending> take_pending(const core::Uuid& pane);
  boost::asio::awaitable<void> apply(core::Uuid pane);
  boost::asio::awaitable<void> settle_then_drain(core::Uuid pane);
  void tell_attention(const core::Uuid& pane);

  const core::Clock& clock_;
  core::BlockingPool& blocking_;
  persistence::PersistenceService persistence_;
  const std::filesystem::path claude_home_;
  const std::filesystem::path codex_home_;
  const std::chrono::steady_clock::duration settle_delay_;
  const std::shared_ptr<TranscriptIndex> index_;

  mutable std::mutex pending_mutex_;
  std::map<core::Uuid, Pending> pending_;  // guarded by pending_mutex_
  core::AsyncMutex write_lock_;
  std::mutex listener_mutex_;
  AttentionListener listener_;  // guarded by listener_mutex_
  std::mutex fresh_mutex_;
  std::set<core::Uuid> chose_fresh_;  // guarded by fresh_mutex_
  std::mutex named_agents_mutex_;
  std::set<core::Uuid> named_agents_;  // guarded by named_agents_mutex_; never cleared
  core::TaskSet tasks_;
};

}  // namespace vz::terminals
