/*
 * Keeps a ledger of messages between agent profiles and decides which sends, reads and
 * acknowledgements it accepts. A send is checked for permission and content, fingerprinted, and
 * compared with the replay records, so a repeated delivery key returns the first message's id.
 * Only then is room planned, and the ledger changes after the last check has passed. Sends and
 * read marks draw on one sequence counter. Messages are appended and erased without reordering, so
 * position in the ledger means age, and space is made by dropping read messages, while unread ones
 * make the send fail.
 */
#include "chat/mail/agent_message_router.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "libs/core/crypto.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::agents {

namespace {

// 24 ASCII characters; the send input digest has a label of its own.
constexpr std::string_view kFingerprintLabel = "velmora-agent-message-v1";
// Editing the label changes every fingerprint, so a resend of a message already on record would be
// refused as a delivery key conflict.
static_assert(kFingerprintLabel.size() == 24);

// Serves as the stop mark for next_sequence and is never assigned. Handing it out would make the
// following increment wrap to 0 and break the ordering.
constexpr std::uint64_t kLastSequence = std::numeric_limits<std::uint64_t>::max();

void hash_uuid(core::Sha256& hasher, const core::Uuid& id) { hasher.update(core::ByteView(id.bytes())); }

// Writes the length as eight bytes, highest first, whatever the machine's byte order. A length of
// 258 becomes six zero bytes, then 1, then 2.
void hash_length(core::Sha256& hasher, std::uint64_t length) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
  hasher.update(core::ByteView(bytes));
}

// Both message_fingerprint overloads end here, so an outgoing message and its stored form hash
// alike. Field order and widths are part of the result: changing either makes existing replay
// records stop matching.
MessageFingerprint fingerprint_of(const core::Uuid& sender, const core::Uuid& recipient, std::uint8_t hop,
                                  const std::optional<core::Uuid>& origin, std::string_view body) {
  core::Sha256 hasher;
  hasher.update(kFingerprintLabel);
  const std::uint8_t zero = 0;
  hasher.update(core::ByteView(&zero, 1));
  hash_uuid(hasher, sender);
  hash_uuid(hasher, recipient);
  hasher.update(core::ByteView(&hop, 1));
  // The tag byte keeps a missing origin distinct from a present one, since without it the sixteen
  // bytes of an origin could be read as the start of the length and body.
  const std::uint8_t origin_tag = origin ? 1 : 0;
  hasher.update(core::ByteView(&origin_tag, 1));
  if (origin) hash_uuid(hasher, *origin);
  hash_length(hasher, body.size());
  hasher.update(body);
  return hasher.finish();
}

// A nil recipient is refused even when the caller's own profile id is nil, so two unset ids never
// count as a match.
bool is_recipient(const AgentMessageParty& caller, const core::Uuid& recipient) {
  return !recipient.is_nil() && recipient == caller.profile_id;
}

std::size_t read_count(const AgentMessageLedger& ledger) {
  return static_cast<std::size_t>(
      std::count_if(ledger.messages.begin(), ledger.messages.end(), [](const AgentMessage& m) { return !m.unread(); }));
}

// Drops the oldest read messages until at most `keep` read ones remain.
void trim_read_messages(AgentMessageLedger& ledger, std::size_t keep) {
  std::size_t excess = read_count(ledger);
  if (excess <= keep) return;
  // With 5 read messages and a keep of 3, excess becomes 2 and the first two read messages from
  // the front go. Unread ones are passed over without using up the count.
  excess -= keep;
  // The counter is captured by reference because the algorithm may copy the predicate, and the
  // copies must share one count.
  std::erase_if(ledger.messages, [&excess](const AgentMessage& message) {
    if (excess == 0 || message.unread()) return false;
    --excess;
    return true;
  });
}

}  // namespace

