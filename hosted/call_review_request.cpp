/*
 * Builds the chat body for a call review and, once the exchange has ended, reduces its result to
 * the reply text or a VoiceApiError. The two functions share no state, and the sending between
 * them is the caller's.
 */
#include "hosted/call_review_request.hpp"

#include "libs/core/json/json.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::hosted {
namespace {

// The review's reply; the answer's other members are the service's own.
struct ReviewReply {
  std::string content;
};
constexpr auto kReviewReply = core::codec::record<ReviewReply>("ReviewReply", {.unknown = core::UnknownMembers::Ignore},
                                                               core::codec::field("content", &ReviewReply::content));

}  // namespace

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
  auto read = kReviewReply.read(object.value);
  if (!read) return std::unexpected(VoiceApiError::InvalidResponse);
  std::string& reply = read->content;
  // The limit counts bytes: 8,000 pass and 8,001 are refused. Trimming serves the blank test
  // alone, so white space around a good reply stays in what is returned.
  if (reply.size() > kMaxReviewReplyBytes || core::trim_white_space(reply).empty()) {
    return std::unexpected(VoiceApiError::InvalidResponse);
  }
  // `reply` is a reference into `read`, so without the move the text would be copied.
  return std::move(reply);
}

}  // namespace vz::hosted
