/*
 * Turns one Auto turn into the JSON body for the hosted service, and the service's answer into a
 * checked decision or a single error. On the way out `validate` judges the request, `redacted`
 * replaces credentials and `autopilot_request_body` writes the text; none of the three calls
 * another, so their order is the caller's to keep. On the way back `autopilot_outcome` sorts
 * failures and statuses, and only a complete 2xx answer reaches `read_envelope`, which parses it
 * and lets `into_domain` accept or refuse it. The constant tables at the top hold the wire names,
 * and no state is kept between calls.
 */
#include "hosted/autopilot_request.hpp"

#include <algorithm>

#include "account/hosted_service/hosted_json.hpp"
#include "agents/mind/briefing_redaction.hpp"
#include "domain/record_codecs.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::hosted {
namespace {

namespace codec = core::codec;

// These names serve both directions: `kNextRequest` reads the mode by them and
// `autopilot_request_body` writes it by them. A changed name changes what the front end must send
// and what the service receives.
constexpr std::pair<AutopilotMode, std::string_view> kModeNames[] = {
    {AutopilotMode::Complete, "complete"}, {AutopilotMode::Dream, "dream"}, {AutopilotMode::Harden, "harden"},
    {AutopilotMode::Review, "review"},     {AutopilotMode::Task, "task"},
};
constexpr std::pair<AutopilotAction, std::string_view> kActionNames[] = {
    {AutopilotAction::Prompt, "prompt"},   {AutopilotAction::Wait, "wait"},   {AutopilotAction::Complete, "complete"},
    {AutopilotAction::Advance, "advance"}, {AutopilotAction::Stuck, "stuck"},
};
constexpr auto kMode = codec::enumeration(kModeNames);
constexpr auto kAction = codec::enumeration(kActionNames);

// Without a policy of its own this reader refuses unknown members, unlike the two readers for the
// service's answer. It checks shape only; limits are left to `validate`.
constexpr auto kNextRequest = codec::record<AutopilotNextRequest>(
    "AutopilotNextRequest", codec::field("supportedSchemaVersion", &AutopilotNextRequest::supported_schema_version),
    codec::field("task", &AutopilotNextRequest::task), codec::field("mode", &AutopilotNextRequest::mode, kMode),
    codec::field("engine", &AutopilotNextRequest::engine, domain::codecs::kAgentEngine),
    codec::field("transcript", &AutopilotNextRequest::transcript),
    codec::field("turnsCompleted", &AutopilotNextRequest::turns_completed),
    codec::field("previousPrompts", &AutopilotNextRequest::previous_prompts),
    codec::field("objective", &AutopilotNextRequest::objective),
    codec::field("objectivesCompleted", &AutopilotNextRequest::objectives_completed),
    codec::field("completedObjectives", &AutopilotNextRequest::completed_objectives));

constexpr auto kDecision = codec::record<AutopilotDecision>(
    "AutopilotDecision", codec::field("action", &AutopilotDecision::action, kAction),
    codec::field("prompt", &AutopilotDecision::prompt), codec::field("reason", &AutopilotDecision::reason),
    codec::field("objective", &AutopilotDecision::objective), codec::field("model", &AutopilotDecision::model),
    codec::field("turnsRemaining", &AutopilotDecision::turns_remaining),
    codec::field("objectivesRemaining", &AutopilotDecision::objectives_remaining));

// A member the service adds to its answer must not make the decision unreadable, so unknown ones
// are skipped here.
constexpr codec::Policy kDecisionWirePolicy{.unknown = core::UnknownMembers::Ignore};
// Only "action" lacks `defaulted()`: {"action":"wait"} reads as a wait with empty texts and zero
// counts, while data without an action is refused.
constexpr auto kDecisionWire = codec::record<AutopilotDecisionWire>(
    "AutopilotDecisionWire", kDecisionWirePolicy, codec::field("action", &AutopilotDecisionWire::action, kAction),
    codec::field("prompt", &AutopilotDecisionWire::prompt).defaulted(),
    codec::field("reason", &AutopilotDecisionWire::reason).defaulted(),
    codec::field("objective", &AutopilotDecisionWire::objective).defaulted(),
    codec::field("model", &AutopilotDecisionWire::model).defaulted(),
    codec::field("turnsRemaining", &AutopilotDecisionWire::turns_remaining).defaulted(),
    codec::field("objectivesRemaining", &AutopilotDecisionWire::objectives_remaining).defaulted());

bool unsafe_controls(std::string_view text) {
  bool found = false;
  core::for_each_scalar(text, [&](char32_t c) {
    if (core::is_control(c) && c != U'\t' && c != U'\n') found = true;
  });
  return found;
}

// Lengths are counted in bytes, not characters, and each text has the limit to itself; there is no
// limit on their sum.
bool texts_fit(const std::vector<std::string>& texts, std::size_t max_count, std::size_t max_bytes) {
  return texts.size() <= max_count &&
         std::ranges::all_of(texts, [max_bytes](const std::string& text) { return text.size() <= max_bytes; });
}

// The two branches differ in strictness: in mode "task" white space alone counts as no task, while
// in the others even a single space is a task too many.
bool task_fits_mode(const AutopilotNextRequest& request) {
  if (request.mode == AutopilotMode::Task) return !core::trim_white_space(request.task).empty();
  return request.task.empty();
}

// A decision text as it came: within its limit and clean.
bool clean_decision_text(std::string_view text, std::size_t max_bytes) {
  // Sanitizing only ever drops bytes, so equality means nothing had to go. A reason of 201 bytes
  // comes back with at most 200 and so differs.
  return sanitized_autopilot_text(text, max_bytes) == text;
}

bool has_text(std::string_view text) { return !core::trim_white_space(text).empty(); }

using AutoFailure = std::unexpected<AutopilotApiError>;

// Called for statuses outside 2xx only. Other client errors, such as 404 and 408, fall through to
// the last line and do not count as an outage.
AutopilotApiError status_error(std::uint16_t status) {
  if (status == 401) return AutopilotApiError::Unauthorized;
  if (status == 402) return AutopilotApiError::InsufficientCredits;
  if (status == 429 || (status >= 500 && status <= 599)) return AutopilotApiError::Unavailable;
  return AutopilotApiError::InvalidResponse;
}

// {"success": true, "data": {...}}, other members ignored.
struct DecisionEnvelope {
  bool success = false;
  AutopilotDecisionWire data;
};
// "data" has no default, so an answer with "success" alone is refused as a whole.
constexpr auto kDecisionEnvelope =
    codec::record<DecisionEnvelope>("AutopilotDecisionEnvelope", {.unknown = core::UnknownMembers::Ignore},
                                    codec::field("success", &DecisionEnvelope::success),
                                    codec::field("data", &DecisionEnvelope::data, codec::nested(kDecisionWire)));

std::expected<AutopilotDecision, AutopilotApiError> read_envelope(account::FinishedResponse& answer,
                                                                  AutopilotMode mode) {
  auto object = account::answer_object(answer);
  if (!object) return AutoFailure(AutopilotApiError::InvalidResponse);
  auto envelope = kDecisionEnvelope.read(object->value);
  // Looked at after the whole envelope was read: well-formed data does not help an answer that
  // says "success": false.
  if (!envelope || !envelope->success) return AutoFailure(AutopilotApiError::InvalidResponse);
  auto decision = std::move(envelope->data).into_domain(mode);
  if (!decision) return AutoFailure(AutopilotApiError::InvalidResponse);
  return std::move(*decision);
}

}  // namespace

