/*
 * Looks up a tool's input schema in the parsed catalog and checks argument values against it.
 * `validate` finds the entry by name and hands its schema to `against`, which picks a checker by
 * type. The object and array checkers call `against` again for their members and elements, so the
 * recursion follows the nesting of the value. The first refusal ends the check and travels up
 * unchanged through VZ_TRY. The parsed catalog is the only shared state, and it is constant once
 * built.
 */
#include "libs/tickets/tool_catalog.hpp"

#include <algorithm>
#include <limits>

#include "libs/core/try.hpp"

namespace vz::tickets::schema {
namespace {

constexpr std::uint64_t kDefaultMaxItems = 250;
constexpr std::uint64_t kDefaultMaxLength = 65'536;

// A failed parse is kept just like a good one, so every later `validate` in the process returns
// that same error.
const Result<Json>& catalog() {
  static const Result<Json> parsed = []() -> Result<Json> {
    auto value = decode(catalog_text(), catalog_text().size());
    if (!value || !value->is_array()) return std::unexpected(Error::InvalidRequest);
    return std::move(*value);
  }();
  return parsed;
}

const std::unexpected<Error> kRefused{Error::InvalidRequest};

// A bound given as a non-negative integer, or the default.
std::uint64_t count_bound(const Json& schema, std::string_view keyword, std::uint64_t fallback) {
  // A negative or non-integer bound counts as absent: maxLength -1 gives the default, not a
  // refusal.
  return non_negative(member(schema, keyword)).value_or(fallback);
}

// -1, 0 or 1 as `value` is below, at or above an integer `bound`.
int compare_to_bound(std::int64_t value, const Json& bound) {
  if (bound.is_number_unsigned()) {
    // Must precede the cast, which would turn -1 into the largest unsigned value and place it
    // above every smaller bound.
    if (value < 0) return -1;
    auto unsigned_value = static_cast<std::uint64_t>(value);
    auto limit = bound.get<std::uint64_t>();
    return unsigned_value < limit ? -1 : (unsigned_value > limit ? 1 : 0);
  }
  auto limit = bound.get<std::int64_t>();
  return value < limit ? -1 : (value > limit ? 1 : 0);
}

// Refuses undeclared names first, then missing required ones, and only then descends into the
// members.
Result<void> against_object(const Json& value, const Json& schema) {
  const Json& properties = member(schema, "properties");
  if (!value.is_object() || !properties.is_object()) return kRefused;
  for (const auto& [name, ignored] : value.items()) {
    if (!properties.contains(name)) return kRefused;
  }
  const Json& required = member(schema, "required");
  if (required.is_array()) {
    for (const Json& name : required) {
      // A required entry that is not a string refuses every object.
      if (!name.is_string() || !value.contains(name.get_ref<const std::string&>())) return kRefused;
    }
  }
  for (const auto& [name, element] : value.items()) {
    // `at` finds every name here because the first loop has already refused those not in
    // `properties`.
    VZ_TRY(against(element, properties.at(name)));
  }
  return {};
}

Result<void> against_array(const Json& value, const Json& schema) {
  // The length is tested before any element, so an oversized array is refused without walking it.
  if (!value.is_array() || value.size() > count_bound(schema, "maxItems", kDefaultMaxItems)) return kRefused;
  // An empty array passes even when the schema has no `items`; a non-empty one then needs it.
  if (value.empty()) return {};
  auto items = schema.find("items");
  if (items == schema.end()) return kRefused;
  for (const Json& element : value) {
    VZ_TRY(against(element, *items));
  }
  return {};
}

Result<void> against_string(const Json& value, const Json& schema) {
  if (!value.is_string()) return kRefused;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() > count_bound(schema, "maxLength", kDefaultMaxLength)) return kRefused;
  if (text.find('\0') != std::string::npos) return kRefused;
  return {};
}

Result<void> against_integer(const Json& value, const Json& schema) {
  // Goes by the stored number type, so 10.0 is refused although its value is whole.
  if (!value.is_number_integer()) return kRefused;
  // Needed before the signed read below, where 18446744073709551615 would wrap to -1 and could
  // pass a maximum.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
    return kRefused;
  }
  auto number = value.get<std::int64_t>();
  const Json& minimum = member(schema, "minimum");
  // A bound that is not an integer is ignored: minimum "2" lets 1 through.
  if (minimum.is_number_integer() && compare_to_bound(number, minimum) < 0) return kRefused;
  const Json& maximum = member(schema, "maximum");
  if (maximum.is_number_integer() && compare_to_bound(number, maximum) > 0) return kRefused;
  return {};
}

}  // namespace

Result<Json> tools() { return catalog(); }

bool is_write(std::string_view tool) {
  return tool.starts_with("save_") || tool == "archive_issue" || tool == "restore_issue";
}

Result<void> validate(std::string_view tool, const Json& arguments) {
  const Result<Json>& all = catalog();
  if (!all) return std::unexpected(all.error());
  auto entry = std::find_if(all->begin(), all->end(), [&](const Json& candidate) {
    const Json& name = member(candidate, "name");
    return name.is_string() && text_of(name) == tool;
  });
  if (entry == all->end()) return std::unexpected(Error::UnknownTool);
  auto input = entry->find("inputSchema");
  if (input == entry->end()) return kRefused;
  return against(arguments, *input);
}

Result<void> against(const Json& value, const Json& schema) {
  if (!schema.is_object()) return kRefused;
  // When present, anyOf decides alone and the schema's other keywords are not read. An empty list
  // refuses every value.
  if (const Json& alternatives = member(schema, "anyOf"); alternatives.is_array()) {
    bool any = std::any_of(alternatives.begin(), alternatives.end(),
                           [&](const Json& alternative) { return against(value, alternative).has_value(); });
    return any ? Result<void>{} : kRefused;
  }
  // Narrows the value but does not replace the type check below, so a listed value must still have
  // the declared type.
  if (const Json& allowed = member(schema, "enum"); allowed.is_array()) {
    bool listed = std::any_of(allowed.begin(), allowed.end(), [&](const Json& e) { return same_json(value, e); });
    if (!listed) return kRefused;
  }
  std::string_view type = text_of(member(schema, "type"));
  if (type == "object") return against_object(value, schema);
  if (type == "array") return against_array(value, schema);
  if (type == "string") return against_string(value, schema);
  if (type == "integer") return against_integer(value, schema);
  if (type == "boolean") return value.is_boolean() ? Result<void>{} : kRefused;
  if (type == "null") return value.is_null() ? Result<void>{} : kRefused;
  return kRefused;
}

}  // namespace vz::tickets::schema
