/*
 * Turns JSON values into compact text, piece by piece, through a sink that may refuse any piece.
 * write_compact_json walks a value and recurses through write_object and write_member, while
 * JsonObjectWriter builds one object from separate calls; both send their strings through
 * write_json_string. A refusal travels back as false and ends the writing, so the sink may be left
 * with the beginning of a text. Strings are gathered in a local buffer that is flushed before the
 * next piece is written, which keeps the pieces in order.
 */
#include "libs/core/json/json_sink.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/core/json/json_escape.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::core {
namespace {

// Collects small pieces and hands them to the sink in large ones, so that
// a text full of escapes costs one sink call per few kilobytes.
class Staging {
 public:
  explicit Staging(JsonSink& sink) : sink_(sink) {}

  bool append(std::string_view bytes) {
    if (!ok_) return false;
    if (bytes.size() > sizeof buffer_ - used_) {
      // The staged bytes must leave before the new ones to keep the order. With 8190 bytes used, a
      // 5-byte piece does not fit in the 2 left, so the buffer is flushed and the piece starts at
      // offset 0.
      ok_ = flush();
      if (!ok_) return false;
      // A long run goes out as it is.
      if (bytes.size() >= sizeof buffer_) return ok_ = sink_.write(bytes);
    }
    std::memcpy(buffer_ + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return true;
  }

  // There is no flush on destruction, so the user of this class has to call this last or lose the
  // staged tail.
  bool flush() {
    if (!ok_ || used_ == 0) return ok_;
    ok_ = sink_.write(std::string_view(buffer_, used_));
    used_ = 0;
    return ok_;
  }

 private:
  JsonSink& sink_;
  char buffer_[8192];
  std::size_t used_ = 0;
  // Once false it stays false, and no later piece reaches the sink.
  bool ok_ = true;
};

// A well-formed string with its quotes: runs of plain bytes between the
// bytes that need an escape go out whole.
bool write_escaped(std::string_view text, JsonSink& sink) {
  std::array<char, 8> scratch{};
  Staging out(sink);
  const char* data = text.data();
  const std::size_t n = text.size();
  if (!out.append("\"")) return false;
  std::size_t run = 0;
  while (run < n) {
    // For a"b the first pass finds 1, sends a and the escape, and goes on from 2; the second finds
    // 3, the end, sends b and stops. Neighbouring escapes leave an empty run, which is skipped.
    const std::size_t at = next_json_escape(text, run);
    if (at > run && !out.append(std::string_view(data + run, at - run))) return false;
    if (at == n) break;
    if (!out.append(json_escape_of(static_cast<unsigned char>(data[at]), scratch))) return false;
    run = at + 1;
  }
  return out.append("\"") && out.flush();
}

template <typename Integer>
bool write_integer(Integer value, JsonSink& sink) {
  std::array<char, 24> digits{};
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  (void)error;  // 24 digits hold every 64-bit value
  // to_chars adds no terminator, so the length comes from the end pointer.
  return sink.write(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

}  // namespace

bool CountingWriter::write(std::string_view bytes) {
  // The first test keeps the subtraction from wrapping below zero. With limit 10 and count 8, a
  // 3-byte piece is refused because 8 > 7, while a 2-byte piece still fits.
  if (bytes.size() > limit_ || count_ > limit_ - bytes.size()) {
    exceeded_ = true;
    return false;
  }
  count_ += bytes.size();
  return true;
}

JsonObjectWriter::JsonObjectWriter(JsonSink& sink) : sink_(sink), ok_(sink.write("{")) {}

// Writes everything that comes before a member's value; the caller must write the value next, and
// only if this returns true. Names are not compared, so a repeated name is written twice.
bool JsonObjectWriter::key(std::string_view name) {
  if (!ok_) return false;
  // The size test has to hold before a JsonMemberPrefix is built, because its constructor does not
  // check the length. Names with bytes from 0x80 up take the slower way, where their UTF-8 is
  // checked.
  const bool plain = JsonMemberPrefix::fits(name) && next_json_escape(name, 0) == name.size() &&
                     std::ranges::all_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (plain) {
    ok_ = sink_.write(JsonMemberPrefix(name, first_).text());
  } else {
    ok_ = (first_ || sink_.write(",")) && write_json_string(name, sink_) && sink_.write(":");
  }
  first_ = false;
  return ok_;
}

JsonObjectWriter& JsonObjectWriter::text(std::string_view name, std::string_view value) {
  if (key(name)) ok_ = write_json_string(value, sink_);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::optional_text(std::string_view name, const std::optional<std::string>& value) {
  // An empty optional still writes its member, as null, rather than leaving it out.
  return value ? text(name, *value) : null(name);
}

JsonObjectWriter& JsonObjectWriter::uuid(std::string_view name, const Uuid& value) {
  return text(name, value.to_string());
}

JsonObjectWriter& JsonObjectWriter::optional_uuid(std::string_view name, const std::optional<Uuid>& value) {
  return value ? uuid(name, *value) : null(name);
}

JsonObjectWriter& JsonObjectWriter::integer(std::string_view name, std::int64_t value) {
  if (key(name)) ok_ = write_integer(value, sink_);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::unsigned_integer(std::string_view name, std::uint64_t value) {
  if (key(name)) ok_ = write_integer(value, sink_);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::boolean(std::string_view name, bool value) {
  if (key(name)) ok_ = sink_.write(value ? "true" : "false");
  return *this;
}

JsonObjectWriter& JsonObjectWriter::null(std::string_view name) {
  if (key(name)) ok_ = sink_.write("null");
  return *this;
}

JsonObjectWriter& JsonObjectWriter::json(std::string_view name, const Json& value) {
  if (key(name)) ok_ = write_compact_json(value, sink_);
  return *this;
}

// Call this once, after the last member; nothing else writes the closing brace.
bool JsonObjectWriter::close() {
  if (ok_) ok_ = sink_.write("}");
  return ok_;
}

bool write_json_string(std::string_view text, JsonSink& sink) {
  // write_escaped copies bytes from 0x80 up as they are, so malformed text must be caught here.
  if (!is_valid_utf8(text)) {
    // A stray byte: nlohmann's replacement rules, for this string alone.
    return sink.write(write_json(Json(std::string(text))));
  }
  return write_escaped(text, sink);
}

namespace {

bool write_member(const std::string& name, const Json& value, bool first, JsonSink& sink, MemberOrder order) {
  return (first || sink.write(",")) && write_json_string(name, sink) && sink.write(":") &&
         write_compact_json(value, sink, order);
}

bool write_object(const Json& value, JsonSink& sink, MemberOrder order) {
  if (!sink.write("{")) return false;
  bool first = true;
  if (order == MemberOrder::AsInserted) {
    for (auto member = value.begin(); member != value.end(); ++member) {
      if (!write_member(member.key(), member.value(), first, sink, order)) return false;
      first = false;
    }
    return sink.write("}");
  }
  // Names compare as std::string does, byte by byte as unsigned values, which
  // is also the order of the code points they spell.
  std::vector<const Json::object_t::value_type*> members;
  // Sorting pointers leaves the value itself unchanged and copies no member: {"b":1,"a":2} goes
  // out as {"a":2,"b":1}.
  members.reserve(value.size());
  for (const auto& member : value.get_ref<const Json::object_t&>()) members.push_back(&member);
  std::ranges::sort(members, [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* member : members) {
    if (!write_member(member->first, member->second, first, sink, order)) return false;
    first = false;
  }
  return sink.write("}");
}

}  // namespace

bool write_compact_json(const Json& value, JsonSink& sink, MemberOrder order) {
  switch (value.type()) {
    case Json::value_t::null:
      return sink.write("null");
    case Json::value_t::boolean:
      return sink.write(value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
      return write_integer(value.get<std::int64_t>(), sink);
    // Kept apart from the signed case, since 18446744073709551615 read as a signed 64-bit value
    // would come out as -1.
    case Json::value_t::number_unsigned:
      return write_integer(value.get<std::uint64_t>(), sink);
    case Json::value_t::string:
      return write_json_string(value.get_ref<const std::string&>(), sink);
    case Json::value_t::array: {
      if (!sink.write("[")) return false;
      bool first = true;
      for (const Json& element : value) {
        if (!first && !sink.write(",")) return false;
        first = false;
        // The order is handed down, so objects inside arrays are sorted too when ByName is asked
        // for.
        if (!write_compact_json(element, sink, order)) return false;
      }
      return sink.write("]");
    }
    case Json::value_t::object:
      return write_object(value, sink, order);
    default:
      // Floats (nlohmann's shortest round-trip digits) and anything rarer.
      return sink.write(write_json(value));
  }
}

std::string write_sorted_json(const Json& value) {
  std::string text;
  StringSink sink(text);
  // The result can be ignored because a StringSink never refuses a piece.
  write_compact_json(value, sink, MemberOrder::ByName);
  return text;
}

}  // namespace vz::core
