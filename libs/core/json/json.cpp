/*
 * Turns JSON text into a document under limits, writes documents back, and reads typed values out
 * of them with errors that carry a path. Parsing feeds nlohmann's events to a builder, which stops
 * at the first refusal. A record is read in three steps: construct an object reader on a value,
 * ask for members by name, then call finish(). After a failure the getters return fallback values
 * and the reader keeps the first error, so what they returned counts only once finish() succeeds.
 * The reader also tracks which members were asked for, which lets finish() refuse the rest.
 */
#include "libs/core/json/json.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/core/json/json_escape.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::core {
namespace {

using ObjectBase = std::vector<std::pair<const std::string, Json>>;

// Builds the document while nlohmann's parser reads it, so that the depth cap
// and the repeated-member check happen before anything deep or repeated is
// stored. Containers are appended in place; a parent is never touched while
// one of its children is open, so the stacked pointers stay valid.
class StrictBuilder {
 public:
  explicit StrictBuilder(const JsonLimits& limits) : max_depth_(limits.max_depth), duplicates_(limits.duplicates) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool value) { return add(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return add(Json(value)); }
  bool string(Json::string_t& value) { return add(Json(std::move(value))); }
  bool binary(Json::binary_t&) { return fail("$", "binary values are not JSON"); }

  // The parser can't know a container's size in advance when reading text, so the argument goes
  // unused.
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Runs before the member's value arrives and settles where it will go: at the end under `key_`,
  // or in the earlier member's place when a repeat is allowed. In `{"a":1,"b":2,"a":3}` the second
  // `a` sets `replace_at_` to 0, and place() then gives `a` the value 3, still ahead of `b`.
  bool key(Json::string_t& name) {
    Frame& frame = frames_.back();
    auto& members = frame.container->get_ref<Json::object_t&>();
    if (is_repeated(frame, members, name)) {
      if (duplicates_ == DuplicateMembers::Refuse) return fail(current_path() + "." + name, "duplicate member");
      auto earlier = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
      replace_at_ = static_cast<std::size_t>(earlier - members.begin());
    }
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex) {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto close = what.find("] "); close != std::string_view::npos && what.starts_with("[json.")) {
      what.remove_prefix(close + 2);
    }
    error_ = JsonError{"$", fmt::format("invalid JSON at byte {}: {}", position, what)};
    return false;
  }

  // To be called once, after the parse: a moved-from optional still holds a value, so a second
  // call would report an emptied error.
  std::optional<JsonError> take_error() { return std::move(error_); }
  Json take_root() { return std::move(root_); }

 private:
  struct Frame {
    // Not owned: points at `root_` or into the parent container, so the builder must stay where it
    // is while parsing.
    Json* container;
    std::unique_ptr<std::unordered_set<std::string>> seen;  // only for large objects
  };
  static constexpr std::size_t kLinearScanLimit = 32;

  // Scans while fewer than 32 members are stored. The 33rd name finds 32 and builds the set from
  // them, so that a large object doesn't cost a full scan per name.
  bool is_repeated(Frame& frame, const Json::object_t& members, const std::string& name) {
    if (members.size() < kLinearScanLimit) {
      return std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
    }
    if (!frame.seen) {
      frame.seen = std::make_unique<std::unordered_set<std::string>>();
      for (const auto& m : members) frame.seen->insert(m.first);
    }
    // insert() both tests and remembers the name; `second` is false when it was there already.
    return !frame.seen->insert(name).second;
  }

