#include "libs/pty_host/history/history_writer.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "libs/core/files/files.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "libs/process/thread_name.hpp"
#include "libs/pty_host/protocol/host_json_fields.hpp"
#include "libs/pty_host/protocol/host_messages.hpp"

namespace vz::pty {

// -- Records ------------------------------------------------------------------------

SessionMeta SessionMeta::for_launch(const core::Uuid& session_id, std::string owner_tag, const TerminalLaunch& launch,
                                    std::string boot_id) {
  SessionMeta meta;
  meta.session_id = session_id;
  meta.owner_tag = std::move(owner_tag);
  if (core::is_valid_utf8(launch.working_directory)) meta.cwd = launch.working_directory;
  meta.cols = launch.columns;
  meta.rows = launch.rows;
  meta.started_at = now_ms();
  meta.boot_id = std::move(boot_id);
  return meta;
}

core::Json to_json(const SessionMeta& meta) {
  core::Json out = core::Json::object();
  out["sessionId"] = meta.session_id.to_string();
  out["ownerTag"] = meta.owner_tag;
  out["cwd"] = detail::optional_json(meta.cwd);
  out["cols"] = meta.cols;
  out["rows"] = meta.rows;
  out["startedAt"] = meta.started_at;
  out["endedAt"] = detail::optional_json(meta.ended_at);
  out["exit"] = detail::optional_exit_json(meta.exit);
  out["bootId"] = meta.boot_id;
  out["gaps"] = meta.gaps;
  return out;
}

core::Json to_json(const Checkpoint& checkpoint) {
  core::Json out = core::Json::object();
  out["seq"] = checkpoint.seq;
  out["cols"] = checkpoint.cols;
  out["rows"] = checkpoint.rows;
  out["cwd"] = detail::optional_json(checkpoint.cwd);
  out["writtenAt"] = checkpoint.written_at;
  out["screen"] = bytes_b64::write(checkpoint.screen);
  return out;
}

std::expected<SessionMeta, core::JsonError> read_session_meta(const core::Json& value) {
  if (!value.is_object()) return std::unexpected(core::JsonError{"$", "expected an object"});
  core::JsonObjectReader r(value, "$", "struct SessionMeta");
  SessionMeta meta;
  meta.session_id = detail::read_uuid(r, "sessionId");
  meta.owner_tag = r.string("ownerTag");
  meta.cwd = r.optional_string("cwd");
  meta.cols = r.integer_as<std::uint16_t>("cols");
  meta.rows = r.integer_as<std::uint16_t>("rows");
  meta.started_at = r.integer_as<std::uint64_t>("startedAt");
  meta.ended_at = r.optional_integer_as<std::uint64_t>("endedAt");
  meta.exit = detail::read_optional_exit(r, "exit");
  meta.boot_id = r.string("bootId");
  meta.gaps = r.optional_boolean("gaps").value_or(false);
  return detail::finish(r, std::move(meta));
}

std::expected<Checkpoint, core::JsonError> read_checkpoint_record(const core::Json& value) {
  if (!value.is_object()) return std::unexpected(core::JsonError{"$", "expected an object"});
  core::JsonObjectReader r(value, "$", "struct Checkpoint");
  Checkpoint checkpoint;
  checkpoint.seq = r.integer_as<std::uint64_t>("seq");
  checkpoint.cols = r.integer_as<std::uint16_t>("cols");
  checkpoint.rows = r.integer_as<std::uint16_t>("rows");
  checkpoint.cwd = r.optional_string("cwd");
  checkpoint.written_at = r.integer_as<std::uint64_t>("writtenAt");
  checkpoint.screen = detail::read_bytes(r, "screen");
  return detail::finish(r, std::move(checkpoint));
}

namespace {

// Reads one bounded history file and hands its parsed JSON to `read`.
template <typename T, typename Read>
HostIoResult<T> read_history_file(const std::filesystem::path& path, std::size_t max_bytes, HostIoErrorKind malformed,
                                  Read read) {
  auto text = core::read_bounded(path, max_bytes);
  if (!text) {
    switch (text.error().kind) {
      case core::FileErrorKind::TooLarge:
      case core::FileErrorKind::NotRegularFile:
      case core::FileErrorKind::SymbolicLink:
        return std::unexpected(HostIoError::of(HostIoErrorKind::HistoryFileUnbounded));
      default:
        return std::unexpected(HostIoError::from(text.error().io));
    }
  }
  auto parsed = core::parse_json(*text, {.max_bytes = max_bytes, .max_depth = 8});
  if (!parsed) return std::unexpected(HostIoError::of(malformed));
  auto record = read(*parsed);
  if (!record) return std::unexpected(HostIoError::of(malformed));
  return std::move(*record);
}

std::optional<std::string> strict_dump(const core::Json& value, int indent) {
  try {
    return value.dump(indent, ' ', false, core::Json::error_handler_t::strict);
  } catch (const core::Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

HostIoResult<SessionMeta> read_meta(const std::filesystem::path& session_folder) {
  return read_history_file<SessionMeta>(session_folder / kMetaFileName, kMaxMetaBytes, HostIoErrorKind::MetaMalformed,
                                        read_session_meta);
}

HostIoResult<Checkpoint> read_checkpoint(const std::filesystem::path& session_folder) {
  return read_history_file<Checkpoint>(session_folder / kCheckpointFileName, kMaxCheckpointBytes,
                                       HostIoErrorKind::CheckpointMalformed, read_checkpoint_record);
}

HostIoResult<> write_meta(const std::filesystem::path& session_folder, const SessionMeta& meta) {
  auto text = strict_dump(to_json(meta), 2);
  if (!text) return std::unexpected(HostIoError::of(HostIoErrorKind::MetaEncode));
  return write_private_atomic(session_folder / kMetaFileName, *text);
}

void purge_scrollback_files(const std::filesystem::path& session_folder) {
  for (std::string_view name : {kOutputLogFileName, kPreviousOutputLogFileName, kCheckpointFileName}) {
    ::unlink((session_folder / name).c_str());
  }
}

void sweep_stored_sessions(const std::filesystem::path& sessions_folder, const std::set<core::Uuid>& skip) {
  // A directory stream of our own: after a failed read it can go on with the
  // rest of the folder, where a standard directory iterator ends.
  core::UniqueFd folder(::open(sessions_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return;
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(folder.get()), ::closedir);
  if (!stream) return;
  static_cast<void>(folder.release());  // the stream owns the descriptor now
  // A read that keeps failing at the same place would never move on.
  constexpr int kFailedReadsInARow = 3;
  for (int failed = 0; failed < kFailedReadsInARow;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno == 0) return;  // the end
      ++failed;
      continue;
    }
    failed = 0;
    const std::string_view name = entry->d_name;
    if (!core::is_valid_utf8(name)) continue;
    const auto id = core::Uuid::parse(name);
    if (!id || skip.contains(*id)) continue;
    struct stat info {};
    if (::fstatat(::dirfd(stream.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(info.st_mode)) continue;
    purge_scrollback_files(sessions_folder / name);
  }
}

// -- Queue ----------------------------------------------------------------------------

namespace detail {

struct OutputCommand {
  std::shared_ptr<const core::Bytes> owner;
  core::ByteView bytes;  // inside *owner
};
struct CwdCommand {
  std::string folder;
};
struct SizeCommand {
  std::uint16_t cols;
  std::uint16_t rows;
};
struct CheckpointCommand {
  Checkpoint checkpoint;
};
struct ExitedCommand {
  TerminalExitStatus status;
};
struct DeleteCommand {};
struct PurgeCommand {};

using HistoryCommand =
    std::variant<OutputCommand, CwdCommand, SizeCommand, CheckpointCommand, ExitedCommand, DeleteCommand, PurgeCommand>;

enum class Queued { Sent, Full, Ended };

// Bounded multi-producer, single-consumer queue between a session and its
// worker. The worker stops when every sender is gone and the queue is
// drained, or after a message that ends it.
//
// Served by the shared writer, the queue tells it (through `wake`, under the
// mutex) whenever there is something new to look at: a message, the last
// sender gone, the close. `scheduled` keeps it in the writer's ready list
// at most once, and out of it while the writer applies its messages.
struct HistoryQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<HistoryCommand> items;
  std::size_t senders = 0;
  bool closed = false;  // by the owner of the workers: no more messages
  bool worker_ended = false;
  bool scheduled = false;
  std::function<void()> wake;  // set before the first sender sends; never after
  std::atomic<bool> gaps{false};

  // With the mutex held.
  bool refuses() const { return worker_ended || closed; }

  // With the mutex held. Never once the worker has ended, so the writer
  // that `wake` reaches is still there.
  void wake_locked() {
    if (!wake || scheduled || worker_ended) return;
    scheduled = true;
    wake();
  }

  Queued try_push(HistoryCommand command) {
    {
      std::lock_guard lock(mutex);
      if (refuses()) return Queued::Ended;
      if (items.size() >= kHistoryQueueCapacity) return Queued::Full;
      items.push_back(std::move(command));
      wake_locked();
    }
    changed.notify_all();
    return Queued::Sent;
  }

  void push_waiting(HistoryCommand command) {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return refuses() || items.size() < kHistoryQueueCapacity; });
      if (refuses()) return;
      items.push_back(std::move(command));
      wake_locked();
    }
    changed.notify_all();
  }

  std::optional<HistoryCommand> pop() {
    std::optional<HistoryCommand> command;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return !items.empty() || senders == 0 || closed; });
      if (items.empty()) return std::nullopt;
      command.emplace(std::move(items.front()));
      items.pop_front();
    }
    changed.notify_all();
    return command;
  }

  // Without waiting: the next message, nullopt when the queue is empty.
  // `drained` then says whether the worker is done (no sender left, or
  // closed); when it is not, the queue leaves the writer's schedule.
  std::optional<HistoryCommand> try_pop(bool& drained) {
    std::optional<HistoryCommand> command;
    {
      std::lock_guard lock(mutex);
      if (items.empty()) {
        drained = senders == 0 || closed;
        if (!drained) scheduled = false;
        return std::nullopt;
      }
      command.emplace(std::move(items.front()));
      items.pop_front();
    }
    changed.notify_all();
    return command;
  }

  // What is queued is still applied; then the worker stops.
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
      wake_locked();
    }
    changed.notify_all();
  }

  void end_worker() {
    {
      std::lock_guard lock(mutex);
      worker_ended = true;
      items.clear();
    }
    changed.notify_all();
  }
};