std::string_view name(AgentSendDisposition disposition) {
  switch (disposition) {
    case AgentSendDisposition::WakePending:
      return "wake_pending";
    case AgentSendDisposition::Queued:
      return "queued";
    case AgentSendDisposition::Replayed:
      return "replayed";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new enumerator lacks a case.
  return "queued";
}

std::string_view code(AgentMessageRouterError error) {
  switch (error) {
    case AgentMessageRouterError::MessagingDisabled:
      return "messaging_disabled";
    case AgentMessageRouterError::SenderNotPermitted:
      return "sender_not_permitted";
    case AgentMessageRouterError::RecipientMissing:
      return "recipient_missing";
    case AgentMessageRouterError::RecipientNotPermitted:
      return "recipient_not_permitted";
    case AgentMessageRouterError::SelfAddressed:
      return "self_addressed";
    case AgentMessageRouterError::EmptyBody:
      return "empty_body";
    case AgentMessageRouterError::BodyRejected:
      return "body_rejected";
    case AgentMessageRouterError::HopLimit:
      return "hop_limit";
    case AgentMessageRouterError::SenderBacklog:
      return "sender_backlog";
    case AgentMessageRouterError::LedgerFull:
      return "ledger_full";
    case AgentMessageRouterError::DeliveryKeyConflict:
      return "delivery_key_conflict";
    case AgentMessageRouterError::NotRecipient:
      return "not_recipient";
    case AgentMessageRouterError::InvalidMessageIds:
      return "invalid_message_ids";
    case AgentMessageRouterError::SnapshotEncoding:
      return "snapshot_encoding";
    case AgentMessageRouterError::SnapshotTooLarge:
      return "snapshot_too_large";
  }
  return "ledger_full";
}

// The hop passed in must be the one that will be stored, already raised by one, or the result will
// differ from the overload that takes a stored message.
MessageFingerprint message_fingerprint(const core::Uuid& sender, const core::Uuid& recipient, std::uint8_t hop,
                                       const OutgoingAgentMessage& message) {
  return fingerprint_of(sender, recipient, hop, message.origin_thread_id, message.body);
}

MessageFingerprint message_fingerprint(const AgentMessage& message) {
  return fingerprint_of(message.sender_profile_id, message.recipient_profile_id, message.hop, message.origin_thread_id,
                        message.body);
}

namespace {

// Whether every byte is ASCII other than zero, eight at a time: such a
// body is UTF-8 with one character per byte.
bool ascii_without_zero(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word = 0;
    // Copying into a word avoids an unaligned read. Byte order does not matter, as the test asks
    // only whether some byte fails, not which.
    std::memcpy(&word, text.data() + at, 8);
    // The first test finds bytes of 0x80 and above. The second finds zeros: 0x00 minus 1 borrows
    // to 0xFF, setting the high bit, while 0x41 minus 1 is 0x40 and leaves it clear. A borrow can
    // also flag a neighbouring 0x01, but only when a real zero lies below it, so the answer stays
    // right.
    if ((word & kHighs) != 0 || ((word - kOnes) & ~word & kHighs) != 0) return false;
  }
  // Handles the last zero to seven bytes, which do not fill a word.
  for (; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == 0 || byte >= 0x80) return false;
  }
  return true;
}

}  // namespace

bool message_body_within_limits(std::string_view body) {
  if (body.empty() || body.size() > kMaxMessageBodyBytes) return false;
  // For ASCII the byte count is the character count, so UTF-8 validation and counting can be
  // skipped.
  if (ascii_without_zero(body)) return body.size() <= kMaxMessageBodyCharacters;
  // A zero byte is valid UTF-8, so the validity check below would let it through.
  if (body.find('\0') != std::string_view::npos) return false;
  return core::is_valid_utf8(body) && core::scalar_count(body) <= kMaxMessageBodyCharacters;
}

std::size_t AgentMessageLedger::body_bytes() const {
  std::size_t total = 0;
  for (const AgentMessage& message : messages) total += message.body.size();
  return total;
}

// Evicts as it goes, so a LedgerFull result can follow after some read messages are already gone.
// A body larger than the whole byte limit also ends in LedgerFull, once no read message is left.
RouterResult<void> AgentMessageLedger::make_message_capacity(std::size_t body_bytes_to_add) {
  std::size_t total = body_bytes();
  while (messages.size() >= kMaxLedgerMessages || total + body_bytes_to_add > kMaxLedgerBodyBytes) {
    auto oldest_read =
        std::find_if(messages.begin(), messages.end(), [](const AgentMessage& m) { return !m.unread(); });
    if (oldest_read == messages.end()) return std::unexpected(AgentMessageRouterError::LedgerFull);
    total -= oldest_read->body.size();
    messages.erase(oldest_read);
  }
  return {};
}

