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

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "chat/mail/agent_message_router.hpp"
#include "chat/mail/agent_message_snapshot.hpp"
#include "chat/service/views/chat_payload_json.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::agents {

namespace {

using chat::append_json_integer;
using chat::append_json_optional_uuid;
using chat::append_json_uuid;

constexpr std::uint16_t kSnapshotSchemaVersion = 1;
// Snapshot object, array, record, fingerprint: no deeper.
constexpr std::size_t kSnapshotDepth = 4;

constexpr char kHexDigits[] = "0123456789abcdef";

// The length of the well-formed UTF-8 sequence at `at`, or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  const auto byte = [&text](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : static_cast<unsigned char>(0);
  };
  const auto continuation = [](unsigned char b, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return b >= low && b <= high;
  };
  const unsigned char lead = byte(at);
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(byte(at + 1)) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return continuation(byte(at + 1), low, high) && continuation(byte(at + 2)) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return continuation(byte(at + 1), low, high) && continuation(byte(at + 2)) && continuation(byte(at + 3)) ? 4 : 0;
  }
  return 0;
}

// How many bytes from `at` on are printable ASCII other than the quote and
// the backslash: the bytes a JSON string holds as they stand. Eight at a
// time while it can.
std::size_t plain_ascii_run(std::string_view text, std::size_t at) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  const auto has_byte_below = [](std::uint64_t word, std::uint8_t bound) {
    return (word - kOnes * bound) & ~word & kHighs;
  };
  const auto has_byte_equal = [&has_byte_below](std::uint64_t word, std::uint8_t value) {
    return has_byte_below(word ^ (kOnes * value), 1);
  };
  const std::size_t start = at;
  while (at + 8 <= text.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + at, 8);
    if ((word & kHighs) != 0 || has_byte_below(word, 0x20) != 0 || has_byte_equal(word, '"') != 0 ||
        has_byte_equal(word, '\\') != 0) {
      break;
    }
    at += 8;
  }
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') break;
    ++at;
  }
  return at - start;
}

// The body as the JSON writer escapes it: the quote, the backslash and the
// control characters below U+0020 (the five short forms, the rest as
// \u00xx in lower case); everything else as it stands. Not UTF-8 throws,
// as the writer does.
void append_body(std::string& out, std::string_view body) {
  out += '"';
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t run = plain_ascii_run(body, at);
    out.append(body, at, run);
    at += run;
    if (at == body.size()) break;
    const auto byte = static_cast<unsigned char>(body[at]);
    if (byte >= 0x80) {
      const std::size_t length = utf8_sequence_length(body, at);
      if (length == 0) throw std::invalid_argument("a message body is not UTF-8");
      out.append(body, at, length);
      at += length;
      continue;
    }
    ++at;
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHexDigits[byte >> 4];
        out += kHexDigits[byte & 0x0F];
    }
  }
  out += '"';
}

void append_message(std::string& out, const AgentMessage& message) {
  out += "{\"id\":";
  append_json_uuid(out, message.id);
  out += ",\"delivery_key\":";
  append_json_uuid(out, message.delivery_key);
  out += ",\"sender_profile_id\":";
  append_json_uuid(out, message.sender_profile_id);
  out += ",\"recipient_profile_id\":";
  append_json_uuid(out, message.recipient_profile_id);
  out += ",\"body\":";
  append_body(out, message.body);
  out += ",\"hop\":";
  append_json_integer(out, message.hop);
  out += ",\"origin_thread_id\":";
  append_json_optional_uuid(out, message.origin_thread_id);
  out += ",\"created_sequence\":";
  append_json_integer(out, message.created_sequence);
  out += ",\"read_sequence\":";
  if (message.read_sequence) {
    append_json_integer(out, *message.read_sequence);
  } else {
    out += "null";
  }
  out += '}';
}

void append_replay_record(std::string& out, const ReplayRecord& record) {
  out += "{\"delivery_key\":";
  append_json_uuid(out, record.delivery_key);
  out += ",\"message_id\":";
  append_json_uuid(out, record.message_id);
  // The 32 byte values and their commas in one piece.
  char fingerprint[2 + 4 * std::tuple_size_v<MessageFingerprint>];
  char* at = fingerprint;
  *at++ = '[';
  for (std::size_t i = 0; i < record.fingerprint.size(); ++i) {
    if (i > 0) *at++ = ',';
    const unsigned value = record.fingerprint[i];
    if (value >= 100) *at++ = static_cast<char>('0' + value / 100);
    if (value >= 10) *at++ = static_cast<char>('0' + value / 10 % 10);
    *at++ = static_cast<char>('0' + value % 10);
  }
  *at++ = ']';
  out += ",\"fingerprint\":";
  out.append(fingerprint, static_cast<std::size_t>(at - fingerprint));
  out += ",\"created_sequence\":";
  append_json_integer(out, record.created_sequence);
  out += '}';
}

