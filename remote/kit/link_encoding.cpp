/*
 * Converts between values and their exact wire text: canonical JSON, base64url, UUIDv7 and
 * received JSON. The canonical writer walks a Json tree recursively and appends to one string, and
 * write_canonical undoes the partial text if a value cannot be written. Time and randomness come
 * in as parameters, with overloads that supply the system sources. Secrets pass through
 * read_b64url_secret, which wipes the encoded text it has read.
 */
#include "remote/kit/link_encoding.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "libs/core/clock.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/json_escape.hpp"
#include "libs/core/secret_text.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/uuid.hpp"

namespace vz::remote::kit {
namespace {

using core::Json;

// The canonical writer stops at the first value JSON cannot carry; `out`
// is then cut back by the caller.
class CanonicalWriter {
 public:
  explicit CanonicalWriter(std::string& out) : out_(out) {}

  // Each helper appends its text and returns false at the first value it cannot write. array and
  // object call back into this method, so one false deep inside ends the whole walk.
  bool value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::null:
        out_ += "null";
        return true;
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return true;
      case Json::value_t::number_integer:
        return integer(v.get<std::int64_t>());
      case Json::value_t::number_unsigned:
        return integer(v.get<std::uint64_t>());
      case Json::value_t::number_float:
        return floating(v.get<double>());
      case Json::value_t::string:
        return string(v.get_ref<const std::string&>());
      case Json::value_t::array:
        return array(v);
      case Json::value_t::object:
        return object(v);
      // Neither kind has a JSON text form, so the walk fails rather than inventing one.
      case Json::value_t::binary:
      case Json::value_t::discarded:
        return false;
    }
    return false;
  }

 private:
  template <typename I>
  bool integer(I number) {
    // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters each,
    // so to_chars cannot run out of room and its error code is not read.
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
    out_.append(digits.data(), end);
    return true;
  }

  // nlohmann's shortest round-trip form, which keeps ".0" on whole values.
  bool floating(double number) {
    // JSON has no NaN or infinity, and dump would write null for them, silently changing the
    // value.
    if (!std::isfinite(number)) return false;
    out_ += Json(number).dump();
    return true;
  }

  bool string(std::string_view text) {
    if (!core::is_valid_utf8(text)) return false;
    std::array<char, 8> scratch{};
    out_ += '"';
    std::size_t run = 0;
    // Copies whole stretches of plain text and stops only at characters that need an escape. For
    // a"b it appends a, then the escaped quote, then b; a position equal to the size means no
    // escape is left.
    while (run < text.size()) {
      const std::size_t at = core::next_json_escape(text, run);
      out_.append(text.substr(run, at - run));
      if (at == text.size()) break;
      out_ += core::json_escape_of(static_cast<unsigned char>(text[at]), scratch);
      run = at + 1;
    }
    out_ += '"';
    return true;
  }

  // Elements keep their order and nulls are written, since dropping one would shift the positions
  // after it. Object members are treated differently.
  bool array(const Json& v) {
    out_ += '[';
    bool first = true;
    for (const Json& element : v) {
      if (!first) out_ += ',';
      first = false;
      if (!value(element)) return false;
    }
    out_ += ']';
    return true;
  }

  // std::string compares as unsigned bytes, which for UTF-8 is code point
  // order (a prefix first).
  bool object(const Json& v) {
    // Pointers are sorted instead of members, so no value is copied and the source object keeps
    // its order.
    std::vector<const Json::object_t::value_type*> members;
    members.reserve(v.size());
    for (const auto& member : v.get_ref<const Json::object_t&>()) {
      // A null member is left out, so null and absent give the same text: {"b":1,"a":null} becomes
      // {"b":1}.
      if (!member.second.is_null()) members.push_back(&member);
    }
    std::ranges::sort(members, [](const auto* a, const auto* b) { return a->first < b->first; });
    out_ += '{';
    bool first = true;
    for (const auto* member : members) {
      if (!first) out_ += ',';
      first = false;
      if (!string(member->first)) return false;
      out_ += ':';
      if (!value(member->second)) return false;
    }
    out_ += '}';
    return true;
  }

  // Refers to the caller's string, which must outlive the writer and may hold half a value after a
  // failure.
  std::string& out_;
};

constexpr std::int8_t kNotInAlphabet = -1;

// Built at compile time: A maps to 0, - to 62 and _ to 63, and other bytes stay at -1.
constexpr std::array<std::int8_t, 256> kB64UrlValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(kNotInAlphabet);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (std::size_t i = 0; i < alphabet.size(); ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}();

