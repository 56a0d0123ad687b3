// The stored form of the mail ledger, one compact JSON object:
//
//   {"schema_version":1,"next_sequence":N,"messages":[...],"replay_records":[...]}
//
// a message as {"id","delivery_key","sender_profile_id",
// "recipient_profile_id","body","hop","origin_thread_id","created_sequence",
// "read_sequence"} (the two optional ones written as null when absent) and
// a replay record as {"delivery_key","message_id","fingerprint" (32 byte
// values),"created_sequence"}. Members are written in exactly that order,
// UUIDs as 36 lower-case hyphenated characters, so a ledger always writes
// the same bytes.

#include <string>
#include <utility>

#include "agents/mail/agent_message_router.hpp"
#include "libs/core/json.hpp"

namespace vz::agents {

namespace {

// The reader accepts this number alone, so raising it makes snapshots stored under the old number
// unreadable unless the reader learns both.
constexpr std::uint16_t kSnapshotSchemaVersion = 1;
// Snapshot object, array, record, fingerprint: no deeper.
constexpr std::size_t kSnapshotDepth = 4;

// Hyphenated hexadecimal text holds nothing that JSON escapes, so the quotes are enough.
void append_uuid(std::string& out, const core::Uuid& id) {
  out += '"';
  out += id.to_string();
  out += '"';
}

// Writes the punctuation by hand to hold the member order. read_message refuses unknown members,
// so a member added here must be added there too.
void append_message(std::string& out, const AgentMessage& message) {
  out += "{\"id\":";
  append_uuid(out, message.id);
  out += ",\"delivery_key\":";
  append_uuid(out, message.delivery_key);
  out += ",\"sender_profile_id\":";
  append_uuid(out, message.sender_profile_id);
  out += ",\"recipient_profile_id\":";
  append_uuid(out, message.recipient_profile_id);
  out += ",\"body\":";
  // Escapes as the JSON writer does; a body that is not UTF-8 throws.
  out += core::Json(message.body).dump();
  out += ",\"hop\":";
  out += std::to_string(message.hop);
  out += ",\"origin_thread_id\":";
  if (message.origin_thread_id) {
    append_uuid(out, *message.origin_thread_id);
  } else {
    // The member is written even when there is no thread; read_message takes null back as absent.
    out += "null";
  }
  out += ",\"created_sequence\":";
  out += std::to_string(message.created_sequence);
  out += ",\"read_sequence\":";
  out += message.read_sequence ? std::to_string(*message.read_sequence) : std::string("null");
  out += '}';
}

void append_replay_record(std::string& out, const ReplayRecord& record) {
  out += "{\"delivery_key\":";
  append_uuid(out, record.delivery_key);
  out += ",\"message_id\":";
  append_uuid(out, record.message_id);
  out += ",\"fingerprint\":[";
  // Numbers are written without padding, so the bytes 0, 7 and 255 become 0,7,255.
  for (std::size_t i = 0; i < record.fingerprint.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(record.fingerprint[i]);
  }
  out += "],\"created_sequence\":";
  out += std::to_string(record.created_sequence);
  out += '}';
}

// The type is checked first, because taking a string reference from another kind of value is an
// error.
std::optional<core::Uuid> snapshot_uuid(const core::Json& value) {
  if (!value.is_string()) return std::nullopt;
  return core::Uuid::parse(value.get_ref<const std::string&>());
}

// Gives none both for a missing member and for a malformed one. Either way the reader is told too,
// so its finish call fails as well.
std::optional<core::Uuid> required_uuid(core::JsonObjectReader& reader, std::string_view name) {
  const core::Json* value = reader.member(name);
  if (value == nullptr) {
    reader.fail(name, "missing field");
    return std::nullopt;
  }
  auto id = snapshot_uuid(*value);
  if (!id) reader.fail(name, "invalid uuid");
  return id;
}

// Reads all members first and judges them together at the end. Until then the message may hold
// placeholder values from failed reads, and it is returned only once the whole object has passed.
std::optional<AgentMessage> read_message(const core::Json& value) {
  if (!value.is_object()) return std::nullopt;
  core::JsonObjectReader reader(value);
  AgentMessage message;
  const auto id = required_uuid(reader, "id");
  const auto delivery_key = required_uuid(reader, "delivery_key");
  const auto sender = required_uuid(reader, "sender_profile_id");
  const auto recipient = required_uuid(reader, "recipient_profile_id");
  message.body = reader.string("body");
  message.hop = reader.integer_as<std::uint8_t>("hop");
  // A missing member and null both mean no origin thread. Any other value must be a UUID, or the
  // whole message is refused rather than losing its origin.
  if (const core::Json* origin = reader.member("origin_thread_id"); origin != nullptr && !origin->is_null()) {
    message.origin_thread_id = snapshot_uuid(*origin);
    if (!message.origin_thread_id) return std::nullopt;
  }
  message.created_sequence = reader.unsigned_integer("created_sequence");
  message.read_sequence = reader.optional_unsigned_integer("read_sequence");
  // The four ids are dereferenced only below this check; testing them here is what makes that
  // valid.
  if (!reader.finish(core::UnknownMembers::Refuse) || !id || !delivery_key || !sender || !recipient) {
    return std::nullopt;
  }
  message.id = *id;
  message.delivery_key = *delivery_key;
  message.sender_profile_id = *sender;
  message.recipient_profile_id = *recipient;
  return message;
}

// Demanding the exact length first keeps the index below inside the fixed array.
std::optional<MessageFingerprint> read_fingerprint(const core::Json* value) {
  if (value == nullptr || !value->is_array() || value->size() != MessageFingerprint{}.size()) return std::nullopt;
  MessageFingerprint fingerprint{};
  std::size_t index = 0;
  for (const core::Json& byte : *value) {
    // Negative numbers and fractions are not unsigned and are refused. The range is tested before
    // the cast, which would otherwise turn 256 into 0.
    if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) return std::nullopt;
    fingerprint[index++] = static_cast<std::uint8_t>(byte.get<std::uint64_t>());
  }
  return fingerprint;
}

std::optional<ReplayRecord> read_replay_record(const core::Json& value) {
  if (!value.is_object()) return std::nullopt;
  core::JsonObjectReader reader(value);
  const auto delivery_key = required_uuid(reader, "delivery_key");
  const auto message_id = required_uuid(reader, "message_id");
  // A missing member arrives as a null pointer and gives none. The reader is not told of a bad
  // fingerprint, so the check below has to test it separately.
  const auto fingerprint = read_fingerprint(reader.member("fingerprint"));
  const std::uint64_t created = reader.unsigned_integer("created_sequence");
  if (!reader.finish(core::UnknownMembers::Refuse) || !delivery_key || !message_id || !fingerprint) {
    return std::nullopt;
  }
  return ReplayRecord{*delivery_key, *message_id, *fingerprint, created};
}

}  // namespace

