#pragma once

// The phone's commands and the computer's answers to them.
//
// A command is a JSON object whose `type` names one of nine variants;
// every other member is matched by exact key against that variant's fields
// and ignored when it is none of them. Decoding is all or nothing; the
// reason is not kept (the signed-command reader reports Serialization).
// The array form and a decision given as a single-key object are not read:
// nothing writes them.
//
//   type               fields                                   scope
//   resource.request   request                                  the request kind's
//   chat.send          threadID, text                           control
//   chat.start         agentID?, provider?, title?, text        control
//   chat.stop          threadID                                 control
//   approval.decide    approvalID, threadID, decision, nonce    approve
//   routine.run        routineID                                control
//   thread.fetch       threadID, before?, limit (100)           read
//   rekey              epoch (u32), ephemeralPub                read
//   ping               -                                        read
//
// Plain values; any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "libs/core/json/json.hpp"
#include "remote/kit/remote_scope.hpp"
#include "remote/kit/wire/core_records.hpp"
#include "remote/kit/wire/resources.hpp"

namespace vz::remote::kit::wire {

inline constexpr std::array<std::string_view, 9> kCommandTypes = {
    "resource.request", "chat.send", "chat.start", "chat.stop", "approval.decide",
    "routine.run",      "thread.fetch", "rekey",   "ping"};

inline constexpr std::int64_t kDefaultFetchLimit = 100;

struct ResourceCommand {
  // A separate allocation: the request is by far the largest variant.
  std::shared_ptr<const ResourceRequest> request;
};
struct ChatSend {
  std::string thread_id;
  std::string text;
};
struct ChatStart {
  std::optional<std::string> agent_id = std::nullopt;
  std::optional<std::string> provider = std::nullopt;
  std::optional<std::string> title = std::nullopt;
  std::string text;
};
struct ChatStop {
  std::string thread_id;
};
struct ApprovalDecide {
  std::string approval_id;
  std::string thread_id;
  RemoteApprovalDecision decision = RemoteApprovalDecision::Deny;
  std::string nonce;
};
struct RoutineRun {
  std::string routine_id;
};
struct ThreadFetch {
  std::string thread_id;
  std::optional<std::string> before = std::nullopt;
  std::int64_t limit = kDefaultFetchLimit;
};
struct Rekey {
  std::uint32_t epoch = 0;
  std::string ephemeral_pub;  // unpadded base64url, as the phone sent it
};
struct Ping {};

struct RemoteCommand {
  std::variant<ResourceCommand, ChatSend, ChatStart, ChatStop, ApprovalDecide, RoutineRun, ThreadFetch, Rekey, Ping>
      value;

  static std::expected<RemoteCommand, core::JsonError> from_json(const core::Json& value);
  std::string_view wire_type() const { return kCommandTypes[value.index()]; }
  RemoteScope required_scope() const;
};

// The command as the phone writes it: `type` first, then the present fields
// in declaration order.
core::Json to_json(const RemoteCommand& command);

enum class RemoteCommandOutcome : std::uint8_t { Ok, Refused, Failed, Expired, Duplicate };
inline constexpr std::array<std::string_view, 5> kRemoteCommandOutcomeNames = {"ok", "refused", "failed", "expired",
                                                                               "duplicate"};

struct RemoteCommandResult {
  std::string cmd_id;
  RemoteCommandOutcome outcome = RemoteCommandOutcome::Ok;
  std::optional<std::string> message = std::nullopt;
  std::optional<std::string> thread_id = std::nullopt;
  friend bool operator==(const RemoteCommandResult&, const RemoteCommandResult&) = default;
};

// {cmdID, outcome, message?, threadID?}.
core::Json to_json(const RemoteCommandResult& result);
// From an object: other members skipped, null message or thread absent.
std::expected<RemoteCommandResult, core::JsonError> read_command_result(const core::Json& value,
                                                                       const std::string& path = "$");
// From JSON text, a repeated key refused.
std::expected<RemoteCommandResult, core::JsonError> parse_command_result(std::string_view text);

// The stored `completed` member: command id to result, a later member of
// the same id replacing an earlier one; one bad result fails it whole.
std::expected<std::map<std::string, RemoteCommandResult>, core::JsonError> read_completed(
    const core::Json& value, const std::string& path = "$");

}  // namespace vz::remote::kit::wire