std::optional<core::Uuid> snapshot_uuid(const core::Json& value) {
  if (!value.is_string()) return std::nullopt;
  return core::Uuid::parse(value.get_ref<const std::string&>());
}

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
  if (const core::Json* origin = reader.member("origin_thread_id"); origin != nullptr && !origin->is_null()) {
    message.origin_thread_id = snapshot_uuid(*origin);
    if (!message.origin_thread_id) return std::nullopt;
  }
  message.created_sequence = reader.unsigned_integer("created_sequence");
  message.read_sequence = reader.optional_unsigned_integer("read_sequence");
  if (!reader.finish(core::UnknownMembers::Refuse) || !id || !delivery_key || !sender || !recipient) {
    return std::nullopt;
  }
  message.id = *id;
  message.delivery_key = *delivery_key;
  message.sender_profile_id = *sender;
  message.recipient_profile_id = *recipient;
  return message;
}

std::optional<MessageFingerprint> read_fingerprint(const core::Json* value) {
  if (value == nullptr || !value->is_array() || value->size() != MessageFingerprint{}.size()) return std::nullopt;
  MessageFingerprint fingerprint{};
  std::size_t index = 0;
  for (const core::Json& byte : *value) {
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
  const auto fingerprint = read_fingerprint(reader.member("fingerprint"));
  const std::uint64_t created = reader.unsigned_integer("created_sequence");
  if (!reader.finish(core::UnknownMembers::Refuse) || !delivery_key || !message_id || !fingerprint) {
    return std::nullopt;
  }
  return ReplayRecord{*delivery_key, *message_id, *fingerprint, created};
}

}  // namespace

namespace {

using snapshot_readers::KeptLedger;
using snapshot_readers::TextSpan;

// The pieces of a kept ledger's text to copy from: an entry being written
// that equals one of `kept` (found by its sequence, asked in sequence
// order as a ledger keeps its entries; any other order only finds less)
// writes the same bytes as that one wrote, which lie at its span of
// `text`.
template <typename Entry>
class KeptPieces {
 public:
  KeptPieces(std::string_view text, const std::vector<Entry>& kept, const std::vector<TextSpan>& spans)
      : text_(text), kept_(spans.size() == kept.size() ? &kept : nullptr), spans_(spans) {}

  // The bytes `entry` writes, when a kept entry equal to it has them.
  std::optional<std::string_view> of(const Entry& entry) {
    if (kept_ == nullptr) return std::nullopt;
    while (next_ < kept_->size() && (*kept_)[next_].created_sequence < entry.created_sequence) ++next_;
    if (next_ == kept_->size() || !((*kept_)[next_] == entry)) return std::nullopt;
    return text_.substr(spans_[next_].at, spans_[next_].size);
  }

 private:
  std::string_view text_;
  const std::vector<Entry>* kept_;
  const std::vector<TextSpan>& spans_;
  std::size_t next_ = 0;
};

// Writes each entry, or copies its bytes from the kept text, and notes
// where it lies in `out`.
template <typename Entry, typename Write>
void append_entries(std::string& out, const std::vector<Entry>& entries, KeptPieces<Entry> kept, Write write,
                    std::vector<TextSpan>& spans) {
  spans.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    const std::size_t at = out.size();
    if (const std::optional<std::string_view> piece = kept.of(entries[i])) {
      out.append(*piece);
    } else {
      write(out, entries[i]);
    }
    spans.push_back(TextSpan{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(out.size() - at)});
  }
}

}  // namespace

