#include "chat/acp/acp_session_answers.hpp"

#include <string_view>
#include <utility>

namespace vz::chat::acp {
namespace {

const core::Json* answer_member(const core::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool member_is_text(const core::Json& object, std::string_view key, std::string_view text) {
  const core::Json* value = answer_member(object, key);
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

std::optional<std::string> non_empty_text(const core::Json& object, std::string_view key) {
  const core::Json* value = answer_member(object, key);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> text_member(const core::Json& object, std::string_view key) {
  const core::Json* value = answer_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The first "configOptions" object whose "category" is "model".
const core::Json* model_selector(const core::Json& answer) {
  const core::Json* options = answer_member(answer, "configOptions");
  if (options == nullptr || !options->is_array()) return nullptr;
  for (const auto& option : *options) {
    if (option.is_object() && member_is_text(option, "category", "model")) return &option;
  }
  return nullptr;
}

void push_choice(const core::Json& element, std::vector<AcpChoice>& out) {
  auto value = non_empty_text(element, "value");
  if (!value) return;
  auto name = text_member(element, "name");
  out.push_back(AcpChoice{*value, name ? std::move(*name) : *value});
}

}  // namespace

const core::Json* config_option(const core::Json& answer) {
  const core::Json* options = answer_member(answer, "configOptions");
  if (options == nullptr || !options->is_array()) return nullptr;
  for (const auto& option : *options) {
    if (!option.is_object()) continue;
    if (member_is_text(option, "category", "mode") || member_is_text(option, "id", "mode")) return &option;
  }
  return nullptr;
}

std::vector<AcpChoice> select_values(const core::Json& option) {
  std::vector<AcpChoice> out;
  const core::Json* options = answer_member(option, "options");
  if (options == nullptr || !options->is_array()) return out;
  for (const auto& element : *options) {
    if (!element.is_object()) continue;
    if (non_empty_text(element, "value")) {
      push_choice(element, out);
      continue;
    }
    const core::Json* group = answer_member(element, "options");
    if (group == nullptr || !group->is_array()) continue;
    for (const auto& inner : *group) {
      if (inner.is_object()) push_choice(inner, out);
    }
  }
  return out;
}

std::vector<persistence::StoredAcpModel> models_from_session_response(const core::Json& answer) {
  std::vector<persistence::StoredAcpModel> out;
  const core::Json* models = answer_member(answer, "models");
  const core::Json* available = models != nullptr ? answer_member(*models, "availableModels") : nullptr;
  if (available != nullptr && available->is_array()) {
    for (const auto& element : *available) {
      auto id = non_empty_text(element, "modelId");
      if (!id) continue;
      auto name = text_member(element, "name");
      persistence::StoredAcpModel model{*id, name ? std::move(*name) : *id, text_member(element, "description"), {}};
      out.push_back(std::move(model));
    }
    return out;
  }
  const core::Json* selector = model_selector(answer);
  if (selector == nullptr) return out;
  for (auto& choice : select_values(*selector)) {
    out.push_back(persistence::StoredAcpModel{std::move(choice.value), std::move(choice.name), std::nullopt, {}});
  }
  return out;
}

std::optional<std::string> current_model_id_from_session_response(const core::Json& answer) {
  if (const core::Json* models = answer_member(answer, "models")) {
    if (auto current = text_member(*models, "currentModelId")) return current;
  }
  const core::Json* selector = model_selector(answer);
  if (selector == nullptr) return std::nullopt;
  return text_member(*selector, "currentValue");
}

persistence::StoredAcpModel stored_acp_model(const domain::CursorModelEntry& entry) {
  persistence::StoredAcpModel model{entry.id, entry.name, std::nullopt, {}};
  for (const auto& option : entry.config_options) model.config_options.push_back(domain::to_json(option));
  return model;
}

}  // namespace vz::chat::acp
