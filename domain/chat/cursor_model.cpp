/*
 * Turns an agent's JSON into Cursor options and model entries, and checks stored selections
 * against the same ids and value rule. Parsing goes top down: a model entry reads its own option
 * list, an option flattens its choices, and each choice is checked by itself; an element that
 * fails yields nothing and the walk above it goes on. Repeats are caught by sets of taken strings:
 * the caller's for models, one per answer for options, one per option for choices.
 */
#include "domain/chat/cursor_model.hpp"

#include <algorithm>
#include <utility>

#include "libs/core/text/unicode.hpp"

namespace vz::domain {
namespace {

// Both the parser and the check of stored selections go by this list, so dropping an id here also
// makes stored selections with that id invalid.
constexpr std::string_view kCursorOptionIdList[] = {"fast",      "effort",        "context",         "thinking",
                                                    "reasoning", "thought_level", "reasoning_effort"};

std::optional<std::string> cursor_text(const core::Json& object, std::string_view key) {
  const core::Json* value = core::find_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The fallback stands in only for a missing or non-string text; an empty string is kept as the
// label. The cut applies to the fallback too.
std::string cursor_label(std::optional<std::string> text, std::string_view fallback) {
  return std::string(core::clip_scalars(text ? *text : std::string(fallback), kCursorLabelMaxChars));
}

bool cursor_value_shape(std::string_view value) {
  if (value.empty() || value.size() > kCursorValueMaxBytes) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::optional<CursorModelChoice> parse_cursor_model_choice(const core::Json& item, std::set<std::string>& taken) {
  auto value = cursor_text(item, "value");
  if (!value || !cursor_value_shape(*value)) return std::nullopt;
  if (!taken.insert(*value).second) return std::nullopt;
  std::string name = cursor_label(cursor_text(item, "name"), *value);
  return CursorModelChoice{std::move(*value), std::move(name)};
}

std::optional<CursorModelOption> parse_cursor_model_option(const core::Json& entry, std::set<std::string>& taken) {
  auto id = cursor_text(entry, "id");
  if (!id || !is_cursor_option_id(*id)) return std::nullopt;
  // The id is claimed before the remaining checks, so an entry that fails below still blocks a
  // later, well-formed one with the same id.
  if (!taken.insert(*id).second) return std::nullopt;
  if (cursor_text(entry, "type") != "select") return std::nullopt;
  auto current = cursor_text(entry, "currentValue");
  if (!current) return std::nullopt;
  const core::Json* options = core::find_member(entry, "options");
  if (options == nullptr || !options->is_array()) return std::nullopt;

  std::vector<const core::Json*> items;
  for (const auto& element : *options) {
    // An element with an array under "options" is a group: its members take its place and its own
    // value is not read. Only one level is opened, so a group inside a group counts as a plain
    // item and needs a value of its own to be kept.
    const core::Json* inner = core::find_member(element, "options");
    if (inner != nullptr && inner->is_array()) {
      for (const auto& nested : *inner) items.push_back(&nested);
    } else {
      items.push_back(&element);
    }
    if (items.size() >= kCursorMaxChoiceItems) break;
  }
  // A group can overshoot the bound: 30 single items and a group of 10 make 40, cut here to 32.
  // The cut comes before the items are checked, so malformed ones use up places.
  if (items.size() > kCursorMaxChoiceItems) items.resize(kCursorMaxChoiceItems);

  std::set<std::string> values;
  std::vector<CursorModelChoice> choices;
  for (const core::Json* item : items) {
    if (auto choice = parse_cursor_model_choice(*item, values)) choices.push_back(std::move(*choice));
  }
  if (choices.empty() || values.count(*current) == 0) return std::nullopt;
  const bool current_kept = std::any_of(choices.begin(), choices.end(),
                                        [&](const CursorModelChoice& choice) { return choice.value == *current; });
  if (!current_kept) return std::nullopt;

  CursorModelOption option;
  // The id serves as the fallback label, so it may be moved out only after this line.
  option.name = cursor_label(cursor_text(entry, "name"), *id);
  option.description = cursor_label(cursor_text(entry, "description"), "");
  option.id = std::move(*id);
  option.current_value = std::move(*current);
  option.options = std::move(choices);
  return option;
}

bool model_value_shape(std::string_view value) {
  if (value.empty() || value.size() > kCursorModelIdMaxBytes) return false;
  bool ok = true;
  // Looks at scalars rather than bytes, so white space beyond ASCII such as U+00A0 is refused too.
  // A slash passes here, though cursor_value_shape refuses it.
  core::for_each_scalar(value, [&](char32_t c) {
    if (core::is_white_space(c) || core::is_control(c)) ok = false;
  });
  return ok;
}

}  // namespace

// The "type" member is not written, so parse_cursor_model_option would not accept this output as
// an entry.
core::Json to_json(const CursorModelOption& option) {
  core::Json choices = core::Json::array();
  for (const auto& choice : option.options)
    choices.push_back(core::Json{{"value", choice.value}, {"name", choice.name}});
  return core::Json{{"id", option.id},
                    {"name", option.name},
                    {"description", option.description},
                    {"currentValue", option.current_value},
                    {"options", std::move(choices)}};
}

bool is_cursor_option_id(std::string_view id) {
  return std::find(std::begin(kCursorOptionIdList), std::end(kCursorOptionIdList), id) != std::end(kCursorOptionIdList);
}

std::vector<CursorModelOption> cursor_model_options(const core::Json& answer) {
  std::vector<CursorModelOption> out;
  const core::Json* entries = core::find_member(answer, "configOptions");
  if (entries == nullptr || !entries->is_array()) return out;
  std::set<std::string> taken;
  const std::size_t count = std::min(entries->size(), kCursorMaxOptionEntries);
  for (std::size_t i = 0; i < count; ++i) {
    if (auto option = parse_cursor_model_option((*entries)[i], taken)) out.push_back(std::move(*option));
  }
  return out;
}

std::optional<CursorModelEntry> parse_cursor_model_entry(const core::Json& entry, std::set<std::string>& taken) {
  auto value = cursor_text(entry, "value");
  if (!value || !model_value_shape(*value)) return std::nullopt;
  if (!taken.insert(*value).second) return std::nullopt;
  auto name = cursor_text(entry, "name");
  CursorModelEntry model;
  model.name = name ? std::move(*name) : *value;
  model.id = std::move(*value);
  model.config_options = cursor_model_options(entry);
  return model;
}

bool valid_cursor_selections(const std::vector<ChatProviderOptionSelection>& selections) {
  if (selections.size() > kCursorMaxSelections) return false;
  // Holds views into the caller's selections, which outlive the set and are not changed here.
  std::set<std::string_view> seen;
  for (const auto& selection : selections) {
    if (!is_cursor_option_id(selection.id) || !seen.insert(selection.id).second) return false;
    const auto* value = std::get_if<std::string>(&selection.value);
    if (value == nullptr || !cursor_value_shape(*value)) return false;
  }
  return true;
}

}  // namespace vz::domain
