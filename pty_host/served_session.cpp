/*
 * Moves each chunk of terminal output through a session: take_chunk numbers it, sends it to the
 * subscribers and the history, and leaves a copy in unfed for the screen model. One flag,
 * screen_batch_posted, keeps a single batch on its way to the model, and whoever needs an exact
 * screen calls caught_up to empty unfed first. The end of the process follows a path of its own,
 * through an ExitRecord that the exit and the host's stop share. Where both locks are needed,
 * screen_mutex_ comes before mutex_.
 */
#include "pty_host/served_session.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/post.hpp>

#include "libs/core/crypto.hpp"
#include "libs/pty_host/protocol/host_contract.hpp"
#include "libs/pty_host/protocol/host_protocol.hpp"
#include "libs/pty_host/terminal_output.hpp"
#include "pty_host/screen/snapshot.hpp"

namespace vz::pty_host {

// Also absent when the frame cannot be encoded. The bytes are shared and constant, so one encoding
// serves all the client queues it is pushed to.
std::optional<SharedFrame> encode_event(const pty::Event& event) {
  auto frame = pty::Frame::json(pty::HostMessage{event});
  if (!frame) return std::nullopt;
  auto bytes = frame->encode();
  if (!bytes) return std::nullopt;
  return std::make_shared<const core::Bytes>(std::move(*bytes));
}

// The model takes rows before columns, State takes columns before rows.
Session::Session(SessionArgs args, SessionServices services)
    : owner_tag_(std::move(args.owner_tag)),
      hook_secret_(std::move(args.hook_secret)),
      terminal_(std::move(args.terminal)),
      id_(args.id),
      handed_back_(std::move(args.handed_back)),
      agent_exit_(std::move(args.agent_exit)),
      services_(services),
      screen_(args.rows, args.cols),
      state_(args.cols, args.rows) {
  state_.history = std::move(args.history);
  state_.cwd = std::move(args.cwd);
  if (args.creator) {
    // Read before the emplace, whose arguments move the creator away.
    const std::uint64_t creator_id = args.creator->id();
    state_.subscribers.emplace(creator_id, Subscriber{std::move(args.creator), false});
  }
}

bool Session::handed_back() const { return handed_back_ && handed_back_->load(); }

std::uint64_t Session::now_ms() const {
  const std::int64_t now = services_.clock.now_unix_ms();
  // A time before 1970 becomes 0; cast directly, -1 would turn into 18,446,744,073,709,551,615.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

bool Session::ingest(core::ByteView bytes) {
  bool start_batch = false;
  const bool backlog_ok = take_chunk(bytes, start_batch);
  // A batch is already on its way and will find these bytes in unfed.
  if (!start_batch) return backlog_ok;
  if (bytes.size() <= kInlineScreenBytes) {
    // An echo or a prompt: the model reads it here, after the subscribers
    // have it, rather than waking a pool thread for a few bytes. Never
    // waits: a model busy with a snapshot gets the batch posted instead.
    std::unique_lock screen(screen_mutex_, std::try_to_lock);
    if (screen.owns_lock()) {
      feed_screen_locked();
      return backlog_ok;
    }
  }
  // take_chunk has already set screen_batch_posted, so a batch must be started on this path too.
  // Otherwise later chunks would take it for posted and start none.
  post_screen_batch();
  return backlog_ok;
}

bool Session::take_chunk(core::ByteView bytes, bool& start_batch) {
  std::lock_guard lock(mutex_);
  State& state = state_;
  const std::uint64_t seq = ++state.seq;
  state.raw.append(bytes);
  // The screen model reads the chunk once the subscribers have it.
  state.unfed.insert(state.unfed.end(), bytes.begin(), bytes.end());
  const bool backlog_ok = state.unfed.size() <= kScreenBacklogBytes;
  // True for the chunk that finds no batch on its way: the first chunk swaps false for true and
  // starts one, a second that arrives before the model has caught up reads true and does not.
  start_batch = !std::exchange(state.screen_batch_posted, true);
  state.dirty = true;

  bool carries_handback = false;
  if (!state.handback_seen && handed_back()) {
    // Latched, so the hand-back is announced with one chunk, the first taken after the flag was
    // raised.
    state.handback_seen = true;
    carries_handback = true;
  }

  auto encoded = pty::encode_data_frame(id_, seq, bytes);
  if (!encoded) {  // too large for a frame: the seq is spent, clients see a gap
    record(state, bytes, nullptr);
    return backlog_ok;
  }
  const auto frame = std::make_shared<const core::Bytes>(std::move(*encoded));

  std::optional<SharedFrame> handback_plain;
  std::optional<SharedFrame> handback_with_exit;
  if (carries_handback) {
    std::optional<pty::TerminalExitStatus> agent = agent_exit_ ? agent_exit_->get() : std::nullopt;
    handback_plain = encode_event(pty::Event{pty::HandedBackEvent{id_, std::nullopt}});
    handback_with_exit = encode_event(pty::Event{pty::HandedBackEvent{id_, agent}});
  }

  // Drops clients that closed without a detach, before anything is queued for them.
  std::erase_if(state.subscribers, [](const auto& entry) { return entry.second.client->is_closed(); });
  for (auto& [client_id, subscriber] : state.subscribers) {
    // A lagging client gets no further output until attach replaces its entry. Sending it later
    // chunks would hide the gap behind frames that look continuous.
    if (subscriber.lagging) continue;
    Client& client = *subscriber.client;
    if (!client.push_output(id_, frame, pty::kMaxQueuedOutputBytes)) {
      subscriber.lagging = true;
      if (auto resync = encode_event(pty::Event{pty::ResyncEvent{id_}})) client.push_event(id_, std::move(*resync));
      continue;
    }
    // Pushed after the data frame, so the client has the chunk before it hears of the hand-back.
    if (carries_handback) {
      const auto& event = client.handback_exit() ? handback_with_exit : handback_plain;
      if (event) client.push_event(id_, *event);
    }
  }
  record(state, bytes, frame);
  return backlog_ok;
}

// After the subscribers have the chunk: what wakes other threads (the
// history writer, the screen model's batch) costs a keystroke's echo nothing.
void Session::record(State& state, core::ByteView bytes, const SharedFrame& frame) {
  // The scan comes before the history check below, so that cwd stays current for a session without
  // a history.
  for (auto& event : state.osc.scan(bytes)) {
    auto* folder = std::get_if<pty::WorkingDirectory>(&event);
    if (folder == nullptr || (state.cwd && *state.cwd == folder->folder)) continue;
    if (state.history) state.history->cwd(folder->folder);
    state.cwd = folder->folder;
  }
  if (!state.history) return;
  if (frame) {
    // The data frame ends with the chunk: the history holds the frame
    // rather than a copy of its own.
    state.history->output(frame, core::ByteView(*frame).last(bytes.size()));
  } else {
    state.history->output(bytes);
  }
}

void Session::post_screen_batch() {
  // The weak handle lets a session go while its batch still waits in the pool; the batch then does
  // nothing.
  boost::asio::post(services_.blocking.executor(), [weak = weak_from_this()] {
    if (auto session = weak.lock()) session->feed_screen_batch();
  });
}

// One batch: what was unfed when it started. Posts the next batch when more
// came meanwhile, so that other work on the pool runs between batches.
void Session::feed_screen_batch() {
  std::lock_guard screen(screen_mutex_);
  feed_screen_locked();
}

void Session::feed_screen_locked() {
  {
    std::lock_guard lock(mutex_);
    // feeding_ is empty here, since drop_fed_batch follows each feed, so unfed starts over with an
    // empty buffer. The state lock covers just this swap, and new chunks can be taken while the
    // model reads the batch.
    std::swap(state_.unfed, feeding_);
  }
  screen_.feed(feeding_);
  drop_fed_batch();
  std::lock_guard lock(mutex_);
  // The test and the flag change share one hold of the lock take_chunk appends under. A chunk
  // therefore either is seen here or finds the flag false and starts a batch itself; none is left
  // waiting.
  if (state_.unfed.empty()) {
    state_.screen_batch_posted = false;
  } else {
    post_screen_batch();
  }
}

std::unique_lock<std::mutex> Session::caught_up() {
  for (;;) {
    std::unique_lock lock(mutex_);
    // Returning with the lock held keeps unfed empty for the caller. A chunk that arrived during
    // the feed below sends the loop round again. screen_batch_posted is left alone: a batch still
    // in the pool finds nothing to feed and clears it.
    if (state_.unfed.empty()) return lock;
    std::swap(state_.unfed, feeding_);
    lock.unlock();
    screen_.feed(feeding_);
    drop_fed_batch();
  }
}

void Session::drop_fed_batch() {
  // A buffer grown by a flood is let go rather than kept for the next batch.
  if (feeding_.capacity() > pty::kOutputChunkBytes) {
    feeding_ = core::Bytes();
  } else {
    feeding_.clear();
  }
}

void Session::catch_up() {
  std::lock_guard screen(screen_mutex_);
  // The returned lock is dropped at once, as nothing here reads the state.
  caught_up();
}

void Session::report_exit(State& state, const pty::TerminalExitStatus& status) {
  if (state.exit_reported) return;
  state.exit_reported = true;
  // Carries the last chunk's seq, so a client can tell whether it has all the output. Lagging
  // subscribers get the event too.
  auto frame = encode_event(pty::Event{pty::ExitedEvent{id_, state.seq, status}});
  if (!frame) return;
  for (auto& [client_id, subscriber] : state.subscribers) subscriber.client->push_event(id_, *frame);
}

void Session::exited(pty::TerminalExitStatus status) {
  std::shared_ptr<ExitRecord> record;
  {
    std::lock_guard lock(mutex_);
    state_.alive = false;
    state_.exit = status;
    report_exit(state_, status);
    // A removed session has its history deleted, and an existing record means finish_history has
    // already taken charge of the end.
    if (state_.removed || !state_.history || state_.exit_record) return;
    // The status is moved only here, after the state and the report have used it.
    state_.exit_record = std::make_shared<ExitRecord>(state_.history->finisher(), std::move(status));
    record = state_.exit_record;
  }
  // Finishing waits for room in the history queue: never on a runtime worker.
  boost::asio::post(services_.blocking.executor(), [record = std::move(record)] { record->queue(); });
}

void Session::ExitRecord::queue() {
  // Held while finish waits for room, so a second caller blocks until the end is queued and then
  // finds no finisher. Returning from here thus means the end is queued, whoever did it.
  std::lock_guard lock(mutex_);
  if (!finisher_) return;
  std::move(*finisher_).finish(std::move(status_));
  finisher_.reset();
}

// Needs both locks, with the model caught up; otherwise seq would name output that the rendered
// screen lacks.
pty::Snapshot Session::snapshot_locked(State& state, bool include_raw) {
  pty::Snapshot out;
  out.session_id = id_;
  out.seq = state.seq;
  out.cols = state.cols;
  out.rows = state.rows;
  out.cwd = state.cwd;
  out.alive = state.alive;
  out.exit = state.exit;
  out.owner_tag = owner_tag_;
  out.handed_back = handed_back();
  out.screen = core::to_bytes(snapshot::render(screen_));
  if (include_raw) out.raw = state.raw.contents();
  return out;
}

pty::Snapshot Session::attach(const std::shared_ptr<Client>& client, bool include_raw) {
  std::lock_guard screen(screen_mutex_);
  const auto lock = caught_up();
  pty::Snapshot out = snapshot_locked(state_, include_raw);
  // Replaces an existing entry of the same client, which clears its lagging mark. After a snapshot
  // at seq 41, the first frame it is sent is 42.
  state_.subscribers.insert_or_assign(client->id(), Subscriber{client, false});
  return out;
}

pty::Snapshot Session::snapshot(bool include_raw) {
  std::lock_guard screen(screen_mutex_);
  const auto lock = caught_up();
  return snapshot_locked(state_, include_raw);
}

void Session::detach(std::uint64_t client_id) {
  std::lock_guard lock(mutex_);
  state_.subscribers.erase(client_id);
}

pty::SessionInfo Session::info() {
  std::lock_guard lock(mutex_);
  pty::SessionInfo out;
  out.session_id = id_;
  out.owner_tag = owner_tag_;
  out.alive = state_.alive;
  out.exit = state_.exit;
  out.cols = state_.cols;
  out.rows = state_.rows;
  out.cwd = state_.cwd;
  out.seq = state_.seq;
  out.handed_back = handed_back();
  out.subscribers = static_cast<std::uint32_t>(
      std::min<std::size_t>(state_.subscribers.size(), std::numeric_limits<std::uint32_t>::max()));
  return out;
}

void Session::resized(std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard screen(screen_mutex_);
  // Output taken before the resize is read at the old size, and holding the lock keeps new chunks
  // out until the model and the state both have the new one.
  const auto lock = caught_up();
  screen_.resize(rows, cols);
  state_.cols = cols;
  state_.rows = rows;
  state_.dirty = true;
  if (state_.history) state_.history->resized(cols, rows);
}

bool Session::alive() {
  std::lock_guard lock(mutex_);
  return state_.alive;
}

void Session::end_subscriptions() {
  std::lock_guard lock(mutex_);
  // A known exit is kept; "terminated" stands in only when there is none. If the process ends
  // later, exited stores its status but reports nothing more.
  if (!state_.exit) state_.exit = pty::TerminalExitStatus{std::nullopt, "terminated"};
  state_.alive = false;
  const pty::TerminalExitStatus status = *state_.exit;
  // Reported before the clear, while there are still subscribers to tell.
  report_exit(state_, status);
  state_.subscribers.clear();
}

boost::asio::awaitable<void> Session::remove() {
  std::optional<pty::HistoryWriter> writer;
  {
    std::lock_guard lock(mutex_);
    // Keeps a later exited from queueing an end into a history that is being deleted.
    state_.removed = true;
    writer = std::move(state_.history);
    // A moved-from optional still counts as holding a value, so without the reset other methods
    // would go on using the emptied writer.
    state_.history.reset();
  }
  if (!writer) co_return;
  // Named before the co_await: g++ 12 destroys temporaries of a co_await
  // expression twice.
  auto delete_history = [writer = std::move(*writer)]() mutable { writer.delete_history(); };
  auto deleted = co_await core::run_blocking(services_.blocking, std::move(delete_history));
  (void)deleted;
}

boost::asio::awaitable<void> Session::finish_history() {
  std::optional<pty::HistoryWriter> writer;
  std::shared_ptr<ExitRecord> record;
  {
    std::lock_guard lock(mutex_);
    writer = std::move(state_.history);
    state_.history.reset();
    if (!writer) co_return;
    // If the exit came first its record is reused, so the end is queued once, with the real
    // status.
    if (!state_.exit_record) {
      state_.exit_record = std::make_shared<ExitRecord>(
          writer->finisher(), state_.exit.value_or(pty::TerminalExitStatus{std::nullopt, "terminated"}));
    }
    record = state_.exit_record;
  }
  // The writer travels with the record and is let go after queue has returned.
  auto finish = [writer = std::move(*writer), record = std::move(record)]() mutable { record->queue(); };
  auto finished = co_await core::run_blocking(services_.blocking, std::move(finish));
  (void)finished;
}

void Session::checkpoint_if_dirty() {
  {
    std::lock_guard lock(mutex_);
    // A cheap first look under the state lock alone, so that an idle session costs no wait for the
    // screen lock and no render.
    if (!state_.dirty || !state_.history) return;
  }
  std::lock_guard screen(screen_mutex_);
  const auto lock = caught_up();
  // Checked again because the lock was released in between, when another checkpoint may have
  // cleared dirty or remove may have taken the writer.
  if (!state_.dirty || !state_.history) return;
  state_.dirty = false;
  pty::Checkpoint checkpoint;
  checkpoint.seq = state_.seq;
  checkpoint.cols = state_.cols;
  checkpoint.rows = state_.rows;
  checkpoint.cwd = state_.cwd;
  checkpoint.written_at = now_ms();
  checkpoint.screen = core::to_bytes(snapshot::render(screen_));
  state_.history->checkpoint(std::move(checkpoint));
}

bool Session::purge_history() {
  std::lock_guard lock(mutex_);
  // Refused once the process has ended or the writer has been taken.
  if (!state_.alive || !state_.history) return false;
  return state_.history->purge();
}

void Session::retain_hook(pty::RetainedHookKind kind, core::Bytes raw) {
  std::lock_guard lock(mutex_);
  const std::uint64_t order = ++state_.hook_order;
  // One hook is kept for each kind, and a newer one also takes a newer place in the order. Kinds
  // A, B and A again get orders 1, 2 and 3, so B is handed out before A.
  state_.retained.insert_or_assign(kind, Retained{order, std::move(raw), now_ms()});
}

std::vector<pty::RetainedHook> Session::take_retained_hooks() {
  std::map<pty::RetainedHookKind, Retained> taken;
  {
    std::lock_guard lock(mutex_);
    // Swapped out in one step, so each hook is handed out once, and the sorting runs without the
    // lock.
    taken.swap(state_.retained);
  }
  std::vector<std::pair<pty::RetainedHookKind, Retained>> ordered(std::make_move_iterator(taken.begin()),
                                                                  std::make_move_iterator(taken.end()));
  // The map is ordered by kind; callers get the hooks in the order they arrived.
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
  std::vector<pty::RetainedHook> out;
  for (auto& [kind, entry] : ordered)
    out.push_back(pty::RetainedHook{kind, entry.received_at_ms, std::move(entry.raw)});
  return out;
}

bool Session::authorizes_hook(const std::optional<std::string>& secret) const {
  // An empty secret on either side authorizes nothing.
  return secret.has_value() && pty::hook_secret_authorizes(hook_secret_, *secret);
}

}  // namespace vz::pty_host