// One sending end: counted while it lives, so the worker knows when the
// last one is gone.
class HistorySender {
 public:
  explicit HistorySender(std::shared_ptr<HistoryQueue> queue) : queue_(std::move(queue)) {
    std::lock_guard lock(queue_->mutex);
    ++queue_->senders;
  }
  ~HistorySender() {
    {
      std::lock_guard lock(queue_->mutex);
      if (--queue_->senders == 0) queue_->wake_locked();
    }
    queue_->changed.notify_all();
  }
  HistorySender(const HistorySender&) = delete;
  HistorySender& operator=(const HistorySender&) = delete;

  HistoryQueue& queue() const { return *queue_; }
  std::unique_ptr<HistorySender> another() const { return std::make_unique<HistorySender>(queue_); }

  // Non-blocking: a full queue drops the message and records the gap.
  void send_or_drop(HistoryCommand command) const {
    if (queue_->try_push(std::move(command)) == Queued::Full) queue_->gaps = true;
  }

 private:
  std::shared_ptr<HistoryQueue> queue_;
};

// The state of one session's worker: all file work of that session happens
// here, on one thread at a time.
class HistoryWorker {
 public:
  HistoryWorker(std::filesystem::path folder, SessionMeta meta, PersistenceSwitch persistence,
                std::shared_ptr<HistoryQueue> queue)
      : folder_(std::move(folder)),
        meta_(std::move(meta)),
        persistence_(std::move(persistence)),
        queue_(std::move(queue)) {}

