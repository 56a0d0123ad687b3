#pragma once

// What the host knows about one terminal session: the running terminal,
// the screen model fed with everything it prints, the ring of its latest raw
// output, its saved-history writer, its exit, the hooks retained for it and
// the clients subscribed to its output.
//
// Shared by handle between the host's session table, the session's output
// pump and the requests in flight; every method may be called from any task
// of the runtime. The state lock guards everything that changes; it is held
// only for in-memory work and the history writer's non-waiting calls, never
// across a suspension point, and is taken before a client's queue lock. The
// kill lock is asynchronous and never taken while the state lock is held.
//
// Output reaches the subscribers, the raw ring and the history first; the
// screen model catches up behind them, a batch at a time on the blocking
// pool (a small chunk that finds it idle, on the ingesting thread), under a
// screen lock of its own taken before the state lock. A
// snapshot, a resize or a checkpoint first feeds the model what it has not
// seen, so each reads (or changes) the screen as of the latest chunk.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/text/bytes.hpp"
#include "libs/core/uuid.hpp"
#include "libs/pty_host/handback_terminal.hpp"
#include "libs/pty_host/history/history_writer.hpp"
#include "libs/pty_host/osc_scanner.hpp"
#include "libs/pty_host/protocol/host_messages.hpp"
#include "libs/pty_host/terminal_session.hpp"
#include "pty_host/client_queue.hpp"
#include "pty_host/screen/raw_ring.hpp"
#include "pty_host/screen/screen_model.hpp"

namespace vz::pty_host {

// What sessions use of the host: the clock for the times they record and
// the blocking pool that finishes and deletes saved histories.
struct SessionServices {
  const core::Clock& clock;
  core::BlockingPool& blocking;
};

struct SessionArgs {
  std::optional<pty::HistoryWriter> history;
  std::string owner_tag;
  std::optional<std::string> hook_secret;
  std::optional<std::string> cwd;
  std::shared_ptr<pty::TerminalSession> terminal;
  std::shared_ptr<Client> creator;  // subscribed from the start; may be absent
  core::Uuid id;
  std::shared_ptr<const std::atomic<bool>> handed_back;    // hand-back sessions only
  std::shared_ptr<const pty::AgentExitRecord> agent_exit;  // hand-back sessions only
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

// The event as one encoded JSON frame; absent when it has no JSON form.
std::optional<SharedFrame> encode_event(const pty::Event& event);

// Output the screen model may lag behind before the pump waits for it.
inline constexpr std::size_t kScreenBacklogBytes = 2 * 1024 * 1024;
// A chunk this small that finds the screen model idle is fed to it on the
// ingesting thread, after the subscribers have it.
inline constexpr std::size_t kInlineScreenBytes = 1024;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(SessionArgs args, SessionServices services);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const core::Uuid& id() const { return id_; }
  const std::string& owner_tag() const { return owner_tag_; }
  const std::shared_ptr<pty::TerminalSession>& terminal() const { return terminal_; }
  core::AsyncMutex& kill_lock() { return kill_lock_; }

  // Input of this session handed to a request task and not written yet:
  // while there is any, no later input is written at once on a
  // connection's thread, so none overtakes it.
  void begin_queued_write() { queued_writes_.fetch_add(1); }
  void end_queued_write() { queued_writes_.fetch_sub(1); }
  bool writes_queued() const { return queued_writes_.load() != 0; }

  // One chunk of terminal output: raw ring, history, one data frame to
  // every subscriber that keeps up, and the screen model's backlog (a batch
  // of it fed on the blocking pool, or here for a small chunk). False when the backlog is past
  // kScreenBacklogBytes: the caller then waits for `catch_up` before more.
  bool ingest(core::ByteView bytes);
  // Feeds the screen model everything ingested so far. Blocks for as long
  // as that takes: called on the blocking pool.
  void catch_up();
  // The process ended: reports "exited" once and finishes the saved history
  // (on the blocking pool, outside the lock) unless the session was removed.
  void exited(pty::TerminalExitStatus status);

  // The snapshot and the subscription in one hold of the lock: every chunk
  // after the snapshot's seq reaches the client.
  pty::Snapshot attach(const std::shared_ptr<Client>& client, bool include_raw);
  pty::Snapshot snapshot(bool include_raw);
  void detach(std::uint64_t client_id);
  pty::SessionInfo info();
  void resized(std::uint16_t cols, std::uint16_t rows);
  bool alive();

