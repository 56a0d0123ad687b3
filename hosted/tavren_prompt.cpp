/*
 * Carries the persona prompt request from the window's JSON to the service's body, and the
 * service's answer back to a prompt with optional notes. Checking, redacting and writing are
 * separate steps that do not call each other, so their order is the caller's to keep: redaction
 * rewrites text, and an earlier validation does not cover the result. Answers take one path,
 * through the shared voice answer rules, a tolerant read and a clean-up of the text.
 */
#include "hosted/tavren_prompt.hpp"

#include <algorithm>

#include "agents/mind/briefing_redaction.hpp"
#include "hosted/autopilot_request.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::hosted {
namespace {

namespace codec = core::codec;

constexpr auto kPromptWorkspace = codec::record<VoiceTavrenPromptWorkspace>(
    "VoiceTavrenPromptWorkspace", codec::field("name", &VoiceTavrenPromptWorkspace::name),
    codec::field("path", &VoiceTavrenPromptWorkspace::path),
    codec::field("branch", &VoiceTavrenPromptWorkspace::branch));

constexpr auto kPromptPane =
    codec::record<VoiceTavrenPromptPane>("VoiceTavrenPromptPane", codec::field("title", &VoiceTavrenPromptPane::title),
                                         codec::field("cwd", &VoiceTavrenPromptPane::cwd),
                                         codec::field("recent_output", &VoiceTavrenPromptPane::recent_output));

constexpr auto kPromptSummary = codec::record<VoiceTavrenPromptPaneSummary>(
    "VoiceTavrenPromptPaneSummary", codec::field("ref", &VoiceTavrenPromptPaneSummary::ref),
    codec::field("agent", &VoiceTavrenPromptPaneSummary::agent),
    codec::field("title", &VoiceTavrenPromptPaneSummary::title),
    codec::field("activity", &VoiceTavrenPromptPaneSummary::activity));

const codec::Described<VoiceContext>& context_description() { return describe(std::type_identity<VoiceContext>{}); }
// Hands the nested context to its own description, looked up at each read or write, so this
// constexpr record does not need it as a constant.
constexpr auto kPromptContext = codec::custom<VoiceContext>(
    [](const core::Json& value, const std::string& path) { return context_description().read(value, path); },
    [](const VoiceContext& value) { return context_description().write(value); });

constexpr auto kPromptRequest = codec::record<VoiceTavrenPromptRequest>(
    "VoiceTavrenPromptRequest", codec::field("context", &VoiceTavrenPromptRequest::context, kPromptContext),
    codec::field("request", &VoiceTavrenPromptRequest::request),
    codec::field("agent", &VoiceTavrenPromptRequest::agent),
    codec::field("workspace", &VoiceTavrenPromptRequest::workspace, codec::nested(kPromptWorkspace)),
    codec::field("pane", &VoiceTavrenPromptRequest::pane, codec::nested(kPromptPane)),
    codec::field("panes", &VoiceTavrenPromptRequest::panes, codec::array_of(codec::nested(kPromptSummary))));

constexpr auto kPromptResponse = codec::record<VoiceTavrenPromptResponse>(
    "VoiceTavrenPromptResponse", codec::field("prompt", &VoiceTavrenPromptResponse::prompt),
    codec::field("notes", &VoiceTavrenPromptResponse::notes));

// Reads the service's answer and skips members it does not know, so the service can add one
// without breaking the read. kPromptResponse describes the same struct without this policy, so a
// new member belongs in both records.
constexpr codec::Policy kPromptWirePolicy{.unknown = core::UnknownMembers::Ignore};
constexpr auto kPromptWire = codec::record<VoiceTavrenPromptResponse>(
    "VoiceTavrenPromptWire", kPromptWirePolicy, codec::field("prompt", &VoiceTavrenPromptResponse::prompt),
    codec::field("notes", &VoiceTavrenPromptResponse::notes));

// At most `max_bytes` and no control character but tab and line feed.
bool clean(std::string_view text, std::size_t max_bytes) {
  // The limit counts bytes, not characters: a euro sign takes three in UTF-8. Checking it first
  // spares scanning a text that is too long anyway.
  if (text.size() > max_bytes) return false;
  bool found = false;
  // The scan has no early exit, so the finding is kept in a flag. Carriage return is not among the
  // exceptions, so a text with Windows line ends fails.
  core::for_each_scalar(text, [&found](char32_t c) {
    if (core::is_control(c) && c != U'\t' && c != U'\n') found = true;
  });
  return !found;
}
// Blank text fails, but the limit applies to the text as it stands: surrounding white space is not
// removed and counts towards max_bytes.
bool filled(std::string_view text, std::size_t max_bytes) {
  return !core::trim_white_space(text).empty() && clean(text, max_bytes);
}
// An absent text passes, and so does a present but empty one; only a present text can break the
// limit or hold a control character.
bool clean_optional(const std::optional<std::string>& text, std::size_t max_bytes) {
  return !text || clean(*text, max_bytes);
}

// A ref of 0 is refused. The three texts may be empty, since they go through clean and not filled.
bool valid_summary(const VoiceTavrenPromptPaneSummary& summary) {
  return summary.ref != 0 && clean(summary.agent, kMaxPromptAgentBytes) && clean(summary.title, kMaxPromptTitleBytes) &&
         clean(summary.activity, kMaxPromptActivityBytes);
}

bool valid_pane(const std::optional<VoiceTavrenPromptPane>& pane) {
  return !pane || (clean_optional(pane->title, kMaxPromptTitleBytes) && clean_optional(pane->cwd, kMaxPromptCwdBytes) &&
                   clean_optional(pane->recent_output, kMaxPromptRecentOutputBytes));
}

// An absent text leaves its member out instead of writing null; an empty string is still written.
void put_present(core::Json& object, std::string_view name, const std::optional<std::string>& text) {
  if (text) object[std::string(name)] = *text;
}

// An empty list gives an empty array, so the service can tell it from a request without panes,
// where the member is missing.
core::Json summaries_json(const std::vector<VoiceTavrenPromptPaneSummary>& panes) {
  core::Json out = core::Json::array();
  for (const auto& summary : panes) {
    core::Json line = core::Json::object();
    line["ref"] = summary.ref;
    line["agent"] = summary.agent;
    line["title"] = summary.title;
    line["activity"] = summary.activity;
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace

VZ_DESCRIBE(kPromptWorkspace)
VZ_DESCRIBE(kPromptPane)
VZ_DESCRIBE(kPromptSummary)
VZ_DESCRIBE(kPromptRequest)
VZ_DESCRIBE(kPromptResponse)

bool VoiceTavrenPromptRequest::validate() const {
  if (context && !context->validate()) return false;
  if (!filled(request, kMaxPromptRequestBytes) || !filled(agent, kMaxPromptAgentBytes)) return false;
  // A branch is optional and shares the limit of titles.
  if (!filled(workspace.name, kMaxPromptWorkspaceNameBytes) || !filled(workspace.path, kMaxPromptWorkspacePathBytes) ||
      !clean_optional(workspace.branch, kMaxPromptTitleBytes)) {
    return false;
  }
  if (!valid_pane(pane)) return false;
  // The count is checked before the summaries, so an oversized list is refused without looking at
  // its entries. No list and an empty list both pass.
  return !panes || (panes->size() <= kMaxPromptPanes && std::ranges::all_of(*panes, valid_summary));
}

// Changes its own copy, so a caller that passes a named request without moving it keeps the
// original. Absent texts stay absent, and the panes keep their order and refs.
VoiceTavrenPromptRequest redacted(VoiceTavrenPromptRequest request) {
  auto redact = [](std::string& text) { text = agents::redact_sensitive_text(text); };
  auto redact_present = [&redact](std::optional<std::string>& text) {
    if (text) redact(*text);
  };
  redact(request.request);
  redact(request.agent);
  redact(request.workspace.name);
  redact_present(request.workspace.branch);
  if (request.pane) {
    redact_present(request.pane->title);
    redact_present(request.pane->cwd);
    redact_present(request.pane->recent_output);
  }
  if (request.panes) {
    for (auto& summary : *request.panes) {
      redact(summary.agent);
      redact(summary.title);
      redact(summary.activity);
    }
  }
  return request;
}

// Written by hand and not through kPromptRequest, so a member added to the struct reaches the
// service only when it is added here too.
core::SecretText tavren_prompt_body(const VoiceTavrenPromptRequest& request) {
  core::Json workspace = core::Json::object();
  workspace["name"] = request.workspace.name;
  workspace["path"] = request.workspace.path;
  put_present(workspace, "branch", request.workspace.branch);
  core::Json body = core::Json::object();
  body["request"] = request.request;
  body["agent"] = request.agent;
  body["workspace"] = std::move(workspace);
  // A pane that is present but has none of its texts is still written, as an empty object.
  if (request.pane) {
    core::Json pane = core::Json::object();
    put_present(pane, "title", request.pane->title);
    put_present(pane, "cwd", request.pane->cwd);
    put_present(pane, "recent_output", request.pane->recent_output);
    body["pane"] = std::move(pane);
  }
  if (request.panes) body["panes"] = summaries_json(*request.panes);
  return core::SecretText(core::write_json(body));
}

std::expected<VoiceTavrenPromptResponse, VoiceApiError> tavren_prompt_outcome(
    std::expected<account::FinishedResponse, account::ResponseFailure> fetched) {
  // On failure the macro returns the voice error at once, so the lines below deal only with an
  // answer that gave an object.
  auto object = VZ_TRY(voice_answer_object(std::move(fetched)));
  auto wire = kPromptWire.read(object.value, "$");
  if (!wire) return std::unexpected(VoiceApiError::InvalidResponse);
  VoiceTavrenPromptResponse answer{.prompt = sanitized_autopilot_text(wire->prompt, kMaxPromptAnswerBytes),
                                   .notes = std::nullopt};
  // Checked after sanitizing, because a prompt made up only of what sanitizing removes is empty by
  // now and must not count as an answer.
  if (core::trim_white_space(answer.prompt).empty()) return std::unexpected(VoiceApiError::InvalidResponse);
  if (wire->notes) {
    std::string notes = sanitized_autopilot_text(*wire->notes, kMaxPromptNotesBytes);
    // Blank notes are dropped where a blank prompt is an error: notes of two spaces give an answer
    // without notes, and the prompt is still delivered.
    if (!core::trim_white_space(notes).empty()) answer.notes = std::move(notes);
  }
  return answer;
}

}  // namespace vz::hosted