RouterResult<std::string> AgentMessageRouter::snapshot_json() const {
  std::string out = snapshot_readers::snapshot_buffer();
  const std::shared_ptr<const KeptLedger> kept = snapshot_readers::last_kept();
  const std::string_view kept_text = kept ? std::string_view(kept->text) : std::string_view();
  static const AgentMessageLedger kNothingKept;
  const AgentMessageLedger& kept_ledger = kept ? kept->ledger : kNothingKept;
  static const std::vector<TextSpan> kNoSpans;
  std::vector<TextSpan> message_spans;
  std::vector<TextSpan> record_spans;
  try {
    out.reserve(128 + ledger_.body_bytes() * 2 + ledger_.messages.size() * 320 + ledger_.replay_records.size() * 240);
    out += "{\"schema_version\":1,\"next_sequence\":";
    append_json_integer(out, ledger_.next_sequence);
    out += ",\"messages\":[";
    append_entries(out, ledger_.messages,
                   KeptPieces<AgentMessage>(kept_text, kept_ledger.messages, kept ? kept->message_spans : kNoSpans),
                   append_message, message_spans);
    out += "],\"replay_records\":[";
    append_entries(
        out, ledger_.replay_records,
        KeptPieces<ReplayRecord>(kept_text, kept_ledger.replay_records, kept ? kept->record_spans : kNoSpans),
        append_replay_record, record_spans);
    out += "]}";
  } catch (const std::exception&) {
    return std::unexpected(AgentMessageRouterError::SnapshotEncoding);
  }
  if (out.size() > kMaxSnapshotBytes) return std::unexpected(AgentMessageRouterError::SnapshotTooLarge);
  snapshot_readers::note_written(out, std::move(message_spans), std::move(record_spans));
  return out;
}

std::optional<AgentMessageLedger> snapshot_readers::read_any_form(std::string_view text) {
  auto parsed = core::parse_json(text, {.max_bytes = kMaxSnapshotBytes, .max_depth = kSnapshotDepth});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  core::JsonObjectReader reader(*parsed);
  const auto version = reader.integer_as<std::uint16_t>("schema_version");
  AgentMessageLedger ledger;
  ledger.next_sequence = reader.unsigned_integer("next_sequence");
  const core::Json* messages = reader.array("messages");
  const core::Json* records = reader.array("replay_records");
  if (!reader.finish(core::UnknownMembers::Refuse) || version != kSnapshotSchemaVersion) return std::nullopt;
  // Counts past the limits are refused before anything is copied.
  if (messages->size() > kMaxLedgerMessages || records->size() > kMaxReplayRecords) return std::nullopt;
  ledger.messages.reserve(messages->size());
  for (const core::Json& value : *messages) {
    auto message = read_message(value);
    if (!message) return std::nullopt;
    ledger.messages.push_back(std::move(*message));
  }
  ledger.replay_records.reserve(records->size());
  for (const core::Json& value : *records) {
    auto record = read_replay_record(value);
    if (!record) return std::nullopt;
    ledger.replay_records.push_back(*record);
  }
  return ledger;
}

namespace {

// A cursor over the written form: the members in the writer's order, no
// white space, integers as plain digits, UUIDs and bodies as strings. Any
// step that meets something else fails, and the whole text goes to the
// strict reader.
class WrittenForm {
 public:
  explicit WrittenForm(std::string_view text) : text_(text) {}

  bool literal(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }
  bool next_is(char c) const { return at_ < text_.size() && text_[at_] == c; }
  bool at_end() const { return at_ == text_.size(); }

  // Digits without a leading zero, within 64 bits.
  bool unsigned_integer(std::uint64_t& value) {
    const std::size_t start = at_;
    value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      const auto digit = static_cast<std::uint64_t>(text_[at_] - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
      value = value * 10 + digit;
      ++at_;
    }
    return at_ > start && (at_ - start == 1 || text_[start] != '0');
  }
  bool optional_unsigned_integer(std::optional<std::uint64_t>& value) {
    if (literal("null")) {
      value.reset();
      return true;
    }
    std::uint64_t read = 0;
    if (!unsigned_integer(read)) return false;
    value = read;
    return true;
  }

  bool uuid(core::Uuid& id) {
    if (!literal("\"")) return false;
    if (canonical_uuid(id)) return true;
    const std::size_t end = text_.find('"', at_);
    if (end == std::string_view::npos) return false;
    auto parsed = core::Uuid::parse(text_.substr(at_, end - at_));
    if (!parsed || text_.substr(at_, end - at_).find('\\') != std::string_view::npos) return false;
    id = *parsed;
    at_ = end + 1;
    return true;
  }
  bool optional_uuid(std::optional<core::Uuid>& id) {
    if (literal("null")) {
      id.reset();
      return true;
    }
    core::Uuid read;
    if (!uuid(read)) return false;
    id = read;
    return true;
  }

