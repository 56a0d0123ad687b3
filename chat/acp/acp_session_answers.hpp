#pragma once

// Readers of an agent's answer to "session/new" or "session/load": the
// models it offers, the model in use and the mode selector. An answer gives
// them as a "models" object, as "configOptions" select options with a
// "category", or both. Pure functions; an answer of another shape yields
// nothing.

#include <optional>
#include <string>
#include <vector>

#include "domain/chat/cursor_model.hpp"
#include "libs/core/json/json.hpp"
#include "persistence/chat/acp_model_catalog_store.hpp"

namespace vz::chat::acp {

// One selectable value of a select option.
struct AcpChoice {
  std::string value;
  std::string name;
  friend bool operator==(const AcpChoice&, const AcpChoice&) = default;
};

// The first "configOptions" object whose "category" or "id" is "mode".
const core::Json* config_option(const core::Json& answer);

// The choices of a select option, groups entered one level deep.
std::vector<AcpChoice> select_values(const core::Json& option);

// The models of the "models" shape, else of the first "model" select option.
std::vector<persistence::StoredAcpModel> models_from_session_response(const core::Json& answer);

// "models"."currentModelId" when it is a string, else the "currentValue" of
// the first "model" select option when that is a string.
std::optional<std::string> current_model_id_from_session_response(const core::Json& answer);

// A model of Cursor's model list as the catalog stores it: no description,
// its options in their stored form.
persistence::StoredAcpModel stored_acp_model(const domain::CursorModelEntry& entry);

}  // namespace vz::chat::acp