  HistoryQueue& queue() const { return *queue_; }
  const std::shared_ptr<HistoryQueue>& shared_queue() const { return queue_; }

  // Applies every message until the worker ends, waiting for them.
  void run() {
    while (auto command = queue_->pop()) {
      if (!apply(std::move(*command))) break;
    }
    end();
  }

  enum class Step : std::uint8_t { Idle, More, Ended };

  // Applies at most `limit` queued messages without waiting: Idle when the
  // queue ran empty (it is off the writer's schedule until the next wake),
  // More when messages are left, Ended when the worker has ended.
  Step step(std::size_t limit) {
    for (std::size_t applied = 0; applied < limit; ++applied) {
      bool drained = false;
      auto command = queue_->try_pop(drained);
      if (!command) {
        if (!drained) return Step::Idle;
        end();
        return Step::Ended;
      }
      if (!apply(std::move(*command))) {
        end();
        return Step::Ended;
      }
    }
    return Step::More;
  }

 private:
  void end() {
    log_.reset();  // closed without a sync
    queue_->end_worker();
  }

  // False when the message ends the worker.
  bool apply(HistoryCommand command) {
    if (!persistence_->load()) {
      log_.reset();
      purge_scrollback_files(folder_);
      if (std::holds_alternative<OutputCommand>(command) || std::holds_alternative<CheckpointCommand>(command) ||
          std::holds_alternative<PurgeCommand>(command)) {
        return true;
      }
    }
    return std::visit([this](auto& c) { return handle(c); }, command);
  }