std::uint64_t unix_ms_of(const core::Clock& clock) {
  // A clock set before 1970 counts as 0; casting a negative number to unsigned would give a huge
  // time.
  const std::int64_t ms = clock.now_unix_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

const core::Clock& system_clock() {
  static const core::SystemClock clock;
  return clock;
}

}  // namespace

std::expected<void, RemoteKitError> write_canonical(const Json& value, std::string& out) {
  // Remembers where this call began, so a failure removes only its own text: a string of 5
  // characters on entry has the same 5 afterwards.
  const std::size_t before = out.size();
  if (CanonicalWriter(out).value(value)) return {};
  out.resize(before);
  return std::unexpected(RemoteKitError::Serialization);
}

std::expected<std::string, RemoteKitError> canonical_text(const Json& value) {
  std::string out;
  VZ_TRY(write_canonical(value, out));
  return out;
}

std::string b64url_encode(core::ByteView bytes) { return core::base64url_encode(bytes); }

bool is_b64url_alphabet(std::string_view text) {
  // The cast matters where char is signed: a byte above 127 would otherwise become a negative
  // index.
  return std::ranges::all_of(text, [](char c) { return kB64UrlValues[static_cast<unsigned char>(c)] != kNotInAlphabet; });
}

std::optional<core::Bytes> b64url_decode(std::string_view text) {
  // One character beyond a multiple of four carries only 6 bits, too few for a byte, so no encoder
  // produces that length.
  if (!is_b64url_alphabet(text) || text.size() % 4 == 1) return std::nullopt;
  core::Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    // held counts the bits waiting in bits. For q80 the values are 42, 60 and 52: after two
    // characters 12 bits are held, AB goes out and 4 remain; the third makes 10, CD goes out and 2
    // remain.
    bits = (bits << 6) | static_cast<std::uint32_t>(kB64UrlValues[static_cast<unsigned char>(c)]);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> held));
      bits &= (1u << held) - 1;
    }
  }
  // The low bits left over in the last character are not looked at.
  return out;
}

std::int64_t unix_now() { return unix_now(system_clock()); }

std::int64_t unix_now(const core::Clock& clock) {
  const std::int64_t ms = clock.now_unix_ms();
  // Whole seconds, rounded down: 1999 ms gives 1.
  return ms < 0 ? 0 : ms / 1000;
}

std::expected<std::string, RemoteKitError> uuidv7() { return uuidv7(system_clock(), system_random()); }

std::expected<std::string, RemoteKitError> uuidv7(const core::Clock& clock, RandomSource& random) {
  return uuidv7_at(unix_ms_of(clock), random);
}

std::expected<std::string, RemoteKitError> uuidv7_at(std::uint64_t unix_ms, RandomSource& random) {
  std::array<std::uint8_t, 10> r{};
  if (!random.fill(r)) return std::unexpected(RemoteKitError::RandomnessUnavailable);
  core::Uuid::ByteArray bytes{};
  // The low 48 bits of the time go first, highest byte leading, so ids from later milliseconds
  // sort later as text.
  for (std::size_t i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(unix_ms >> (8 * (5 - i)));
  // The high four bits are the version, 7, and the low four are random.
  bytes[6] = static_cast<std::uint8_t>(0x70 | (r[0] & 0x0F));
  bytes[7] = r[1];
  // The top two bits are the variant, binary 10, which leaves six random bits.
  bytes[8] = static_cast<std::uint8_t>(0x80 | (r[2] & 0x3F));
  // The seven random bytes not yet used fill positions 9 to 15.
  std::copy(r.begin() + 3, r.end(), bytes.begin() + 9);
  return core::Uuid(bytes).to_string();
}

std::expected<SecretBytes, core::JsonError> read_b64url_secret(const Json& value, const std::string& path) {
  auto text = VZ_TRY(core::codec::read_string(value, path));
  std::optional<core::Bytes> bytes = b64url_decode(text);
  // Wiped before the result is tested, so the encoded secret is cleared on the failing path too.
  // The error names only the path, never the text.
  core::wipe_string(text);
  if (!bytes) return std::unexpected(core::JsonError{path, "invalid base64url"});
  return SecretBytes(std::move(*bytes));
}

Json write_b64url_secret(const SecretBytes& bytes) { return Json(b64url_encode(bytes.view())); }

std::expected<Json, RemoteKitError> parse_received_json(std::string_view text, core::DuplicateMembers duplicates) {
  // The caller chooses how repeated members are handled, while the depth limit is fixed. The
  // parser's own error detail is dropped in favour of one Serialization code.
  auto parsed = core::parse_json(text, {.max_depth = kMaxJsonDepth, .duplicates = duplicates});
  if (!parsed) return std::unexpected(RemoteKitError::Serialization);
  return std::move(*parsed);
}

}  // namespace vz::remote::kit
