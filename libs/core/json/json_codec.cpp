/*
 * Holds the non-template half of the record codecs: scalar readers and writers, plus the helpers
 * that the templates call while walking a description. A scalar reader takes a JSON value and its
 * path and gives either the C++ value or an error carrying that path. Helpers that read members
 * work on a JsonObjectReader, which keeps the first problem and reports it at `finish`. For tagged
 * variants, the functions here turn the tag into an index, and the templates use that index to
 * pick the alternative that reads the content.
 */
#include "libs/core/json/json_codec.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/core/text/encoding.hpp"
#include "libs/core/try.hpp"

namespace vz::core::codec {

// Nothing is converted: the number 5 or a null is an error, not "5" or an empty string.
std::expected<std::string, JsonError> read_string(const Json& value, const std::string& path) {
  if (!value.is_string()) return std::unexpected(JsonError{path, invalid_type_message(value, "a string")});
  return value.get<std::string>();
}

std::expected<bool, JsonError> read_boolean(const Json& value, const std::string& path) {
  if (!value.is_boolean()) return std::unexpected(JsonError{path, invalid_type_message(value, "a boolean")});
  return value.get<bool>();
}

// Integers pass too: 3 reads as 3.0, and an integer beyond 2^53 may be rounded to the nearest
// double.
std::expected<double, JsonError> read_number(const Json& value, const std::string& path) {
  if (!value.is_number()) return std::unexpected(JsonError{path, invalid_type_message(value, "a number")});
  return value.get<double>();
}

std::expected<Uuid, JsonError> read_uuid(const Json& value, const std::string& path) {
  if (!value.is_string()) {
    return std::unexpected(
        JsonError{path, fmt::format("invalid type: {}, expected a UUID string", json_type_name(value))});
  }
  auto id = Uuid::parse(value.get_ref<const std::string&>());
  if (!id) return std::unexpected(JsonError{path, "invalid value: string, expected a UUID"});
  return *id;
}

Json write_uuid(const Uuid& id) { return Json(id.to_string()); }

std::expected<Bytes, JsonError> read_base64(const Json& value, const std::string& path) {
  if (!value.is_string()) {
    return std::unexpected(
        JsonError{path, fmt::format("invalid type: {}, expected a base64 string", json_type_name(value))});
  }
  auto decoded = base64_decode(value.get_ref<const std::string&>());
  // The text is not quoted: byte fields may carry secrets.
  if (!decoded) return std::unexpected(JsonError{path, "invalid value: not canonical padded base64"});
  return std::move(*decoded);
}

Json write_base64(ByteView bytes) { return Json(base64_encode(bytes)); }

namespace detail {

void put(Json& object, std::string_view name, Json value) {
  // The names of a description are unique: append without the ordered map's
  // lookup.
  using Members = std::vector<std::pair<const std::string, Json>>;
  // The ordered map is a vector of pairs underneath, and its own emplace scans the existing keys.
  // Going through the base class skips that scan, so a name put twice would be written twice.
  auto& members = static_cast<Members&>(object.get_ref<Json::object_t&>());
  members.emplace_back(std::string(name), std::move(value));
}

void reserve_members(Json& object, std::size_t count) { object.get_ref<Json::object_t&>().reserve(count); }

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string integer_check(long double min, long double max) {
  static constexpr long double kSafe = 9007199254740991.0L;  // 2^53 - 1
  const auto bound = [](long double value) {
    // The clamp must precede the cast, since the largest uint64_t does not fit in long long. A
    // uint16_t range gives "c.integer(0, 65535)"; wider ranges are clipped in this text only, not
    // in the C++ reader.
    return std::to_string(static_cast<long long>(std::clamp(value, -kSafe, kSafe)));
  };
  return "c.integer(" + bound(min) + ", " + bound(max) + ")";
}

// With neither spelling present the result is `name`, so the missing-field error uses the main
// spelling. After a duplicate, read_field sees the failed reader and stops before decoding a
// value.
std::string_view present_name(JsonObjectReader& r, std::string_view name, std::string_view alias) {
  const bool has_name = r.has(name);
  const bool has_alias = r.has(alias);
  if (has_name && has_alias) {
    r.member(alias);
    r.fail(alias, fmt::format("duplicate field `{}`", name));
    return name;
  }
  return has_alias ? alias : name;
}

void read_constant(JsonObjectReader& r, const Constant& c) {
  const Json* value = r.member(c.name);
  if (value == nullptr) return r.fail(missing_field(c.name));
  // read_enum_index alone would also accept {"name": null}, so a non-string is refused first.
  if (auto text = read_string(*value, r.member_path(c.name)); !text) return r.fail_with(std::move(text.error()));
  const std::string_view names[] = {c.value};
  if (auto index = read_enum_index(*value, names, r.member_path(c.name)); !index) r.fail_with(index.error());
}

std::span<const std::string_view> positional_names(const Json& value, std::span<const std::string_view> names,
                                                   std::size_t minimum) {
  // With three names and a minimum of 2, an array of 2 gets the first two names, while an array of
  // 1 or 4 gets all three and so mismatches.
  if (value.is_array() && value.size() >= minimum && value.size() <= names.size()) return names.first(value.size());
  return names;
}

std::expected<Tagged, JsonError> read_adjacent_tag(const Json& value, const std::string& path,
                                                   std::string_view type_name,
                                                   std::span<const std::string_view, 2> members,
                                                   std::span<const std::string_view> names) {
  JsonObjectReader r(value, path, type_name, members);
  // A tag is a plain string; the {"name": null} form of enumerations does
  // not apply.
  std::string tag = r.string(members[0]);
  // If reading the tag failed, `index` stays 0, but `finish` returns the error before a caller can
  // use it.
  Tagged tagged;
  if (r.ok()) {
    auto index = VZ_TRY(read_enum_index(Json(tag), names, r.member_path(members[0])));
    tagged.index = index;
  }
  // Asking for the content also marks it consumed, without which `finish` would refuse it as
  // unknown. The pointer refers to the caller's document, so `value` must outlive the Tagged.
  tagged.content = r.member(members[1]);
  tagged.content_path = r.member_path(members[1]);
  VZ_TRY(r.finish(UnknownMembers::Refuse));
  return tagged;
}

// Only peeks at the tag, because the alternative it names decides which members and policy apply;
// Internal::read_one then reads the same value again in full. With names "a" and "b", a tag of "b"
// gives 1.
std::expected<std::size_t, JsonError> read_internal_tag(const Json& value, const std::string& path,
                                                        std::string_view type_name, std::string_view tag_member,
                                                        std::span<const std::string_view> names) {
  const Json* tag = nullptr;
  std::string tag_path;
  if (value.is_object()) {
    auto found = value.find(std::string(tag_member));
    if (found != value.end()) tag = &found.value();
    tag_path = fmt::format("{}.{}", path, tag_member);
  } else if (value.is_array()) {
    if (!value.empty()) tag = &value[0];
    tag_path = element_path(path, 0);
  } else {
    return std::unexpected(
        JsonError{path, fmt::format("invalid type: {}, expected tagged record {}", json_type_name(value), type_name)});
  }
  // An absent tag, or an empty array, is reported at the record's own path, as there is no element
  // to point to.
  if (tag == nullptr) return std::unexpected(JsonError{path, missing_field(tag_member)});
  if (!tag->is_string()) {
    return std::unexpected(
        JsonError{tag_path, fmt::format("invalid type: {}, expected a tag string", json_type_name(*tag))});
  }
  // A tag is a string, never the {"name": null} form of a plain enumeration.
  return read_enum_index(*tag, names, tag_path);
}

// `expected` is a whole phrase: a string where "expected no arguments" applies gives "invalid
// type: string, expected no arguments".
JsonError unexpected_content(const Json& content, const std::string& path, std::string_view expected) {
  return JsonError{path, fmt::format("invalid type: {}, {}", json_type_name(content), expected)};
}

}  // namespace detail
}  // namespace vz::core::codec