  // Records "terminated" when no exit is known, reports it, drops every
  // subscriber.
  void end_subscriptions();
  // Marks the session removed and deletes its saved history. The delete may
  // wait for room in a full history queue: it runs on the blocking pool,
  // after the state lock is released, so a stalled disk holds up no other
  // session and no runtime worker.
  boost::asio::awaitable<void> remove();

  // Records the session's end in its saved history and lets the writer go,
  // keeping the files (the host is stopping, not the user killing it).
  // Waits on the blocking pool until the end is queued.
  boost::asio::awaitable<void> finish_history();

  void checkpoint_if_dirty();
  bool purge_history();

  void retain_hook(pty::RetainedHookKind kind, core::Bytes raw);
  std::vector<pty::RetainedHook> take_retained_hooks();
  bool authorizes_hook(const std::optional<std::string>& secret) const;

 private:
  struct Subscriber {
    std::shared_ptr<Client> client;
    bool lagging = false;
  };
  struct Retained {
    std::uint64_t order = 0;
    core::Bytes raw;
    std::uint64_t received_at_ms = 0;
  };
  // The end of the process, queued into the saved history once: by the
  // process's own exit or by the host's stop, whichever comes first. The
  // host's stop queues it on the blocking pool after the exit's own try,
  // so that it returns only once the end is queued either way: a try left
  // unstarted when the host goes is dropped with the pool.
  class ExitRecord {
   public:
    ExitRecord(pty::Finisher finisher, pty::TerminalExitStatus status)
        : finisher_(std::move(finisher)), status_(std::move(status)) {}
    // Waits for room in the history queue: run it on a blocking worker.
    void queue();

   private:
    std::mutex mutex_;
    std::optional<pty::Finisher> finisher_;
    pty::TerminalExitStatus status_;
  };
  struct State {
    State(std::uint16_t cols_, std::uint16_t rows_) : cols(cols_), rows(rows_) {}

    std::optional<pty::HistoryWriter> history;
    core::Bytes unfed;  // output the screen model has not been fed yet
    bool screen_batch_posted = false;
    RawRing raw;
    std::optional<std::string> cwd;
    pty::OscScanner osc;
    std::optional<pty::TerminalExitStatus> exit;
    std::map<std::uint64_t, Subscriber> subscribers;
    std::map<pty::RetainedHookKind, Retained> retained;
    std::uint64_t seq = 0;
    std::uint64_t hook_order = 0;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool alive = true;
    bool exit_reported = false;
    bool handback_seen = false;
    bool dirty = false;
    bool removed = false;
    // Set once the end is on its way into the saved history.
    std::shared_ptr<ExitRecord> exit_record;
  };

  void report_exit(State& state, const pty::TerminalExitStatus& status);
  // With the state lock held: the chunk's folder reports and its history
  // (`frame`, when there is one, is the chunk's data frame).
  void record(State& state, core::ByteView bytes, const SharedFrame& frame);
  pty::Snapshot snapshot_locked(State& state, bool include_raw);
  // With the state lock held inside: the chunk to the raw ring, the
  // subscribers and the history; `start_batch` tells the caller to start the
  // screen model's next batch.
  bool take_chunk(core::ByteView bytes, bool& start_batch);
  void post_screen_batch();
  void feed_screen_batch();
  // With the screen lock held: one batch, then the next posted if more came.
  void feed_screen_locked();
  void drop_fed_batch();
  // With the screen lock held: feeds the model until nothing is left and
  // returns holding the state lock, so nothing comes in between.
  std::unique_lock<std::mutex> caught_up();
  bool handed_back() const;
  std::uint64_t now_ms() const;

  const std::string owner_tag_;
  const std::optional<std::string> hook_secret_;
  const std::shared_ptr<pty::TerminalSession> terminal_;
  const core::Uuid id_;
  const std::shared_ptr<const std::atomic<bool>> handed_back_;
  const std::shared_ptr<const pty::AgentExitRecord> agent_exit_;
  SessionServices services_;
  core::AsyncMutex kill_lock_;
  std::atomic<std::size_t> queued_writes_{0};
  std::mutex screen_mutex_;  // taken before mutex_
  ScreenModel screen_;       // guarded by screen_mutex_
  core::Bytes feeding_;      // the batch being fed; guarded by screen_mutex_
  std::mutex mutex_;
  State state_;
};

}  // namespace vz::pty_host
