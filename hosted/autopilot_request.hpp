#pragma once

// One Auto turn as the front end describes it, what goes to the hosted
// service at POST "/autopilot/next", and the decision that comes back.
//
// The request (`AutopilotNextRequest`, camelCase, unknown members refused):
//   supportedSchemaVersion 1; task (at most 4,000 bytes; non-blank in mode
//   "task", empty in every other); mode; engine (never "terminal");
//   transcript (at most 16,000 bytes); turnsCompleted (at most 240 in
//   "dream", 60 otherwise); previousPrompts (at most 5 of 1,000 bytes);
//   objective (absent, null or at most 400 bytes); objectivesCompleted (at
//   most 12); completedObjectives (at most 12 of 400 bytes). No text holds
//   a control character other than tab and line feed (a carriage return is
//   one). A request that breaks a rule is refused whole, never cut.
//
// The body sent: {"task","mode","engine","transcript","turnsCompleted",
// "previousPrompts","objective" (null when absent),"objectivesCompleted",
// "completedObjectives","os":"linux"}, in that order, compact.
//
// The answer: {"success": true, "data": {"action", "prompt"?, "reason"?,
// "objective"?, "model"?, "turnsRemaining"?, "objectivesRemaining"?}} (other
// members ignored), checked by `into_domain`: texts within their limits and
// without control characters other than tab and line feed, a prompt exactly
// for "prompt" and "advance", "advance" only in mode "dream", at most 12
// objectives remaining. A decision is refused, never repaired.
//
// Pure; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/hosted_service/auth_api.hpp"
#include "domain/agent/agent_engine.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/secret_text.hpp"

namespace vz::hosted {

enum class AutopilotMode : std::uint8_t { Complete, Dream, Harden, Review, Task };
enum class AutopilotAction : std::uint8_t { Prompt, Wait, Complete, Advance, Stuck };

inline constexpr std::size_t kMaxAutoTaskBytes = 4'000;
inline constexpr std::size_t kMaxAutoTranscriptBytes = 16'000;
inline constexpr std::size_t kMaxAutoPreviousPrompts = 5;
inline constexpr std::size_t kMaxAutoPreviousPromptBytes = 1'000;
inline constexpr std::size_t kMaxAutoObjectiveBytes = 400;
inline constexpr std::uint16_t kMaxAutoObjectives = 12;
inline constexpr std::size_t kMaxAutoCompletedObjectiveBytes = 400;
inline constexpr std::uint16_t kAutoTurnLimit = 60;
inline constexpr std::uint16_t kDreamTurnLimit = 240;

inline constexpr std::size_t kMaxDecisionPromptBytes = 2'000;
inline constexpr std::size_t kMaxDecisionReasonBytes = 200;
inline constexpr std::size_t kMaxDecisionObjectiveBytes = 240;
inline constexpr std::size_t kMaxDecisionModelBytes = 200;

// 240 in mode "dream", 60 in every other.
std::uint16_t turn_limit(AutopilotMode mode);

struct AutopilotNextRequest {
  std::uint16_t supported_schema_version = 0;
  std::string task;
  AutopilotMode mode = AutopilotMode::Complete;
  domain::AgentEngine engine = domain::AgentEngine::Terminal;
  std::string transcript;
  std::uint16_t turns_completed = 0;
  std::vector<std::string> previous_prompts;
  std::optional<std::string> objective;
  std::uint16_t objectives_completed = 0;
  std::vector<std::string> completed_objectives;

  // Every rule above; the one sentence "The Auto request is invalid."
  // answers any of them.
  bool validate() const;

  friend bool operator==(const AutopilotNextRequest&, const AutopilotNextRequest&) = default;
};
VZ_DESCRIBED(AutopilotNextRequest);

struct AutopilotDecision {
  AutopilotAction action = AutopilotAction::Wait;
  std::string prompt = {};
  std::string reason = {};
  std::string objective = {};
  std::string model = {};
  std::uint16_t turns_remaining = 0;
  std::uint16_t objectives_remaining = 0;

  friend bool operator==(const AutopilotDecision&, const AutopilotDecision&) = default;
};
VZ_DESCRIBED(AutopilotDecision);

// The "data" member of the answer, before its checks; absent members take
// their defaults.
struct AutopilotDecisionWire {
  AutopilotAction action = AutopilotAction::Wait;
  std::string prompt;
  std::string reason;
  std::string objective;
  std::string model;
  std::uint16_t turns_remaining = 0;
  std::uint16_t objectives_remaining = 0;

  // The checked decision for a request of `mode`; none when it breaks a
  // rule.
  std::optional<AutopilotDecision> into_domain(AutopilotMode mode) &&;
};

enum class AutopilotApiError : std::uint8_t {
  Unauthorized,         // 401
  InsufficientCredits,  // 402
  Unavailable,          // 429, 5xx, not sent, a 2xx body that broke off
  InvalidResponse,      // any other status, an unacceptable 2xx answer, an empty token or an invalid request
  Untrusted,            // the service's certificate was refused, so nothing was sent
};

// Whether a text of the request holds a control character other than tab
// and line feed.
bool request_text_has_unsafe_controls(const AutopilotNextRequest& request);

// `text` without its control characters other than tab and line feed, cut
// to at most `max_bytes` at a character boundary (nothing after the first
// character that does not fit is taken).
std::string sanitized_autopilot_text(std::string_view text, std::size_t max_bytes);

// The request with credential-shaped text in each of its texts replaced
// ("[credential omitted]"): what may leave the machine.
AutopilotNextRequest redacted(AutopilotNextRequest request);

// The body sent for `request`, compact, keys in their fixed order.
core::SecretText autopilot_request_body(const AutopilotNextRequest& request);

// The decision a finished exchange ended with, for a request of `mode`.
std::expected<AutopilotDecision, AutopilotApiError> autopilot_outcome(
    std::expected<account::FinishedResponse, account::ResponseFailure> fetched, AutopilotMode mode);

}  // namespace vz::hosted
