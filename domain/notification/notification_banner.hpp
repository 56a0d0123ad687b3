#pragma once

// Two small judgements the notification ledger leans on: the title and body
// of the desktop notification for a run event, and whether an event's target
// is already in front of the user (from what the main window reports it
// shows). Plain values and pure functions.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "domain/notification/notification_event.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::domain {

enum class NotificationAgentFaceSection : std::uint8_t { Chats, Memory, Skills, Settings };

std::expected<NotificationAgentFaceSection, core::JsonError> read_notification_agent_face_section(
    const core::Json& value, const std::string& path = "$");

// The Agent view that the window shows instead of the Code workspace.
struct NotificationAgentFaceView {
  NotificationAgentFaceSection section = NotificationAgentFaceSection::Chats;
  std::optional<core::Uuid> thread_id;
  friend bool operator==(const NotificationAgentFaceView&, const NotificationAgentFaceView&) = default;
};

// {"section", "threadId"?}; refuses other members; also [section, threadId].
std::expected<NotificationAgentFaceView, core::JsonError> read_notification_agent_face_view(
    const core::Json& value, const std::string& path = "$");

// What the main window shows, as it reports it.
struct NotificationShellAttention {
  std::vector<NotificationTarget> code_panes;  // the Code workspace's panes
  std::optional<NotificationAgentFaceView> agent_face;
  bool overlay_up = false;  // a covering overlay hides the panes
  std::optional<core::Uuid> focused_pane_id;

  // The targets on screen: none under an overlay; the Code workspace's panes
  // when no Agent view is shown; the shown thread of an Agent view on its
  // chats; otherwise none.
  std::unordered_set<NotificationTarget> visible_targets() const;
  // The target with the focus, by the same rules.
  std::optional<NotificationTarget> focused_target() const;

  friend bool operator==(const NotificationShellAttention&, const NotificationShellAttention&) = default;
};

// The window's report: the four members above plus "supportedSchemaVersion",
// the report's version, which the receiving command checks.
struct NotificationShellAttentionReport {
  std::uint16_t supported_schema_version = 0;
  NotificationShellAttention attention;
};

// "overlayUp", "codePanes" and "supportedSchemaVersion" required; "agentFace"
// and "focusedPaneId" missing or null for absent; other members refused.
std::expected<NotificationShellAttentionReport, core::JsonError> read_notification_shell_attention_report(
    const core::Json& value, const std::string& path = "$");

// The attention the ledger keeps; its owner updates it on every report and
// on every change of the app's activation.
struct NotificationAttentionContext {
  std::unordered_set<NotificationTarget> visible;
  std::optional<NotificationTarget> focused;
  bool app_active = false;

  // Nothing is on screen while the app is inactive.
  bool is_on_screen(const AgentRunEvent& event) const;
};

// The first `limit` extended grapheme clusters of `text`, with no mark of the
// cut.
std::string clip_characters(std::string_view text, std::size_t limit);

// "<agent name> needs your input" / " needs attention" / " finished", the
// name trimmed and clipped to 80 characters ("Agent" when nothing is left),
// the whole clipped to 160.
std::string banner_title(const AgentRunEvent& event);
// One fixed sentence chosen by routine, source and kind, clipped to 240.
std::string banner_body(const AgentRunEvent& event);

}  // namespace vz::domain
