/*
 * Turns a run event into the title and body of a desktop notification, and works out from the
 * window's reported state which targets the user has in view. A report read from JSON passes
 * through the record codecs into plain structs; visible_targets() and focused_target() reduce it
 * to targets, and is_on_screen() compares an event's target with values of that kind. The text
 * half is separate: banner_title() and banner_body() look only at the event they are given and
 * clip by grapheme cluster as their last step. No state is kept between calls.
 */
#include "domain/notification/notification_banner.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::domain {
namespace {

// Listed in the order of the enumerators of NotificationAgentFaceSection. The codec below gets no
// other mapping between the two, so both must change together.
constexpr std::array<std::string_view, 4> kSectionNames = {"chats", "memory", "skills", "settings"};
constexpr std::size_t kMaxNameClusters = 80;
// A name of 80 clusters plus the longest ending, " needs your input" with 17, makes 97, so with
// the present endings this limit is not reached.
constexpr std::size_t kMaxTitleClusters = 160;
constexpr std::size_t kMaxBodyClusters = 240;
constexpr std::string_view kFallbackName = "Agent";

bool is_needs_input(const AgentRunEvent& event) {
  return std::holds_alternative<AgentRunEvent::NeedsInput>(event.kind);
}

// A request or an answer holds no Settled, so get_if gives null and the result is false. A
// cancelled run is not failed either, and so gets the "finished" wording in both title and body.
bool is_failed(const AgentRunEvent& event) {
  const auto* settled = std::get_if<AgentRunEvent::Settled>(&event.kind);
  return settled != nullptr && settled->outcome == AgentRunOutcome::Failed;
}

// The chats section of an Agent view with a thread shows that thread's chat.
std::optional<NotificationTarget> agent_face_target(const NotificationAgentFaceView& face) {
  // The section is tested as well as the thread, because a view may carry a thread id while
  // showing Memory; such a view has no target.
  if (face.section != NotificationAgentFaceSection::Chats || !face.thread_id) return std::nullopt;
  return NotificationTarget{AgentRunSource::AgentChat, *face.thread_id};
}

std::string_view body_text(const AgentRunEvent& event) {
  // The routine goes before the source: a routine that ran as a task gets a routine sentence, not
  // the one about Tasks.
  if (event.routine_id) {
    if (is_needs_input(event)) return "A scheduled routine is waiting on you.";
    if (is_failed(event)) return "A scheduled routine needs attention.";
    return "A scheduled routine finished.";
  }
  switch (event.target.source) {
    // The kind is not looked at here, so a task that asks for input gets this sentence too.
    case AgentRunSource::Task:
      return "Open Tasks to view the saved result.";
    case AgentRunSource::CodeThread:
    case AgentRunSource::CodeTerminal:
      return is_needs_input(event) ? "Open the Code workspace to answer."
                                   : "Open the Code workspace to view the result.";
    case AgentRunSource::AgentChat:
      break;
  }
  return is_needs_input(event) ? "Open Velmora to answer." : "Open Velmora to view the result.";
}

}  // namespace

namespace {

namespace codec = core::codec;

constexpr auto kSection = codec::enumeration<NotificationAgentFaceSection>(kSectionNames);

// The array form follows the order of these fields, so swapping them would change what [section,
// threadId] means.
constexpr auto kFaceView =
    codec::record<NotificationAgentFaceView>("NotificationAgentFaceView", {.positional = codec::Positional::Allowed},
                                             codec::field("section", &NotificationAgentFaceView::section, kSection),
                                             codec::field("threadId", &NotificationAgentFaceView::thread_id));

// Panes are read by the same function as any other notification target, so the array form [source,
// id] is taken here too.
constexpr auto kAttention = codec::record<NotificationShellAttention>(
    "NotificationShellAttention", codec::field("overlayUp", &NotificationShellAttention::overlay_up),
    codec::field("agentFace", &NotificationShellAttention::agent_face, codec::nested(kFaceView)),
    codec::field("codePanes", &NotificationShellAttention::code_panes,
                 codec::array_of(codec::via<NotificationTarget>(read_notification_target))),
    codec::field("focusedPaneId", &NotificationShellAttention::focused_pane_id));

// The attention's members stand flat beside the schema version.
constexpr auto kAttentionReport = codec::record<NotificationShellAttentionReport>(
    "NotificationShellAttention", codec::flattened(&NotificationShellAttentionReport::attention, kAttention),
    codec::field("supportedSchemaVersion", &NotificationShellAttentionReport::supported_schema_version));

}  // namespace

std::expected<NotificationAgentFaceSection, core::JsonError> read_notification_agent_face_section(
    const core::Json& value, const std::string& path) {
  return kSection.read(value, path);
}

std::expected<NotificationAgentFaceView, core::JsonError> read_notification_agent_face_view(const core::Json& value,
                                                                                            const std::string& path) {
  return kFaceView.read(value, path);
}

std::expected<NotificationShellAttentionReport, core::JsonError> read_notification_shell_attention_report(
    const core::Json& value, const std::string& path) {
  return kAttentionReport.read(value, path);
}

std::unordered_set<NotificationTarget> NotificationShellAttention::visible_targets() const {
  std::unordered_set<NotificationTarget> out;
  if (overlay_up) return out;
  if (!agent_face) {
    out.insert(code_panes.begin(), code_panes.end());
    return out;
  }
  // A view on another section, or without a thread, leaves the set empty; the panes behind it are
  // not used in its place.
  if (auto target = agent_face_target(*agent_face)) out.insert(*target);
  return out;
}

std::optional<NotificationTarget> NotificationShellAttention::focused_target() const {
  if (overlay_up) return std::nullopt;
  if (agent_face) return agent_face_target(*agent_face);
  if (!focused_pane_id) return std::nullopt;
  // The report names the focus by id alone, so the pane list supplies the source. The first pane
  // with that id wins, and an id that matches no pane means no focus.
  for (const NotificationTarget& pane : code_panes) {
    if (pane.id == *focused_pane_id) return pane;
  }
  return std::nullopt;
}

bool NotificationAttentionContext::is_on_screen(const AgentRunEvent& event) const {
  if (!app_active) return false;
  if (visible.contains(event.target)) return true;
  // The focus is tested by itself because nothing in this struct makes the focused target a member
  // of `visible`.
  return focused && *focused == event.target;
}

std::string clip_characters(std::string_view text, std::size_t limit) {
  return std::string(core::clip_graphemes(text, limit));
}

std::string banner_title(const AgentRunEvent& event) {
  // Trimming comes first so that leading blanks do not use up the 80 clusters and a name of blanks
  // only becomes empty and takes the fallback.
  std::string title = clip_characters(core::trim_white_space(event.agent_name), kMaxNameClusters);
  if (title.empty()) title = kFallbackName;
  if (is_needs_input(event))
    title += " needs your input";
  else if (is_failed(event))
    title += " needs attention";
  else
    title += " finished";
  return clip_characters(title, kMaxTitleClusters);
}

std::string banner_body(const AgentRunEvent& event) { return clip_characters(body_text(event), kMaxBodyClusters); }

}  // namespace vz::domain
