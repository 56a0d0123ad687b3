#pragma once

// The messaging service between the mail ledger (agent_message_router.hpp)
// and the mail store (persistence/agents/agent_message_ledger_store.hpp): it
// restores routers from the stored snapshot with full validation, marks
// the messages of a mail wake read, builds inbox pages, and holds the
// helpers other mail code shares (the send input digest, normalised Agent
// names, the inbox text sanitiser and the mapping of failures).
//
// MESSAGE_LEDGER_LOCK (message_ledger_lock()): one process-wide
// asynchronous mutex, held across awaits, guarding no data of its own.
// Every load of the ledger that is meant to change it holds it from before
// the load until after the save (the send path and the read marks); pure
// readers (inbox pages, the wake of a recipient) do not take it. The
// compare-and-swap on the stored revision stays the final guard.
//
// Lock order, never the other way round: the worktree grant fence, the
// chat service's turn-start lock, MESSAGE_LEDGER_LOCK, the tool executor's
// mutation lock, the database writer. The service takes the writer only on
// the blocking pool while it holds MESSAGE_LEDGER_LOCK; callers that need
// the fence or the turn-start lock take them before calling in.
//
// A stored snapshot that fails validation is not left to fail every mail
// operation: the first load that meets it sets it aside into
// `quarantined_documents`, stores an empty ledger in its place (under the
// revision compare), logs "agent_message.ledger_quarantined" and holds a
// notice for the window's next first-screen load.
//
// The service keeps no state between calls; copies behave the same. Every
// method may be called from any task of the runtime; database work runs on
// the blocking pool. The PersistenceService's pool must outlive the calls.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat/mail/agent_message_router.hpp"
#include "domain/app_error.hpp"
#include "persistence/agents/agent_message_ledger_store.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/recovery_notice.hpp"

namespace vz::core {
class AsyncMutex;
}

namespace vz::agents {

// MESSAGE_LEDGER_LOCK: the one process-wide mail ledger lock.
core::AsyncMutex& message_ledger_lock();

inline constexpr persistence::RecoveryNotice kMessageLedgerRecoveredNotice{
    "agent_message_ledger_recovered",
    "Agent mail could not be read and was set aside. Messages sent before this were lost."};

enum class AgentMessagingError : std::uint8_t {
  Unauthorized,
  Unavailable,
  RecipientUnavailable,
  BodyRefused,
  Conflict,
  Full,
  HopLimit,
  Busy,
  Internal,
};
// Stable snake_case codes ("unauthorized", ...), for logs.
std::string_view code(AgentMessagingError error);
// The code under which the `agent_send` tool reports the kind.
std::string_view tool_code(AgentMessagingError error);

template <typename T>
using MessagingResult = std::expected<T, AgentMessagingError>;

AgentMessagingError map_router_error(AgentMessageRouterError error);
// Full for an invalid request about a full receipt ledger or wake queue,
// Internal otherwise. (Named apart from the tool executor's
// map_persistence_error: the send tool reads both.)
AgentMessagingError map_messaging_persistence_error(const domain::AppError& error);

struct RestoredRouter {
  std::uint64_t revision = 0;  // 0: never saved
  AgentMessageRouter router;
};

// The router of a stored ledger (an empty one at revision 0 for none),
// after every rule a stored snapshot must keep; Internal otherwise.
MessagingResult<RestoredRouter> restore_router(const std::optional<persistence::AgentMessageLedgerRecord>& record);

// After a save of `snapshot`, the router's own snapshot_json: the next
// restore of those bytes takes the router's ledger instead of reading them
// again (when it keeps every rule a restore asks of it). The ledger is
// kept as it is, not copied: the router is done with.
void remember_saved_ledger(std::string snapshot, AgentMessageRouter&& router);

struct AgentInboxEntry {
  core::Uuid id;
  std::string sender_name;
  std::string body;
  bool delivered = false;

  friend bool operator==(const AgentInboxEntry&, const AgentInboxEntry&) = default;
};

inline constexpr std::size_t kInboxPageSize = 20;
inline constexpr std::size_t kInboxSenderNameCharacters = 160;
inline constexpr std::string_view kDeletedAgentName = "Deleted agent";

struct AgentInboxPage {
  core::Uuid profile_id;
  std::vector<AgentInboxEntry> entries;  // newest first
  std::optional<std::string> next_cursor;
};

// Test seams of the service: called between a ledger's load and its save.
struct AgentMessagingHooks {
  std::function<void()> before_read_mark_save;
};

class AgentMessagingService {
 public:
  explicit AgentMessagingService(persistence::PersistenceService persistence, AgentMessagingHooks hooks = {})
      : persistence_(std::move(persistence)), hooks_(std::move(hooks)) {}

  // Loads and restores the ledger; sets a damaged one aside (see above).
  boost::asio::awaitable<MessagingResult<RestoredRouter>> load_router() const;
  // The same, then drops the messages whose recipient Agent no longer
  // exists (read or not: no one will read them), so they hold neither
  // their sender's backlog nor the ledger's room. Their replay records
  // stay. For the send path, under MESSAGE_LEDGER_LOCK: it reads on the
  // writer, where the send saves next (load_agent_message_ledger_for_change).
  boost::asio::awaitable<MessagingResult<RestoredRouter>> load_router_for_send() const;

  // Takes MESSAGE_LEDGER_LOCK; the thread must be the recipient's own;
  // marks the messages read and saves by revision, at most three attempts
  // (then Busy). Answers how many were newly marked.
  boost::asio::awaitable<MessagingResult<std::size_t>> mark_wake_messages_read(core::Uuid recipient,
                                                                               core::Uuid thread_id,
                                                                               std::vector<core::Uuid> ids) const;

  // Marks read those of `ids` that are still the recipient's unread
  // messages: mail no wake will deliver any more (its wake was quarantined),
  // so that it no longer holds its sender's backlog or the ledger's room.
  // Takes MESSAGE_LEDGER_LOCK; no thread check, as the wake's chat may
  // never have been stored. Saves by revision, at most three attempts.
  boost::asio::awaitable<MessagingResult<std::size_t>> mark_undeliverable_messages_read(
      core::Uuid recipient, std::vector<core::Uuid> ids) const;

  // One page of the recipient's inbox, newest first, 20 at most, below the
  // `before` sequence when given.
  boost::asio::awaitable<MessagingResult<AgentInboxPage>> inbox_page(core::Uuid recipient,
                                                                     std::optional<std::uint64_t> before) const;

  const persistence::PersistenceService& persistence() const { return persistence_; }

 private:
  persistence::PersistenceService persistence_;
  AgentMessagingHooks hooks_;
};

// SHA-256 (lower-case hex) over a fixed label, the sender, its thread, the
// recipient, the sending turn's hop and the length-prefixed body.
std::string send_input_digest(const core::Uuid& sender, const core::Uuid& thread, const core::Uuid& recipient,
                              std::uint8_t hop, std::string_view body);

// Words split at white space and "-", joined by "-", fully lower-cased.
std::string normalized_agent_name(std::string_view name);

// Drops control characters (but tab and line feed) and bidirectional
// controls, keeps at most `limit` characters.
std::string inbox_text(std::string_view text, std::size_t limit);

}  // namespace vz::agents