// Frees one slot at most, and only from a record whose message has left the ledger. Run it after
// make_message_capacity, so that messages just evicted count as gone. Once a record is dropped,
// its delivery key is treated as new.
RouterResult<void> AgentMessageLedger::make_replay_capacity() {
  if (replay_records.size() < kMaxReplayRecords) return {};
  auto departed = std::find_if(replay_records.begin(), replay_records.end(), [this](const ReplayRecord& record) {
    return std::none_of(messages.begin(), messages.end(),
                        [&record](const AgentMessage& m) { return m.id == record.message_id; });
  });
  if (departed == replay_records.end()) return std::unexpected(AgentMessageRouterError::LedgerFull);
  replay_records.erase(departed);
  return {};
}

namespace {

// The order decides which error is reported when several apply, and the test for a missing
// recipient must precede the lines that dereference it.
std::optional<AgentMessageRouterError> send_refusal(bool messaging_enabled, const AgentMessageParty& sender,
                                                    const std::optional<AgentMessageParty>& recipient,
                                                    const OutgoingAgentMessage& message) {
  using Error = AgentMessageRouterError;
  if (!messaging_enabled) return Error::MessagingDisabled;
  if (!sender.allows_messaging) return Error::SenderNotPermitted;
  if (!recipient) return Error::RecipientMissing;
  if (!recipient->allows_messaging) return Error::RecipientNotPermitted;
  if (recipient->profile_id == sender.profile_id) return Error::SelfAddressed;
  if (message.body.empty()) return Error::EmptyBody;
  if (!message_body_within_limits(message.body)) return Error::BodyRejected;
  // Refusing here keeps the later increment in bounds: a message sent at kMaxMessageHop - 1 is
  // stored at kMaxMessageHop, and one sent at the limit is turned away.
  if (message.hop >= kMaxMessageHop) return Error::HopLimit;
  return std::nullopt;
}

// What make_message_capacity and then make_replay_capacity would take out
// for a body of `body_bytes`: the read messages evicted (oldest first), how
// many stay, and the replay record that departs, if one must.
struct LedgerRoom {
  // Indexed by position in ledger.messages, so the plan holds only while that list is unchanged.
  std::vector<bool> evicted;
  std::size_t kept = 0;
  std::optional<std::size_t> departed = std::nullopt;
};

// Found first, so that a refusal leaves the ledger as it was without a copy
// of it to work on.
RouterResult<LedgerRoom> room_for(const AgentMessageLedger& ledger, std::size_t body_bytes) {
  LedgerRoom room{.evicted = std::vector<bool>(ledger.messages.size(), false), .kept = ledger.messages.size()};
  std::size_t total = ledger.body_bytes();
  // Each pass marks one read message, and i never moves back, so none is counted twice. If the
  // ledger is one message at the count limit and the bytes fit, a single eviction ends the loop.
  for (std::size_t i = 0; room.kept >= kMaxLedgerMessages || total + body_bytes > kMaxLedgerBodyBytes; ++i) {
    while (i < ledger.messages.size() && ledger.messages[i].unread()) ++i;
    if (i == ledger.messages.size()) return std::unexpected(AgentMessageRouterError::LedgerFull);
    room.evicted[i] = true;
    --room.kept;
    total -= ledger.messages[i].body.size();
  }
  if (ledger.replay_records.size() < kMaxReplayRecords) return room;
  const auto departed = std::find_if(ledger.replay_records.begin(), ledger.replay_records.end(),
                                     [&ledger, &room](const ReplayRecord& record) {
                                       // A message marked for eviction counts as already gone,
                                       // which gives the same choice as evicting first and then
                                       // searching.
                                       for (std::size_t i = 0; i < ledger.messages.size(); ++i) {
                                         if (!room.evicted[i] && ledger.messages[i].id == record.message_id) {
                                           return false;
                                         }
                                       }
                                       return true;
                                     });
  if (departed == ledger.replay_records.end()) return std::unexpected(AgentMessageRouterError::LedgerFull);
  room.departed = static_cast<std::size_t>(departed - ledger.replay_records.begin());
  return room;
}

}  // namespace

