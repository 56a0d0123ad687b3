#pragma once

// Strict JSON reading and deterministic writing.
//
// Every document that comes from outside (stored rows, files, peers, the front
// end) is parsed with `parse_json`, which refuses repeated members and caps
// size and nesting while it reads, so a hostile document cannot exhaust the
// stack or memory before a check runs. Records are then read with
// `JsonObjectReader`, which checks types and integer ranges exactly, knows
// which members were consumed and, at `finish`, refuses or ignores the rest.
// Every error carries the member path ("$.layout.children[2].ratio").
//
// Writing uses nlohmann::ordered_json, so members come out in the order they
// were inserted; `write_json` gives compact, byte-stable text.

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/core/try.hpp"

namespace vz::core {

using Json = nlohmann::ordered_json;

// A value that has the right shape but that a check of its type refused,
// with that check's own stable code and user sentence (both static text), so
// that a reader answering the user can pass them on instead of a generic
// "could not be read".
struct JsonRefusal {
  std::string_view code;
  std::string_view sentence;

  bool operator==(const JsonRefusal&) const = default;
};

struct JsonError {
  std::string path;     // where the problem is, "$" for the document itself
  std::string message;  // what is wrong, in lower-case words
  std::optional<JsonRefusal> refusal = std::nullopt;

  // "path: message", the form used in logs and nested errors.
  std::string to_string() const;
  bool operator==(const JsonError&) const = default;
};

// Repeated members of one object: refused, or (only for text other programs
// write, such as agent output) the last one kept in the first one's place,
// as common JSON readers do.
enum class DuplicateMembers { Refuse, KeepLast };

struct JsonLimits {
  std::size_t max_bytes = 16u * 1024u * 1024u;
  std::size_t max_depth = 64;  // containers nested inside each other
  DuplicateMembers duplicates = DuplicateMembers::Refuse;
};

// Parses one JSON document. Refuses: more than `max_bytes` of text, nesting
// deeper than `max_depth`, repeated members of one object (unless
// `duplicates` keeps the last), invalid UTF-8, any byte after the value
// other than JSON white space (a NUL byte too), comments, non-finite numbers.
std::expected<Json, JsonError> parse_json(std::string_view text, JsonLimits limits = {});

// Compact text (no spaces); numbers in their shortest round-trip form.
std::string write_json(const Json& value);
// The length of `text` as a JSON string in `write_json`'s output, quotes
// included, without writing it.
std::size_t json_string_size(std::string_view text);
// The same with every object's members in ascending byte order of their
// names: the canonical text that peers holding JSON objects as sorted maps
// write and digest.
std::string write_sorted_json(const Json& value);
// Indented text for documents that people read (two spaces by default).
std::string write_json_pretty(const Json& value, int indent = 2);

// The JSON type name used in error messages ("string", "integer", ...).
std::string_view json_type_name(const Json& value);

// The member `name` of `object`; nullptr when `object` is no object or has
// no such member.
const Json* find_member(const Json& object, std::string_view name);

enum class UnknownMembers { Refuse, Ignore };

// "invalid type: <what the value is>, expected <expected>", as readers word it.
std::string invalid_type_message(const Json& value, std::string_view expected);

// An integer value in [min, max], with the messages of JsonObjectReader.
// Numbers with a fraction ("1.0") are refused.
std::expected<std::int64_t, JsonError> read_integer(const Json& value, const std::string& path, std::int64_t min,
                                                    std::int64_t max);
std::expected<std::uint64_t, JsonError> read_unsigned(const Json& value, const std::string& path, std::uint64_t max);

// A plain enumeration's name table: each value with its JSON name.
template <typename E>
using EnumNames = std::span<const std::pair<E, std::string_view>>;

// How a plain enumeration is read. `Gathered` is for members of records that
// are collected whole before being interpreted (tagged records): there the
// single-member object form also takes an empty object as its value.
enum class EnumForm { Plain, Gathered };

// Reads a plain enumeration written as "name" or as {"name": null}; names
// match exactly. An unknown name fails with a message that lists the
// accepted names in order.
std::expected<std::size_t, JsonError> read_enum_index(const Json& value, std::span<const std::string_view> names,
                                                      const std::string& path, EnumForm form = EnumForm::Plain);

template <typename E>
std::expected<E, JsonError> read_enum(const Json& value, EnumNames<E> names, const std::string& path = "$",
                                      EnumForm form = EnumForm::Plain) {
  std::vector<std::string_view> plain;
  plain.reserve(names.size());
  for (const auto& entry : names) plain.push_back(entry.second);
  auto index = VZ_TRY(read_enum_index(value, plain, path, form));
  return names[index].first;
}

template <typename E>
std::string_view enum_name(E value, EnumNames<E> names) {
  for (const auto& entry : names) {
    if (entry.first == value) return entry.second;
  }
  return {};
}

// Reads one record. The first problem is kept; after it, accessors return
// empty values and further problems are ignored, so a reader body can be
// written straight through and checked once at `finish`.
//
// A record may also be given in positional form, an array whose elements
// stand for `positional` names in order, where a format allows it.
class JsonObjectReader {
 public:
  explicit JsonObjectReader(const Json& value, std::string path = "$", std::string_view type_name = {},
                            std::span<const std::string_view> positional = {});

