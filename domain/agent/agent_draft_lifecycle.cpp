#include "domain/agent/agent_draft_lifecycle.hpp"

#include "libs/core/text/unicode.hpp"

namespace vz::domain {
namespace {

using Failure = std::unexpected<DraftFailure>;
namespace ds = draft_state;

DraftLifecycleState gave_up(std::optional<std::string> row_id, CleanupReason reason) {
  if (row_id) return ds::CleanupRequired{reason, std::move(*row_id)};
  return ds::Discarded{};
}

// The "agent" of the answer: null, or the hosted row with its id.
std::expected<std::optional<std::string>, DraftFailure> read_agent_row(const JsonValue& agent) {
  if (agent.kind == JsonValue::Kind::Null) return std::nullopt;
  const auto shape = Failure(DraftFailure::UnexpectedShape);
  if (agent.kind != JsonValue::Kind::Object) return shape;
  const JsonMembers& members = agent.members;
  if (!require_exact_keys(members, {"id", "name", "description", "systemPrompt"})) return shape;
  auto id = string_field(members, "id");
  if (!id || !validate_opaque_id(*id) || !string_field(members, "name") || !string_field(members, "systemPrompt")) {
    return shape;
  }
  const JsonValue* description = *field(members, "description");
  if (description->kind != JsonValue::Kind::String && description->kind != JsonValue::Kind::Null) return shape;
  return std::move(*id);
}

std::expected<AgentDraft, DraftFailure> read_draft(const JsonValue& draft) {
  const auto shape = Failure(DraftFailure::UnexpectedShape);
  if (draft.kind != JsonValue::Kind::Object) return shape;
  if (!require_exact_keys(draft.members, {"name", "description", "systemPrompt"})) return shape;
  auto name = string_field(draft.members, "name");
  auto description = string_field(draft.members, "description");
  auto prompt = string_field(draft.members, "systemPrompt");
  if (!name || !description || !prompt) return shape;
  const bool described = !core::trim_white_space(*description).empty();
  return normalized_draft(*name, described ? *description : *prompt);
}

std::expected<ds::Ready, DraftFailure> read_answer(const std::expected<JsonMembers, DraftFailure>& parsed) {
  if (!parsed) return Failure(parsed.error());
  const JsonMembers& top = *parsed;
  if (!require_exact_keys(top, {"success", "data"})) return Failure(DraftFailure::UnexpectedShape);
  const JsonValue* success = *field(top, "success");
  if (success->kind != JsonValue::Kind::Boolean || !success->boolean) return Failure(DraftFailure::Malformed);
  const JsonValue* data = *field(top, "data");
  if (data->kind != JsonValue::Kind::Object || !require_exact_keys(data->members, {"draft", "agent"})) {
    return Failure(DraftFailure::UnexpectedShape);
  }
  auto draft = read_draft(**field(data->members, "draft"));
  if (!draft) return Failure(draft.error());
  auto row = read_agent_row(**field(data->members, "agent"));
  if (!row) return Failure(row.error());
  return ds::Ready{std::move(*row), std::move(*draft)};
}

// Step for a late answer of a request that was cancelled or ran out.
template <class Gone>
std::expected<void, DraftFailure> late_answer(DraftLifecycleState& state, const Gone& gone, std::string_view request_id,
                                              std::optional<std::string> hint, CleanupReason reason) {
  if (!gone.hosted || gone.request_id != request_id || !hint) return Failure(DraftFailure::StaleRequest);
  state = ds::CleanupRequired{reason, std::move(*hint)};
  return Failure(DraftFailure::CleanupRequired);
}

}  // namespace

std::expected<void, DraftFailure> AgentDraftLifecycle::begin(std::string_view request_id, bool hosted,
                                                             std::string_view seed, std::uint64_t now_ms,
                                                             std::uint64_t deadline_ms) {
  // Request ids follow the opaque-id rule, as accept and abandon do: a
  // draft started with any other id could be neither accepted nor abandoned.
  const std::size_t seed_bytes = core::trim_white_space(seed).size();
  if (!validate_opaque_id(request_id) || seed_bytes == 0 || seed_bytes > kDraftSeedMaxBytes ||
      now_ms >= deadline_ms) {
    return Failure(DraftFailure::InvalidRequest);
  }
  if (std::holds_alternative<ds::Pending>(state_) || std::holds_alternative<ds::Ready>(state_)) {
    return Failure(DraftFailure::Busy);
  }
  if (std::holds_alternative<ds::CleanupRequired>(state_)) return Failure(DraftFailure::CleanupRequired);
  state_ = ds::Pending{std::string(request_id), hosted, deadline_ms};
  return {};
}

std::expected<void, DraftFailure> AgentDraftLifecycle::complete_hosted(std::string_view request_id,
                                                                       std::string_view body, std::uint64_t now_ms) {
  // One read of the body serves both the row hint and the answer.
  const auto parsed = parse_object(body);
  std::optional<std::string> hint = parsed ? hosted_row_hint(*parsed) : std::nullopt;
  if (const auto* cancelled = std::get_if<ds::Cancelled>(&state_)) {
    return late_answer(state_, *cancelled, request_id, std::move(hint), CleanupReason::Cancelled);
  }
  if (const auto* expired = std::get_if<ds::Expired>(&state_)) {
    return late_answer(state_, *expired, request_id, std::move(hint), CleanupReason::Expired);
  }
  const auto* pending = std::get_if<ds::Pending>(&state_);
  if (pending == nullptr || pending->request_id != request_id || !pending->hosted) {
    return Failure(DraftFailure::StaleRequest);
  }
  if (now_ms >= pending->deadline_ms) {
    if (hint) state_ = ds::CleanupRequired{CleanupReason::Expired, std::move(*hint)};
    else state_ = ds::Expired{pending->request_id, pending->hosted};
    return Failure(DraftFailure::DeadlineExceeded);
  }
  auto ready = read_answer(parsed);
  if (ready) {
    state_ = std::move(*ready);
    return {};
  }
  if (hint) state_ = ds::CleanupRequired{CleanupReason::InvalidAnswer, std::move(*hint)};
  else state_ = ds::Failed{ready.error()};
  return Failure(ready.error());
}

std::expected<AcceptedDraft, DraftFailure> AgentDraftLifecycle::accept() {
  if (const auto* ready = std::get_if<ds::Ready>(&state_)) {
    AcceptedDraft accepted{ready->draft, ready->row_id};
    state_ = ds::Accepted{ready->row_id, ready->draft};
    return accepted;
  }
  if (std::holds_alternative<ds::CleanupRequired>(state_)) return Failure(DraftFailure::CleanupRequired);
  return Failure(DraftFailure::NotActive);
}

std::expected<void, DraftFailure> AgentDraftLifecycle::cancel() {
  if (auto* pending = std::get_if<ds::Pending>(&state_)) {
    state_ = ds::Cancelled{std::move(pending->request_id), pending->hosted};
    return {};
  }
  if (auto* ready = std::get_if<ds::Ready>(&state_)) {
    state_ = gave_up(std::move(ready->row_id), CleanupReason::Cancelled);
    return {};
  }
  return Failure(DraftFailure::NotActive);
}

void AgentDraftLifecycle::expire() {
  if (auto* pending = std::get_if<ds::Pending>(&state_)) {
    state_ = ds::Expired{std::move(pending->request_id), pending->hosted};
  }
}

void AgentDraftLifecycle::hosted_call_failed(DraftFailure failure, std::uint64_t now_ms) {
  const auto* pending = std::get_if<ds::Pending>(&state_);
  if (pending == nullptr) return;
  if (now_ms >= pending->deadline_ms) expire();
  else state_ = ds::Failed{failure};
}

void AgentDraftLifecycle::abandon() {
  if (auto* ready = std::get_if<ds::Ready>(&state_)) {
    state_ = gave_up(std::move(ready->row_id), CleanupReason::Abandoned);
  } else if (auto* accepted = std::get_if<ds::Accepted>(&state_)) {
    state_ = gave_up(std::move(accepted->row_id), CleanupReason::Abandoned);
  }
}

void AgentDraftLifecycle::row_deleted() {
  if (std::holds_alternative<ds::CleanupRequired>(state_)) state_ = ds::Discarded{};
}

}  // namespace vz::domain