  // Stores a value as the root, the next array element or the member announced by key(), and
  // returns its address in the document, which open() needs for the new frame.
  Json* place(Json&& value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json* parent = frames_.back().container;
    if (parent->is_array()) {
      auto& elements = parent->get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    // The repeated-member check already ran in key(); append without the
    // ordered map's linear lookup.
    auto& members = static_cast<ObjectBase&>(parent->get_ref<Json::object_t&>());
    if (replace_at_) {
      // The index is cleared as it is used, else the next member stored would overwrite this slot
      // too.
      Json& slot = members[*std::exchange(replace_at_, std::nullopt)].second;
      slot = std::move(value);
      return &slot;
    }
    members.emplace_back(std::move(key_), std::move(value));
    Frame& frame = frames_.back();
    if (frame.seen) frame.seen->insert(members.back().first);
    return &members.back().second;
  }

  bool add(Json&& value) {
    place(std::move(value));
    return true;
  }

  bool open(Json&& container) {
    // Checked before the container is stored. With a limit of 2, `[[` opens two frames and a third
    // `[` is refused; with 0, only scalars pass.
    if (frames_.size() >= max_depth_) {
      return fail(current_path(), fmt::format("nesting deeper than {} levels", max_depth_));
    }
    Json* placed = place(std::move(container));
    frames_.push_back(Frame{placed, nullptr});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  // The path of the innermost open container, derived from the frames: each
  // open child is the last element of its parent.
  std::string current_path() const {
    std::string path = "$";
    for (std::size_t i = 1; i < frames_.size(); ++i) {
      const Json* parent = frames_[i - 1].container;
      if (parent->is_array()) {
        path += fmt::format("[{}]", parent->size() - 1);
      } else {
        path += "." + parent->get_ref<const Json::object_t&>().back().first;
      }
    }
    return path;
  }

  // The false goes back through the handler to the parser, which then stops, so no later event
  // replaces the error.
  bool fail(std::string path, std::string message) {
    error_ = JsonError{std::move(path), std::move(message)};
    return false;
  }

  std::size_t max_depth_;
  DuplicateMembers duplicates_;
  std::optional<std::size_t> replace_at_;  // a repeated member's earlier place
  Json root_;
  std::vector<Frame> frames_;
  // Filled by key() and moved into the object when place() appends the value.
  std::string key_;
  std::optional<JsonError> error_;
};

// What was found, for the first half of an error: `true` where a string belongs gives "invalid
// type: boolean `true`, expected a string". A string's own text is left out.
std::string type_phrase(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point";
    case Json::value_t::object:
      return "map";
    case Json::value_t::array:
      return "sequence";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", type_phrase(value), expected);
}

}  // namespace

std::string JsonError::to_string() const { return path + ": " + message; }

std::expected<Json, JsonError> parse_json(std::string_view text, JsonLimits limits) {
  // A text of exactly `max_bytes` passes; a larger one is refused before a byte of it is scanned.
  if (text.size() > limits.max_bytes) {
    return std::unexpected(JsonError{"$", fmt::format("document larger than {} bytes", limits.max_bytes)});
  }
  // nlohmann's reader takes a NUL byte for the end of the input, so "1" and a
  // NUL would read as 1; no JSON text holds one anywhere.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    // Positions count from one: a NUL at offset 1 is reported at byte 2.
    return std::unexpected(JsonError{"$", fmt::format("invalid JSON at byte {}: NUL byte", nul + 1)});
  }
  StrictBuilder builder(limits);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  // The builder's error says where and why, so it is preferred to the bare message below.
  if (auto error = builder.take_error()) return std::unexpected(std::move(*error));
  if (!ok) return std::unexpected(JsonError{"$", "invalid JSON"});
  return builder.take_root();
}

std::string write_json(const Json& value) {
  // Strings of the model are valid UTF-8; replacement keeps a stray byte from
  // turning a write into an exception.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The length write_json() would give for this string, quotes included, found without building the
// output when the text is valid UTF-8.
std::size_t json_string_size(std::string_view text) {
  // Replacement of stray bytes has rules of its own: leave those to the
  // writer.
  if (!is_valid_utf8(text)) return write_json(Json(text)).size();
  std::array<char, 8> scratch{};
  std::size_t size = text.size() + 2;
  for (std::size_t at = next_json_escape(text, 0); at < text.size(); at = next_json_escape(text, at + 1)) {
    // `size` already counts the raw byte once, so an escape of six bytes adds five.
    size += json_escape_of(static_cast<unsigned char>(text[at]), scratch).size() - 1;
  }
  return size;
}

// With nlohmann's dump(), an indent of 0 adds line breaks alone and a negative one gives the
// compact form.
std::string write_json_pretty(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// nullptr means no such member or not an object; a member that is null gives a pointer to that
// null. The pointer leads into `object` and holds only while that is alive and unchanged.
const Json* find_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// Unlike type_phrase(), this uses JSON's own names, with `integer` kept apart from `number`.
std::string_view json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    default:
      return "value";
  }
}