VZ_DESCRIBE(kNextRequest)
VZ_DESCRIBE(kDecision)

std::uint16_t turn_limit(AutopilotMode mode) { return mode == AutopilotMode::Dream ? kDreamTurnLimit : kAutoTurnLimit; }

// A default-constructed request fails, since its version is 0 and its engine is the terminal. The
// turn limit follows the mode: 61 turns pass in "dream" and fail in "review". The number of
// objectives done and the list of them are each bounded, but not compared with each other.
bool AutopilotNextRequest::validate() const {
  return supported_schema_version == 1 && task.size() <= kMaxAutoTaskBytes && task_fits_mode(*this) &&
         transcript.size() <= kMaxAutoTranscriptBytes && turns_completed <= turn_limit(mode) &&
         texts_fit(previous_prompts, kMaxAutoPreviousPrompts, kMaxAutoPreviousPromptBytes) &&
         (!objective || objective->size() <= kMaxAutoObjectiveBytes) && objectives_completed <= kMaxAutoObjectives &&
         texts_fit(completed_objectives, kMaxAutoObjectives, kMaxAutoCompletedObjectiveBytes) &&
         engine != domain::AgentEngine::Terminal && !request_text_has_unsafe_controls(*this);
}

// Names each free text of the request. A text field added to the struct has to be added here and
// in `redacted`, or it goes out unchecked.
bool request_text_has_unsafe_controls(const AutopilotNextRequest& request) {
  return unsafe_controls(request.task) || unsafe_controls(request.transcript) ||
         std::ranges::any_of(request.previous_prompts, unsafe_controls) ||
         (request.objective && unsafe_controls(*request.objective)) ||
         std::ranges::any_of(request.completed_objectives, unsafe_controls);
}

