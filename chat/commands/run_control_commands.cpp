/*
 * Checks the window's requests about running chat turns and passes them to the chat service. Both
 * cancel commands meet in cancel_owned_turn, where an optional owner tells a general chat from an
 * Agent's chat. Listing takes the live runs from the service and turns them into JSON text by hand
 * in live_chat_runs_json, while answering an approval replies with the chat's view. The bodies
 * test the schema version first, then any ids, and turn to the service only after that; an error
 * from a cancel or an approval answer is mapped to a command error.
 */
#include "chat/commands/run_control_commands.hpp"

#include <algorithm>
#include <utility>

#include "chat/commands/chat_command_support.hpp"
#include "chat/runs/run_control.hpp"
#include "chat/service/chat_service.hpp"
#include "chat/service/views/chat_payload_json.hpp"
#include "chat/service/views/chat_thread_view.hpp"
#include "domain/command_error_mapping.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/written_json.hpp"
#include "libs/core/log.hpp"

namespace vz::chat_commands {
namespace {

namespace codec = core::codec;

constexpr auto kCancelTurnRequest = codec::record<CancelChatTurnRequest>(
    "CancelChatTurnRequest", {},
    codec::field("supportedSchemaVersion", &CancelChatTurnRequest::supported_schema_version),
    codec::field("threadId", &CancelChatTurnRequest::thread_id), codec::field("runId", &CancelChatTurnRequest::run_id));

constexpr auto kCancelAgentTurnRequest = codec::record<CancelAgentChatTurnRequest>(
    "CancelAgentChatTurnRequest", {},
    codec::field("supportedSchemaVersion", &CancelAgentChatTurnRequest::supported_schema_version),
    codec::field("agentId", &CancelAgentChatTurnRequest::agent_id),
    codec::field("threadId", &CancelAgentChatTurnRequest::thread_id),
    codec::field("runId", &CancelAgentChatTurnRequest::run_id));

constexpr auto kListLiveRunsRequest = codec::record<ListLiveChatRunsRequest>(
    "ListLiveChatRunsRequest", {},
    codec::field("supportedSchemaVersion", &ListLiveChatRunsRequest::supported_schema_version));

// These are the spellings a request carries in "decision". The log takes its name from
// domain::tool_approval_decision_name instead, so changing a spelling here leaves the log as it
// was.
constexpr std::pair<domain::ToolApprovalDecision, std::string_view> kApprovalDecisionNames[] = {
    {domain::ToolApprovalDecision::AllowOnce, "allowOnce"},
    {domain::ToolApprovalDecision::AllowForSession, "allowForSession"},
    {domain::ToolApprovalDecision::Deny, "deny"},
    {domain::ToolApprovalDecision::DenyAndStop, "denyAndStop"}};

constexpr auto kRespondApprovalRequest = codec::record<RespondChatApprovalRequest>(
    "RespondChatApprovalRequest", {},
    codec::field("supportedSchemaVersion", &RespondChatApprovalRequest::supported_schema_version),
    codec::field("threadId", &RespondChatApprovalRequest::thread_id),
    codec::field("runId", &RespondChatApprovalRequest::run_id),
    codec::field("requestId", &RespondChatApprovalRequest::request_id),
    codec::field("decision", &RespondChatApprovalRequest::decision, codec::enumeration(kApprovalDecisionNames)));

// Counted in bytes, not characters: 128 ASCII letters fit, but only 64 two-byte letters such as é.
constexpr std::size_t kMaxApprovalRequestIdBytes = 128;

// 1 to 128 bytes without a control character (C0, DEL, C1).
bool approval_request_id_ok(std::string_view id) {
  if (id.empty() || id.size() > kMaxApprovalRequestIdBytes) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Without the cast, a platform with signed char would see 0xC3 as -61, which is below 0x20,
    // and refuse ids with non-ASCII letters.
    const auto byte = static_cast<unsigned char>(id[i]);
    if (byte < 0x20 || byte == 0x7f) return false;
    // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
    if (byte == 0xc2 && i + 1 < id.size()) {
      // 0xC2 0x85 (U+0085) is refused here, while 0xC2 0xA3 (the pound sign) passes. The lead byte
      // has to be part of the test, as 0x85 also ends ordinary letters such as Å (0xC3 0x85).
      const auto next = static_cast<unsigned char>(id[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

constexpr domain::CommandError kRunControlApprovalInvalid{"invalid_request", "The chat approval request is invalid."};

}  // namespace

VZ_DESCRIBE(kRespondApprovalRequest)
VZ_DESCRIBE(kCancelTurnRequest)
VZ_DESCRIBE(kCancelAgentTurnRequest)
VZ_DESCRIBE(kListLiveRunsRequest)

namespace {

// The run stays the account's work until it has ended (its end forgets it):
// a stop that does not take effect leaves it for sign-out to end.
boost::asio::awaitable<std::expected<void, domain::CommandFailure>> cancel_owned_turn(
    std::shared_ptr<chat::ChatService> chat, chat::RunOwner owner, CancelChatTurnRequest request) {
  if (request.supported_schema_version != 1) co_return std::unexpected(domain::CommandFailure(kChatNewerSchema));
  if (request.thread_id.is_nil() || request.run_id.is_nil()) {
    co_return std::unexpected(domain::CommandFailure(kChatRunInvalid));
  }
  // An empty owner means a general chat. An Agent's request has an owner, and a nil one gets its
  // own message, but only after the thread and run ids have passed.
  if (owner && owner->is_nil()) co_return std::unexpected(domain::CommandFailure(kAgentChatRunInvalid));
  auto stopping = chat::cancel_turn_for_owner(chat, owner, request.thread_id, request.run_id);
  auto stopped = co_await std::move(stopping);
  if (!stopped) co_return std::unexpected(domain::chat_command_error(stopped.error()));
  // Reached once the service has accepted the stop, which is not yet the end of the turn. Only
  // stops of general chats are logged here.
  if (!owner) {
    core::log_info("chat.turn_cancel_requested",
                   {{"thread_id", request.thread_id.to_string()}, {"run_id", request.run_id.to_string()}});
  }
  co_return std::expected<void, domain::CommandFailure>{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, domain::CommandFailure>> cancel_chat_turn_body(
    std::shared_ptr<chat::ChatService> chat, CancelChatTurnRequest request) {
  // Not a coroutine itself: it hands back the awaitable of cancel_owned_turn. That function takes
  // its arguments by value, so they live in its frame after this call has returned; reference
  // parameters would dangle.
  return cancel_owned_turn(std::move(chat), std::nullopt, request);
}

boost::asio::awaitable<std::expected<void, domain::CommandFailure>> cancel_agent_chat_turn_body(
    std::shared_ptr<chat::ChatService> chat, CancelAgentChatTurnRequest request) {
  return cancel_owned_turn(std::move(chat), request.agent_id,
                           {.supported_schema_version = request.supported_schema_version,
                            .thread_id = request.thread_id,
                            .run_id = request.run_id});
}

std::string live_chat_runs_json(const std::vector<domain::LiveChatRun>& runs) {
  // Up to 256 rows on every poll of the window: written straight into one
  // string, member names as they stand (none needs an escape), each
  // engine's name written once.
  std::string out;
  // A first guess of 384 bytes a run plus the two brackets: 256 runs reserve 98,306 bytes up
  // front. Longer titles or lines just make the string grow.
  out.reserve(2 + runs.size() * 384);
  chat::StringSink sink(out);
  // Has one entry per engine met in this call, so a linear search stays short.
  std::vector<std::pair<domain::AgentEngine, std::string>> providers;
  out += '[';
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const domain::LiveChatRun& run = runs[i];
    // No runs give "[]", and three runs give two commas.
    if (i > 0) out += ',';
    out += "{\"threadId\":";
    chat::append_json_uuid(out, run.thread_id);
    out += ",\"profileId\":";
    chat::append_json_optional_uuid(out, run.profile_id);
    out += ",\"workspaceId\":";
    chat::append_json_optional_uuid(out, run.workspace_id);
    out += ",\"provider\":";
    auto provider = std::ranges::find(providers, run.provider, &std::pair<domain::AgentEngine, std::string>::first);
    if (provider == providers.end()) {
      std::string name;
      chat::StringSink name_sink(name);
      chat::write_compact_json(domain::to_json(run.provider), name_sink);
      // The insert may move the vector's storage, so the iterator is taken from its result. With
      // two runs of one engine, the first comes through here and the second finds the entry.
      provider = providers.insert(providers.end(), {run.provider, std::move(name)});
    }
    // Already finished JSON from write_compact_json, so it goes in as it is; title and line are
    // raw text and need write_json_string for their quotes and escapes.
    out += provider->second;
    out += ",\"title\":";
    chat::write_json_string(run.title, sink);
    out += ",\"needsYou\":";
    out += run.needs_you ? "true" : "false";
    out += ",\"startedAtUnixMs\":";
    chat::append_json_integer(out, run.started_at_unix_ms);
    out += ",\"line\":";
    // A missing line is written as null, so the row keeps the member; an empty line would be an
    // empty string instead.
    if (run.line) {
      chat::write_json_string(*run.line, sink);
    } else {
      out += "null";
    }
    out += ",\"runId\":";
    chat::append_json_uuid(out, run.run_id);
    out += '}';
  }
  out += ']';
  return out;
}

boost::asio::awaitable<LiveChatRunsReply> list_live_chat_runs_body(std::shared_ptr<chat::ChatService> chat,
                                                                   ListLiveChatRunsRequest request) {
  if (request.supported_schema_version != 1) co_return std::unexpected(domain::CommandFailure(kChatNewerSchema));
  // The rows keep the order and number the service gives; nothing is sorted or cut here.
  auto listing = chat->live_chat_runs();
  const std::vector<domain::LiveChatRun> runs = co_await std::move(listing);
  co_return core::written_json(live_chat_runs_json(runs));
}

boost::asio::awaitable<std::expected<core::Json, domain::CommandFailure>> respond_chat_approval_body(
    std::shared_ptr<chat::ChatService> chat, RespondChatApprovalRequest request) {
  if (request.supported_schema_version != 1) co_return std::unexpected(domain::CommandFailure(kChatNewerSchema));
  if (request.thread_id.is_nil() || request.run_id.is_nil()) {
    co_return std::unexpected(domain::CommandFailure(kChatRunInvalid));
  }
  if (!approval_request_id_ok(request.request_id)) {
    co_return std::unexpected(domain::CommandFailure(kRunControlApprovalInvalid));
  }
  // The service is passed by reference. The shared_ptr parameter sits in this coroutine's frame
  // and keeps it alive across the await below.
  auto answering =
      chat::respond_approval(*chat, request.thread_id, request.run_id, request.request_id, request.decision);
  auto answered = co_await std::move(answering);
  if (!answered) co_return std::unexpected(domain::chat_command_error(answered.error()));
  // Logged after the service has taken the answer, so a refused one leaves no such line. The
  // request id, which is text from the caller, is not logged.
  core::log_info("chat.approval_answered",
                 {{"thread_id", request.thread_id.to_string()},
                  {"run_id", request.run_id.to_string()},
                  {"decision", std::string(domain::tool_approval_decision_name(request.decision))}});
  // The view arrives as JSON text and is parsed back, because the reply type holds a core::Json
  // value.
  co_return core::Json::parse(chat::chat_thread_view_json(*answered));
}

}  // namespace vz::chat_commands
