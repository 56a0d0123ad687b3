#include "domain/value_json.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vz::domain {

core::Json uuid_json(const core::Uuid& id) { return core::Json(id.to_string()); }

core::Json optional_uuid_json(const std::optional<core::Uuid>& id) {
  if (!id) return core::Json(nullptr);
  return uuid_json(*id);
}

std::expected<core::Uuid, core::JsonError> read_uuid(const core::Json& value, const std::string& path) {
  if (!value.is_string()) {
    return std::unexpected(
        core::JsonError{path, fmt::format("invalid type: {}, expected a UUID string", core::json_type_name(value))});
  }
  auto id = core::Uuid::parse(value.get_ref<const std::string&>());
  if (!id) return std::unexpected(core::JsonError{path, "invalid value: string, expected a UUID"});
  return *id;
}

core::Uuid uuid_member(core::JsonObjectReader& reader, std::string_view name) {
  auto id = reader.nested<core::Uuid>(name, read_uuid);
  return id.value_or(core::Uuid{});
}

std::optional<core::Uuid> optional_uuid_member(core::JsonObjectReader& reader, std::string_view name) {
  const core::Json* value = reader.member(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  auto id = read_uuid(*value, reader.member_path(name));
  if (!id) {
    reader.fail_with(id.error());
    return std::nullopt;
  }
  return *id;
}

std::expected<std::size_t, core::JsonError> read_tag(const core::Json& value, std::string_view tag_member,
                                                     std::span<const std::string_view> tags, const std::string& path,
                                                     std::string_view type_name) {
  const core::Json* tag = nullptr;
  std::string tag_path;
  if (value.is_object()) {
    auto found = value.find(std::string(tag_member));
    if (found != value.end()) tag = &found.value();
    tag_path = fmt::format("{}.{}", path, tag_member);
  } else if (value.is_array()) {
    if (!value.empty()) tag = &value[0];
    tag_path = core::element_path(path, 0);
  } else {
    return std::unexpected(core::JsonError{
        path, fmt::format("invalid type: {}, expected tagged record {}", core::json_type_name(value), type_name)});
  }
  if (tag == nullptr) return std::unexpected(core::JsonError{path, fmt::format("missing field `{}`", tag_member)});
  if (!tag->is_string()) {
    return std::unexpected(
        core::JsonError{tag_path, fmt::format("invalid type: {}, expected a tag string", core::json_type_name(*tag))});
  }
  // A tag is a string, never the {"name": null} form of a plain enumeration.
  return core::read_enum_index(*tag, tags, tag_path);
}

std::span<const std::string_view> positional_names(const core::Json& value, std::span<const std::string_view> names,
                                                   std::size_t min_size) {
  if (value.is_array() && value.size() >= min_size && value.size() <= names.size()) {
    return names.first(value.size());
  }
  return names;
}

std::string_view aliased_name(core::JsonObjectReader& reader, std::string_view camel, std::string_view snake) {
  const bool has_camel = reader.has(camel);
  const bool has_snake = reader.has(snake);
  if (has_camel && has_snake) {
    reader.member(snake);
    reader.fail(snake, fmt::format("duplicate field `{}`", camel));
    return camel;
  }
  return has_snake ? snake : camel;
}

}  // namespace vz::domain
