#pragma once

// Agent mail as a plain value: one bounded ledger of messages between
// Agents, with idempotent sends, inbox queries, read marks, the message
// fingerprint and the JSON snapshot the ledger is stored as.
//
// The ledger is never kept between operations: each operation restores a
// router from the stored snapshot (agent_messaging_service.hpp), works on
// it and saves the snapshot whole under the stored revision. A refused
// operation leaves the router exactly as it was, so a refusal saves nothing.
//
// Limits (each kept by the operation named):
//   messages                 at most 256          send (make_message_capacity)
//   bytes of all bodies      at most 524,288      send (make_message_capacity)
//   read messages            at most 200          mark_read
//   unread of one sender     at most 5            send
//   replay records           at most 1,024        send (make_replay_capacity)
//   one body                 1..12,288 bytes, at most 4,000 characters
//   hop                      1..3
//   ids per mark_read        1..64
//   snapshot                 at most 1,048,576 bytes
//
// One sequence counter orders everything: a new message takes
// `next_sequence` as its `created_sequence`, a mark_read call that marks
// anything takes it as the `read_sequence` of all it marks, and each time
// the counter grows by one. It never wraps: an exhausted counter is
// LedgerFull.
//
// Everything here is synchronous, touches nothing outside its arguments
// and takes no lock; a router is not shared between threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/uuid.hpp"

namespace vz::agents {

inline constexpr std::size_t kMaxLedgerMessages = 256;
inline constexpr std::size_t kMaxLedgerBodyBytes = 524'288;
inline constexpr std::size_t kMaxReadMessages = 200;
inline constexpr std::size_t kMaxUnreadPerSender = 5;
inline constexpr std::size_t kMaxReplayRecords = 1'024;
inline constexpr std::size_t kMaxMessageBodyBytes = 12'288;
inline constexpr std::size_t kMaxMessageBodyCharacters = 4'000;
inline constexpr std::uint8_t kMaxMessageHop = 3;
inline constexpr std::size_t kMaxMarkReadIds = 64;
inline constexpr std::size_t kMaxSnapshotBytes = 1'048'576;

using MessageFingerprint = std::array<std::uint8_t, 32>;

struct AgentMessage {
  core::Uuid id;
  core::Uuid delivery_key;
  core::Uuid sender_profile_id;
  core::Uuid recipient_profile_id;
  std::string body;
  std::uint8_t hop = 1;
  std::optional<core::Uuid> origin_thread_id;
  std::uint64_t created_sequence = 0;
  std::optional<std::uint64_t> read_sequence;  // none while unread

  bool unread() const { return !read_sequence.has_value(); }
  friend bool operator==(const AgentMessage&, const AgentMessage&) = default;
};

// One accepted send. It outlives its message, so a retried send of an
// evicted message is still known as a replay.
struct ReplayRecord {
  core::Uuid delivery_key;
  core::Uuid message_id;
  MessageFingerprint fingerprint{};
  std::uint64_t created_sequence = 0;

  friend bool operator==(const ReplayRecord&, const ReplayRecord&) = default;
};

struct OutgoingAgentMessage {
  std::string body;  // already trimmed by the caller
  core::Uuid delivery_key;
  std::optional<core::Uuid> origin_thread_id;
  std::uint8_t hop = 0;  // of the sending turn: 0 when no mail started it
};

struct AgentMessageParty {
  core::Uuid profile_id;
  bool allows_messaging = false;
};

enum class AgentSendDisposition : std::uint8_t { WakePending, Queued, Replayed };
// "wake_pending", "queued", "replayed".
std::string_view name(AgentSendDisposition disposition);

struct AgentSendOutcome {
  AgentSendDisposition disposition = AgentSendDisposition::Queued;
  core::Uuid message_id;

