/*
 * Turns JSON text into values and back, and compares and reads those values. Text comes in through
 * decode, which checks size and nesting before the parser feeds its events to SortedBuilder;
 * encode writes the compact form that written_members can later split without parsing. The nesting
 * count and the split share string_end, so both agree on where a string stops. The readers member,
 * text_of and non_negative turn a missing or wrongly typed value into null, empty text or nothing
 * instead of failing.
 */
#include "libs/tickets/ticket_json.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "libs/core/crypto.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::tickets {
namespace {

// Builds the value while the parser reads, so that a member given twice is
// refused before it could replace the first one.
class SortedBuilder {
 public:
  // A handler that returns true lets the parser go on; false stops it, and decode then answers
  // with InvalidRequest.
  bool null() { return add(Json(nullptr)); }
  bool boolean(bool value) { return add(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return add(Json(value)); }
  bool string(Json::string_t& value) { return add(Json(std::move(value))); }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // The member's place is made with its name (one look into the object),
  // and its value put there when it comes.
  bool key(Json::string_t& name) {
    // try_emplace leaves an existing member alone and reports it, so the second "id" in
    // {"id":1,"id":2} stops the parse. A new member holds null until place fills it.
    auto [member, inserted] = open_.back()->get_ref<Json::object_t&>().try_emplace(std::move(name));
    if (!inserted) return false;
    member_ = &member->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

  Json take() { return std::move(root_); }

 private:
  // Puts a value where it belongs and returns its final address: the root when nothing is open,
  // the end of an open array, or the slot that key made last in an open object.
  Json* place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    // One slot is enough for nested objects: in {"a":{"b":1},"c":2} the inner object already sits
    // in the slot of "a" when the name "b" replaces the pointer.
    return member_;
  }

  bool add(Json&& value) {
    place(std::move(value));
    return true;
  }

  bool open(Json&& container) {
    // The container is placed first and its address kept afterwards, so that children are added to
    // the stored value and not to the temporary one.
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Json*> open_;  // map nodes and vector ends stay put while a child is open
  Json* member_ = nullptr;   // the place of the member whose name came last
};

// Where the string that opens just before `from` ends: its closing quotation
// mark, the first one that an even number of backslashes precedes (each pair
// is one escaped backslash). npos when it has none.
std::size_t string_end(std::string_view text, std::size_t from) {
  for (std::size_t at = from; at < text.size(); ++at) {
    const void* quote = std::memchr(text.data() + at, '"', text.size() - at);
    if (quote == nullptr) return std::string_view::npos;
    at = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
    std::size_t backslashes = 0;
    while (at - backslashes > from && text[at - backslashes - 1] == '\\') ++backslashes;
    // In the text a\"b" the mark at offset 2 follows one backslash and is skipped; the one at
    // offset 4 follows none and ends the string.
    if (backslashes % 2 == 0) return at;
  }
  return std::string_view::npos;
}

bool nests_deeper_than(std::string_view text, std::size_t limit) {
  // A plain count, as a stray closing bracket leaves it: the parser refuses
  // such text anyway. A string is passed over whole; one left open ends the
  // count.
  long long depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i + 1);
      if (i == std::string_view::npos) return false;
    } else if (c == '[' || c == '{') {
      // With a limit of 32 the 33rd bracket open at the same time ends the scan.
      if (++depth > static_cast<long long>(limit)) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

enum class NumberKind { NotNumber, NonNegative, Negative, Float };

// The parser stores 1 as unsigned while code may build it as signed, so signed values are sorted
// by sign and both forms of 1 land in NonNegative.
NumberKind number_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_unsigned:
      return NumberKind::NonNegative;
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() < 0 ? NumberKind::Negative : NumberKind::NonNegative;
    case Json::value_t::number_float:
      return NumberKind::Float;
    default:
      return NumberKind::NotNumber;
  }
}

bool same_number(const Json& a, const Json& b) {
  NumberKind kind = number_kind(a);
  if (kind != number_kind(b)) return false;
  switch (kind) {
    case NumberKind::NonNegative:
      return *non_negative(a) == *non_negative(b);
    case NumberKind::Negative:
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    // Only Float gets here, because same_json calls this for two numbers only.
    default:
      return a.get<double>() == b.get<double>();
  }
}

}  // namespace

Result<std::string> encode(const Json& value) {
  // dump throws when a string is not valid UTF-8; the exception becomes an error value here.
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(Error::InvalidRequest);
  }
}

std::string hash(std::string_view bytes) { return core::sha256_hex(bytes); }

