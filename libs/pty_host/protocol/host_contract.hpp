#pragma once

// The contract of the fourteen terminal host operations: what the host does
// for each call and with which reply kind or HostError it answers. The
// daemon implements `HostCallContract` over its session table; this file
// also holds the parts of the contract that need no host state (the checks
// that come before any lookup, the reply kind of every operation, the
// response limit, the handshake checks, the session table's reserve-first
// create and the hook secret rules), so both sides share one copy.
//
// Contract of each operation (not found = "not_found" "no such session";
// platform errors are converted with HostError::from):
//  create      validated first (CreateArgs::validate); then the id is
//              reserved in the session table, which checks "already_exists"
//              "session already exists" and "limit" "too many sessions"
//              (64 held sessions, ended ones included) in one step, before
//              any process or history folder exists. Only the holder of the
//              reservation starts the terminal (hand-back session when
//              "fallback" is given), starts the history writer while
//              persistence is on, and enters the session; a failed start
//              releases the id. The creating client is the first subscriber
//              and receives chunks from 1 on. Answers "created" with seq 0.
//              Reserving first means two creates of one id can never both
//              start a session, so a loser never deletes the winner's
//              history folder.
//  attach      snapshot and subscription in one step under the session's
//              lock; raw output only with "includeRaw". Answers "attached".
//  write       "startup" picks write_startup. Answers "ack".
//  resize      the terminal first, then the screen model. Answers "ack".
//  kill        kills of one session run one after the other; a session
//              replaced or gone meanwhile answers "ack" untouched; a failed
//              terminate leaves the session held. Answers "ack".
//  kill_all    kills every held session in turn; not_found is ignored, the
//              last other error is answered after all were tried.
//  list        every held session in ascending id order ("sessions").
//  get_snapshot  as attach, subscribing nobody ("snapshot").
//  status      "status" with counts saturating at 4,294,967,295.
//  detach      one session (not found when unknown) or, with null, every
//              session of the caller. Answers "ack".
//  shutdown_if_idle  true and a shutdown kIdleShutdownDelay later when no
//              held session runs, else false ("shutting_down").
//  set_persistence  true: "ack" at once; false: live writers purge their
//              own files, the sweep purges the rest, then "ack".
//  hook_reply  "hook reply too large" above 65,536 bytes, before any
//              lookup; "hook request expired" when nobody waits; "ack".
//  take_retained_hooks  takes and clears them, oldest first.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/crypto.hpp"
#include "libs/core/text/bytes.hpp"
#include "libs/core/uuid.hpp"
#include "libs/pty_host/host_files.hpp"
#include "libs/pty_host/protocol/host_frames.hpp"
#include "libs/pty_host/protocol/host_messages.hpp"
#include "libs/pty_host/protocol/host_protocol.hpp"

namespace vz::pty {

template <typename T>
using HostResult = std::expected<T, HostError>;

// The operations as the host carries them out, on behalf of the control
// client `client_id`. Called from one request task per call, several at
// once. `dispatch_call` runs the state-free checks before these are called.
class HostCallContract {
 public:
  virtual ~HostCallContract() = default;

