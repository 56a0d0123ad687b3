/*
 * Turns the hook JSON of one agent terminal into run events and into observations for conversation
 * continuity. A payload first goes through root_check; the caller settles any open question,
 * records a confirmed Codex conversation with remember_codex_root, and passes the verdict on as a
 * flag. accept_root then classifies the payload and drives the turn state in events.
 * continuity_observation only reads the state, so it sees a new conversation or first prompt only
 * after those calls have stored it.
 */
#include "agents/hooks/hook_session.hpp"

#include <algorithm>

#include "agents/hooks/prompt_title.hpp"
#include "domain/agent/agent_resume.hpp"

namespace vz::agents {
namespace {

using domain::AgentRunEvent;

constexpr std::size_t kMaxObservedFolderBytes = 4'096;

// A missing key and an explicit null count the same.
bool non_null(const core::Json& payload, const char* key) {
  auto found = payload.find(key);
  return found != payload.end() && !found->is_null();
}

// A value of another type counts as no entries rather than as an error.
bool non_empty_array(const core::Json& payload, const char* key) {
  auto found = payload.find(key);
  return found != payload.end() && found->is_array() && !found->empty();
}

std::optional<std::string> string_member(const core::Json& payload, const char* key) {
  auto found = payload.find(key);
  if (found == payload.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Sub-values other than 1 and 2 mean completed.
domain::AgentRunOutcome outcome_of(std::uint8_t sub) {
  switch (sub) {
    case 1:
      return domain::AgentRunOutcome::Failed;
    case 2:
      return domain::AgentRunOutcome::Cancelled;
    default:
      return domain::AgentRunOutcome::Completed;
  }
}

}  // namespace

std::optional<std::pair<HookSignal, std::uint8_t>> classify_hook(const core::Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto name = string_member(payload, "hook_event_name");
  // The bounds are the shortest and longest names handled below, "Stop" with 4 bytes and
  // "PermissionRequest" with 17. A longer new name needs a higher bound or it is dropped here.
  if (!name || name->size() < 4 || name->size() > 17) return std::nullopt;
  if (*name == "UserPromptSubmit") return std::pair{HookSignal::TurnStarted, std::uint8_t{0}};
  if (*name == "PreToolUse") return std::pair{HookSignal::ToolStarting, std::uint8_t{0}};
  if (*name == "PostToolBatch") return std::pair{HookSignal::ToolsFinished, std::uint8_t{0}};
  if (*name == "PermissionRequest") return std::pair{HookSignal::AttentionRequested, std::uint8_t{0}};
  if (*name == "Notification") {
    // Claude Code asks its in-terminal permission question with a
    // "permission_prompt" notification rather than a PermissionRequest hook,
    // and waits on a choice with "agent_needs_input".
    auto type = string_member(payload, "notification_type");
    // A missing type compares unequal to each of these texts, so it falls through to no signal.
    if (type == "permission_prompt") return std::pair{HookSignal::AttentionRequested, std::uint8_t{0}};
    if (type == "elicitation_dialog" || type == "elicitation_url_dialog" || type == "agent_needs_input") {
      return std::pair{HookSignal::AttentionRequested, std::uint8_t{1}};
    }
    return std::nullopt;
  }
  if (*name == "Stop") {
    // With background tasks or scheduled work still listed, the agent is not finished; giving no
    // signal keeps the turn open until a later stop.
    if (non_empty_array(payload, "background_tasks") || non_empty_array(payload, "session_crons")) return std::nullopt;
    return std::pair{HookSignal::TurnStopped, std::uint8_t{0}};
  }
  if (*name == "StopFailure") return std::pair{HookSignal::TurnStopped, std::uint8_t{1}};
  return std::nullopt;
}

RootCheck HookSession::root_check(const core::Json& payload) const {
  if (payload.is_object() && (non_null(payload, "agent_id") || non_null(payload, "parent_session_id"))) {
    return RootReject{};  // a sub-agent's hook
  }
  // Only Codex needs its conversation checked; any other label is accepted once the sub-agent test
  // has passed.
  if (label != kCodexLabel) return RootAccept{};
  std::optional<core::Uuid> conversation;
  if (payload.is_object()) {
    if (auto id = string_member(payload, "session_id")) conversation = core::Uuid::parse(*id);
  }
  // Without a parsable conversation id or an expected folder there is nothing to compare, so the
  // hook is rejected.
  if (!conversation || !expected_root) return RootReject{};
  // A conversation already confirmed skips the folder check.
  if (std::ranges::find(known_codex, *conversation) != known_codex.end()) return RootAccept{};
  return RootNeedsCheck{*expected_root, *conversation};
}

void HookSession::remember_codex_root(core::Uuid conversation) {
  if (std::ranges::find(known_codex, conversation) != known_codex.end()) return;
  // The oldest entry makes room, so a 17th conversation pushes out the first, which then needs its
  // check again. Seeing a known one again does not move it back in the order.
  if (known_codex.size() == kKnownCodexConversations) known_codex.pop_front();
  known_codex.push_back(conversation);
}

std::vector<AgentRunEvent> HookSession::accept_root(const core::Json& payload, bool accepted, std::int64_t now) {
  if (!accepted || !payload.is_object()) return {};
  // Once a title is stored, later prompts leave it alone.
  if (!first_prompt && string_member(payload, "hook_event_name") == "UserPromptSubmit") {
    first_prompt = prompt_title(payload);
  }
  auto signal = classify_hook(payload);
  if (!signal) return {};
  return events(signal->first, signal->second, now);
}

std::optional<std::pair<ContinuityContext, ContinuityObservation>> HookSession::continuity_observation(
    const core::Json& payload, bool accepted) const {
  if (!accepted || !continuity || !payload.is_object()) return std::nullopt;
  ContinuityObservation observation;
  if (auto raw = string_member(payload, "session_id")) {
    observation.session = domain::normalized_provider_session(continuity->engine, *raw);
    if (observation.session && continuity->engine == domain::AgentEngine::Codex) {
      const std::optional<core::Uuid> id = core::Uuid::parse(*observation.session);
      // Only the session is dropped for an unknown Codex conversation; the folder below can still
      // be reported.
      if (!id || std::ranges::find(known_codex, *id) == known_codex.end()) observation.session.reset();
    }
  }
  if (auto cwd = string_member(payload, "cwd"); cwd && !cwd->empty() && cwd->size() <= kMaxObservedFolderBytes) {
    observation.cwd = std::move(*cwd);
  }
  // A title alone is not worth reporting, so this test comes before it is added.
  if (!observation.session && !observation.cwd) return std::nullopt;
  observation.title = first_prompt;
  return std::pair{*continuity, std::move(observation)};
}

AgentRunEvent HookSession::event(core::Uuid turn, std::int64_t now, AgentRunEvent::Kind kind) const {
  AgentRunEvent made;
  made.agent_name = label;
  made.run_id = turn;
  made.occurred_at_ms = now;
  made.kind = std::move(kind);
  made.target = target;
  return made;
}

std::vector<AgentRunEvent> HookSession::events(HookSignal signal, std::uint8_t sub, std::int64_t now) {
  std::vector<AgentRunEvent> made;
  // After an interruption, late hooks of the old turn are ignored until a new prompt starts the
  // next one.
  if (interrupted && signal != HookSignal::TurnStarted) return made;
  switch (signal) {
    case HookSignal::TurnStarted:
      interrupted = false;
      attention_pending = false;
      // A new prompt while a turn is open answers whatever that turn was asking. The event must
      // carry the old id, so it is made before the id is replaced.
      if (turn_id) made.push_back(event(*turn_id, now, AgentRunEvent::InputAnswered{}));
      turn_id = core::Uuid::v4();
      started = now;
      break;
    case HookSignal::ToolStarting:
    case HookSignal::ToolsFinished:
      // Tool hooks may arrive without a turn start, for example when the first prompt was not
      // seen, so a turn is opened here.
      if (!turn_id) turn_id = core::Uuid::v4();
      if (!started) started = now;
      // A finished batch shows that the question was answered, while a starting tool does not
      // clear it. The clock restarts too: a turn begun at 1,000 with a question pending and tools
      // finished at 5,000 now counts from 5,000.
      if (signal == HookSignal::ToolsFinished && attention_pending) {
        attention_pending = false;
        started = now;
        made.push_back(event(*turn_id, now, AgentRunEvent::InputAnswered{}));
      }
      break;
    case HookSignal::AttentionRequested:
      attention_pending = true;
      // The id is stored, not just used, so that the later answer and settlement carry the same
      // run id.
      if (!turn_id) turn_id = core::Uuid::v4();
      made.push_back(event(*turn_id, now,
                           AgentRunEvent::NeedsInput{sub == 1 ? domain::InputRequestKind::Question
                                                              : domain::InputRequestKind::ToolApproval}));
      break;
    case HookSignal::TurnStopped: {
      interrupted = sub == 2;
      attention_pending = false;
      // The id is copied before the reset below. A stop without an open turn still settles, under
      // a fresh id.
      const core::Uuid turn = turn_id.value_or(core::Uuid::v4());
      turn_id.reset();
      started.reset();
      made.push_back(event(turn, now, AgentRunEvent::Settled{outcome_of(sub)}));
      break;
    }
  }
  return made;
}

}  // namespace vz::agents
