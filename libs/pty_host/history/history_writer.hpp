#pragma once

// A terminal host session's saved history: the folder
// pty-sessions/<session id>/ with meta.json (who the session is and how it
// ended), checkpoint.json (the last rendered screen), output.log and its
// predecessor output.log.1 (the raw output), and the writer that fills it.
//
// The writer never slows the terminal down: the host calls it under a
// session's lock, every call only queues a message (at most 512 per
// session), and one writer thread ("pty-history") does the file work of
// every session, a session's messages in order. That thread belongs to the
// `HistoryWorkers` that the host owns, which joins it.
// A message that finds the queue full is dropped and recorded as `gaps` in
// the next meta.json; only the exit and the delete request wait for room.
// File errors in the worker lose the message in question and nothing else.
//
// The host-wide persistence switch is read before every message: while it
// is off the worker keeps only meta.json.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "libs/core/json/json.hpp"
#include "libs/core/text/bytes.hpp"
#include "libs/core/uuid.hpp"
#include "libs/pty_host/host_files.hpp"
#include "libs/pty_host/terminal_session.hpp"

namespace vz::pty {

inline constexpr std::string_view kMetaFileName = "meta.json";
inline constexpr std::string_view kCheckpointFileName = "checkpoint.json";
inline constexpr std::string_view kOutputLogFileName = "output.log";
inline constexpr std::string_view kPreviousOutputLogFileName = "output.log.1";
inline constexpr std::size_t kHistoryQueueCapacity = 512;
// Output totalling exactly this much stays in one file; one byte more rotates.
inline constexpr std::uint64_t kOutputLogRotateBytes = 5'242'880;
inline constexpr std::size_t kMaxMetaBytes = 65'536;
inline constexpr std::size_t kMaxCheckpointBytes = 4'194'304;

// meta.json: pretty-printed, members in declaration order.
struct SessionMeta {
  core::Uuid session_id;
  std::string owner_tag;
  std::optional<std::string> cwd;  // launch folder when valid UTF-8, then the last one reported
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint64_t started_at = 0;
  std::optional<std::uint64_t> ended_at;
  std::optional<TerminalExitStatus> exit;
  std::string boot_id;
  bool gaps = false;  // some message was dropped on a full queue; never reset

  // The meta of a new session: started now, running, no gaps.
  static SessionMeta for_launch(const core::Uuid& session_id, std::string owner_tag, const TerminalLaunch& launch,
                                std::string boot_id);

  bool operator==(const SessionMeta&) const = default;
};

// checkpoint.json: compact, members in declaration order.
struct Checkpoint {
  std::uint64_t seq = 0;  // last output chunk the screen reflects
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> cwd;
  std::uint64_t written_at = 0;
  core::Bytes screen;  // output that redraws the screen

  bool operator==(const Checkpoint&) const = default;
};

core::Json to_json(const SessionMeta& meta);
core::Json to_json(const Checkpoint& checkpoint);
std::expected<SessionMeta, core::JsonError> read_session_meta(const core::Json& value);
std::expected<Checkpoint, core::JsonError> read_checkpoint_record(const core::Json& value);

// Readers of one session folder; they trust nothing in it. A missing file
// keeps its not-found error; a link, a non-regular or oversized file is
// HistoryFileUnbounded; bad content MetaMalformed / CheckpointMalformed.
HostIoResult<SessionMeta> read_meta(const std::filesystem::path& session_folder);
HostIoResult<Checkpoint> read_checkpoint(const std::filesystem::path& session_folder);

// Writes meta.json privately and atomically (MetaEncode when a text is not
// valid UTF-8).
HostIoResult<> write_meta(const std::filesystem::path& session_folder, const SessionMeta& meta);

// Removes output.log, output.log.1 and checkpoint.json, in that order,
// ignoring every failure; meta.json stays.
void purge_scrollback_files(const std::filesystem::path& session_folder);

// Purges the scrollback files of every UUID-named folder (not a link) of
// `sessions_folder` whose id is not in `skip`. Unreadable entries are
// skipped; an unlistable folder purges nothing. Blocks on the file system.
void sweep_stored_sessions(const std::filesystem::path& sessions_folder, const std::set<core::Uuid>& skip);

using PersistenceSwitch = std::shared_ptr<std::atomic<bool>>;

namespace detail {
struct HistoryQueue;
class HistorySender;
class HistoryWorker;
}  // namespace detail

// The saved-history writer of one program (the terminal host builds one and
// passes it to every `HistoryWriter::start`): one thread, "pty-history",
// started with the first session and serving every session's worker in
// turns of a few messages, so a busy session cannot starve a quiet one. A
// worker ends once its writer and every finisher are gone and its queue is
// applied, or after the exit or the delete. Any thread may start workers.
//
// Destructor: closes every queue to further messages, lets each worker
// apply what is already queued, and joins the thread. Not from the thread.
class HistoryWorkers {
 public:
  HistoryWorkers();
  HistoryWorkers(const HistoryWorkers&) = delete;
  HistoryWorkers& operator=(const HistoryWorkers&) = delete;
  ~HistoryWorkers();

