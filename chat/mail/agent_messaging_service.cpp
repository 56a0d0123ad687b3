/*
 * Loads the agents' message ledger from its stored snapshot, checks it against the ledger's rules
 * and wraps it in a router that does the work. A marking operation holds the ledger lock while it
 * loads, changes the router in memory and saves under the revision it read; if that revision has
 * moved, it starts again from a fresh load. A ledger that fails its checks is set aside by
 * load_router and replaced with an empty one. After a save, the ledger and its text are handed to
 * the snapshot readers, so that a later send can recognise the same bytes and skip parsing. Inbox
 * pages take no lock, and the remaining functions are helpers for error codes, digests and text.
 */
#include "chat/mail/agent_messaging_service.hpp"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "chat/mail/agent_message_snapshot.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/agents/agent_tool_context.hpp"
#include "persistence/row_helpers.hpp"

namespace vz::agents {

namespace {

using persistence::AgentMessageLedgerRecord;

// 29 ASCII characters; the message fingerprint has a label of its own.
constexpr std::string_view kSendDigestLabel = "velmora-agent-send-digest-v01";
// The label is hashed into each send digest, so any edit to it, even of the same length, changes
// every digest computed afterwards.
static_assert(kSendDigestLabel.size() == 29);

// Bounds each retry loop by itself. The marking loops call load_router, which has a loop of its
// own under the same limit, so one marking may read the ledger up to nine times.
constexpr int kReadMarkAttempts = 3;

// Running totals for one pass over a ledger's messages. Unread messages are counted by sender
// alone, whoever the recipients are.
struct LedgerTally {
  std::size_t read = 0;
  std::size_t body_bytes = 0;
  std::vector<std::pair<core::Uuid, std::size_t>> unread_by_sender;

