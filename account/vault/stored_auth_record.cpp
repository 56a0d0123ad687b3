#include "account/vault/stored_auth_record.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>

#include "libs/core/json/json.hpp"
#include "libs/core/json/json_escape.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::account {
namespace {

// --- Writing ----------------------------------------------------------------
//
// The text is written twice with one writer: once into a counter, to learn
// its exact size, then into a buffer of that size, so the buffer holding the
// tokens never grows (a grown buffer would leave an unwiped copy behind).

struct CountingSink {
  std::size_t size = 0;
  void put(std::string_view piece) { size += piece.size(); }
};

struct FillingSink {
  std::uint8_t* at;
  void put(std::string_view piece) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  }
};

template <typename Sink>
class RecordWriter {
 public:
  explicit RecordWriter(Sink& sink) : sink_(sink) {}

  bool ok() const { return ok_; }
  void raw(std::string_view piece) { sink_.put(piece); }
  void key(std::string_view name, bool first) { raw(core::JsonMemberPrefix(name, first).text()); }

  void string(std::string_view text) {
    if (!core::is_valid_utf8(text)) ok_ = false;
    raw("\"");
    std::array<char, 8> scratch{};
    for (std::size_t from = 0; from < text.size();) {
      const std::size_t next = core::next_json_escape(text, from);
      raw(text.substr(from, next - from));
      if (next == text.size()) break;
      raw(core::json_escape_of(static_cast<unsigned char>(text[next]), scratch));
      from = next + 1;
    }
    raw("\"");
  }

  void number(std::uint64_t value) {
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    raw(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
  }

 private:
  Sink& sink_;
  bool ok_ = true;
};

template <typename Sink>
void write_header(RecordWriter<Sink>& out, std::string_view kind, std::uint16_t schema_version, std::uint64_t epoch) {
  out.key("kind", true);
  out.string(kind);
  out.key("schema_version", false);
  out.number(schema_version);
  out.key("epoch", false);
  out.number(epoch);
}

template <typename Sink>
void write_user(RecordWriter<Sink>& out, const domain::AuthUser& user) {
  out.raw("{");
  out.key("id", true);
  out.string(user.id);
  out.key("email", false);
  out.string(user.email);
  if (user.name) {
    out.key("name", false);
    out.string(*user.name);
  }
  out.key("emailVerified", false);
  out.raw(user.email_verified ? "true" : "false");
  out.key("roles", false);
  out.raw("[");
  for (std::size_t i = 0; i < user.roles.size(); ++i) {
    if (i > 0) out.raw(",");
    out.string(user.roles[i]);
  }
  out.raw("]}");
}

template <typename Sink>
bool write_record(Sink& sink, const SessionRecord& record) {
  RecordWriter<Sink> out(sink);
  out.raw("{");
  if (const auto* signed_out = std::get_if<SignedOutRecord>(&record)) {
    write_header(out, "signedOut", signed_out->schema_version, signed_out->epoch);
  } else {
    const ActiveSession& session = std::get<ActiveSession>(record);
    write_header(out, "active", session.schema_version(), session.epoch());
    out.key("user", false);
    write_user(out, session.user());
    out.key("access_token", false);
    out.string(session.tokens().access_token());
    out.key("refresh_token", false);
    out.string(session.tokens().refresh_token());
    out.key("installation_fingerprint", false);
    out.string(session.installation_fingerprint().reveal());
  }
  out.raw("}");
  return out.ok();
}

}  // namespace

std::optional<platform::SecretBytes> encode_auth_record(const SessionRecord& record) {
  CountingSink counter;
  if (!write_record(counter, record)) return std::nullopt;
  if (counter.size == 0 || counter.size > kMaxStoredAuthRecordBytes) return std::nullopt;
  platform::SecretBytes text(core::Bytes(counter.size));
  FillingSink filler{text.writable().data()};
  write_record(filler, record);
  return text;
}