  // Writer threads running: 0 before the first session, then 1.
  std::size_t threads() const;
  // Workers started and not yet ended.
  std::size_t sessions() const;

 private:
  friend class HistoryWriter;
  struct Impl;
  // Hands `worker` to the writer thread (starting it when it is the first).
  HostIoResult<> serve(std::unique_ptr<detail::HistoryWorker> worker);
  std::unique_ptr<Impl> impl_;
};

// A second sending end of a writer's queue, used once to record the exit.
class Finisher {
 public:
  Finisher(Finisher&&) noexcept;
  Finisher& operator=(Finisher&&) noexcept;
  ~Finisher();

  // Queues the exit, waiting for room as long as it takes (run it on a
  // blocking worker), then drops this sending end.
  void finish(TerminalExitStatus status) &&;

 private:
  friend class HistoryWriter;
  explicit Finisher(std::unique_ptr<detail::HistorySender> sender);
  std::unique_ptr<detail::HistorySender> sender_;
};

// The sending end of one session's history queue. Any thread may call it;
// the non-blocking calls never wait. Destroying it (with every Finisher)
// lets the worker finish what is queued and stop.
class HistoryWriter {
 public:
  // Makes the folder private, writes the first meta.json and starts the
  // worker on the writer thread of `workers`. Called only while persistence
  // is on.
  static HostIoResult<HistoryWriter> start(const std::filesystem::path& session_folder, SessionMeta meta,
                                           PersistenceSwitch persistence, HistoryWorkers& workers);

  // The same with the worker loop handed to `starter` instead, so that a
  // test decides when and where it runs.
  using ThreadStarter = std::function<HostIoResult<>(std::function<void()> worker_loop)>;
  static HostIoResult<HistoryWriter> start(const std::filesystem::path& session_folder, SessionMeta meta,
                                           PersistenceSwitch persistence, const ThreadStarter& starter);

  HistoryWriter(HistoryWriter&&) noexcept;
  HistoryWriter& operator=(HistoryWriter&&) noexcept;
  ~HistoryWriter();

  void output(core::ByteView bytes);
  // The same for `bytes` lying inside `owner`, which the queue holds on to
  // instead of copying them.
  void output(std::shared_ptr<const core::Bytes> owner, core::ByteView bytes);
  void cwd(std::string folder);
  void resized(std::uint16_t cols, std::uint16_t rows);
  void checkpoint(Checkpoint checkpoint);
  // Asks the worker to drop the scrollback files; false only once the
  // worker has ended (a full queue still counts as taken: the worker purges
  // before every message while persistence is off).
  bool purge();
  // Deletes the whole session folder, waiting for room in the queue; does
  // nothing once the worker has ended.
  void delete_history();

  Finisher finisher() const;

 private:
  explicit HistoryWriter(std::unique_ptr<detail::HistorySender> sender);
  std::unique_ptr<detail::HistorySender> sender_;
};

}  // namespace vz::pty