  bool handle(OutputCommand& c) {
    append_output(c.bytes);
    return true;
  }
  bool handle(CwdCommand& c) {
    meta_.cwd = std::move(c.folder);
    sync_meta();
    return true;
  }
  bool handle(SizeCommand& c) {
    meta_.cols = c.cols;
    meta_.rows = c.rows;
    sync_meta();
    return true;
  }
  bool handle(CheckpointCommand& c) {
    if (auto text = strict_dump(to_json(c.checkpoint), -1)) {
      (void)write_private_atomic(folder_ / kCheckpointFileName, *text);
    }
    return true;
  }
  bool handle(ExitedCommand& c) {
    meta_.ended_at = now_ms();
    meta_.exit = std::move(c.status);
    sync_meta();
    if (log_) ::fsync(log_.get());
    return false;
  }
  bool handle(DeleteCommand&) {
    log_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    return false;
  }
  bool handle(PurgeCommand&) { return true; }

  void sync_meta() {
    if (queue_->gaps.load()) meta_.gaps = true;
    (void)write_meta(folder_, meta_);
  }

  // output.log as it is on disk: a regular file of ours, appended to.
  bool open_log() {
    const auto path = folder_ / kOutputLogFileName;
    core::UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file && errno == ENOENT) return create_log();
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    log_ = std::move(file);
    log_bytes_ = static_cast<std::uint64_t>(info.st_size);
    return true;
  }

  bool create_log() {
    const auto path = folder_ / kOutputLogFileName;
    core::UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return false;
    log_ = std::move(file);
    log_bytes_ = 0;
    return true;
  }

  bool rotate() {
    log_.reset();
    const auto current = folder_ / kOutputLogFileName;
    const auto previous = folder_ / kPreviousOutputLogFileName;
    if (::rename(current.c_str(), previous.c_str()) != 0 && errno != ENOENT) return false;
    return create_log();
  }

  void append_output(core::ByteView bytes) {
    if (!log_ && !open_log()) return;
    if (log_bytes_ + bytes.size() > kOutputLogRotateBytes && !rotate()) return;
    if (core::write_all(log_.get(), bytes)) log_bytes_ += bytes.size();
  }

  std::filesystem::path folder_;
  SessionMeta meta_;
  PersistenceSwitch persistence_;
  std::shared_ptr<HistoryQueue> queue_;
  core::UniqueFd log_;
  std::uint64_t log_bytes_ = 0;
};

}  // namespace detail

using namespace detail;

// -- Writer ---------------------------------------------------------------------------

HistoryWriter::HistoryWriter(std::unique_ptr<detail::HistorySender> sender) : sender_(std::move(sender)) {}
HistoryWriter::HistoryWriter(HistoryWriter&&) noexcept = default;
HistoryWriter& HistoryWriter::operator=(HistoryWriter&&) noexcept = default;
HistoryWriter::~HistoryWriter() = default;

namespace {

// The folder and its first meta.json, then the worker handed to `start`
// before any message can reach its queue.
template <typename Start>
HostIoResult<std::unique_ptr<HistorySender>> start_worker(const std::filesystem::path& session_folder, SessionMeta meta,
                                                          PersistenceSwitch persistence, Start start) {
  VZ_TRY(ensure_private_dir(session_folder));
  VZ_TRY(write_meta(session_folder, meta));
  auto queue = std::make_shared<HistoryQueue>();
  auto worker = std::make_unique<HistoryWorker>(session_folder, std::move(meta), std::move(persistence), queue);
  VZ_TRY(start(std::move(worker)));
  return std::make_unique<HistorySender>(queue);
}

}  // namespace

HostIoResult<HistoryWriter> HistoryWriter::start(const std::filesystem::path& session_folder, SessionMeta meta,
                                                 PersistenceSwitch persistence, HistoryWorkers& workers) {
  auto sender =
      VZ_TRY(start_worker(session_folder, std::move(meta), std::move(persistence),
                          [&](std::unique_ptr<HistoryWorker> worker) { return workers.serve(std::move(worker)); }));
  return HistoryWriter(std::move(sender));
}

HostIoResult<HistoryWriter> HistoryWriter::start(const std::filesystem::path& session_folder, SessionMeta meta,
                                                 PersistenceSwitch persistence, const ThreadStarter& starter) {
  auto sender = VZ_TRY(
      start_worker(session_folder, std::move(meta), std::move(persistence), [&](std::unique_ptr<HistoryWorker> worker) {
        std::shared_ptr<HistoryWorker> shared = std::move(worker);
        return starter([shared] { shared->run(); });
      }));
  return HistoryWriter(std::move(sender));
}