  // A string of well-formed UTF-8 with the short escapes and \u escapes
  // outside the surrogates; anything else is left to the strict reader.
  bool string(std::string& out) {
    if (!literal("\"")) return false;
    out.clear();
    std::size_t plain = at_;
    while (at_ < text_.size()) {
      const auto byte = static_cast<unsigned char>(text_[at_]);
      if (byte == '"') {
        out.append(text_, plain, at_ - plain);
        ++at_;
        return true;
      }
      if (byte < 0x20) return false;
      if (byte < 0x80 && byte != '\\') {
        at_ += std::max<std::size_t>(1, plain_ascii_run(text_, at_));
        continue;
      }
      if (byte >= 0x80) {
        const std::size_t length = utf8_sequence_length(text_, at_);
        if (length == 0) return false;
        at_ += length;
        continue;
      }
      out.append(text_, plain, at_ - plain);
      if (!escape(out)) return false;
      plain = at_;
    }
    return false;
  }

 private:
  // 36 lower-case hyphenated hex digits and the closing quote, the form the
  // writer gives, decoded in place; anything else goes to Uuid::parse.
  bool canonical_uuid(core::Uuid& id) {
    if (at_ + 37 > text_.size() || text_[at_ + 36] != '"') return false;
    const std::optional<core::Uuid> parsed = core::Uuid::parse_canonical(text_.substr(at_, 36));
    if (!parsed) return false;
    id = *parsed;
    at_ += 37;
    return true;
  }

