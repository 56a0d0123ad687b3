#include "hosted/tavren_reflection.hpp"

#include "libs/core/json/json.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::hosted {

core::SecretText tavren_reflection_body(std::string_view input) {
  // Written member by member in the byte order of their names.
  core::Json system = core::Json::object();
  system["content"] = kReviewInstruction;
  system["role"] = "system";
  core::Json user = core::Json::object();
  user["content"] = input;
  user["role"] = "user";
  core::Json body = core::Json::object();
  body["max_output_tokens"] = kReviewOutputTokens;
  body["messages"] = core::Json::array({std::move(system), std::move(user)});
  return core::SecretText(core::write_json(body));
}

std::expected<std::string, VoiceApiError> tavren_reflection_outcome(
    std::expected<account::FinishedResponse, account::ResponseFailure> fetched) {
  auto object = VZ_TRY(voice_answer_object(std::move(fetched)));
  const auto content = object.value.find("content");
  if (content == object.value.end() || !content->is_string()) return std::unexpected(VoiceApiError::InvalidResponse);
  const auto& reply = content->get_ref<const std::string&>();
  if (reply.size() > kMaxReviewReplyBytes || core::trim_white_space(reply).empty()) {
    return std::unexpected(VoiceApiError::InvalidResponse);
  }
  return reply;
}

}  // namespace vz::hosted
