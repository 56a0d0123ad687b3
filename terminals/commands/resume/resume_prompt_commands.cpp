/*
 * Binds the JSON commands of the resume prompt to the `ResumePromptState` they share. The records
 * below fix how the requests are read and how the reply view is written. Each body checks the
 * schema version before it touches the state, so a refused request neither builds the gate nor
 * answers the question. An accepted one waits on the state and passes its view back as the reply.
 */
#include "terminals/commands/resume/resume_prompt_commands.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "domain/record_codecs.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::terminals {
namespace {

namespace codec = core::codec;

constexpr domain::CommandError kPromptStateNewer{"unsupported_schema",
                                                 "This state was written by a newer Velmora build."};

// The names are matched to the enumerators by position alone, so both lists must keep the order of
// their enums: "endedSessions" is fourth here because `PromptReason::EndedSessions` has the value
// 3.
constexpr std::array<std::string_view, 4> kPromptReasons{"update", "restart", "quit", "endedSessions"};
constexpr std::array<std::string_view, 2> kResumeAnswers{"resumeAll", "startFresh"};

constexpr auto kPromptGetRequest = codec::record<ResumePromptGetRequest>(
    "ResumePromptGetRequest", codec::field("schemaVersion", &ResumePromptGetRequest::schema_version));

constexpr auto kPromptAnswerRequest = codec::record<ResumePromptAnswerRequest>(
    "ResumePromptAnswerRequest", codec::field("schemaVersion", &ResumePromptAnswerRequest::schema_version),
    codec::field("choice", &ResumePromptAnswerRequest::choice, codec::enumeration<ResumeAnswer>(kResumeAnswers)),
    codec::field("alwaysResume", &ResumePromptAnswerRequest::always_resume));

// A pane without a title gets no "title" key at all, rather than a null one.
constexpr auto kPromptAgent = codec::record<PromptAgentView>(
    "ResumePromptAgent", {.empty_optional = codec::EmptyOptional::Omit},
    codec::field("paneId", &PromptAgentView::pane_id),
    codec::field("engine", &PromptAgentView::engine, domain::codecs::kAgentEngine),
    codec::field("title", &PromptAgentView::title), codec::field("workspaceName", &PromptAgentView::workspace_name));

constexpr auto kPromptView = codec::record<ResumePromptView>(
    "ResumePrompt", codec::field("schemaVersion", &ResumePromptView::schema_version),
    codec::field("status", &ResumePromptView::status),
    codec::field("reason", &ResumePromptView::reason, codec::enumeration<PromptReason>(kPromptReasons)),
    codec::field("agents", &ResumePromptView::agents, codec::array_of(kPromptAgent)),
    codec::field("total", &ResumePromptView::total));

}  // namespace

VZ_DESCRIBE(kPromptGetRequest)
VZ_DESCRIBE(kPromptAnswerRequest)
VZ_DESCRIBE(kPromptView)

boost::asio::awaitable<ResumePromptReply> resume_prompt_get_body(std::shared_ptr<ResumePromptState> prompt,
                                                                 ResumePromptGetRequest request) {
  // Only version 1 passes; the struct's default of 0 is refused as well.
  if (request.schema_version != 1) co_return std::unexpected(domain::CommandFailure(kPromptStateNewer));
  // `prompt` is taken by value, so the coroutine itself keeps the state alive while it is
  // suspended here.
  auto getting = prompt->get();
  co_return co_await std::move(getting);
}

boost::asio::awaitable<ResumePromptReply> resume_prompt_answer_body(std::shared_ptr<ResumePromptState> prompt,
                                                                    ResumePromptAnswerRequest request) {
  if (request.schema_version != 1) co_return std::unexpected(domain::CommandFailure(kPromptStateNewer));
  auto answering = prompt->answer(request.choice, request.always_resume);
  co_return co_await std::move(answering);
}

}  // namespace vz::terminals