std::string sanitized_autopilot_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const core::Utf8Step step = core::decode_utf8(text, at);
    const std::string_view bytes = text.substr(at, step.length);
    // Moves on before the `continue` below; otherwise a dropped control character would be read
    // again without end.
    at += step.length;
    if (core::is_control(step.scalar) && step.scalar != U'\t' && step.scalar != U'\n') continue;
    // Tested after the control characters are dropped, so they use up no room. It stops instead of
    // skipping, or a shorter character further on would be joined to the text before the gap.
    if (out.size() + bytes.size() > max_bytes) break;
    out += bytes;
  }
  return out;
}

// Uses up the wire value, whose texts are moved out, but only after the last check has passed.
std::optional<AutopilotDecision> AutopilotDecisionWire::into_domain(AutopilotMode mode) && {
  const bool texts =
      clean_decision_text(prompt, kMaxDecisionPromptBytes) && clean_decision_text(reason, kMaxDecisionReasonBytes) &&
      clean_decision_text(objective, kMaxDecisionObjectiveBytes) && clean_decision_text(model, kMaxDecisionModelBytes);
  const bool prompted = action == AutopilotAction::Prompt || action == AutopilotAction::Advance;
  // For "prompt" and "advance" the prompt must hold more than white space. For the other actions
  // it must be empty, so a "wait" with a blank prompt is refused too.
  if (!texts || (prompted ? !has_text(prompt) : !prompt.empty())) return std::nullopt;
  if (action == AutopilotAction::Advance && mode != AutopilotMode::Dream) return std::nullopt;
  if (objectives_remaining > kMaxAutoObjectives) return std::nullopt;
  return AutopilotDecision{.action = action,
                           .prompt = std::move(prompt),
                           .reason = std::move(reason),
                           .objective = std::move(objective),
                           .model = std::move(model),
                           .turns_remaining = turns_remaining,
                           .objectives_remaining = objectives_remaining};
}

// Works on its own copy, so the caller's request keeps its full texts.
AutopilotNextRequest redacted(AutopilotNextRequest request) {
  auto redact = [](std::string& text) { text = agents::redact_sensitive_text(text); };
  redact(request.task);
  redact(request.transcript);
  std::ranges::for_each(request.previous_prompts, redact);
  if (request.objective) redact(*request.objective);
  std::ranges::for_each(request.completed_objectives, redact);
  return request;
}

// Neither validates nor redacts. The assignments stand in the order the keys have on the wire, and
// the schema version is left out because it concerns only the front end's request.
core::SecretText autopilot_request_body(const AutopilotNextRequest& request) {
  core::Json body = core::Json::object();
  body["task"] = request.task;
  body["mode"] = kMode.write(request.mode);
  body["engine"] = domain::to_json(request.engine);
  body["transcript"] = request.transcript;
  body["turnsCompleted"] = request.turns_completed;
  body["previousPrompts"] = request.previous_prompts;
  // An absent objective is sent as null, so the key is there in every body.
  body["objective"] = request.objective ? core::Json(*request.objective) : core::Json(nullptr);
  body["objectivesCompleted"] = request.objectives_completed;
  body["completedObjectives"] = request.completed_objectives;
  body["os"] = "linux";
  return core::SecretText(core::write_json(body));
}

std::expected<AutopilotDecision, AutopilotApiError> autopilot_outcome(
    std::expected<account::FinishedResponse, account::ResponseFailure> fetched, AutopilotMode mode) {
  // A failure may carry a status too, when the exchange got that far before it broke.
  const std::optional<std::uint16_t> status = fetched ? std::optional(fetched->status) : fetched.error().status;
  // A response has a status, so without one `fetched` holds an error and `error()` may be read.
  if (!status) {
    return AutoFailure(fetched.error().kind == account::FinishFailure::Untrusted ? AutopilotApiError::Untrusted
                                                                                 : AutopilotApiError::Unavailable);
  }
  // The status outranks the way the body failed: a 402 whose body broke off is still reported as
  // missing credits.
  if (!account::success_status(*status)) return AutoFailure(status_error(*status));
  // From here the status is 2xx and only the body can be at fault. One that broke off counts as an
  // outage; any other failure means the answer itself was unacceptable.
  if (!fetched) {
    return AutoFailure(fetched.error().kind == account::FinishFailure::ReadFailed ? AutopilotApiError::Unavailable
                                                                                  : AutopilotApiError::InvalidResponse);
  }
  return read_envelope(*fetched, mode);
}

}  // namespace vz::hosted
