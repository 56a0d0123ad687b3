#pragma once

// The life of one "Create with AI" draft, from its request to its
// acceptance or disposal. The drafting service holds the one lifecycle
// under its state lock and passes times in; nothing here reads a clock.
//
//   Idle/Accepted/Discarded/Cancelled/Expired/Failed --begin--> Pending
//   Pending --complete_hosted--> Ready | CleanupRequired | Failed | Expired
//   Pending --cancel--> Cancelled; Ready --cancel--> Discarded | CleanupRequired
//   Cancelled/Expired --late answer naming a row--> CleanupRequired
//   Ready --accept--> Accepted
//
// A hosted row that nobody will use is never forgotten: every path that
// learns of one while giving the draft up moves to CleanupRequired, and only
// `row_deleted` leaves that state.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "domain/agent/agent_draft.hpp"

namespace vz::domain {

enum class CleanupReason : std::uint8_t { Cancelled, Abandoned, Expired, InvalidAnswer };

namespace draft_state {
struct Idle {};
struct Pending {
  std::string request_id;
  bool hosted = false;
  std::uint64_t deadline_ms = 0;
};
struct Ready {
  std::optional<std::string> row_id;
  AgentDraft draft;
};
struct CleanupRequired {
  CleanupReason reason = CleanupReason::Cancelled;
  std::string row_id;
};
struct Accepted {
  std::optional<std::string> row_id;
  AgentDraft draft;
};
struct Discarded {};
struct Cancelled {
  std::string request_id;
  bool hosted = false;
};
struct Expired {
  std::string request_id;
  bool hosted = false;
};
struct Failed {
  DraftFailure failure = DraftFailure::Malformed;
};
}  // namespace draft_state

using DraftLifecycleState =
    std::variant<draft_state::Idle, draft_state::Pending, draft_state::Ready, draft_state::CleanupRequired,
                 draft_state::Accepted, draft_state::Discarded, draft_state::Cancelled, draft_state::Expired,
                 draft_state::Failed>;

struct AcceptedDraft {
  AgentDraft draft;
  std::optional<std::string> row_id;
};

class AgentDraftLifecycle {
 public:
  const DraftLifecycleState& state() const { return state_; }

  std::expected<void, DraftFailure> begin(std::string_view request_id, bool hosted, std::string_view seed,
                                          std::uint64_t now_ms, std::uint64_t deadline_ms);
  // Reads a hosted answer for `request_id`; a refused answer that names a
  // row still records the row for deletion.
  std::expected<void, DraftFailure> complete_hosted(std::string_view request_id, std::string_view body,
                                                    std::uint64_t now_ms);
  std::expected<AcceptedDraft, DraftFailure> accept();
  std::expected<void, DraftFailure> cancel();

  // The drafting service's own moves.
  // Pending ran out of time.
  void expire();
  // Pending's hosted call failed; at or after the deadline it expires.
  void hosted_call_failed(DraftFailure failure, std::uint64_t now_ms);
  // The builder gave up a Ready draft, or an Accepted one whose acceptance
  // is still pending.
  void abandon();
  // CleanupRequired's row is gone.
  void row_deleted();

 private:
  DraftLifecycleState state_;
};

}  // namespace vz::domain