  // `args` has passed CreateArgs::validate.
  virtual boost::asio::awaitable<HostResult<Created>> create(std::uint64_t client_id, CreateArgs args) = 0;
  virtual boost::asio::awaitable<HostResult<Snapshot>> attach(std::uint64_t client_id, AttachArgs args) = 0;
  virtual boost::asio::awaitable<HostResult<void>> write(WriteArgs args) = 0;
  virtual boost::asio::awaitable<HostResult<void>> resize(ResizeArgs args) = 0;
  virtual boost::asio::awaitable<HostResult<void>> kill(SessionRef args) = 0;
  // By default: kill every session of `list` in turn under the kill_all
  // error rule.
  virtual boost::asio::awaitable<HostResult<void>> kill_all();
  virtual boost::asio::awaitable<std::vector<SessionInfo>> list() = 0;
  virtual boost::asio::awaitable<HostResult<Snapshot>> get_snapshot(SnapshotArgs args) = 0;
  virtual boost::asio::awaitable<HostStatus> status() = 0;
  virtual boost::asio::awaitable<HostResult<void>> detach(std::uint64_t client_id, DetachArgs args) = 0;
  virtual boost::asio::awaitable<bool> shutdown_if_idle() = 0;
  virtual boost::asio::awaitable<void> set_persistence(PersistenceArgs args) = 0;
  // `args.response` is at most kMaxHookReplyBytes.
  virtual boost::asio::awaitable<HostResult<void>> hook_reply(HookReplyArgs args) = 0;
  virtual boost::asio::awaitable<HostResult<std::vector<RetainedHook>>> take_retained_hooks(SessionRef args) = 0;
};

// Runs one call for `client_id`: the checks that need no host state first,
// then the operation; a success comes back as its operation's reply kind.
// `host` must outlive the call.
boost::asio::awaitable<Outcome> dispatch_call(HostCallContract& host, std::uint64_t client_id, Call call);

// The wire image of the response to request `id`. A response too large for
// a frame becomes "limit" "the reply exceeds the frame limit" under the same
// id; nullopt when the response has no JSON form at all (no answer is sent).
std::optional<core::Bytes> encode_response(std::uint64_t id, Outcome outcome);

// -- Handshake ---------------------------------------------------------------------

// The host's check of a connection's first frame: a JSON frame holding a
// hello of this protocol major whose token matches (constant time). Minor
// and capabilities are not checked.
std::optional<Hello> check_hello(const Frame& first, const HostToken& token);

// The client's check of the host's answer: hello_ok of this protocol major.
std::optional<HelloOk> check_hello_ok(const Frame& answer);

// -- Hook secrets ---------------------------------------------------------------------

// The secret the application gives a session: 32 random bytes as 64
// lower-case hex digits.
std::expected<std::string, core::CryptoError> generate_hook_secret();

// True only when the session has a secret and the presented one is equal
// byte for byte, compared in constant time. An empty secret on either side
// authorizes nothing.
bool hook_secret_authorizes(const std::optional<std::string>& session_secret, std::string_view presented);

// -- Session table ---------------------------------------------------------------------

// The host's session table. Its lock is held only for a lookup, the
// reservation check of a create, and one insertion or removal; never while
// a process starts or a terminal is written, resized or terminated.
// Thread-safe; reservations must not outlive the table.
template <typename Session>
class SessionTable {
 public:
  // An id held for one create. Commit enters the session; dropping it
  // uncommitted frees the id.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept : table_(std::exchange(other.table_, nullptr)), id_(other.id_) {}
    Reservation& operator=(Reservation&&) = delete;
    ~Reservation() {
      if (table_ != nullptr) table_->release(id_);
    }

    const core::Uuid& id() const { return id_; }

    void commit(std::shared_ptr<Session> session) {
      if (table_ != nullptr) std::exchange(table_, nullptr)->enter(id_, std::move(session));
    }

   private:
    friend class SessionTable;
    Reservation(SessionTable* table, const core::Uuid& id) : table_(table), id_(id) {}
    SessionTable* table_;
    core::Uuid id_;
  };

  explicit SessionTable(std::size_t capacity = kMaxHostSessions) : capacity_(capacity) {}

  // "already_exists" when the id is held or being created, "limit" when the
  // held and reserved sessions fill the table.
  HostResult<Reservation> reserve(const core::Uuid& id) {
    std::lock_guard lock(mutex_);
    if (held_.contains(id) || reserved_.contains(id)) return std::unexpected(HostError::session_already_exists());
    if (held_.size() + reserved_.size() >= capacity_) return std::unexpected(HostError::too_many_sessions());
    reserved_.insert(id);
    return Reservation(this, id);
  }

  HostResult<std::shared_ptr<Session>> find(const core::Uuid& id) const {
    std::lock_guard lock(mutex_);
    auto it = held_.find(id);
    if (it == held_.end()) return std::unexpected(HostError::no_such_session());
    return it->second;
  }

  // True while a create holds the id: its program may already run.
  bool being_created(const core::Uuid& id) const {
    std::lock_guard lock(mutex_);
    return reserved_.contains(id);
  }

  // Removes the entry only while it is still `session` (not replaced by a
  // later create of the same id).
  bool remove_if_same(const core::Uuid& id, const Session* session) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(id);
    if (it == held_.end() || it->second.get() != session) return false;
    held_.erase(it);
    return true;
  }

  // Held sessions in ascending id order (the order of the lower-case text).
  std::vector<std::pair<core::Uuid, std::shared_ptr<Session>>> sessions() const {
    std::lock_guard lock(mutex_);
    return {held_.begin(), held_.end()};
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  void release(const core::Uuid& id) {
    std::lock_guard lock(mutex_);
    reserved_.erase(id);
  }

  void enter(const core::Uuid& id, std::shared_ptr<Session> session) {
    std::lock_guard lock(mutex_);
    reserved_.erase(id);
    held_[id] = std::move(session);
  }

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::map<core::Uuid, std::shared_ptr<Session>> held_;
  std::set<core::Uuid> reserved_;
};

}  // namespace vz::pty
