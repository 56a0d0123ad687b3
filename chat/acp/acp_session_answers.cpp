#include "chat/acp/acp_session_answers.hpp"

#include <string_view>
#include <utility>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/json_in_place.hpp"

namespace vz::chat::acp {

using core::codec::kInPlace;
using core::codec::in_place_members;
namespace {

namespace codec = core::codec;
using core::Json;

// The parts of an answer it is read for, looked at in place; every other
// member is ignored.
constexpr codec::Policy kAnswerPolicy{.unknown = core::UnknownMembers::Ignore};

struct SessionAnswer {
  const Json* models = nullptr;
  const Json* config_options = nullptr;
};

struct ModelsObject {
  const Json* available = nullptr;
  const Json* current = nullptr;
};

struct AvailableModel {
  const Json* model_id = nullptr;
  const Json* name = nullptr;
  const Json* description = nullptr;
};

// A select option, or one value or group of values among its options.
struct SelectEntry {
  const Json* category = nullptr;
  const Json* id = nullptr;
  const Json* value = nullptr;
  const Json* name = nullptr;
  const Json* options = nullptr;
  const Json* current_value = nullptr;
};

constexpr auto kSessionAnswer = codec::record<SessionAnswer>(
    "SessionAnswer", kAnswerPolicy, codec::field("models", &SessionAnswer::models, kInPlace).defaulted(),
    codec::field("configOptions", &SessionAnswer::config_options, kInPlace).defaulted());
constexpr auto kModelsObject = codec::record<ModelsObject>(
    "SessionModels", kAnswerPolicy, codec::field("availableModels", &ModelsObject::available, kInPlace).defaulted(),
    codec::field("currentModelId", &ModelsObject::current, kInPlace).defaulted());
constexpr auto kAvailableModel = codec::record<AvailableModel>(
    "AvailableModel", kAnswerPolicy, codec::field("modelId", &AvailableModel::model_id, kInPlace).defaulted(),
    codec::field("name", &AvailableModel::name, kInPlace).defaulted(),
    codec::field("description", &AvailableModel::description, kInPlace).defaulted());
constexpr auto kSelectEntry = codec::record<SelectEntry>(
    "SelectEntry", kAnswerPolicy, codec::field("category", &SelectEntry::category, kInPlace).defaulted(),
    codec::field("id", &SelectEntry::id, kInPlace).defaulted(),
    codec::field("value", &SelectEntry::value, kInPlace).defaulted(),
    codec::field("name", &SelectEntry::name, kInPlace).defaulted(),
    codec::field("options", &SelectEntry::options, kInPlace).defaulted(),
    codec::field("currentValue", &SelectEntry::current_value, kInPlace).defaulted());

const Json* array_or_none(const Json* value) { return value != nullptr && value->is_array() ? value : nullptr; }

bool answer_is(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

std::optional<std::string> answer_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> filled_text(const Json* value) {
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

// The first "configOptions" object whose "category" is "model".
const Json* model_selector(const Json& answer) {
  const Json* options = array_or_none(in_place_members(kSessionAnswer, answer).config_options);
  if (options == nullptr) return nullptr;
  for (const auto& option : *options) {
    if (option.is_object() && answer_is(in_place_members(kSelectEntry, option).category, "model")) return &option;
  }
  return nullptr;
}

void push_choice(const SelectEntry& element, std::vector<AcpChoice>& out) {
  auto value = filled_text(element.value);
  if (!value) return;
  auto name = answer_text(element.name);
  out.push_back(AcpChoice{*value, name ? std::move(*name) : *value});
}

}  // namespace

const core::Json* config_option(const core::Json& answer) {
  const Json* options = array_or_none(in_place_members(kSessionAnswer, answer).config_options);
  if (options == nullptr) return nullptr;
  for (const auto& option : *options) {
    if (!option.is_object()) continue;
    const SelectEntry entry = in_place_members(kSelectEntry, option);
    if (answer_is(entry.category, "mode") || answer_is(entry.id, "mode")) return &option;
  }
  return nullptr;
}

std::vector<AcpChoice> select_values(const core::Json& option) {
  std::vector<AcpChoice> out;
  const Json* options = array_or_none(in_place_members(kSelectEntry, option).options);
  if (options == nullptr) return out;
  for (const auto& element : *options) {
    if (!element.is_object()) continue;
    const SelectEntry entry = in_place_members(kSelectEntry, element);
    if (filled_text(entry.value)) {
      push_choice(entry, out);
      continue;
    }
    const Json* group = array_or_none(entry.options);
    if (group == nullptr) continue;
    for (const auto& inner : *group) {
      if (inner.is_object()) push_choice(in_place_members(kSelectEntry, inner), out);
    }
  }
  return out;
}

std::vector<persistence::StoredAcpModel> models_from_session_response(const core::Json& answer) {
  std::vector<persistence::StoredAcpModel> out;
  const Json* models = in_place_members(kSessionAnswer, answer).models;
  const Json* available =
      models != nullptr ? array_or_none(in_place_members(kModelsObject, *models).available) : nullptr;
  if (available != nullptr) {
    for (const auto& element : *available) {
      const AvailableModel entry = in_place_members(kAvailableModel, element);
      auto id = filled_text(entry.model_id);
      if (!id) continue;
      auto name = answer_text(entry.name);
      persistence::StoredAcpModel model{*id, name ? std::move(*name) : *id, answer_text(entry.description), {}};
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
  if (const Json* models = in_place_members(kSessionAnswer, answer).models) {
    if (auto current = answer_text(in_place_members(kModelsObject, *models).current)) return current;
  }
  const Json* selector = model_selector(answer);
  if (selector == nullptr) return std::nullopt;
  return answer_text(in_place_members(kSelectEntry, *selector).current_value);
}

persistence::StoredAcpModel stored_acp_model(const domain::CursorModelEntry& entry) {
  persistence::StoredAcpModel model{entry.id, entry.name, std::nullopt, {}};
  for (const auto& option : entry.config_options) model.config_options.push_back(domain::to_json(option));
  return model;
}

}  // namespace vz::chat::acp