// --- Reading ----------------------------------------------------------------

namespace {

constexpr bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A cursor over the stored text with the JSON grammar the record needs.
// Strings are read into a caller's buffer reserved to their escaped length
// first, so a secret is never copied into a buffer that then grows; strings
// that are only skipped are checked in place and copied nowhere.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  std::size_t position() const { return at_; }
  std::string_view between(std::size_t from, std::size_t to) const { return text_.substr(from, to - from); }

  char peek() {
    while (at_ < text_.size() && json_space(text_[at_])) ++at_;
    return at_ < text_.size() ? text_[at_] : '\0';
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  // Only white space is left.
  bool at_end() {
    peek();
    return at_ == text_.size();
  }

  // A string into `out` (emptied first), or checked only when `out` is null.
  bool string(std::string* out);
  bool unsigned_integer(std::uint64_t& value);
  // Any one value, checked and passed over; nesting is followed without
  // recursion, so no depth can exhaust the stack.
  bool skip_value();
  // The key of a member and its colon.
  bool key(std::string& name) { return string(&name) && eat(':'); }

 private:
  bool escape(std::string* out);
  bool hex4(char32_t& unit);
  bool scalar();
  bool number();
  bool literal(std::string_view word);
  bool after_value(std::string& open);

  std::string_view text_;
  std::size_t at_ = 0;
};

// The end of the string that starts at `from` (its opening quote), or npos;
// plain runs are passed over sixteen bytes at a time.
std::size_t string_end(std::string_view text, std::size_t from) {
  for (std::size_t at = from + 1;;) {
    at = core::next_json_escape(text, at);
    if (at >= text.size()) return std::string_view::npos;
    if (text[at] == '"') return at;
    at += text[at] == '\\' ? 2 : 1;  // a control byte is the reader's to refuse
  }
}

bool JsonCursor::string(std::string* out) {
  if (peek() != '"') return false;
  const std::size_t end = string_end(text_, at_);
  if (end == std::string_view::npos) return false;
  if (out != nullptr) {
    out->clear();
    out->reserve(end - at_);  // the unescaped text is never longer
  }
  ++at_;
  while (at_ < end) {
    const std::size_t next = std::min(core::next_json_escape(text_, at_), end);
    const std::string_view run = text_.substr(at_, next - at_);
    if (!core::is_valid_utf8(run)) return false;
    if (out != nullptr) out->append(run);
    at_ = next;
    if (at_ == end) break;
    if (text_[at_] != '\\' || !escape(out)) return false;  // a raw control byte, or a bad escape
  }
  at_ = end + 1;
  return true;
}

bool JsonCursor::hex4(char32_t& unit) {
  if (at_ + 4 > text_.size()) return false;
  auto bytes = core::hex_decode(text_.substr(at_, 4));
  if (!bytes) return false;
  at_ += 4;
  unit = static_cast<char32_t>(((*bytes)[0] << 8) | (*bytes)[1]);
  return true;
}

// At a backslash: one escape, appended to `out` when there is one. A lone
// surrogate is refused, as the JSON library refuses it.
bool JsonCursor::escape(std::string* out) {
  ++at_;
  if (at_ >= text_.size()) return false;
  const char c = text_[at_++];
  static constexpr std::string_view kFrom = "\"\\/bfnrt";
  static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
  if (const std::size_t simple = kFrom.find(c); simple != std::string_view::npos) {
    if (out != nullptr) out->push_back(kTo[simple]);
    return true;
  }
  char32_t unit = 0;
  if (c != 'u' || !hex4(unit)) return false;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    char32_t low = 0;
    if (text_.substr(at_, 2) != "\\u") return false;
    at_ += 2;
    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  if (out != nullptr) core::append_utf8(*out, unit);
  return true;
}

// A JSON integer without sign, fraction or exponent that fits 64 bits.
bool JsonCursor::unsigned_integer(std::uint64_t& value) {
  const char first = peek();
  if (first < '0' || first > '9') return false;
  const char* begin = text_.data() + at_;
  const char* end = text_.data() + text_.size();
  const auto [stop, error] = std::from_chars(begin, end, value);
  if (error != std::errc{}) return false;
  if (first == '0' && stop - begin > 1) return false;  // a leading zero
  at_ += static_cast<std::size_t>(stop - begin);
  const char next = at_ < text_.size() ? text_[at_] : '\0';
  return next != '.' && next != 'e' && next != 'E';
}

bool JsonCursor::literal(std::string_view word) {
  if (text_.substr(at_, word.size()) != word) return false;
  at_ += word.size();
  return true;
}

bool JsonCursor::number() {
  const auto digit = [this] { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; };
  const auto digits = [&] {
    if (!digit()) return false;
    while (digit()) ++at_;
    return true;
  };
  if (at_ < text_.size() && text_[at_] == '-') ++at_;
  if (at_ < text_.size() && text_[at_] == '0') {
    ++at_;
  } else if (!digits()) {
    return false;
  }
  if (at_ < text_.size() && text_[at_] == '.' && (++at_, !digits())) return false;
  if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
    ++at_;
    if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
    if (!digits()) return false;
  }
  return true;
}