bool same_json(const Json& a, const Json& b) {
  // Numbers come before the type check, since equal integers can have different types (signed and
  // unsigned).
  if (a.is_number() || b.is_number()) return a.is_number() && b.is_number() && same_number(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      const auto& left = a.get_ref<const Json::object_t&>();
      const auto& right = b.get_ref<const Json::object_t&>();
      // The sizes must be compared first: this form of std::equal takes no end for the right side
      // and would read past a shorter object. Walking in pairs works because both maps are sorted
      // by name.
      return left.size() == right.size() &&
             std::equal(left.begin(), left.end(), right.begin(), [](const auto& x, const auto& y) {
               return x.first == y.first && same_json(x.second, y.second);
             });
    }
    case Json::value_t::array: {
      const auto& left = a.get_ref<const Json::array_t&>();
      const auto& right = b.get_ref<const Json::array_t&>();
      return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                        [](const Json& x, const Json& y) { return same_json(x, y); });
    }
    default:
      return a == b;
  }
}

std::optional<std::uint64_t> non_negative(const Json& value) {
  // Unsigned values are taken first, as is_number_integer is true for them too and values above
  // the signed 64-bit range must not pass through int64_t.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    if (number >= 0) return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

const Json& member(const Json& object, std::string_view name) {
  // The result is a reference into the object or to this shared null, so a caller must keep the
  // object alive and unchanged while using it.
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto found = object.find(name);
  return found == object.end() ? kNull : *found;
}

// The view points into the value's own string and is valid only as long as that string is.
std::string_view text_of(const Json& value) {
  if (!value.is_string()) return {};
  return value.get_ref<const std::string&>();
}

std::string lower_full(std::string_view text) {
  // A single byte outside ASCII sends the whole text through the Unicode mapping.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return core::to_lower_full(text);
}

std::string_view trimmed(std::string_view text) {
  // Most texts start and end in ASCII; only a non-ASCII end needs the full
  // White_Space table.
  auto ascii_white = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  std::size_t begin = 0;
  while (begin < text.size() && ascii_white(text[begin])) ++begin;
  std::size_t end = text.size();
  while (end > begin && ascii_white(text[end - 1])) --end;
  // An end that is still not ASCII may be white space such as U+00A0. A letter such as é also
  // takes this path and simply stays.
  if ((begin < end && !ascii(text[begin])) || (end > begin && !ascii(text[end - 1]))) {
    return core::trim_white_space(text.substr(begin, end - begin));
  }
  return text.substr(begin, end - begin);
}

std::optional<std::vector<WrittenMember>> written_members(std::string_view text) {
  if (text.empty() || text.front() != '{') return std::nullopt;
  std::vector<WrittenMember> members;
  // Depth 1 is the inside of the outer object, the only level where names and commas separate
  // members. In {"a":1,"b":[2,3]} the comma at offset 6 ends "a":1, while the one between 2 and 3
  // stands at depth 2 and is passed over.
  std::size_t depth = 0;
  std::size_t member_start = std::string_view::npos;
  std::string_view name;
  auto end_member = [&](std::size_t end) {
    // No member is open in {}, so its closing bracket adds nothing.
    if (member_start == std::string_view::npos) return;
    members.push_back({name, text.substr(member_start, end - member_start)});
    member_start = std::string_view::npos;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"': {
        const std::size_t end = string_end(text, i + 1);
        if (end == std::string_view::npos) return std::nullopt;
        // The first string after a separator is the name. A string value at the same depth finds
        // member_start already set and is only skipped.
        if (depth == 1 && member_start == std::string_view::npos) {
          member_start = i;
          name = text.substr(i + 1, end - i - 1);
          if (name.find('\\') != std::string_view::npos) return std::nullopt;
        }
        i = end;
        break;
      }
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (--depth == 0) {
          end_member(i);
          // Valid JSON ends with its value, blanks aside, and blanks are refused.
          return i + 1 == text.size() ? std::optional(std::move(members)) : std::nullopt;
        }
        break;
      case ',':
        if (depth == 1) end_member(i);
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        return std::nullopt;
      default:
        break;
    }
  }
  return std::nullopt;
}

namespace schema {

Result<Json> decode(std::string_view text, std::size_t limit) {
  // A text of exactly the limit is accepted. Bounding the depth before parsing also bounds the
  // recursion of same_json over decoded values.
  if (text.size() > limit || nests_deeper_than(text, kMaxNesting)) {
    return std::unexpected(Error::CapacityExceeded);
  }
  SortedBuilder builder;
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception&) {
    parsed = false;
  }
  if (!parsed) return std::unexpected(Error::InvalidRequest);
  return builder.take();
}

}  // namespace schema
}  // namespace vz::tickets