// Takes `"b"` or `{"b": null}`, and in the Gathered form `{"b": {}}` as well; with the names `a`
// and `b`, each gives 1. An object with no member or several is refused, as is a member that
// carries data.
std::expected<std::size_t, JsonError> read_enum_index(const Json& value, std::span<const std::string_view> names,
                                                      const std::string& path, EnumForm form) {
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object() && value.size() == 1) {
    const Json& member = value.begin().value();
    const bool empty_object = form == EnumForm::Gathered && member.is_object() && member.empty();
    if (!member.is_null() && !empty_object) {
      return std::unexpected(JsonError{path, invalid_type(member, "unit variant")});
    }
    name = &value.begin().key();
  } else {
    return std::unexpected(JsonError{path, invalid_type(value, "a variant name")});
  }
  auto found = std::find(names.begin(), names.end(), *name);
  if (found == names.end()) {
    std::string expected;
    for (std::size_t i = 0; i < names.size(); ++i) {
      expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
    }
    return std::unexpected(JsonError{path, fmt::format("unknown variant `{}`, expected one of {}", *name, expected)});
  }
  return static_cast<std::size_t>(found - names.begin());
}

std::string element_path(const std::string& path, std::size_t index) { return fmt::format("{}[{}]", path, index); }

std::expected<void, JsonError> expect_array(const Json& value, const std::string& path, std::size_t max_items) {
  if (!value.is_array()) return std::unexpected(JsonError{path, invalid_type(value, "a sequence")});
  if (value.size() > max_items) {
    return std::unexpected(JsonError{path, fmt::format("more than {} elements", max_items)});
  }
  return {};
}

// The wrappers refer into `value`, which must outlive them. A value of another kind gives an empty
// list, not an error.
std::vector<std::reference_wrapper<const Json>> json_array_elements(const Json& value) {
  std::vector<std::reference_wrapper<const Json>> out;
  if (!value.is_array()) return out;
  out.reserve(value.size());
  for (const Json& element : value) out.emplace_back(element);
  return out;
}

// ---------------------------------------------------------------------------
// JsonObjectReader

JsonObjectReader::JsonObjectReader(const Json& value, std::string path, std::string_view type_name,
                                   std::span<const std::string_view> positional)
    : path_(std::move(path)), type_name_(type_name) {
  // Members come from an object, or from an array when `positional` names its places: `[3,4]` with
  // the names `x` and `y` reads as x = 3, y = 4. The values are kept as pointers, so `value` must
  // outlive the reader. On a mismatch the member list stays empty and the error waits for
  // finish().
  const std::string expected = type_name_.empty() ? std::string("a map") : type_name_;
  if (value.is_object()) {
    members_.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) {
      members_.emplace_back(it.key(), &it.value());
    }
  } else if (value.is_array() && !positional.empty()) {
    if (value.size() != positional.size()) {
      fail(fmt::format("invalid length {}, expected {} with {} elements", value.size(), expected, positional.size()));
    } else {
      for (std::size_t i = 0; i < positional.size(); ++i) {
        members_.emplace_back(positional[i], &value[i]);
      }
    }
  } else {
    fail(invalid_type(value, expected));
  }
  // One flag per member at the same index, so this has to follow the filling of the list.
  consumed_.assign(members_.size(), false);
}

const Json* JsonObjectReader::find(std::string_view name) const {
  for (const auto& [member_name, member_value] : members_) {
    if (member_name == name) return member_value;
  }
  return nullptr;
}

void JsonObjectReader::mark(std::string_view name) {
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].first == name) consumed_[i] = true;
  }
}

// Marks the member as known even if its value later proves wrong. has() and is_null() don't mark,
// so a member merely probed through them still counts as unknown in finish().
const Json* JsonObjectReader::member(std::string_view name) {
  mark(name);
  return find(name);
}

bool JsonObjectReader::has(std::string_view name) const { return find(name) != nullptr; }

bool JsonObjectReader::is_null(std::string_view name) const {
  const Json* value = find(name);
  return value != nullptr && value->is_null();
}

std::string JsonObjectReader::member_path(std::string_view name) const { return fmt::format("{}.{}", path_, name); }

// Only the first error is kept: getters carry on after a failure, and later errors may just follow
// from it.
void JsonObjectReader::fail(std::string_view name, std::string message) {
  if (!error_) error_ = JsonError{member_path(name), std::move(message)};
}

void JsonObjectReader::fail(std::string message) {
  if (!error_) error_ = JsonError{path_, std::move(message)};
}

void JsonObjectReader::fail_with(JsonError error) {
  if (!error_) error_ = std::move(error);
}

// Absence is reported at the object's path with the field named in the message, not at the
// member's path. A null counts as present and is left for the typed getters to refuse.
const Json* JsonObjectReader::required(std::string_view name) {
  const Json* value = member(name);
  if (value == nullptr && ok()) fail(fmt::format("missing field `{}`", name));
  return value;
}

