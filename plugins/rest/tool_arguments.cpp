#include "plugins/rest/tool_arguments.hpp"

#include <algorithm>
#include <string>

#include "libs/core/json/json_sink.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::plugins::rest {
namespace {

constexpr auto kBadArgument = PluginError::InvalidRequest;
constexpr std::size_t kDefaultStringLimit = 65'536;

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Keys come from parsed JSON, so they are UTF-8: U+0080 to U+009F are the
// two bytes C2 80 to C2 9F.
bool control_free_key(std::string_view key) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto byte = static_cast<unsigned char>(key[i]);
    if (byte < 0x20 || byte == 0x7f) return false;
    if (byte == 0xc2 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) <= 0x9f) return false;
  }
  return true;
}

std::size_t string_limit(const core::Json& property) {
  const auto max = property.find("maxLength");
  if (max == property.end()) return kDefaultStringLimit;
  if (max->is_number_unsigned()) return static_cast<std::size_t>(max->get<std::uint64_t>());
  if (max->is_number_integer() && max->get<std::int64_t>() >= 0)
    return static_cast<std::size_t>(max->get<std::int64_t>());
  return kDefaultStringLimit;
}

bool matches_type(const core::Json& property, const core::Json& value) {
  const auto type = property.find("type");
  if (type == property.end() || !type->is_string()) return true;
  const std::string& name = type->get_ref<const std::string&>();
  if (name == "string") {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    return text.size() <= string_limit(property) && !holds_nul(text);
  }
  if (name == "integer") return value.is_number_integer();
  if (name == "number") return value.is_number();
  if (name == "boolean") return value.is_boolean();
  if (name == "object") return value.is_object();
  if (name == "array") return value.is_array();
  return true;
}

std::expected<void, PluginError> check_schema(const core::Json& schema, const core::Json& arguments) {
  const auto found = schema.find("properties");
  const core::Json* properties = found != schema.end() && found->is_object() ? &*found : nullptr;
  const auto additional = schema.find("additionalProperties");
  if (additional != schema.end() && *additional == false) {
    for (const auto& member : arguments.items()) {
      if (properties == nullptr || !properties->contains(member.key())) return std::unexpected(kBadArgument);
    }
  }
  const auto required = schema.find("required");
  if (required != schema.end() && required->is_array()) {
    for (const core::Json& name : *required) {
      if (name.is_string() && !arguments.contains(name.get_ref<const std::string&>()))
        return std::unexpected(kBadArgument);
    }
  }
  if (properties == nullptr) return {};
  for (const auto& member : arguments.items()) {
    const auto property = properties->find(member.key());
    if (property == properties->end() || !property->is_object()) continue;
    if (!matches_type(*property, member.value())) return std::unexpected(kBadArgument);
  }
  return {};
}

}  // namespace

std::expected<void, PluginError> bounded_arguments(const core::Json& value, std::size_t depth, std::size_t& budget) {
  if (depth > kArgumentDepthLimit || budget == 0) return std::unexpected(kBadArgument);
  --budget;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() > kArgumentStringLimit || holds_nul(text)) return std::unexpected(kBadArgument);
  } else if (value.is_array()) {
    for (const core::Json& element : value) {
      if (auto bounded = bounded_arguments(element, depth + 1, budget); !bounded) return bounded;
    }
  } else if (value.is_object()) {
    for (const auto& member : value.items()) {
      if (member.key().size() > kArgumentKeyLimit || !control_free_key(member.key()))
        return std::unexpected(kBadArgument);
      if (auto bounded = bounded_arguments(member.value(), depth + 1, budget); !bounded) return bounded;
    }
  }
  return {};
}

std::expected<void, PluginError> validate_arguments(const Tool& tool, const core::Json& arguments) {
  // Measured as it is written, without building the text.
  core::CountingWriter counted(kArgumentsTextLimit);
  if (!core::write_compact_json(arguments, counted)) return std::unexpected(kBadArgument);
  std::size_t budget = kArgumentValueBudget;
  if (auto bounded = bounded_arguments(arguments, 0, budget); !bounded) return bounded;
  if (!arguments.is_object()) return std::unexpected(kBadArgument);
  const core::Json& schema = tool.input_schema;
  if (!schema.is_object() || schema.empty()) return {};
  return check_schema(schema, arguments);
}

std::expected<std::string_view, PluginError> text(const core::Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::unexpected(kBadArgument);
  const auto found = arguments.find(std::string(key));
  if (found == arguments.end() || !found->is_string()) return std::unexpected(kBadArgument);
  const std::string_view trimmed = core::trim_white_space(found->get_ref<const std::string&>());
  if (trimmed.empty() || trimmed.size() > kTextArgumentLimit || holds_nul(trimmed))
    return std::unexpected(kBadArgument);
  return trimmed;
}

std::optional<std::int64_t> clamped_integer(const core::Json& value, std::int64_t low, std::int64_t high) {
  if (value.is_number_unsigned()) {
    const std::uint64_t number = value.get<std::uint64_t>();
    return number > static_cast<std::uint64_t>(high) ? high : std::max(low, static_cast<std::int64_t>(number));
  }
  if (value.is_number_integer()) return std::clamp(value.get<std::int64_t>(), low, high);
  return std::nullopt;
}

}  // namespace vz::plugins::rest