RouterResult<AgentSendOutcome> AgentMessageRouter::send(bool messaging_enabled, const AgentMessageParty& sender,
                                                        const std::optional<AgentMessageParty>& recipient,
                                                        OutgoingAgentMessage message,
                                                        AgentSendDisposition disposition) {
  // The disposition is handed through and returned as given for a new message; a repeat reports
  // Replayed instead.
  return send_with_id(messaging_enabled, sender, recipient, std::move(message), disposition, core::Uuid::v4());
}

RouterResult<AgentSendOutcome> AgentMessageRouter::send_with_id(bool messaging_enabled, const AgentMessageParty& sender,
                                                                const std::optional<AgentMessageParty>& recipient,
                                                                OutgoingAgentMessage message,
                                                                AgentSendDisposition disposition,
                                                                const core::Uuid& minted_id) {
  using Error = AgentMessageRouterError;
  if (auto refused = send_refusal(messaging_enabled, sender, recipient, message)) return std::unexpected(*refused);
  const auto hop = static_cast<std::uint8_t>(message.hop + 1);
  // Computed before the body is moved into the ledger, and with the raised hop, so it equals the
  // fingerprint of the stored message.
  const MessageFingerprint fingerprint = message_fingerprint(sender.profile_id, recipient->profile_id, hop, message);

  // Comes before the backlog and room checks, so a repeat still gets its original id when the
  // ledger is full, even if that message has since been evicted. The permission and content checks
  // above still apply to it.
  for (const ReplayRecord& record : ledger_.replay_records) {
    if (record.delivery_key != message.delivery_key) continue;
    // The same key with another sender, recipient, hop, origin or body is an error, not a repeat.
    if (record.fingerprint != fingerprint) return std::unexpected(Error::DeliveryKeyConflict);
    return AgentSendOutcome{AgentSendDisposition::Replayed, record.message_id};
  }
  // Counts the sender's unread messages to all recipients together, so one recipient who never
  // reads can use up the whole allowance.
  const auto backlog = std::count_if(
      ledger_.messages.begin(), ledger_.messages.end(),
      [&sender](const AgentMessage& m) { return m.sender_profile_id == sender.profile_id && m.unread(); });
  if (static_cast<std::size_t>(backlog) >= kMaxUnreadPerSender) return std::unexpected(Error::SenderBacklog);
  // Searching the replay records is enough: a record is dropped only after its message has gone,
  // so an id still in the ledger has a record here.
  const bool collides = minted_id.is_nil() || std::any_of(ledger_.replay_records.begin(), ledger_.replay_records.end(),
                                                          [&minted_id](const ReplayRecord& record) {
                                                            return record.message_id == minted_id;
                                                          });
  if (collides) return std::unexpected(Error::LedgerFull);

  if (ledger_.next_sequence == kLastSequence) return std::unexpected(Error::LedgerFull);
  // The last step that can refuse. Everything after it changes the ledger and relies on this plan.
  const auto room = VZ_TRY(room_for(ledger_, message.body.size()));
  if (room.kept < ledger_.messages.size()) {
    std::size_t index = 0;
    // The index walks the plan in step with the list, so the predicate must run once per message,
    // front to back.
    std::erase_if(ledger_.messages, [&room, &index](const AgentMessage&) { return room.evicted[index++]; });
  }
  // Evicting messages did not touch this list, so the planned position is still valid. Erasing
  // before the append keeps the list within kMaxReplayRecords.
  if (room.departed) ledger_.replay_records.erase(ledger_.replay_records.begin() + *room.departed);
  const std::uint64_t sequence = ledger_.next_sequence;
  ledger_.replay_records.push_back(ReplayRecord{message.delivery_key, minted_id, fingerprint, sequence});
  ledger_.messages.push_back(AgentMessage{minted_id, message.delivery_key, sender.profile_id, recipient->profile_id,
                                          std::move(message.body), hop, message.origin_thread_id, sequence,
                                          std::nullopt});
  ledger_.next_sequence = sequence + 1;
  return AgentSendOutcome{disposition, minted_id};
}