namespace {

// An integer in [min, max], or the reason it is not one. Floating-point
// numbers are refused even when integral ("1.0"), as integer fields are
// written without a fraction.
std::expected<std::int64_t, std::string> exact_integer(const Json& value, std::int64_t min, std::int64_t max) {
  const auto range = [&] { return fmt::format("an integer in {}..{}", min, max); };
  // Comes first because nlohmann's is_number_integer() is true for unsigned values too.
  if (value.is_number_unsigned()) {
    auto raw = value.get<std::uint64_t>();
    // Compared before the cast: 18446744073709551615 would turn into -1 and could pass a range
    // that includes it.
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        static_cast<std::int64_t>(raw) > max || static_cast<std::int64_t>(raw) < min) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", raw, range()));
    }
    return static_cast<std::int64_t>(raw);
  }
  if (value.is_number_integer()) {
    auto raw = value.get<std::int64_t>();
    if (raw < min || raw > max) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", raw, range()));
    }
    return raw;
  }
  // Reached by `1.0`, by other kinds, and by integers beyond 64 bits, which nlohmann's parser
  // stores as floating point.
  return std::unexpected(invalid_type(value, range()));
}

std::expected<std::uint64_t, std::string> exact_unsigned(const Json& value, std::uint64_t max) {
  const auto range = [&] { return fmt::format("an integer in 0..{}", max); };
  if (value.is_number_unsigned()) {
    auto raw = value.get<std::uint64_t>();
    if (raw > max) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", raw, range()));
    return raw;
  }
  // Signed storage is met with negative numbers and with values built from signed integers in
  // code. The sign is tested before the cast, which would turn -1 into the largest 64-bit value.
  if (value.is_number_integer()) {
    auto raw = value.get<std::int64_t>();
    if (raw < 0 || static_cast<std::uint64_t>(raw) > max) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", raw, range()));
    }
    return static_cast<std::uint64_t>(raw);
  }
  return std::unexpected(invalid_type(value, range()));
}

}  // namespace

std::string invalid_type_message(const Json& value, std::string_view expected) { return invalid_type(value, expected); }

std::expected<std::int64_t, JsonError> read_integer(const Json& value, const std::string& path, std::int64_t min,
                                                    std::int64_t max) {
  auto result = exact_integer(value, min, max);
  if (!result) return std::unexpected(JsonError{path, std::move(result.error())});
  return *result;
}

std::expected<std::uint64_t, JsonError> read_unsigned(const Json& value, const std::string& path, std::uint64_t max) {
  auto result = exact_unsigned(value, max);
  if (!result) return std::unexpected(JsonError{path, std::move(result.error())});
  return *result;
}

// The 0 returned after a failure may lie outside `min`..`max`, so it must not be used before
// finish() has succeeded.
std::int64_t JsonObjectReader::integer(std::string_view name, std::int64_t min, std::int64_t max) {
  const Json* value = required(name);
  if (value == nullptr) return 0;
  auto result = exact_integer(*value, min, max);
  if (!result) {
    fail(name, std::move(result.error()));
    return 0;
  }
  return *result;
}