  bool escape(std::string& out) {
    if (at_ + 1 >= text_.size()) return false;
    const char kind = text_[at_ + 1];
    at_ += 2;
    switch (kind) {
      case '"':
      case '\\':
      case '/':
        out += kind;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    const int unit = core::hex_quad_value(text_.substr(at_));
    if (unit < 0) return false;
    at_ += 4;
    const auto scalar = static_cast<char32_t>(unit);
    if (scalar >= 0xD800 && scalar <= 0xDFFF) return false;
    core::append_utf8(out, scalar);
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

bool read_written_message(WrittenForm& form, AgentMessage& message) {
  std::uint64_t hop = 0;
  if (!form.literal("{\"id\":") || !form.uuid(message.id) || !form.literal(",\"delivery_key\":") ||
      !form.uuid(message.delivery_key) || !form.literal(",\"sender_profile_id\":") ||
      !form.uuid(message.sender_profile_id) || !form.literal(",\"recipient_profile_id\":") ||
      !form.uuid(message.recipient_profile_id) || !form.literal(",\"body\":") || !form.string(message.body) ||
      !form.literal(",\"hop\":") || !form.unsigned_integer(hop) || hop > 255 ||
      !form.literal(",\"origin_thread_id\":") || !form.optional_uuid(message.origin_thread_id) ||
      !form.literal(",\"created_sequence\":") || !form.unsigned_integer(message.created_sequence) ||
      !form.literal(",\"read_sequence\":") || !form.optional_unsigned_integer(message.read_sequence) ||
      !form.literal("}")) {
    return false;
  }
  message.hop = static_cast<std::uint8_t>(hop);
  return true;
}

bool read_written_record(WrittenForm& form, ReplayRecord& record) {
  if (!form.literal("{\"delivery_key\":") || !form.uuid(record.delivery_key) || !form.literal(",\"message_id\":") ||
      !form.uuid(record.message_id) || !form.literal(",\"fingerprint\":[")) {
    return false;
  }
  for (std::size_t i = 0; i < record.fingerprint.size(); ++i) {
    std::uint64_t byte = 0;
    if ((i > 0 && !form.literal(",")) || !form.unsigned_integer(byte) || byte > 255) return false;
    record.fingerprint[i] = static_cast<std::uint8_t>(byte);
  }
  return form.literal("],\"created_sequence\":") && form.unsigned_integer(record.created_sequence) && form.literal("}");
}

}  // namespace

std::optional<AgentMessageLedger> snapshot_readers::read_written_form(std::string_view text) {
  if (text.size() > kMaxSnapshotBytes) return std::nullopt;
  WrittenForm form(text);
  AgentMessageLedger ledger;
  if (!form.literal("{\"schema_version\":1,\"next_sequence\":") || !form.unsigned_integer(ledger.next_sequence) ||
      !form.literal(",\"messages\":[")) {
    return std::nullopt;
  }
  while (!form.next_is(']')) {
    if (ledger.messages.size() == kMaxLedgerMessages) return std::nullopt;
    if (!ledger.messages.empty() && !form.literal(",")) return std::nullopt;
    if (!read_written_message(form, ledger.messages.emplace_back())) return std::nullopt;
  }
  if (!form.literal("],\"replay_records\":[")) return std::nullopt;
  while (!form.next_is(']')) {
    if (ledger.replay_records.size() == kMaxReplayRecords) return std::nullopt;
    if (!ledger.replay_records.empty() && !form.literal(",")) return std::nullopt;
    if (!read_written_record(form, ledger.replay_records.emplace_back())) return std::nullopt;
  }
  if (!form.literal("]}") || !form.at_end()) return std::nullopt;
  return ledger;
}

std::optional<AgentMessageLedger> read_agent_message_snapshot(std::string_view text) {
  if (auto ledger = snapshot_readers::read_written_form(text)) return ledger;
  return snapshot_readers::read_any_form(text);
}

namespace {

// The last ledger that passed read_checked, with the bytes and the rules
// it passed. Entries are never changed once made, so a reader copies out
// of one without holding the lock.
using CheckedSnapshot = snapshot_readers::KeptLedger;

// A ledger is kept from the second time its bytes pass in a row: the
// bytes of a ledger that every operation changes are read once and never
// copied, while a ledger that stays (inboxes, wakes) is kept from its
// second reading on. `seen` is a hash of the last text that passed.
//
// `spare` is the text of an entry that nothing held any more when it was
// replaced: the next snapshot is written into it, as large as a snapshot
// already, where a fresh buffer of that size would first have every page
// of it faulted in.
//
// `written` is where the last snapshot written put its entries, with the
// address and length of that text: a save that keeps the very string
// (moved, not copied: its bytes stay where they were written) keeps them.
struct WrittenSpans {
  const char* data = nullptr;
  std::size_t size = 0;
  std::vector<snapshot_readers::TextSpan> messages;
  std::vector<snapshot_readers::TextSpan> records;
};

struct CheckedSnapshotCache {
  std::mutex mutex;
  std::shared_ptr<CheckedSnapshot> last;
  std::optional<std::pair<std::size_t, std::size_t>> seen;  // hash, length
  std::string spare;
  WrittenSpans written;
};

CheckedSnapshotCache& checked_snapshot_cache() {
  static CheckedSnapshotCache cache;
  return cache;
}

// Whether each span starts `opening` and the entry's id, with the spans
// one after the other from `from`, a comma between: in the written form a
// quote inside a string is escaped, so `{"` only ever opens an object.
template <typename Entry, typename Id>
bool spans_tile(std::string_view text, std::size_t& from, const std::vector<Entry>& entries,
                const std::vector<snapshot_readers::TextSpan>& spans, std::string_view opening, Id id) {
  if (spans.size() != entries.size()) return false;
  std::string quoted;
  quoted.reserve(38);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const snapshot_readers::TextSpan& span = spans[i];
    if (span.at != from || span.size < opening.size() + 38 || text.size() - span.at < span.size) return false;
    quoted.clear();
    append_json_uuid(quoted, id(entries[i]));
    if (text.substr(span.at, opening.size()) != opening || text.substr(span.at + opening.size(), 38) != quoted ||
        text[span.at + span.size - 1] != '}') {
      return false;
    }
    from = span.at + span.size + (i + 1 < spans.size() ? 1 : 0);
    if (i + 1 < spans.size() && (from > text.size() || text[from - 1] != ',')) return false;
  }
  return true;
}

// Whether the spans noted for a text are where its ledger's entries lie
// (a text that only happens to sit where the noted one was is refused).
bool spans_fit(std::string_view text, const AgentMessageLedger& ledger,
               const std::vector<snapshot_readers::TextSpan>& messages,
               const std::vector<snapshot_readers::TextSpan>& records) {
  constexpr std::string_view kMessagesOpen = ",\"messages\":[";
  constexpr std::string_view kRecordsOpen = "],\"replay_records\":[";
  std::size_t from = text.find(kMessagesOpen);
  if (from == std::string_view::npos) return false;
  from += kMessagesOpen.size();
  if (!spans_tile(text, from, ledger.messages, messages,
                  "{\"id\":", [](const AgentMessage& message) { return message.id; })) {
    return false;
  }
  if (text.substr(from, kRecordsOpen.size()) != kRecordsOpen) return false;
  from += kRecordsOpen.size();
  if (!spans_tile(text, from, ledger.replay_records, records,
                  "{\"delivery_key\":", [](const ReplayRecord& record) { return record.delivery_key; })) {
    return false;
  }
  return text.substr(from) == "]}";
}

void replace_last(CheckedSnapshotCache& cache, std::shared_ptr<CheckedSnapshot> next) {
  std::lock_guard lock(cache.mutex);
  std::swap(cache.last, next);
  // Copies are taken under the lock only, so a count of one is the cache's
  // own, and no one else can reach the entry.
  if (next && next.use_count() == 1) cache.spare = std::move(next->text);
}

}  // namespace

std::shared_ptr<const snapshot_readers::KeptLedger> snapshot_readers::last_kept() {
  CheckedSnapshotCache& cache = checked_snapshot_cache();
  std::lock_guard lock(cache.mutex);
  return cache.last;
}

void snapshot_readers::note_written(const std::string& text, std::vector<TextSpan> messages,
                                    std::vector<TextSpan> records) {
  CheckedSnapshotCache& cache = checked_snapshot_cache();
  std::lock_guard lock(cache.mutex);
  cache.written = WrittenSpans{text.data(), text.size(), std::move(messages), std::move(records)};
}

std::string snapshot_readers::snapshot_buffer() {
  CheckedSnapshotCache& cache = checked_snapshot_cache();
  std::string buffer;
  std::lock_guard lock(cache.mutex);
  std::swap(buffer, cache.spare);
  buffer.clear();
  return buffer;
}

std::optional<AgentMessageLedger> snapshot_readers::read_checked(std::string_view text, LedgerRules rules) {
  CheckedSnapshotCache& cache = checked_snapshot_cache();
  std::shared_ptr<const CheckedSnapshot> last;
  {
    std::lock_guard lock(cache.mutex);
    last = cache.last;
  }
  if (last && last->rules != rules) last.reset();
  if (last && last->text == text) return last->ledger;
  std::optional<AgentMessageLedger> ledger = read_agent_message_snapshot(text);
  if (!ledger || !rules(*ledger, last ? &last->ledger : nullptr)) return std::nullopt;
  const std::pair<std::size_t, std::size_t> seen{std::hash<std::string_view>{}(text), text.size()};
  {
    std::lock_guard lock(cache.mutex);
    const bool again = cache.seen == seen;
    cache.seen = seen;
    if (!again) return ledger;
  }
  // A hash that merely collides only keeps a ledger early: a kept ledger is
  // handed out for its exact bytes alone.
  auto checked = std::make_shared<CheckedSnapshot>(CheckedSnapshot{std::string(text), rules, *ledger, {}, {}});
  last.reset();
  replace_last(cache, std::move(checked));
  return ledger;
}

std::shared_ptr<const snapshot_readers::KeptLedger> snapshot_readers::kept_ledger(LedgerRules rules) {
  CheckedSnapshotCache& cache = checked_snapshot_cache();
  std::lock_guard lock(cache.mutex);
  if (!cache.last || cache.last->rules != rules) return nullptr;
  return cache.last;
}

void snapshot_readers::remember_checked(std::string text, AgentMessageLedger ledger, LedgerRules rules) {
  CheckedSnapshotCache& cache = checked_snapshot_cache();
  std::shared_ptr<const CheckedSnapshot> last;
  {
    std::lock_guard lock(cache.mutex);
    last = cache.last;
  }
  if (!rules(ledger, last && last->rules == rules ? &last->ledger : nullptr)) return;
  std::vector<TextSpan> message_spans;
  std::vector<TextSpan> record_spans;
  {
    std::lock_guard lock(cache.mutex);
    WrittenSpans& written = cache.written;
    if (written.data == text.data() && written.size == text.size() &&
        spans_fit(text, ledger, written.messages, written.records)) {
      message_spans = std::move(written.messages);
      record_spans = std::move(written.records);
    }
    written = WrittenSpans{};
  }
  auto checked = std::make_shared<CheckedSnapshot>(
      CheckedSnapshot{std::move(text), rules, std::move(ledger), std::move(message_spans), std::move(record_spans)});
  last.reset();
  replace_last(cache, std::move(checked));
}

}  // namespace vz::agents