// Returns copies, oldest first, with read and unread messages mixed. An empty inbox is a success
// with an empty list.
RouterResult<std::vector<AgentMessage>> AgentMessageRouter::inbox(const AgentMessageParty& caller,
                                                                  const core::Uuid& recipient) const {
  if (!is_recipient(caller, recipient)) return std::unexpected(AgentMessageRouterError::NotRecipient);
  std::vector<AgentMessage> found;
  for (const AgentMessage& message : ledger_.messages) {
    if (message.recipient_profile_id == recipient) found.push_back(message);
  }
  return found;
}

RouterResult<std::vector<AgentMessage>> AgentMessageRouter::unread_inbox(const AgentMessageParty& caller,
                                                                         const core::Uuid& recipient) const {
  if (!is_recipient(caller, recipient)) return std::unexpected(AgentMessageRouterError::NotRecipient);
  std::vector<AgentMessage> found;
  for (const AgentMessage& message : ledger_.messages) {
    if (message.recipient_profile_id == recipient && message.unread()) found.push_back(message);
  }
  return found;
}

// All or nothing: every id is checked before a message changes. Ids already read are accepted but
// not counted, so three ids with one already read return 2.
RouterResult<std::size_t> AgentMessageRouter::mark_read(const AgentMessageParty& caller, const core::Uuid& recipient,
                                                        const std::vector<core::Uuid>& ids) {
  using Error = AgentMessageRouterError;
  if (!is_recipient(caller, recipient)) return std::unexpected(Error::NotRecipient);
  if (ids.empty() || ids.size() > kMaxMarkReadIds) return std::unexpected(Error::InvalidMessageIds);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Looks for the id among those before it, so a duplicate is caught at its second appearance.
    // The cost is quadratic but bounded by kMaxMarkReadIds.
    if (ids[i].is_nil() || std::find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(i), ids[i]) !=
                               ids.begin() + static_cast<std::ptrdiff_t>(i)) {
      return std::unexpected(Error::InvalidMessageIds);
    }
  }
  std::vector<std::size_t> unread;
  for (const core::Uuid& id : ids) {
    auto found = std::find_if(ledger_.messages.begin(), ledger_.messages.end(),
                              [&](const AgentMessage& m) { return m.id == id && m.recipient_profile_id == recipient; });
    // An unknown or evicted id and one addressed to somebody else give the same error, so the
    // caller cannot tell them apart.
    if (found == ledger_.messages.end()) return std::unexpected(Error::NotRecipient);
    if (found->unread()) unread.push_back(static_cast<std::size_t>(found - ledger_.messages.begin()));
  }
  // Repeating a call that already succeeded returns 0 and uses no sequence number.
  if (unread.empty()) return std::size_t{0};
  if (ledger_.next_sequence == kLastSequence) return std::unexpected(Error::LedgerFull);
  // The whole batch shares one number: with next_sequence at 10, each message gets 10 and the next
  // send gets 11.
  const std::uint64_t sequence = ledger_.next_sequence++;
  for (std::size_t index : unread) ledger_.messages[index].read_sequence = sequence;
  // Must follow the loop above, because erasing shifts the saved positions. It may drop messages
  // marked just now, yet they still count in the result.
  trim_read_messages(ledger_, kMaxReadMessages);
  return unread.size();
}

// Removes unread messages as well as read ones and returns how many went. Their replay records
// stay until a later send needs the slot. The callback runs once per message, so a recipient with
// several messages is looked up several times.
std::size_t AgentMessageRouter::drop_messages_of_departed_recipients(
    const std::function<bool(const core::Uuid&)>& exists) {
  return std::erase_if(ledger_.messages, [&exists](const AgentMessage& m) { return !exists(m.recipient_profile_id); });
}

}  // namespace vz::agents
