/*
 * Gives the domain's value types their UUID and tagged-record helpers by forwarding to the core
 * JSON codec, so that callers need not name its detail namespace. Functions that take a plain
 * value return their error, while those that take a reader leave it there.
 */
#include "domain/value_json.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/core/json/json_codec.hpp"

namespace vz::domain {

core::Json uuid_json(const core::Uuid& id) { return core::Json(id.to_string()); }

core::Json optional_uuid_json(const std::optional<core::Uuid>& id) {
  if (!id) return core::Json(nullptr);
  return uuid_json(*id);
}

std::expected<core::Uuid, core::JsonError> read_uuid(const core::Json& value, const std::string& path) {
  return core::codec::read_uuid(value, path);
}

core::Uuid uuid_member(core::JsonObjectReader& reader, std::string_view name) {
  auto id = reader.nested<core::Uuid>(name, read_uuid);
  // The nil UUID stands in when no value was read, but a nil in the JSON gives the same result, so
  // callers must look at the reader to tell them apart.
  return id.value_or(core::Uuid{});
}

std::optional<core::Uuid> optional_uuid_member(core::JsonObjectReader& reader, std::string_view name) {
  const core::Json* value = reader.member(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  auto id = read_uuid(*value, reader.member_path(name));
  if (!id) {
    // Recorded on the reader, because the nullopt returned next looks just like an absent member.
    reader.fail_with(id.error());
    return std::nullopt;
  }
  return *id;
}

std::expected<std::size_t, core::JsonError> read_tag(const core::Json& value, std::string_view tag_member,
                                                     std::span<const std::string_view> tags, const std::string& path,
                                                     std::string_view type_name) {
  return core::codec::detail::read_internal_tag(value, path, type_name, tag_member, tags);
}

std::span<const std::string_view> positional_names(const core::Json& value, std::span<const std::string_view> names,
                                                   std::size_t min_size) {
  return core::codec::detail::positional_names(value, names, min_size);
}

std::string_view aliased_name(core::JsonObjectReader& reader, std::string_view camel, std::string_view snake) {
  return core::codec::detail::present_name(reader, camel, snake);
}

}  // namespace vz::domain