// Writes the ledger in its stored order and leaves it unchanged. An error comes back without any
// part of the text.
RouterResult<std::string> AgentMessageRouter::snapshot_json() const {
  std::string out;
  try {
    // An estimate to spare regrowth, not a limit: 10 messages with 1,000 body bytes in all and 5
    // replay records reserve 128 + 2,000 + 3,200 + 1,200 = 6,528 bytes. It stands inside the try,
    // so a failed allocation becomes an error value too.
    out.reserve(128 + ledger_.body_bytes() * 2 + ledger_.messages.size() * 320 +
                ledger_.replay_records.size() * 240);
    out += "{\"schema_version\":1,\"next_sequence\":";
    out += std::to_string(ledger_.next_sequence);
    out += ",\"messages\":[";
    for (std::size_t i = 0; i < ledger_.messages.size(); ++i) {
      if (i > 0) out += ',';
      append_message(out, ledger_.messages[i]);
    }
    out += "],\"replay_records\":[";
    for (std::size_t i = 0; i < ledger_.replay_records.size(); ++i) {
      if (i > 0) out += ',';
      append_replay_record(out, ledger_.replay_records[i]);
    }
    out += "]}";
  } catch (const std::exception&) {
    // A body that is not UTF-8 ends here, and the half-written text is dropped.
    return std::unexpected(AgentMessageRouterError::SnapshotEncoding);
  }
  // The reader parses under the same byte limit, so a larger text could be written but not read
  // back. A text of exactly the limit passes.
  if (out.size() > kMaxSnapshotBytes) return std::unexpected(AgentMessageRouterError::SnapshotTooLarge);
  return out;
}

std::optional<AgentMessageLedger> read_agent_message_snapshot(std::string_view text) {
  // Size and depth are bounded during parsing, before any member is looked at.
  auto parsed = core::parse_json(text, {.max_bytes = kMaxSnapshotBytes, .max_depth = kSnapshotDepth});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  core::JsonObjectReader reader(*parsed);
  const auto version = reader.integer_as<std::uint16_t>("schema_version");
  AgentMessageLedger ledger;
  ledger.next_sequence = reader.unsigned_integer("next_sequence");
  const core::Json* messages = reader.array("messages");
  const core::Json* records = reader.array("replay_records");
  // The two array pointers and the numbers read above count only once finish has succeeded, so
  // this must stay ahead of their first use.
  if (!reader.finish(core::UnknownMembers::Refuse) || version != kSnapshotSchemaVersion) return std::nullopt;
  // Counts past the limits are refused before anything is copied.
  if (messages->size() > kMaxLedgerMessages || records->size() > kMaxReplayRecords) return std::nullopt;
  ledger.messages.reserve(messages->size());
  for (const core::Json& value : *messages) {
    auto message = read_message(value);
    // One bad entry refuses the whole snapshot; a ledger with gaps is not returned.
    if (!message) return std::nullopt;
    ledger.messages.push_back(std::move(*message));
  }
  ledger.replay_records.reserve(records->size());
  for (const core::Json& value : *records) {
    auto record = read_replay_record(value);
    if (!record) return std::nullopt;
    // Entries keep the order of the text, so writing the ledger again gives the same sequence.
    ledger.replay_records.push_back(*record);
  }
  // The form is settled here; how values relate, such as next_sequence to the created_sequence of
  // a message, is not examined.
  return ledger;
}

}  // namespace vz::agents
