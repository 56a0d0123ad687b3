#pragma once

// The start-up resume prompt in the window: `resume_prompt_get` answers the
// question of this run (building it on the first call) and
// `resume_prompt_answer` applies the user's answer to every pane it asked
// about, storing always-resume first when asked. Both answer the prompt's
// view; after an answer it is quiet.
//
// The command surface has already refused callers other than the main
// window and read the request (unknown keys refused); the bodies check the
// schema version. Bodies run as tasks of the shared runtime.

#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "terminals/commands/resume/resume_prompt.hpp"

namespace vz::terminals {

struct ResumePromptGetRequest {
  std::uint16_t schema_version = 0;
};

struct ResumePromptAnswerRequest {
  std::uint16_t schema_version = 0;
  ResumeAnswer choice = ResumeAnswer::ResumeAll;
  bool always_resume = false;
};

VZ_DESCRIBED(ResumePromptGetRequest);
VZ_DESCRIBED(ResumePromptAnswerRequest);
VZ_DESCRIBED(ResumePromptView);

using ResumePromptReply = std::expected<ResumePromptView, domain::CommandFailure>;

boost::asio::awaitable<ResumePromptReply> resume_prompt_get_body(std::shared_ptr<ResumePromptState> prompt,
                                                                 ResumePromptGetRequest request);
boost::asio::awaitable<ResumePromptReply> resume_prompt_answer_body(std::shared_ptr<ResumePromptState> prompt,
                                                                    ResumePromptAnswerRequest request);

}  // namespace vz::terminals