// Absent and null give nullopt without an error. A wrong kind or range gives nullopt too, but
// finish() then fails.
std::optional<std::int64_t> JsonObjectReader::optional_integer(std::string_view name, std::int64_t min,
                                                               std::int64_t max) {
  const Json* value = member(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  auto result = exact_integer(*value, min, max);
  if (!result) {
    fail(name, std::move(result.error()));
    return std::nullopt;
  }
  return *result;
}

std::uint64_t JsonObjectReader::unsigned_integer(std::string_view name, std::uint64_t max) {
  const Json* value = required(name);
  if (value == nullptr) return 0;
  auto result = exact_unsigned(*value, max);
  if (!result) {
    fail(name, std::move(result.error()));
    return 0;
  }
  return *result;
}

std::optional<std::uint64_t> JsonObjectReader::optional_unsigned_integer(std::string_view name, std::uint64_t max) {
  const Json* value = member(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  auto result = exact_unsigned(*value, max);
  if (!result) {
    fail(name, std::move(result.error()));
    return std::nullopt;
  }
  return *result;
}

namespace {

// The JSON kind a typed member reader takes, and its name in errors.
template <typename T>
struct MemberKind;
// The general template has no definition, so typed_member() with another type doesn't compile.
template <>
struct MemberKind<std::string> {
  static bool holds(const Json& value) { return value.is_string(); }
  static constexpr std::string_view name = "a string";
};
template <>
struct MemberKind<bool> {
  static bool holds(const Json& value) { return value.is_boolean(); }
  static constexpr std::string_view name = "a boolean";
};
template <>
struct MemberKind<double> {
  // Takes integers as well, so `3` is read as 3.0.
  static bool holds(const Json& value) { return value.is_number(); }
  static constexpr std::string_view name = "a number";
};

// `value` read as a T; nothing when it is absent, or when it is of another
// kind, with the error recorded on `reader`.
template <typename T>
std::optional<T> typed_member(JsonObjectReader& reader, std::string_view name, const Json* value) {
  // No error here: for a required member, required() has already dealt with its absence.
  if (value == nullptr) return std::nullopt;
  if (!MemberKind<T>::holds(*value)) {
    reader.fail(name, invalid_type(*value, MemberKind<T>::name));
    return std::nullopt;
  }
  return value->get<T>();
}

enum class Container : std::uint8_t { Map, Sequence };

// `value` when it is the container asked for; nullptr when it is absent, or
// when it is another kind, with the error recorded on `reader`.
const Json* container(JsonObjectReader& reader, std::string_view name, const Json* value, Container kind) {
  if (value == nullptr) return nullptr;
  if (kind == Container::Map ? value->is_object() : value->is_array()) return value;
  reader.fail(name, invalid_type(*value, kind == Container::Map ? "a map" : "a sequence"));
  return nullptr;
}

// An optional member's value: nullptr when it is absent or null.
const Json* unless_null(const Json* value) { return value != nullptr && value->is_null() ? nullptr : value; }

}  // namespace

// required() handles absence and typed_member() a wrong kind. Either way the fallback is an empty
// string, which looks like a real one until finish() is called.
std::string JsonObjectReader::string(std::string_view name) {
  return typed_member<std::string>(*this, name, required(name)).value_or(std::string());
}

// unless_null() makes an explicit null the same as no member, so only another kind is an error.
std::optional<std::string> JsonObjectReader::optional_string(std::string_view name) {
  return typed_member<std::string>(*this, name, unless_null(member(name)));
}

bool JsonObjectReader::boolean(std::string_view name) {
  return typed_member<bool>(*this, name, required(name)).value_or(false);
}

std::optional<bool> JsonObjectReader::optional_boolean(std::string_view name) {
  return typed_member<bool>(*this, name, unless_null(member(name)));
}

double JsonObjectReader::number(std::string_view name) {
  return typed_member<double>(*this, name, required(name)).value_or(0);
}

std::optional<double> JsonObjectReader::optional_number(std::string_view name) {
  return typed_member<double>(*this, name, unless_null(member(name)));
}

// The pointer leads into the document being read, whose lifetime bounds it.
const Json* JsonObjectReader::object(std::string_view name) {
  return container(*this, name, required(name), Container::Map);
}

const Json* JsonObjectReader::array(std::string_view name) {
  return container(*this, name, required(name), Container::Sequence);
}

const Json* JsonObjectReader::optional_object(std::string_view name) {
  return container(*this, name, unless_null(member(name)), Container::Map);
}

const Json* JsonObjectReader::optional_array(std::string_view name) {
  return container(*this, name, unless_null(member(name)), Container::Sequence);
}

std::vector<std::string> JsonObjectReader::string_array(std::string_view name) {
  std::vector<std::string> out;
  const Json* value = array(name);
  if (value == nullptr) return out;
  out.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    const Json& element = (*value)[i];
    if (!element.is_string()) {
      // The first bad element ends the read and drops the strings before it; its error path has
      // the form `$.tags[1]`.
      fail_with(JsonError{element_path(member_path(name), i), invalid_type(element, "a string")});
      return {};
    }
    out.push_back(element.get<std::string>());
  }
  return out;
}

// A recorded error comes first, as members may have been left unread because of it. Otherwise,
// under Refuse, the first member not asked for is reported, in the order of the list. The error is
// copied, so a second call gives the same answer.
std::expected<void, JsonError> JsonObjectReader::finish(UnknownMembers unknown) {
  if (error_) return std::unexpected(*error_);
  if (unknown == UnknownMembers::Refuse) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (!consumed_[i]) {
        return std::unexpected(JsonError{member_path(members_[i].first), "unknown field"});
      }
    }
  }
  return {};
}

}  // namespace vz::core