void HistoryWriter::output(core::ByteView bytes) {
  auto owner = std::make_shared<const core::Bytes>(bytes.begin(), bytes.end());
  const core::ByteView held(*owner);
  sender_->send_or_drop(OutputCommand{std::move(owner), held});
}

void HistoryWriter::output(std::shared_ptr<const core::Bytes> owner, core::ByteView bytes) {
  sender_->send_or_drop(OutputCommand{std::move(owner), bytes});
}

void HistoryWriter::cwd(std::string folder) { sender_->send_or_drop(CwdCommand{std::move(folder)}); }

void HistoryWriter::resized(std::uint16_t cols, std::uint16_t rows) { sender_->send_or_drop(SizeCommand{cols, rows}); }

void HistoryWriter::checkpoint(Checkpoint checkpoint) {
  sender_->send_or_drop(CheckpointCommand{std::move(checkpoint)});
}

bool HistoryWriter::purge() { return sender_->queue().try_push(PurgeCommand{}) != Queued::Ended; }

void HistoryWriter::delete_history() { sender_->queue().push_waiting(DeleteCommand{}); }

Finisher HistoryWriter::finisher() const { return Finisher(sender_->another()); }

// -- Workers ----------------------------------------------------------------------------

// The one writer thread and the workers it serves. A worker is in `ready`
// while its queue holds something new for it (at most once: see
// `HistoryQueue::scheduled`), and in `workers` from its start to its end.
// Lock order: a queue's mutex, then this mutex; the thread never holds this
// mutex while it applies a message or looks at a queue.
struct HistoryWorkers::Impl {
  // Messages of one session applied before the next session's turn.
  static constexpr std::size_t kTurn = 64;

  void run() {
    for (;;) {
      HistoryWorker* worker = nullptr;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return !ready.empty() || (stopping && workers.empty()); });
        if (ready.empty()) return;
        worker = ready.front();
        ready.pop_front();
      }
      const HistoryWorker::Step step = worker->step(kTurn);
      if (step == HistoryWorker::Step::Idle) continue;
      std::unique_ptr<HistoryWorker> ended;
      {
        std::lock_guard lock(mutex);
        if (step == HistoryWorker::Step::More) {
          ready.push_back(worker);
          continue;
        }
        auto found = std::ranges::find_if(workers, [&](const auto& owned) { return owned.get() == worker; });
        ended = std::move(*found);
        workers.erase(found);
      }
    }
  }

  // Under the worker's queue mutex.
  void wake(HistoryWorker* worker) {
    {
      std::lock_guard lock(mutex);
      ready.push_back(worker);
    }
    changed.notify_one();
  }

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<HistoryWorker*> ready;
  std::vector<std::unique_ptr<HistoryWorker>> workers;
  bool stopping = false;
  std::thread thread;
};

HistoryWorkers::HistoryWorkers() : impl_(std::make_unique<Impl>()) {}

HistoryWorkers::~HistoryWorkers() {
  std::vector<std::shared_ptr<HistoryQueue>> queues;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    for (const auto& worker : impl_->workers) queues.push_back(worker->shared_queue());
  }
  // Each closed queue is woken once more: the thread applies what it holds
  // and ends its worker.
  for (const auto& queue : queues) queue->close();
  impl_->changed.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::size_t HistoryWorkers::threads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->thread.joinable() ? 1 : 0;
}

std::size_t HistoryWorkers::sessions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->workers.size();
}

HostIoResult<> HistoryWorkers::serve(std::unique_ptr<detail::HistoryWorker> worker) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopping) return std::unexpected(HostIoError::from(std::make_error_code(std::errc::operation_canceled)));
  if (!impl_->thread.joinable()) {
    try {
      impl_->thread = std::thread([impl = impl_.get()] {
        name_current_thread("pty-history");
        impl->run();
      });
    } catch (const std::system_error& error) {
      return std::unexpected(HostIoError::from(error.code()));
    }
  }
  // No sender exists yet, so nothing can wake the worker before this.
  worker->queue().wake = [impl = impl_.get(), raw = worker.get()] { impl->wake(raw); };
  impl_->workers.push_back(std::move(worker));
  return {};
}

// -- Finisher ---------------------------------------------------------------------------

Finisher::Finisher(std::unique_ptr<detail::HistorySender> sender) : sender_(std::move(sender)) {}
Finisher::Finisher(Finisher&&) noexcept = default;
Finisher& Finisher::operator=(Finisher&&) noexcept = default;
Finisher::~Finisher() = default;

void Finisher::finish(TerminalExitStatus status) && {
  if (!sender_) return;
  sender_->queue().push_waiting(ExitedCommand{std::move(status)});
  sender_.reset();
}

}  // namespace vz::pty
