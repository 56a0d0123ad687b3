#pragma once

// The live protocol session of each chat thread, kept between turns so a
// Cursor, Grok or OpenCode chat runs many turns on one agent program. The
// chat service owns one registry for the life of the process; turn starts
// ask it for a session that still fits and register new ones, thread
// changes drop a thread's session, quit and sign-out empty it.
//
// Sessions are handed out as shared handles: each holds the session behind
// its own asynchronous lock. The map has its own lock, held only for map
// reads and writes: no disposal, no session query and no wait for a
// session's lock happens under it (eviction only tries a session's lock).
// Clones of the registry share everything.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat/acp/acp_session.hpp"
#include "chat/service/agent_sessions.hpp"
#include "domain/chat/chat_run_mode.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat {

class ChatService;

inline constexpr std::size_t kAcpRegistryCapacity = 16;
inline constexpr int kAcpReuseAttempts = 4;

// What a reusable session must match.
struct AcpSessionKey {
  std::filesystem::path working_directory;
  bool read_only = false;
  acp::AcpAgentKind kind = acp::AcpAgentKind::OpenCode;
  domain::ChatRunMode run_mode = domain::ChatRunMode::AcceptEdits;
};

// Working directories compare component by component (repeated and
// trailing separators and inner "." do not count; ".." does); the rest
// exactly.
bool same_session_key(const AcpSessionKey& a, const AcpSessionKey& b);

// One session behind its own lock; `session` is reached only with the lock
// held, and is empty once the session was taken out to be disposed.
class AcpSessionCell final : public HeldAgentSession {
 public:
  explicit AcpSessionCell(std::unique_ptr<acp::AcpSession> session) : session_(std::move(session)) {}
  AcpSessionCell(const AcpSessionCell&) = delete;
  AcpSessionCell& operator=(const AcpSessionCell&) = delete;

  core::AsyncMutex& mutex() { return mutex_; }
  // With the lock held.
  acp::AcpSession* session() const { return session_.get(); }
  std::unique_ptr<acp::AcpSession> take() { return std::move(session_); }

  boost::asio::awaitable<std::expected<void, domain::ChatApplicationError>> cancel() override;
  boost::asio::awaitable<std::expected<void, domain::ChatApplicationError>> respond(
      std::string request_id, domain::ToolApprovalDecision decision) override;
  boost::asio::awaitable<void> end_program() override;

 private:
  core::AsyncMutex mutex_;
  std::unique_ptr<acp::AcpSession> session_;
};
using SharedAcpSession = std::shared_ptr<AcpSessionCell>;

// The session a run holds (ActiveChatRun::acp_session): the protocol
// engine is the only one that puts one there.
inline SharedAcpSession as_acp_session(const std::shared_ptr<HeldAgentSession>& held) {
  return std::static_pointer_cast<AcpSessionCell>(held);
}

// Ends a shared session's agent program: the last holder disposes the
// session; otherwise the program and the client are ended under the
// session's lock and the other holders find it closed.
boost::asio::awaitable<void> dispose_shared(SharedAcpSession session);

class ChatAcpRuntime final : public AgentSessionRegistry {
 public:
  explicit ChatAcpRuntime(const core::Clock& clock);

  // The thread's session when its key fits and its agent runs; an unfit
  // entry is removed and disposed. Null otherwise.
  boost::asio::awaitable<SharedAcpSession> reusable(core::Uuid thread_id, AcpSessionKey key);
  // Registers the session for the thread. A thread's earlier session is
  // replaced; a new thread past the capacity evicts the least recently
  // used idle entry. Null, with the session disposed, when every entry is
  // busy.
  boost::asio::awaitable<SharedAcpSession> admit(core::Uuid thread_id, AcpSessionKey key,
                                                 std::unique_ptr<acp::AcpSession> session);
  boost::asio::awaitable<void> dispose_thread(core::Uuid thread_id) override;
  // Removes the entry only when it holds that very session; nothing is
  // disposed (the session ends with its last holder).
  boost::asio::awaitable<void> forget_if_current(core::Uuid thread_id, SharedAcpSession session);
  // Every entry; the map is empty at once.
  boost::asio::awaitable<std::vector<SharedAcpSession>> take_all();
  // Takes every entry and disposes them one after another.
  boost::asio::awaitable<void> dispose_all() override;
  boost::asio::awaitable<void> forget_held(core::Uuid thread_id, std::shared_ptr<HeldAgentSession> session) override;
  boost::asio::awaitable<void> dispose_held(std::shared_ptr<HeldAgentSession> session) override;

  // The last Cursor model discovery; the lock is held only to read or set
  // it.
  core::AsyncMutex& cursor_discovery_mutex() { return state_->discovery_mutex; }
  std::optional<core::SteadyTime>& cursor_discovery_time() { return state_->discovery_time; }

  std::size_t size_for_tests() const { return state_->entries.size(); }

 private:
  struct Entry {
    AcpSessionKey key;
    core::SteadyTime last_used;
    SharedAcpSession session;
  };
  struct State {
    explicit State(const core::Clock& c) : clock(c) {}
    const core::Clock& clock;
    core::AsyncMutex mutex;
    std::map<core::Uuid, Entry> entries;
    core::AsyncMutex discovery_mutex;
    std::optional<core::SteadyTime> discovery_time;
  };
  std::shared_ptr<State> state_;
};

// The chat service's session registry, installed at the first call.
std::shared_ptr<ChatAcpRuntime> acp_runtime(ChatService& service);
// What a new protocol session needs; the endings of dropped sessions run
// on the executor of the service's first call.
acp::AcpSessionContext acp_session_context(ChatService& service, const boost::asio::any_io_executor& executor);

}  // namespace vz::chat