bool JsonCursor::scalar() {
  switch (peek()) {
    case '"':
      return string(nullptr);
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    default:
      return number();
  }
}

// After a value inside the open containers: closes what ends here; true
// when another value is due (a comma was read, with the key of a member),
// false with `open` emptied when the outermost value is complete, and
// false with `open` left when the text is broken.
bool JsonCursor::after_value(std::string& open) {
  std::string ignored;
  while (!open.empty()) {
    if (eat(',')) return open.back() == ']' || key(ignored);
    if (!eat(open.back())) return false;
    open.pop_back();
  }
  return false;
}

bool JsonCursor::skip_value() {
  std::string open;  // the closing brackets of the containers entered
  std::string ignored;
  for (;;) {
    const char c = peek();
    if (c == '{' || c == '[') {
      ++at_;
      const char close = c == '{' ? '}' : ']';
      if (!eat(close)) {
        open.push_back(close);
        if (close == '}' && !key(ignored)) return false;
        continue;
      }
    } else if (!scalar()) {
      return false;
    }
    if (!after_value(open)) return open.empty();
  }
}

// --- The record ---------------------------------------------------------------

// The members of one record as read, before its kind is applied. The
// secrets wipe themselves on every path.
struct RecordMembers {
  std::optional<std::string> kind;
  std::optional<std::uint64_t> schema_version;
  std::optional<std::uint64_t> epoch;
  std::optional<std::string_view> user;  // the object's text
  std::optional<core::SecretText> access_token;
  std::optional<core::SecretText> refresh_token;
  std::optional<core::SecretText> installation_fingerprint;

  bool has_session_members() const { return user || access_token || refresh_token || installation_fingerprint; }
};

bool read_secret(JsonCursor& in, std::optional<core::SecretText>& slot) {
  if (slot) return false;  // given twice
  slot.emplace();
  return in.string(&slot->buffer());
}

bool read_number(JsonCursor& in, std::optional<std::uint64_t>& slot, std::uint64_t max) {
  std::uint64_t value = 0;
  if (slot || !in.unsigned_integer(value) || value > max) return false;
  slot = value;
  return true;
}

bool read_user_text(JsonCursor& in, std::optional<std::string_view>& slot) {
  if (slot || in.peek() != '{') return false;
  const std::size_t from = in.position();
  if (!in.skip_value()) return false;
  slot = in.between(from, in.position());
  return true;
}