  friend bool operator==(const AgentSendOutcome&, const AgentSendOutcome&) = default;
};

enum class AgentMessageRouterError : std::uint8_t {
  MessagingDisabled,
  SenderNotPermitted,
  RecipientMissing,
  RecipientNotPermitted,
  SelfAddressed,
  EmptyBody,
  BodyRejected,
  HopLimit,
  SenderBacklog,
  LedgerFull,
  DeliveryKeyConflict,
  NotRecipient,
  InvalidMessageIds,
  SnapshotEncoding,
  SnapshotTooLarge,
};
// Stable snake_case codes, for logs.
std::string_view code(AgentMessageRouterError error);

template <typename T>
using RouterResult = std::expected<T, AgentMessageRouterError>;

class AgentMessageLedger {
 public:
  std::uint64_t next_sequence = 1;
  std::vector<AgentMessage> messages;        // oldest first
  std::vector<ReplayRecord> replay_records;  // oldest first

  // Evicts the oldest read messages until one more body of `body_bytes`
  // fits both the message count and the byte budget; unread messages are
  // never evicted, so LedgerFull when only unread ones are left.
  RouterResult<void> make_message_capacity(std::size_t body_bytes);
  // With 1,024 records, drops the oldest whose message has left the ledger.
  RouterResult<void> make_replay_capacity();

  std::size_t body_bytes() const;

  friend bool operator==(const AgentMessageLedger&, const AgentMessageLedger&) = default;
};

class AgentMessageRouter {
 public:
  AgentMessageRouter() = default;
  explicit AgentMessageRouter(AgentMessageLedger ledger) : ledger_(std::move(ledger)) {}

  const AgentMessageLedger& ledger() const { return ledger_; }
  // Hands over the ledger itself, without a copy, to a caller done with
  // the router.
  AgentMessageLedger take_ledger() && { return std::move(ledger_); }

  // `disposition` is what a new message answers (WakePending or Queued);
  // Replayed is decided here. Mints a random message id.
  RouterResult<AgentSendOutcome> send(bool messaging_enabled, const AgentMessageParty& sender,
                                      const std::optional<AgentMessageParty>& recipient, OutgoingAgentMessage message,
                                      AgentSendDisposition disposition);
  // The same with the message id given (a minted id that collides with a
  // recorded one is LedgerFull).
  RouterResult<AgentSendOutcome> send_with_id(bool messaging_enabled, const AgentMessageParty& sender,
                                              const std::optional<AgentMessageParty>& recipient,
                                              OutgoingAgentMessage message, AgentSendDisposition disposition,
                                              const core::Uuid& minted_id);

  // Copies of the recipient's messages (all, or the unread ones), oldest
  // first. The caller must be the recipient.
  RouterResult<std::vector<AgentMessage>> inbox(const AgentMessageParty& caller, const core::Uuid& recipient) const;
  RouterResult<std::vector<AgentMessage>> unread_inbox(const AgentMessageParty& caller,
                                                       const core::Uuid& recipient) const;

  // Marks the recipient's listed messages read; answers how many were
  // unread before. Keeps at most 200 read messages afterwards.
  RouterResult<std::size_t> mark_read(const AgentMessageParty& caller, const core::Uuid& recipient,
                                      const std::vector<core::Uuid>& ids);

  // Drops every message whose recipient `exists` no longer knows, read or
  // not; their replay records stay. Answers how many went.
  std::size_t drop_messages_of_departed_recipients(const std::function<bool(const core::Uuid&)>& exists);

  // The compact snapshot text (agent_message_snapshot.cpp).
  RouterResult<std::string> snapshot_json() const;

 private:
  AgentMessageLedger ledger_;
};

// SHA-256 over a fixed label, both profile ids, the hop, the origin thread
// and the length-prefixed body; the delivery key is left out.
MessageFingerprint message_fingerprint(const core::Uuid& sender, const core::Uuid& recipient, std::uint8_t hop,
                                       const OutgoingAgentMessage& message);
// The same for a stored message (its own hop, body and origin thread).
MessageFingerprint message_fingerprint(const AgentMessage& message);

// Whether a body keeps the per-message rules: 1 to 12,288 bytes of UTF-8,
// at most 4,000 characters, no zero byte. White space is not looked at.
bool message_body_within_limits(std::string_view body);

// Reads a snapshot text strictly into a ledger: exactly the four members,
// the nine of a message and the four of a replay record, each once, with
// the exact types and ranges; nothing but white space after the object.
// The rules that tie values together are checked by restore_router.
std::optional<AgentMessageLedger> read_agent_message_snapshot(std::string_view text);

}  // namespace vz::agents
