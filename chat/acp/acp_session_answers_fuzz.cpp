// libFuzzer target for the readers of an agent's answer to "session/new" or
// "session/load" (cmake --preset fuzz; scripts/fuzz runs it). The input is
// one JSON answer. Besides not crashing, the readers promise: every model
// read has an id; the models, cleaned as the catalog cleans them, store and
// read back as themselves; the choices of a mode selector all have values.
// A broken promise traps.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "chat/acp/acp_session_answers.hpp"
#include "libs/core/json/json.hpp"
#include "persistence/chat/acp_model_catalog_store.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;
namespace acp = vz::chat::acp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto answer = vz::core::parse_json(text);
  if (!answer) return 0;

  const auto models = acp::models_from_session_response(*answer);
  for (const auto& model : models) fuzz_check(!model.id.empty());
  (void)acp::current_model_id_from_session_response(*answer);

  const auto cleaned = vz::persistence::sanitize_acp_models(models);
  fuzz_check(cleaned.size() <= models.size());
  vz::core::Json stored{{"models", vz::core::Json::array()}};
  for (const auto& model : cleaned) stored["models"].push_back(vz::persistence::to_json(model));
  const auto again = vz::persistence::read_stored_acp_models(vz::core::write_json(stored));
  fuzz_check(again.has_value() && *again == cleaned);

  if (const vz::core::Json* mode = acp::config_option(*answer)) {
    for (const auto& choice : acp::select_values(*mode)) fuzz_check(!choice.value.empty());
  }
  return 0;
}