bool read_member(JsonCursor& in, std::string_view name, RecordMembers& members) {
  if (name == "kind") {
    if (members.kind) return false;
    members.kind.emplace();
    return in.string(&*members.kind);
  }
  if (name == "schema_version") return read_number(in, members.schema_version, UINT16_MAX);
  if (name == "epoch") return read_number(in, members.epoch, UINT64_MAX);
  if (name == "user") return read_user_text(in, members.user);
  if (name == "access_token") return read_secret(in, members.access_token);
  if (name == "refresh_token") return read_secret(in, members.refresh_token);
  if (name == "installation_fingerprint") return read_secret(in, members.installation_fingerprint);
  return false;  // a key of neither kind
}

// Step one of decoding: the whole text as one record object.
std::optional<RecordMembers> read_members(std::string_view text) {
  JsonCursor in(text);
  RecordMembers members;
  if (!in.eat('{')) return std::nullopt;
  if (!in.eat('}')) {
    std::string name;
    do {
      if (!in.key(name) || !read_member(in, name, members)) return std::nullopt;
    } while (in.eat(','));
    if (!in.eat('}')) return std::nullopt;
  }
  if (!in.at_end()) return std::nullopt;
  return members;
}

std::optional<ActiveSession> active_session(RecordMembers& members) {
  if (!members.user || !members.access_token || !members.refresh_token || !members.installation_fingerprint) {
    return std::nullopt;
  }
  if (members.schema_version != kAuthRecordSchemaVersion || members.epoch == 0) return std::nullopt;
  auto user_json = core::parse_json(*members.user, {.max_bytes = kMaxStoredAuthRecordBytes});
  if (!user_json) return std::nullopt;
  auto user = domain::read_auth_user(*user_json);
  if (!user) return std::nullopt;
  auto tokens = SessionTokens::create(user->id, std::move(*members.access_token), std::move(*members.refresh_token));
  if (!tokens) return std::nullopt;
  auto fingerprint = InstallationFingerprint::create(std::move(*members.installation_fingerprint));
  if (!fingerprint) return std::nullopt;
  auto session = ActiveSession::restore(kAuthRecordSchemaVersion, *members.epoch, std::move(*user),
                                        std::move(*tokens), std::move(*fingerprint));
  if (!session) return std::nullopt;
  return std::move(*session);
}

std::optional<SessionRecord> usable_record(RecordMembers& members) {
  if (!members.kind || !members.schema_version || !members.epoch) return std::nullopt;
  if (*members.kind == "signedOut") {
    const SignedOutRecord record{.epoch = *members.epoch,
                                 .schema_version = static_cast<std::uint16_t>(*members.schema_version)};
    if (members.has_session_members() || !record.valid()) return std::nullopt;
    return SessionRecord(record);
  }
  if (*members.kind != "active") return std::nullopt;
  auto session = active_session(members);
  if (!session) return std::nullopt;
  return SessionRecord(std::move(*session));
}

// Step four: only the top-level "schema_version" is looked at; every other
// member is passed over whatever it holds.
UnusableAuthRecord probe_schema_version(std::string_view text) {
  constexpr auto reset = UnusableAuthRecord::ResetAllowed;
  JsonCursor in(text);
  std::optional<std::uint64_t> version;
  if (!in.eat('{')) return reset;
  if (!in.eat('}')) {
    std::string name;
    do {
      if (!in.key(name)) return reset;
      const bool read = name == "schema_version" ? read_number(in, version, UINT64_MAX) : in.skip_value();
      if (!read) return reset;
    } while (in.eat(','));
    if (!in.eat('}')) return reset;
  }
  if (!in.at_end() || !version) return reset;
  return *version >= 2 ? UnusableAuthRecord::Keep : reset;
}

}  // namespace

std::expected<SessionRecord, UnusableAuthRecord> decode_auth_record(std::string_view text) {
  if (auto members = read_members(text)) {
    if (auto record = usable_record(*members)) return std::move(*record);
  }
  return std::unexpected(probe_schema_version(text));
}

}  // namespace vz::account