  bool ok() const { return !error_.has_value(); }
  const std::optional<JsonError>& error() const { return error_; }
  const std::string& path() const { return path_; }

  // The member's value, or nullptr when it is absent. Marks it consumed.
  const Json* member(std::string_view name);
  bool has(std::string_view name) const;
  // Present with the value null.
  bool is_null(std::string_view name) const;

  std::string string(std::string_view name);
  std::optional<std::string> optional_string(std::string_view name);  // absent or null
  bool boolean(std::string_view name);
  std::optional<bool> optional_boolean(std::string_view name);
  std::int64_t integer(std::string_view name, std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                       std::int64_t max = std::numeric_limits<std::int64_t>::max());
  std::optional<std::int64_t> optional_integer(std::string_view name,
                                               std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                                               std::int64_t max = std::numeric_limits<std::int64_t>::max());
  std::uint64_t unsigned_integer(std::string_view name, std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
  std::optional<std::uint64_t> optional_unsigned_integer(std::string_view name,
                                                         std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
  double number(std::string_view name);  // any JSON number
  std::optional<double> optional_number(std::string_view name);

  // An integer member read into a fixed-width type with its exact range.
  template <typename T>
  T integer_as(std::string_view name) {
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      return unsigned_integer(name);
    } else {
      return static_cast<T>(integer(name, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    }
  }
  template <typename T>
  std::optional<T> optional_integer_as(std::string_view name) {
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      return optional_unsigned_integer(name);
    } else {
      auto value = optional_integer(name, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      if (!value) return std::nullopt;
      return static_cast<T>(*value);
    }
  }

  // Required members of a container type; nullptr when absent or mistyped
  // (the error is recorded).
  const Json* object(std::string_view name);
  const Json* array(std::string_view name);
  const Json* optional_object(std::string_view name);  // absent or null -> nullptr
  const Json* optional_array(std::string_view name);
  std::vector<std::string> string_array(std::string_view name);

  template <typename E>
  E enumeration(std::string_view name, EnumNames<E> names, E fallback = E{}) {
    const Json* value = required(name);
    if (value == nullptr) return fallback;
    auto result = read_enum(*value, names, member_path(name));
    if (!result) {
      fail_with(result.error());
      return fallback;
    }
    return *result;
  }
  template <typename E>
  std::optional<E> optional_enumeration(std::string_view name, EnumNames<E> names) {
    const Json* value = member(name);
    if (value == nullptr || value->is_null()) return std::nullopt;
    auto result = read_enum(*value, names, member_path(name));
    if (!result) {
      fail_with(result.error());
      return std::nullopt;
    }
    return *result;
  }

  // Runs a nested reader over a member and keeps its first error.
  template <typename T, typename F>
  std::optional<T> nested(std::string_view name, F&& read) {
    const Json* value = required(name);
    if (value == nullptr) return std::nullopt;
    std::expected<T, JsonError> result = read(*value, member_path(name));
    if (!result) {
      fail_with(result.error());
      return std::nullopt;
    }
    return std::move(*result);
  }

  // Records a problem with a member ("$.name: message").
  void fail(std::string_view name, std::string message);
  // Records a problem with the record itself.
  void fail(std::string message);
  void fail_with(JsonError error);

  std::string member_path(std::string_view name) const;

  // Ends the read: the first recorded problem, or with `Refuse` the first
  // member that was never consumed.
  std::expected<void, JsonError> finish(UnknownMembers unknown);

 private:
  const Json* find(std::string_view name) const;
  const Json* required(std::string_view name);
  void mark(std::string_view name);

  std::string path_;
  std::string type_name_;
  std::vector<std::pair<std::string_view, const Json*>> members_;  // name, value
  std::vector<bool> consumed_;
  std::optional<JsonError> error_;
};

// Element path "path[index]".
std::string element_path(const std::string& path, std::size_t index);

// Checks that a value is a JSON array of at most max_items; the error names the path.
std::expected<void, JsonError> expect_array(const Json& value, const std::string& path, std::size_t max_items);

// The elements of an array value, in order (empty for non-arrays).
std::vector<std::reference_wrapper<const Json>> json_array_elements(const Json& value);

// Reads an array element by element; the first failing element ends the read.
// `read` takes (const Json&, const std::string& path) and returns
// std::expected<T, JsonError>.
template <typename T, typename F>
std::expected<std::vector<T>, JsonError> read_array(const Json& value, const std::string& path, F&& read,
                                                    std::size_t max_items = std::numeric_limits<std::size_t>::max()) {
  VZ_TRY(expect_array(value, path, max_items));
  std::vector<T> out;
  std::size_t index = 0;
  for (const Json& element : json_array_elements(value)) {
    out.push_back(VZ_TRY(read(element, element_path(path, index))));
    ++index;
  }
  return out;
}

}  // namespace vz::core
