// The application's own agent tools as a gateway session serves them: which
// tools the session's agent may use now (`agent_capability`,
// `agent_catalog`) and running one (`agent_call`): decoded by the agent tool
// broker, then run by the memory executor, the mail service, the Agent list
// or the routine service.

#include <algorithm>

#include "agents/tools/agent_tool_broker.hpp"
#include "agents/tools/agent_tool_executor.hpp"
#include "chat/mail/agent_mail.hpp"
#include "chat/mail/agent_send_tool.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_service.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/try.hpp"
#include "persistence/agents/agent_messaging_preference.hpp"
#include "persistence/agents/agent_store.hpp"
#include "plugins/authority/native_authority.hpp"
#include "plugins/http/answer_codecs.hpp"
#include "routines/routine_service.hpp"

namespace vz::plugins {
namespace {

namespace asio = boost::asio;
using agents::AgentToolCapability;
using agents::AgentToolIntent;
using core::Json;
using gateway::Outcome;

// Counts the Agents put in the answer, not the profiles looked at.
constexpr std::size_t kMaxListedAgents = 64;

// A gateway request as far as its JSON-RPC id: any value, null included.
struct CallRequest {
  // Empty when the request has no id, which `agent_call` refuses; an id that is null is still a
  // value.
  std::optional<Json> id;
};

// Other members are ignored because a whole JSON-RPC request is read here and only its id matters.
constexpr auto kCallRequest =
    core::codec::record<CallRequest>("CallRequest", {.unknown = core::UnknownMembers::Ignore},
                                     core::codec::field("id", &CallRequest::id, any_value()).defaulted());

// Builds the schema from the descriptor's name lists. Properties `a` and `b` with `a` required
// give two members of type string and a `required` array holding `a`. Each property is declared a
// string, so a descriptor has no way to state another type here.
Tool tool_of(const agents::AgentToolDescriptor& entry) {
  const std::string name(agents::tool_wire_name(entry.name));
  Json properties = Json::object();
  for (std::string_view property : entry.properties) properties[std::string(property)] = {{"type", "string"}};
  Json required = Json::array();
  for (std::string_view name_required : entry.required) required.push_back(std::string(name_required));
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  return Tool{.name = name,
              .description = "First-party Agent " + name +
                             ". Owner and grants are checked natively. Follow nextCursor for session_search.",
              .input_schema = std::move(schema),
              .annotations = Json{{"readOnlyHint", entry.read_only}, {"destructiveHint", entry.destructive}}};
}

bool is_schedule(const agents::AgentToolCall& call) {
  return agents::call_tool(call) == agents::AgentToolName::Schedule;
}

// The answer of the executor or the mail service as a tool result.
Outcome<Json> shaped(const agents::AgentToolResult<agents::AgentToolExecution>& answer) {
  // The reason of a refusal is not passed on: each becomes PolicyBlocked. An answer that is not
  // valid JSON is InvalidResponse instead.
  if (!answer) return std::unexpected(PluginError::PolicyBlocked);
  auto value = core::parse_json(answer->json);
  if (!value) return std::unexpected(PluginError::InvalidResponse);
  return tool_result(*value);
}

// The run of the conversation that is going on now by the Agent: its id.
asio::awaitable<std::optional<core::Uuid>> live_turn(chat::ChatService& chat, core::Uuid thread, core::Uuid agent) {
  // The shared pointer keeps the run alive while its state is locked and read. A run that has
  // finished, was asked to stop, or belongs to another Agent counts as no run, so a leftover
  // session cannot act through it.
  auto finding = chat.active_run_for_thread(thread);
  std::shared_ptr<chat::ActiveChatRun> run = co_await std::move(finding);
  if (!run || run->thread_id != thread) co_return std::nullopt;
  auto state = co_await run->state.lock();
  if (state->finished || state->stop_requested || state->thread.profile_id != agent) co_return std::nullopt;
  co_return run->run_id;
}

}  // namespace

// The three leading parts have 16 bytes each, so the request id always begins at byte 48 and the
// parts cannot run into each other. The id is hashed as JSON, which keeps types apart: the number
// 7 adds one byte, the string "7" adds three with its quotes.
core::Uuid agent_call_key(const core::Uuid& tools_agent, const core::Uuid& thread,
                          const std::array<std::uint8_t, 16>& session_nonce, const Json& request_id) {
  std::string input;
  const std::string id = core::write_json(request_id);
  input.reserve(48 + id.size());
  for (const auto* part : {&tools_agent.bytes(), &thread.bytes(), &session_nonce}) {
    input.append(reinterpret_cast<const char*>(part->data()), part->size());
  }
  input += id;
  const core::Sha256Digest digest = core::sha256(input);
  core::Uuid::ByteArray bytes{};
  // The digest has 32 bytes and the UUID 16, so the second half is dropped. No version or variant
  // bits are set here.
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  return core::Uuid(bytes);
}

// Messaging needs three things: the Agent's own permission, a session that is not read-only, and
// the stored messaging preference. The first two are tested before the store is read, so a failing
// store does not matter to an Agent that may not send anyway.
asio::awaitable<Outcome<bool>> NativeAuthority::messaging_allowed(const domain::AgentProfile& profile) const {
  if (!profile.allow_agent_messaging || settings_.read_only) co_return false;
  auto reading = persistence::agent_messaging_preference(settings_.service->persistence());
  auto preference = co_await std::move(reading);
  if (!preference) co_return std::unexpected(PluginError::VaultFailed);
  co_return preference->enabled;
}

// Builds the capability anew on each call from the lease, the service's tools and the stored
// profile, so a change to any of them takes effect at the next call and not at the next session.
// Each missing piece is a refusal; there is no capability with fewer rights in its place.
asio::awaitable<Outcome<AgentToolCapability>> NativeAuthority::agent_capability(bool check_turn) {
  auto living = live();
  if (auto alive = co_await std::move(living); !alive) co_return std::unexpected(alive.error());
  const std::optional<AgentTools> tools = settings_.service->agent_tools();
  if (!settings_.tools_agent_id || !tools) co_return std::unexpected(PluginError::PolicyBlocked);
  // Listing tools uses the tools Agent's id. A call replaces it below with the id of the live run,
  // which ties the capability to that run.
  core::Uuid capability_id = *settings_.tools_agent_id;
  if (check_turn) {
    if (!tools->chat) co_return std::unexpected(PluginError::PolicyBlocked);
    auto finding = live_turn(*tools->chat, settings_.thread_id, settings_.agent_id);
    const std::optional<core::Uuid> run = co_await std::move(finding);
    if (!run) co_return std::unexpected(PluginError::PolicyBlocked);
    capability_id = *run;
  }
  auto loading = persistence::load_agent_profile(settings_.service->persistence(), settings_.agent_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(PluginError::VaultFailed);
  if (!*loaded) co_return std::unexpected(PluginError::PolicyBlocked);
  const domain::AgentProfile& profile = **loaded;
  std::string written;
  try {
    written = core::write_json(domain::to_json(profile));
  } catch (const std::exception&) {
    co_return std::unexpected(PluginError::VaultFailed);
  }
  // The whole profile is compared, not just the grants: any edit that changes its JSON since the
  // session started blocks the agent tools for the rest of the session, unless the profile is
  // changed back.
  if (core::sha256(written) != settings_.profile_digest) co_return std::unexpected(PluginError::PolicyBlocked);
  auto asking = messaging_allowed(profile);
  const Outcome<bool> messaging = co_await std::move(asking);
  if (!messaging) co_return std::unexpected(messaging.error());
  // A nil id names nothing, so it is refused before it can end up in a capability.
  if (settings_.tools_agent_id->is_nil() || settings_.agent_id.is_nil() || settings_.thread_id.is_nil() ||
      profile.id != settings_.agent_id) {
    co_return std::unexpected(PluginError::PolicyBlocked);
  }
  // Read-only access switches scheduling off here; for messaging, `messaging_allowed` has already
  // taken it into account.
  co_return AgentToolCapability{.reflection = false,
                                .scheduling = profile.allow_agent_scheduling && !settings_.read_only,
                                .messaging = *messaging,
                                .capability_id = capability_id,
                                .agent_id = settings_.agent_id,
                                .thread_id = settings_.thread_id};
}

// A read-only session drops each tool not marked read-only, even if the capability lists it. One
// tool that fails validation fails the whole list. `agent_call` uses this same list, so what is
// hidden here cannot be called either.
Outcome<std::vector<Tool>> NativeAuthority::listed_tools(const AgentToolCapability& capability) const {
  std::vector<Tool> tools;
  for (const agents::AgentToolDescriptor& entry : agents::AgentToolBroker::catalog(capability)) {
    if (settings_.read_only && !entry.read_only) continue;
    Tool tool = tool_of(entry);
    VZ_TRY(tool.validate());
    tools.push_back(std::move(tool));
  }
  return tools;
}

asio::awaitable<Outcome<std::vector<Tool>>> NativeAuthority::agent_catalog() {
  // A session without agent tools gets an empty list, not an error, whereas `agent_capability`
  // would answer PolicyBlocked for the same state.
  if (!settings_.tools_agent_id || !settings_.service->agent_tools()) co_return std::vector<Tool>{};
  // Asks for no live run, so the tools can be listed before a run has begun or after it has ended.
  auto checking = agent_capability(false);
  const Outcome<AgentToolCapability> capability = co_await std::move(checking);
  if (!capability) co_return std::unexpected(capability.error());
  co_return listed_tools(*capability);
}

asio::awaitable<Outcome<Json>> NativeAuthority::agent_call(std::string tool, Json arguments, Json request) {
  // The catalog the session lists now (the same capability, seen from a
  // live turn): a tool it does not list cannot be called.
  auto checking = agent_capability(true);
  const Outcome<AgentToolCapability> first = co_await std::move(checking);
  if (!first) co_return std::unexpected(first.error());
  const Outcome<std::vector<Tool>> catalog = listed_tools(*first);
  if (!catalog) co_return std::unexpected(catalog.error());
  // Names are compared exactly, and before the arguments are looked at, so an unlisted tool gives
  // PolicyBlocked whatever it was sent.
  if (std::ranges::none_of(*catalog, [&](const Tool& listed) { return listed.name == tool; })) {
    co_return std::unexpected(PluginError::PolicyBlocked);
  }
  if (!settings_.tools_agent_id) co_return std::unexpected(PluginError::PolicyBlocked);
  auto read = kCallRequest.read(request);
  // Without an id the key would have nothing to tell two requests of a session apart, so the call
  // is refused.
  if (!read || !read->id) co_return std::unexpected(PluginError::InvalidRequest);
  // The key follows from the request id alone within a session: sending id 7 again gives the same
  // key, id 8 another.
  const std::string key =
      agent_call_key(*settings_.tools_agent_id, settings_.thread_id, settings_.session_nonce, *read->id).to_string();
  std::string envelope;
  try {
    Json params = Json::object();
    params["arguments"] = std::move(arguments);
    params["idempotency_key"] = key;
    params["name"] = tool;
    // The key serves both as the envelope's id and as the idempotency key. Writing can throw, and
    // that is answered as a bad request instead of leaving the coroutine as an exception.
    envelope = core::write_sorted_json(Json{{"id", key},
                                            {"jsonrpc", "2.0"},
                                            {"method", "tools/call"},
                                            {"params", std::move(params)},
                                            {"schema_version", 1}});
  } catch (const std::exception&) {
    co_return std::unexpected(PluginError::InvalidRequest);
  }
  // Checked again right before dispatch: a run stopped or a profile edited since the first check
  // ends the call here, and the broker gets the newer capability.
  auto rechecking = agent_capability(true);
  const Outcome<AgentToolCapability> capability = co_await std::move(rechecking);
  if (!capability) co_return std::unexpected(capability.error());
  auto decoded = agents::AgentToolBroker::dispatch_json(*capability, envelope);
  if (!decoded) co_return std::unexpected(PluginError::InvalidRequest);
  // The broker can decode a message into something other than a tool intent; only an intent can be
  // run.
  auto* intent = std::get_if<AgentToolIntent>(&*decoded);
  if (intent == nullptr) co_return std::unexpected(PluginError::InvalidRequest);
  const std::optional<AgentTools> tools = settings_.service->agent_tools();
  if (!tools) co_return std::unexpected(PluginError::PolicyBlocked);
  // `tools` and `capability` go by reference and must live in this frame until the awaited call
  // has ended; the intent is moved and may not be used afterwards.
  auto routing = route_agent_call(*tools, std::move(*intent), *capability);
  co_return co_await std::move(routing);
}

asio::awaitable<Outcome<Json>> NativeAuthority::list_messaging_agents() const {
  auto listing = persistence::list_agent_profiles(settings_.service->persistence());
  auto profiles = co_await std::move(listing);
  if (!profiles) co_return std::unexpected(PluginError::VaultFailed);
  Json names = Json::array();
  for (const domain::AgentProfile& profile : *profiles) {
    // Tested before each profile: with 100 profiles of which 70 allow messaging, the first 64 of
    // those are listed, and no sign is given that the rest were left out.
    if (names.size() == kMaxListedAgents) break;
    if (profile.allow_agent_messaging) names.push_back(Json{{"name", profile.name}});
  }
  co_return tool_result(names);
}

// Picks the service by tool name: the Agent list needs only the store, schedules go to the
// routines, sends to the mail service, and whatever is left to the executor. Each service may be
// absent, and is tested only on its own path, so one missing service does not block the others.
asio::awaitable<Outcome<Json>> NativeAuthority::route_agent_call(const AgentTools& tools, AgentToolIntent intent,
                                                                 const AgentToolCapability& capability) {
  const agents::AgentToolName name = agents::call_tool(intent.call);
  if (name == agents::AgentToolName::AgentsList) {
    auto listing = list_messaging_agents();
    co_return co_await std::move(listing);
  }
  if (is_schedule(intent.call)) {
    if (!tools.routines) co_return std::unexpected(PluginError::PolicyBlocked);
    // Only the `call` member is moved out of the intent, so its idempotency key can still be read.
    // As the receipt id, it stays the same when a request is retried within the session.
    routines::AgentScheduleCall call{
        .agent_id = settings_.agent_id, .call = std::move(intent.call), .receipt_id = intent.idempotency_key};
    auto scheduling = tools.routines->execute_agent_tool(std::move(call));
    auto summaries = co_await std::move(scheduling);
    // The error of the routine service is not passed on; the agent sees PolicyBlocked whatever
    // went wrong.
    if (!summaries) co_return std::unexpected(PluginError::PolicyBlocked);
    co_return tool_result(*summaries);
  }
  if (name == agents::AgentToolName::AgentSend) {
    if (!tools.mail) co_return std::unexpected(PluginError::PolicyBlocked);
    auto sending = chat::execute_agent_send(*tools.mail, std::move(intent), capability);
    auto sent = co_await std::move(sending);
    co_return shaped(sent);
  }
  if (!tools.executor) co_return std::unexpected(PluginError::PolicyBlocked);
  auto executing = tools.executor->execute(std::move(intent), capability);
  auto executed = co_await std::move(executing);
  co_return shaped(executed);
}

}  // namespace vz::plugins