  // Counts the message before judging it, so the limit itself is still allowed: with a limit of 3,
  // a sender's third unread message gives 3 <= 3 and passes, the fourth fails. A sender's first
  // message passes without a comparison.
  bool count_unread(const core::Uuid& sender) {
    auto found = std::find_if(unread_by_sender.begin(), unread_by_sender.end(),
                              [&sender](const auto& entry) { return entry.first == sender; });
    if (found == unread_by_sender.end()) {
      unread_by_sender.emplace_back(sender, 1);
      return true;
    }
    return ++found->second <= kMaxUnreadPerSender;
  }
};

// Whether trimming would leave the body as it is: only its first and last
// characters can be white space that trimming removes. A body that is not
// UTF-8 fails the body limits anyway.
bool body_is_trimmed(std::string_view body) {
  // An empty body has no last byte, and size() - 1 below would wrap round. Whether an empty body
  // is acceptable is left to the body limits.
  if (body.empty()) return true;
  const core::Utf8Step first = core::decode_utf8(body, 0);
  if (first.well_formed && core::is_white_space(first.scalar)) return false;
  // Steps back over continuation bytes to the start of the last character, three at most, since a
  // UTF-8 character has no more than four bytes. A body ending in the ideographic space E3 80 80
  // steps over both 80 bytes and stops at E3.
  std::size_t last = body.size() - 1;
  while (last > 0 && body.size() - last < 4 && (static_cast<unsigned char>(body[last]) & 0xC0) == 0x80) --last;
  const core::Utf8Step final_step = core::decode_utf8(body, last);
  // The decoded character must reach exactly to the end of the body; otherwise the last bytes are
  // not one whole character and say nothing about trimming.
  return !(final_step.well_formed && last + final_step.length == body.size() &&
           core::is_white_space(final_step.scalar));
}

// Checks what one message can show by itself, plus its place after the message before it. Limits
// that span messages are left to messages_keep_rules.
bool message_keeps_rules(const AgentMessage& message, std::uint64_t previous_sequence) {
  if (message.id.is_nil() || message.delivery_key.is_nil() || message.sender_profile_id.is_nil() ||
      message.recipient_profile_id.is_nil() || message.sender_profile_id == message.recipient_profile_id) {
    return false;
  }
  if (message.origin_thread_id && message.origin_thread_id->is_nil()) return false;
  if (message.hop < 1 || message.hop > kMaxMessageHop) return false;
  // Strictly increasing sequences rule out repeats and give the order that the fingerprint lookup
  // and the inbox cursor depend on. The first message is compared with 0, so a sequence of 0 fails
  // too.
  if (message.created_sequence <= previous_sequence) return false;
  if (!body_is_trimmed(message.body)) return false;
  if (!message_body_within_limits(message.body)) return false;
  // Reading comes after creation and has a sequence of its own: a message created at 7 may be read
  // at 8, but not at 7.
  return !message.read_sequence || *message.read_sequence > message.created_sequence;
}

// A UUID's bytes as two words, for sorting: two integer compares where
// the byte arrays' order calls memcmp, a few thousand times a check. Only
// equality and lookups are asked of the order, so any consistent one does.
struct IdKey {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  friend auto operator<=>(const IdKey&, const IdKey&) = default;
};

// The words take the machine's own byte order, so sorting by them need not follow the order of the
// UUIDs' text, and the keys are fit for checks in memory but not for storage.
IdKey id_key(const core::Uuid& id) {
  IdKey key;
  std::memcpy(&key.first, id.bytes().data(), sizeof key.first);
  std::memcpy(&key.second, id.bytes().data() + sizeof key.first, sizeof key.second);
  return key;
}

// Whether no two of `ids` are equal (sorts them).
bool all_distinct(std::vector<IdKey>& ids) {
  std::sort(ids.begin(), ids.end());
  // Sorting has brought equal ids together, so looking at neighbours is enough. An empty list or a
  // single id counts as distinct.
  return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

// Every rule fails the ledger whole, so which of two broken rules is found
// first does not matter: ids and keys are checked for repeats once all
// are gathered.
bool messages_keep_rules(const AgentMessageLedger& ledger) {
  LedgerTally tally;
  std::vector<IdKey> ids;
  std::vector<IdKey> keys;
  ids.reserve(ledger.messages.size());
  keys.reserve(ledger.messages.size());
  std::uint64_t previous = 0;
  for (const AgentMessage& message : ledger.messages) {
    if (!message_keeps_rules(message, previous)) return false;
    previous = message.created_sequence;
    ids.push_back(id_key(message.id));
    keys.push_back(id_key(message.delivery_key));
    tally.body_bytes += message.body.size();
    // Tested as the sum grows, so an oversized ledger is given up at the message that crosses the
    // limit and the total never runs far past it.
    if (tally.body_bytes > kMaxLedgerBodyBytes) return false;
    if (message.read_sequence) {
      ++tally.read;
    } else if (!tally.count_unread(message.sender_profile_id)) {
      return false;
    }
  }
  // Ids and delivery keys are checked as two separate sets, so a message id that equals some
  // delivery key is no failure.
  return tally.read <= kMaxReadMessages && all_distinct(ids) && all_distinct(keys);
}

// Every field that goes into the fingerprint has to be compared here or by the caller, which
// compares sequence and id. A field left out would let a changed message pass with its old
// fingerprint.
bool same_fingerprint_inputs(const AgentMessage& a, const AgentMessage& b) {
  return a.sender_profile_id == b.sender_profile_id && a.recipient_profile_id == b.recipient_profile_id &&
         a.hop == b.hop && a.origin_thread_id == b.origin_thread_id && a.body == b.body;
}

// The fingerprints of a ledger that kept the rules: each message's is its
// replay record's. A message of another ledger with the same sequence, id
// and fingerprinted contents has the same fingerprint, so only the new
// messages of a ledger are hashed. Asked in sequence order.
class KnownFingerprints {
 public:
  // Walks messages and replay records side by side, both in sequence order, skipping records whose
  // message is gone. It keeps pointers into the ledger, which must therefore outlive this object
  // unchanged. With no kept ledger nothing is known, and each message is hashed.
  explicit KnownFingerprints(const AgentMessageLedger* kept) {
    if (kept == nullptr) return;
    known_.reserve(kept->messages.size());
    auto record = kept->replay_records.begin();
    for (const AgentMessage& message : kept->messages) {
      while (record != kept->replay_records.end() && record->created_sequence < message.created_sequence) ++record;
      if (record == kept->replay_records.end()) break;
      if (record->created_sequence == message.created_sequence) known_.emplace_back(&message, &record->fingerprint);
    }
  }

  // The cursor moves forward only. With 3, 5 and 9 known, asking for 5 skips 3 and stays at 5;
  // asking for 4 after that finds no match and hashes the message, which is slower but gives the
  // right answer.
  MessageFingerprint of(const AgentMessage& message) {
    while (next_ < known_.size() && known_[next_].first->created_sequence < message.created_sequence) ++next_;
    if (next_ < known_.size()) {
      const AgentMessage& known = *known_[next_].first;
      // The contents are compared as well as the sequence and id, so a message whose body was
      // altered in the stored bytes is hashed afresh and then fails against its record.
      if (known.created_sequence == message.created_sequence && known.id == message.id &&
          same_fingerprint_inputs(known, message)) {
        return *known_[next_].second;
      }
    }
    return message_fingerprint(message);
  }

 private:
  std::vector<std::pair<const AgentMessage*, const MessageFingerprint*>> known_;
  std::size_t next_ = 0;
};

// Checks the records among themselves, then requires each message to have a record under its
// delivery key that agrees on id, sequence and fingerprint. The reverse is not required: a record
// may outlive its message, so a delivery key can still be recognised once the message has gone.
bool replay_records_keep_rules(const AgentMessageLedger& ledger, const AgentMessageLedger* kept_before) {
  // The records by delivery key, for the messages to find theirs.
  std::vector<std::pair<IdKey, const ReplayRecord*>> keys;
  std::vector<IdKey> ids;
  keys.reserve(ledger.replay_records.size());
  ids.reserve(ledger.replay_records.size());
  std::uint64_t previous = 0;
  for (const ReplayRecord& record : ledger.replay_records) {
    if (record.delivery_key.is_nil() || record.message_id.is_nil() || record.created_sequence <= previous) {
      return false;
    }
    previous = record.created_sequence;
    keys.emplace_back(id_key(record.delivery_key), &record);
    ids.push_back(id_key(record.message_id));
  }
  // Compares the key alone, which is why the search value further down can carry a null record
  // pointer.
  const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(keys.begin(), keys.end(), by_key);
  const auto same_key = [](const auto& a, const auto& b) { return a.first == b.first; };
  if (std::adjacent_find(keys.begin(), keys.end(), same_key) != keys.end() || !all_distinct(ids)) return false;
  // Needs the messages in rising sequence order, which messages_keep_rules has established by the
  // time this runs.
  KnownFingerprints known(kept_before);
  for (const AgentMessage& message : ledger.messages) {
    const std::pair<IdKey, const ReplayRecord*> wanted{id_key(message.delivery_key), nullptr};
    auto found = std::lower_bound(keys.begin(), keys.end(), wanted, by_key);
    // lower_bound gives the first key not less than the wanted one, which may be a different,
    // larger key, so equality is tested before the record is used.
    const ReplayRecord* record = found == keys.end() || found->first != wanted.first ? nullptr : found->second;
    if (record == nullptr || record->message_id != message.id || record->created_sequence != message.created_sequence ||
        record->fingerprint != known.of(message)) {
      return false;
    }
  }
  return true;
}

// The next sequence must lie above every number already used, or a new message could repeat one.
// With a message created at 4 and read at 9 and a record at 7, it must be at least 10. Read
// sequences follow no order, so all messages are scanned.
bool sequences_below_next(const AgentMessageLedger& ledger) {
  std::uint64_t largest = 0;
  for (const AgentMessage& message : ledger.messages) {
    largest = std::max({largest, message.created_sequence, message.read_sequence.value_or(0)});
  }
  for (const ReplayRecord& record : ledger.replay_records) largest = std::max(largest, record.created_sequence);
  return largest < ledger.next_sequence;
}

// The counts are tested first to bound the work of the sorts and hashes. The messages come before
// the replay records because the second check relies on the order the first one proves. A null
// kept_before costs more hashing but does not change the verdict.
bool ledger_keeps_rules(const AgentMessageLedger& ledger, const AgentMessageLedger* kept_before) {
  if (ledger.next_sequence == 0 || ledger.messages.size() > kMaxLedgerMessages ||
      ledger.replay_records.size() > kMaxReplayRecords) {
    return false;
  }
  return messages_keep_rules(ledger) && replay_records_keep_rules(ledger, kept_before) && sequences_below_next(ledger);
}

void hash_id(core::Sha256& hasher, const core::Uuid& id) { hasher.update(core::ByteView(id.bytes())); }

// Bytes of multi-byte characters fail whether char is signed or not: as negative values they are
// below 0x20, as unsigned values they are above 0x7F.
bool kept_as_it_stands(char c) { return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n'; }

// Drops control characters other than tab and line feed, and the bidirectional embeddings,
// overrides and isolates, which can make text display in another order than it is stored. A
// carriage return goes too, so CR LF becomes a plain line feed.
bool dropped_by_inbox(char32_t c) {
  if (c < 0x20) return c != U'\t' && c != U'\n';
  return (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// A sender without a profile gets the deleted agent's name. Either name passes through inbox_text,
// so it is filtered and cut like a message body.
std::string sender_name_of(const std::vector<domain::AgentProfile>& profiles, const core::Uuid& sender) {
  auto found = std::find_if(profiles.begin(), profiles.end(),
                            [&sender](const domain::AgentProfile& p) { return p.id == sender; });
  return inbox_text(found == profiles.end() ? kDeletedAgentName : std::string_view(found->name),
                    kInboxSenderNameCharacters);
}

}  // namespace

// One lock for the whole process, created at first use. It has to be held from the load to the
// save; the revision test at the save catches a change made without it.
core::AsyncMutex& message_ledger_lock() {
  static core::AsyncMutex lock;
  return lock;
}

std::string_view code(AgentMessagingError error) {
  switch (error) {
    case AgentMessagingError::Unauthorized:
      return "unauthorized";
    case AgentMessagingError::Unavailable:
      return "unavailable";
    case AgentMessagingError::RecipientUnavailable:
      return "recipient_unavailable";
    case AgentMessagingError::BodyRefused:
      return "body_refused";
    case AgentMessagingError::Conflict:
      return "conflict";
    case AgentMessagingError::Full:
      return "full";
    case AgentMessagingError::HopLimit:
      return "hop_limit";
    case AgentMessagingError::Busy:
      return "busy";
    case AgentMessagingError::Internal:
      return "internal";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets a compiler
  // warn when a new error has no code here.
  return "internal";
}

// Coarser than code(): the nine errors share six answers. A refused body, a full ledger and the
// hop limit, for example, look alike to the tool's caller.
std::string_view tool_code(AgentMessagingError error) {
  switch (error) {
    case AgentMessagingError::Unauthorized:
      return "invalid_capability";
    case AgentMessagingError::Unavailable:
    case AgentMessagingError::RecipientUnavailable:
      return "capability_unavailable";
    case AgentMessagingError::BodyRefused:
    case AgentMessagingError::Full:
    case AgentMessagingError::HopLimit:
      return "capacity_exceeded";
    case AgentMessagingError::Conflict:
      return "idempotency_conflict";
    case AgentMessagingError::Busy:
      return "revision_conflict";
    case AgentMessagingError::Internal:
      return "internal_error";
  }
  return "internal_error";
}

// Folds the router's reasons into fewer errors, so a caller cannot tell afterwards which limit was
// hit: a rejected body, a sender's backlog, a full ledger and an oversized snapshot all become
// Full.
AgentMessagingError map_router_error(AgentMessageRouterError error) {
  using Router = AgentMessageRouterError;
  switch (error) {
    case Router::MessagingDisabled:
    case Router::SenderNotPermitted:
    case Router::RecipientNotPermitted:
      return AgentMessagingError::Unavailable;
    case Router::RecipientMissing:
    case Router::SelfAddressed:
      return AgentMessagingError::RecipientUnavailable;
    case Router::EmptyBody:
    case Router::SnapshotEncoding:
      return AgentMessagingError::Internal;
    case Router::BodyRejected:
    case Router::SenderBacklog:
    case Router::LedgerFull:
    case Router::SnapshotTooLarge:
      return AgentMessagingError::Full;
    case Router::HopLimit:
      return AgentMessagingError::HopLimit;
    case Router::DeliveryKeyConflict:
      return AgentMessagingError::Conflict;
    case Router::NotRecipient:
    case Router::InvalidMessageIds:
      return AgentMessagingError::Unauthorized;
  }
  return AgentMessagingError::Internal;
}

AgentMessagingError map_messaging_persistence_error(const domain::AppError& error) {
  if (error.kind() != domain::AppErrorKind::InvalidRequest) return AgentMessagingError::Internal;
  const std::string_view sentence = error.sentence();
  // The two full cases are recognised by the wording of the error sentence. Rewording those
  // sentences where they are raised would silently turn Full into Internal.
  const bool full = sentence.find("ledger is full") != std::string_view::npos ||
                    sentence.find("queue is full") != std::string_view::npos;
  return full ? AgentMessagingError::Full : AgentMessagingError::Internal;
}

// A missing record is not an error but a ledger nobody has saved yet, and gives a default router.
// Stored bytes that are empty, too large or break a rule give Internal, which load_router takes as
// damage. The revision travels with the router because the save must name it.
MessagingResult<RestoredRouter> restore_router(const std::optional<AgentMessageLedgerRecord>& record) {
  if (!record) return RestoredRouter{};
  if (record->snapshot.empty() || record->snapshot.size() > kMaxSnapshotBytes) {
    return std::unexpected(AgentMessagingError::Internal);
  }
  std::optional<AgentMessageLedger> ledger = snapshot_readers::read_checked(record->snapshot, ledger_keeps_rules);
  if (!ledger) return std::unexpected(AgentMessagingError::Internal);
  return RestoredRouter{record->revision, AgentMessageRouter(std::move(*ledger))};
}

// To be called only after the save succeeded, with the text made from this same router: later
// loads trust the pair to belong together. The router is emptied by the move and must not be used
// again.
void remember_saved_ledger(std::string snapshot, AgentMessageRouter&& router) {
  snapshot_readers::remember_checked(std::move(snapshot), std::move(router).take_ledger(), ledger_keeps_rules);
}

// Hashes the label, a zero byte, the three ids, the hop, the body's length and the body. Each part
// before the body has a fixed size, so different inputs cannot run together into the same bytes.
// Changing the order or width of a part changes all digests.
std::string send_input_digest(const core::Uuid& sender, const core::Uuid& thread, const core::Uuid& recipient,
                              std::uint8_t hop, std::string_view body) {
  core::Sha256 hasher;
  hasher.update(kSendDigestLabel);
  const std::uint8_t zero = 0;
  hasher.update(core::ByteView(&zero, 1));
  hash_id(hasher, sender);
  hash_id(hasher, thread);
  hash_id(hasher, recipient);
  hasher.update(core::ByteView(&hop, 1));
  std::array<std::uint8_t, 8> length{};
  // Writes the length with its highest byte first, whatever the machine's byte order. For a body
  // of 300 bytes, which is 0x012C, that is six zero bytes, then 01 and 2C.
  for (std::size_t i = 0; i < length.size(); ++i) length[i] = static_cast<std::uint8_t>(body.size() >> (56 - 8 * i));
  hasher.update(core::ByteView(length));
  hasher.update(body);
  const core::Sha256Digest digest = hasher.finish();
  return core::hex_encode(core::ByteView(digest));
}

// Splits the name at hyphens and white space, joins the pieces with single hyphens and lower-cases
// the result. " Data  - Bot " becomes "data-bot", the same as "Data Bot", so different names can
// share one form. A name of separators alone gives an empty string.
std::string normalized_agent_name(std::string_view name) {
  std::string joined;
  std::string piece;
  auto flush = [&joined, &piece] {
    // An empty piece means a separator at the start or right after another one; returning here
    // keeps runs of them from adding hyphens.
    if (piece.empty()) return;
    if (!joined.empty()) joined += '-';
    joined += piece;
    piece.clear();
  };
  core::for_each_scalar(name, [&](char32_t c) {
    if (c == U'-' || core::is_white_space(c)) {
      flush();
    } else {
      core::append_utf8(piece, c);
    }
  });
  // The last piece has no separator after it to flush it.
  flush();
  return core::to_lower_full(joined);
}

// The limit counts characters kept, not bytes, and dropped characters do not use it up. With a
// limit of 5, "ab", U+202E, "cdef" gives "ab", drops the override while the count stays at 2, then
// takes "cde" and stops.
std::string inbox_text(std::string_view text, std::size_t limit) {
  std::string kept;
  kept.reserve(std::min(text.size(), limit));
  std::size_t count = 0;
  for (std::size_t offset = 0; offset < text.size() && count < limit;) {
    // Printable ASCII, tabs and line feeds are kept as they stand, a run at
    // a time.
    std::size_t run = offset;
    while (run < text.size() && run - offset < limit - count && kept_as_it_stands(text[run])) ++run;
    if (run > offset) {
      kept.append(text.substr(offset, run - offset));
      // Each byte in the run is one character, so its length serves as both byte and character
      // count.
      count += run - offset;
      offset = run;
      continue;
    }
    const core::Utf8Step step = core::decode_utf8(text, offset);
    // The loop advances by the decoded length alone, so it relies on decode_utf8 reporting at
    // least one byte for malformed input too.
    offset += step.length;
    if (dropped_by_inbox(step.scalar)) continue;
    core::append_utf8(kept, step.scalar);
    ++count;
  }
  return kept;
}

// Returns a router ready for use or an error. When a damaged ledger cannot be set aside because
// the stored one has changed meanwhile, the new one is read and judged in turn, up to the attempt
// limit.
boost::asio::awaitable<MessagingResult<RestoredRouter>> AgentMessagingService::load_router() const {
  for (int attempt = 0; attempt < kReadMarkAttempts; ++attempt) {
    auto record = co_await persistence::load_agent_message_ledger(persistence_);
    if (!record) co_return std::unexpected(AgentMessagingError::Internal);
    // A missing record restores without error, so where this fails the record exists and may be
    // dereferenced below.
    auto restored = restore_router(*record);
    if (restored) co_return std::move(*restored);
    // Damage is set aside once, under the revision that was read, so a
    // concurrent save is never overwritten.
    const std::string empty = AgentMessageRouter().snapshot_json().value_or("");
    auto quarantined = co_await persistence::quarantine_agent_message_ledger(persistence_, (*record)->revision,
                                                                             (*record)->snapshot, empty);
    if (!quarantined) co_return std::unexpected(AgentMessagingError::Internal);
    if (*quarantined) {
      core::log_warn("agent_message.ledger_quarantined", {{"revision", (*record)->revision}});
      persistence_.database().held_notices().hold(kMessageLedgerRecoveredNotice);
      // Setting the damage aside stores the empty ledger under the next revision, and the caller
      // needs that number for its own save to match.
      co_return RestoredRouter{(*record)->revision + 1, AgentMessageRouter()};
    }
  }
  co_return std::unexpected(AgentMessagingError::Busy);
}

namespace {

// The ledger and the Agents' ids, in one trip to the blocking pool.
struct SendReads {
  persistence::DbResult<persistence::AgentMessageLedgerRead> ledger;
  persistence::DbResult<std::set<core::Uuid>> agents;
};

}  // namespace

boost::asio::awaitable<MessagingResult<RestoredRouter>> AgentMessagingService::load_router_for_send() const {
  // The send saves next, so it reads on the writer, whose cache holds the
  // ledger's pages; the stored bytes are compared with the kept ledger's
  // where they lie, and only bytes of another ledger are copied out.
  const std::shared_ptr<const snapshot_readers::KeptLedger> kept = snapshot_readers::kept_ledger(ledger_keeps_rules);
  // Points into the kept ledger's text. The shared pointer stays in this coroutine's frame across
  // the wait, so the bytes remain valid even if another ledger is remembered in the meantime.
  const std::string_view known = kept ? std::string_view(kept->text) : std::string_view();
  auto reading = persistence_.run([known](const persistence::Database& database) -> persistence::DbResult<SendReads> {
    // Both reads run under one hold of the writer, so a save through it cannot fall between the
    // ledger and the list of agents.
    auto writer = VZ_TRY(database.lock());
    SendReads reads{persistence::load_agent_message_ledger_for_change(*writer, known), {}};
    reads.agents = persistence::load_uuid_column(*writer, "SELECT id FROM agents");
    return reads;
  });
  auto reads = co_await std::move(reading);
  if (!reads || !reads->ledger) co_return std::unexpected(AgentMessagingError::Internal);
  const persistence::AgentMessageLedgerRead& read = *reads->ledger;
  // Known bytes equal the text of a ledger that already passed the checks, so that ledger is
  // copied without parsing. The kept one is shared and const, and the router gets a copy it can
  // change.
  MessagingResult<RestoredRouter> restored =
      read.known ? RestoredRouter{read.record->revision, AgentMessageRouter(kept->ledger)}
                 : restore_router(read.record);
  // Damage: read again the way every operation reads it, which sets it aside.
  if (!restored) restored = co_await load_router();
  if (!restored) co_return std::unexpected(restored.error());
  const auto& agents = reads->agents;
  // A failed read must end the send here: taken for an empty list, it would make every recipient
  // look departed and drop all their mail.
  if (!agents) co_return std::unexpected(AgentMessagingError::Internal);
  // Changes only the router in memory. The stored ledger loses this mail when the send's own save
  // succeeds.
  const std::size_t dropped = restored->router.drop_messages_of_departed_recipients(
      [&agents](const core::Uuid& recipient) { return agents->contains(recipient); });
  if (dropped > 0) core::log_info("agent_message.departed_recipient_mail_dropped", {{"messages", dropped}});
  co_return std::move(*restored);
}

// Marks the given messages as read for an agent acting in its own thread, and returns how many
// changed. The lock is taken before the ownership check and held until the coroutine ends.
boost::asio::awaitable<MessagingResult<std::size_t>> AgentMessagingService::mark_wake_messages_read(
    core::Uuid recipient, core::Uuid thread_id, std::vector<core::Uuid> ids) const {
  auto held = co_await message_ledger_lock().lock();
  auto owned = co_await persistence::validate_agent_tool_context(persistence_, recipient, thread_id);
  if (!owned) co_return std::unexpected(AgentMessagingError::Internal);
  if (!*owned) co_return std::unexpected(AgentMessagingError::Unauthorized);
  for (int attempt = 0; attempt < kReadMarkAttempts; ++attempt) {
    auto restored = co_await load_router();
    if (!restored) co_return std::unexpected(AgentMessagingError::Internal);
    if (recipient.is_nil()) co_return std::unexpected(AgentMessagingError::Unauthorized);
    const AgentMessageParty caller{recipient, true};
    auto marked = restored->router.mark_read(caller, recipient, ids);
    if (!marked) co_return std::unexpected(map_router_error(marked.error()));
    // Nothing changed, so nothing is saved and the revision stays put; repeating a finished call
    // costs no write.
    if (*marked == 0) co_return std::size_t{0};
    auto snapshot = restored->router.snapshot_json();
    if (!snapshot) co_return std::unexpected(map_router_error(snapshot.error()));
    // Runs between the load and the save, the moment at which a competing save makes the revision
    // test fail and the loop go round.
    if (hooks_.before_read_mark_save) hooks_.before_read_mark_save();
    auto saved = co_await persistence::replace_agent_message_read_ledger_if_revision(persistence_, restored->revision,
                                                                                     *snapshot);
    if (!saved) co_return std::unexpected(AgentMessagingError::Internal);
    // False means the ledger was saved by someone else after it was read. The marks made here are
    // thrown away with this router and applied again to the newer ledger.
    if (*saved) {
      remember_saved_ledger(std::move(*snapshot), std::move(restored->router));
      co_return *marked;
    }
  }
  co_return std::unexpected(AgentMessagingError::Busy);
}

// Unlike the marking for a wake, this one first narrows the ids to messages still unread in the
// recipient's inbox. Ids that are already read or belong elsewhere are skipped instead of reaching
// the router.
boost::asio::awaitable<MessagingResult<std::size_t>> AgentMessagingService::mark_undeliverable_messages_read(
    core::Uuid recipient, std::vector<core::Uuid> ids) const {
  if (recipient.is_nil()) co_return std::unexpected(AgentMessagingError::Unauthorized);
  auto held = co_await message_ledger_lock().lock();
  for (int attempt = 0; attempt < kReadMarkAttempts; ++attempt) {
    auto restored = co_await load_router();
    if (!restored) co_return std::unexpected(AgentMessagingError::Internal);
    const AgentMessageParty caller{recipient, true};
    auto unread = restored->router.unread_inbox(caller, recipient);
    if (!unread) co_return std::unexpected(map_router_error(unread.error()));
    std::vector<core::Uuid> still_unread;
    for (const AgentMessage& message : *unread) {
      if (std::find(ids.begin(), ids.end(), message.id) != ids.end()) still_unread.push_back(message.id);
    }
    // Also the way out for an empty id list. With ids A, B and C, where A is read and C is not in
    // this inbox, only B goes on to be marked.
    if (still_unread.empty()) co_return std::size_t{0};
    auto marked = restored->router.mark_read(caller, recipient, still_unread);
    if (!marked) co_return std::unexpected(map_router_error(marked.error()));
    auto snapshot = restored->router.snapshot_json();
    if (!snapshot) co_return std::unexpected(map_router_error(snapshot.error()));
    auto saving =
        persistence::replace_agent_message_read_ledger_if_revision(persistence_, restored->revision, *snapshot);
    auto saved = co_await std::move(saving);
    if (!saved) co_return std::unexpected(AgentMessagingError::Internal);
    if (*saved) {
      remember_saved_ledger(std::move(*snapshot), std::move(restored->router));
      co_return *marked;
    }
  }
  co_return std::unexpected(AgentMessagingError::Busy);
}

namespace {

// What a page reads, in one trip to the blocking pool; each read keeps its
// own result so that they are judged in the page's order.
struct InboxReads {
  persistence::DbResult<std::optional<domain::AgentProfile>> profile;
  persistence::DbResult<std::optional<AgentMessageLedgerRecord>> ledger;
  persistence::DbResult<std::vector<domain::AgentProfile>> profiles;
};

}  // namespace

// Builds one page of a recipient's inbox, newest first. The cursor is a sequence number, not an
// offset, so mail arriving between two requests does not shift the later pages.
boost::asio::awaitable<MessagingResult<AgentInboxPage>> AgentMessagingService::inbox_page(
    core::Uuid recipient, std::optional<std::uint64_t> before) const {
  if (recipient.is_nil()) co_return std::unexpected(AgentMessagingError::Unauthorized);
  auto reading =
      persistence_.run([recipient](const persistence::Database& database) -> persistence::DbResult<InboxReads> {
        InboxReads reads{persistence::load_agent_profile(database, recipient), {}, {}};
        // Without a profile the other two reads are skipped and keep their defaults; the profile
        // checks after the wait return before either is looked at.
        if (reads.profile && *reads.profile) {
          reads.ledger = persistence::load_agent_message_ledger(database);
          reads.profiles = persistence::list_agent_profiles(database);
        }
        return reads;
      });
  auto reads = co_await std::move(reading);
  if (!reads || !reads->profile) co_return std::unexpected(AgentMessagingError::Internal);
  if (!*reads->profile) co_return std::unexpected(AgentMessagingError::RecipientUnavailable);
  if (!reads->ledger) co_return std::unexpected(AgentMessagingError::Internal);
  MessagingResult<RestoredRouter> restored = restore_router(*reads->ledger);
  if (!restored) {
    // Read again the way every operation reads it, which sets damage aside.
    restored = co_await load_router();
    if (!restored) co_return std::unexpected(restored.error());
  }

  // Newest first, below the cursor; one more than a page tells whether
  // another page follows.
  std::vector<const AgentMessage*> newest_first;
  const std::vector<AgentMessage>& messages = restored->router.ledger().messages;
  // The bound lets the list grow to one more than a page. The pointers lead into the restored
  // router's ledger, which must stay unchanged until the entries are built.
  for (auto it = messages.rbegin(); it != messages.rend() && newest_first.size() <= kInboxPageSize; ++it) {
    if (it->recipient_profile_id == recipient && (!before || it->created_sequence < *before)) {
      newest_first.push_back(&*it);
    }
  }
  AgentInboxPage page{recipient, {}, std::nullopt};
  if (newest_first.size() > kInboxPageSize) {
    newest_first.resize(kInboxPageSize);
    // The cursor is the last message shown, and the next page takes what lies strictly below it.
    // With a page size of 3 and sequences 9, 8, 6 and 2, the page shows 9, 8 and 6, the cursor is
    // "6" and the next page begins at 2.
    page.next_cursor = std::to_string(newest_first.back()->created_sequence);
  }
  if (!reads->profiles) co_return std::unexpected(AgentMessagingError::Internal);
  const std::vector<domain::AgentProfile>& profiles = *reads->profiles;
  page.entries.reserve(newest_first.size());
  for (const AgentMessage* message : newest_first) {
    // Names and bodies are filtered as they are copied out, so the ledger keeps the body as it was
    // sent.
    page.entries.push_back(AgentInboxEntry{message->id, sender_name_of(profiles, message->sender_profile_id),
                                           inbox_text(message->body, kMaxMessageBodyCharacters),
                                           message->read_sequence.has_value()});
  }
  co_return page;
}

}  // namespace vz::agents
