/*
 * Turns one JSON-RPC request into either the list of offered tools or a typed intent, and carries
 * out no tool itself. dispatch_json bounds and parses the text and reads the envelope, then
 * dispatch_call checks the offer, the arguments and the idempotency key. Arguments are first
 * sorted into slots by read_record, then a parser for the tool reads the slots by number and
 * checks the texts. Constant tables tie these stages together by position, so names, kinds and
 * slot numbers must change together. The first failed check ends the request, and no state is kept
 * between requests.
 */
#include "agents/tools/agent_tool_broker.hpp"

#include <array>
#include <string>

#include "agents/mind/credential_guard.hpp"
#include "agents/tools/agent_tool_text.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::agents {
namespace {

using R = AgentToolRejection;

// The catalog, in its order.
constexpr std::array<std::string_view, 4> kMemoryAddProperties = {"text", "target", "kind", "why"};
// Required names are matched by text against the property list, so a name that is spelled
// differently in the two lists would never be enforced.
constexpr std::array<std::string_view, 1> kMemoryAddRequired = {"text"};
constexpr std::array<std::string_view, 3> kMemoryUpdateProperties = {"old_text", "new_text", "target"};
constexpr std::array<std::string_view, 2> kMemoryUpdateRequired = {"old_text", "new_text"};
constexpr std::array<std::string_view, 2> kMemoryForgetProperties = {"match", "target"};
constexpr std::array<std::string_view, 1> kMemoryForgetRequired = {"match"};
constexpr std::array<std::string_view, 2> kMemorySearchProperties = {"query", "target"};
constexpr std::array<std::string_view, 1> kQueryRequired = {"query"};
constexpr std::array<std::string_view, 2> kSessionSearchProperties = {"query", "cursor"};
constexpr std::array<std::string_view, 2> kSkillUsedProperties = {"name", "outcome"};
constexpr std::array<std::string_view, 1> kSkillUsedRequired = {"name"};
// The positions are those numbered by ScheduleMember: action is 0, name 1, id 7. Only action is
// required, because the need for the others depends on it and is settled by the schedule parsers.
constexpr std::array<std::string_view, 8> kScheduleProperties = {"action", "name",     "prompt", "every",
                                                                 "at",     "weekdays", "cron",   "id"};
constexpr std::array<std::string_view, 1> kScheduleRequired = {"action"};
// Serves as both the property list and the required list, so neither member may be absent or null.
constexpr std::array<std::string_view, 2> kAgentSendProperties = {"to", "message"};

// parse_intent picks a row by the numeric value of the tool's enumerator, so the rows must stay in
// enum order. catalog() reports the tools in this order too.
const std::array<AgentToolDescriptor, kAgentToolCount> kCatalog = {{
    {AgentToolName::MemoryAdd, kMemoryAddProperties, kMemoryAddRequired, false, false},
    {AgentToolName::MemoryUpdate, kMemoryUpdateProperties, kMemoryUpdateRequired, false, false},
    {AgentToolName::MemoryForget, kMemoryForgetProperties, kMemoryForgetRequired, false, true},
    {AgentToolName::MemorySearch, kMemorySearchProperties, kQueryRequired, true, false},
    {AgentToolName::SessionSearch, kSessionSearchProperties, kQueryRequired, true, false},
    {AgentToolName::SkillUsed, kSkillUsedProperties, kSkillUsedRequired, false, false},
    {AgentToolName::Schedule, kScheduleProperties, kScheduleRequired, false, false},
    {AgentToolName::AgentsList, {}, {}, true, false},
    {AgentToolName::AgentSend, kAgentSendProperties, kAgentSendProperties, false, false},
}};

// decode_call_params casts the index of the matched name to AgentToolName. "memory_search" has
// index 3, so its enumerator must have the value 3 and its row above must be the fourth.
constexpr std::array<std::string_view, kAgentToolCount> kToolNames = {
    "memory_add", "memory_update", "memory_forget", "memory_search", "session_search",
    "skill_used", "schedule",      "agents_list",   "agent_send"};
// target_of reads index 1 as the user target, so swapping these names would swap the two targets.
constexpr std::array<std::string_view, 2> kTargetNames = {"memory", "user"};
// The index found here, and in kActionNames below, is cast straight to the matching enum, so the
// names must stand in enumerator order.
constexpr std::array<std::string_view, 3> kOutcomeNames = {"ok", "revised", "failed"};
constexpr std::array<std::string_view, 6> kActionNames = {"create", "list", "pause", "resume", "remove", "run"};

// read_envelope takes these by index, from 0 for the version to 4 for params. A request sent as an
// array must use the same order.
constexpr std::string_view kEnvelopeMembers[] = {"schema_version", "jsonrpc", "id", "method", "params"};
constexpr std::string_view kCallMembers[] = {"name", "arguments", "idempotency_key"};

// ---- Reading one argument record ----

enum class ArgKind : std::uint8_t { Text, Target, Outcome, Action };

// One slot of a record. At most one field is set, depending on the slot's kind; neither is set
// when the member was absent or null.
struct ArgValue {
  std::optional<std::string> text;
  std::optional<std::size_t> choice;
  // Asks whether a value was given, not whether it has content: a text of "" counts as present, so
  // listing schedules with an "id" of "" is refused.
  bool present() const { return text || choice; }
};

std::span<const std::string_view> choices_of(ArgKind kind) {
  switch (kind) {
    case ArgKind::Target: return kTargetNames;
    case ArgKind::Outcome: return kOutcomeNames;
    case ArgKind::Action: return kActionNames;
    case ArgKind::Text: break;
  }
  return {};
}

// The members of a record by the tool's property list: an object of only
// those members, or an array of all of them in order. Null is absent.
BrokerResult<std::vector<ArgValue>> read_record(const core::Json& value, std::span<const std::string_view> names,
                                                std::span<const ArgKind> kinds,
                                                std::span<const std::string_view> required) {
  // These pointers lead into `value` and are used only within this call; the texts returned are
  // copies.
  std::vector<const core::Json*> given(names.size(), nullptr);
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::size_t index = 0;
      while (index < names.size() && names[index] != it.key()) ++index;
      // An unknown member is refused instead of ignored, so a misspelled optional name cannot pass
      // unnoticed. For memory_search, "targets" runs the index to 2, the size of the list, and
      // fails.
      if (index == names.size() || given[index] != nullptr) return std::unexpected(R::InvalidArguments);
      given[index] = &it.value();
    }
  } else if (value.is_array() && value.size() == names.size()) {
    // The array form has no way to leave out a slot, so an optional one is passed as null:
    // memory_search takes ["x", null] but not ["x"].
    for (std::size_t i = 0; i < names.size(); ++i) given[i] = &value[i];
  } else {
    return std::unexpected(R::InvalidArguments);
  }
  std::vector<ArgValue> out(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const core::Json* member = given[i];
    if (member == nullptr || member->is_null()) {
      // An explicit null fails for a required name just as a missing member does; for an optional
      // name the slot simply stays empty.
      for (std::string_view name : required) {
        if (name == names[i]) return std::unexpected(R::InvalidArguments);
      }
      continue;
    }
    if (kinds[i] == ArgKind::Text) {
      if (!member->is_string()) return std::unexpected(R::InvalidArguments);
      out[i].text = member->get<std::string>();
      continue;
    }
    auto choice = core::read_enum_index(*member, choices_of(kinds[i]), "$");
    if (!choice) return std::unexpected(R::InvalidArguments);
    out[i].choice = *choice;
  }
  return out;
}

// Passes an earlier failure through untouched, so the secret check runs only on text that has
// already been accepted.
BrokerResult<std::string> guarded(BrokerResult<std::string> text) {
  if (!text) return text;
  switch (guard_secret(*text)) {
    case GuardVerdict::Clean: return text;
    case GuardVerdict::TextTooLong: return std::unexpected(R::TextTooLong);
    case GuardVerdict::CredentialRefused: return std::unexpected(R::CredentialRefused);
  }
  // Reached only by a verdict outside the three cases; refusing here keeps an unhandled verdict
  // from letting the text through.
  return std::unexpected(R::CredentialRefused);
}

// Normalizes first and guards second, so the guard judges the very text that goes into the call.
// An absent text is handled as "", but required members have already been enforced by read_record.
BrokerResult<std::string> checked(const std::optional<std::string>& text, std::size_t max_chars) {
  return guarded(normalize_required(text.value_or(""), max_chars));
}
BrokerResult<std::string> checked_long(const std::optional<std::string>& text) {
  return checked(text, kToolLongTextChars);
}
// Keeps "not given" apart from "given": an absent text stays absent without a check, while a given
// one, even "", faces the same checks as a required text.
BrokerResult<std::optional<std::string>> checked_optional_short(const std::optional<std::string>& text) {
  if (!text) return std::optional<std::string>();
  auto value = VZ_TRY(checked(text, kToolShortTextChars));
  return std::optional<std::string>(std::move(value));
}

// An absent choice does not compare equal to 1, so a call that names no target gets Memory.
AgentMemoryTarget target_of(const ArgValue& value) {
  return value.choice == 1 ? AgentMemoryTarget::User : AgentMemoryTarget::Memory;
}

// ---- The tools ----

BrokerResult<AgentToolCall> parse_memory_add(const std::vector<ArgValue>& a) {
  // `target` and `kind` are two names for the same choice. Giving both is accepted only if they
  // agree: "user" with "memory" compares 1 with 0 and is refused.
  if (a[1].choice && a[2].choice && a[1].choice != a[2].choice) return std::unexpected(R::InvalidArguments);
  // With neither given, this refers to the empty `kind` slot, and target_of turns that into
  // Memory.
  const ArgValue& file = a[1].choice ? a[1] : a[2];
  auto text = VZ_TRY(checked_long(a[0].text));
  auto why = VZ_TRY(checked_optional_short(a[3].text));
  return tool_call::MemoryAdd{.text = std::move(text), .why = std::move(why), .target = target_of(file)};
}

BrokerResult<AgentToolCall> parse_memory_update(const std::vector<ArgValue>& a) {
  auto old_text = VZ_TRY(checked(a[0].text, kToolShortTextChars));
  auto new_text = VZ_TRY(checked_long(a[1].text));
  return tool_call::MemoryUpdate{.old_text = std::move(old_text), .new_text = std::move(new_text),
                                 .target = target_of(a[2])};
}

BrokerResult<AgentToolCall> parse_session_search(const std::vector<ArgValue>& a) {
  auto query = VZ_TRY(checked(a[0].text, kToolShortTextChars));
  std::optional<std::string> cursor;
  if (a[1].text) {
    // The cursor goes through its own check instead of normalization, so it is either passed on
    // unchanged or refused.
    auto checked_cursor = VZ_TRY(checked_search_cursor(*a[1].text));
    cursor = std::move(checked_cursor);
  }
  return tool_call::SessionSearch{.query = std::move(query), .cursor = std::move(cursor)};
}

// Schedule members after `action`.
enum ScheduleMember : std::size_t { kName = 1, kPrompt, kEvery, kAt, kWeekdays, kCron, kId };

BrokerResult<tool_call::AgentScheduleCadence> schedule_cadence(const std::vector<ArgValue>& a) {
  // Exactly one of every, at and cron must be given. "every" with "cron" counts 2 and fails;
  // "weekdays" alone counts 0 and fails; "every" with "weekdays" counts 1 but fails on the second
  // condition, since weekdays only refine "at".
  const int given = int(a[kEvery].present()) + int(a[kAt].present()) + int(a[kCron].present());
  if (given != 1 || (a[kWeekdays].present() && !a[kAt].present())) return std::unexpected(R::InvalidArguments);
  if (a[kEvery].present()) {
    auto every = VZ_TRY(checked(a[kEvery].text, kToolShortTextChars));
    return tool_call::Every{std::move(every)};
  }
  if (a[kAt].present()) {
    auto at = VZ_TRY(checked(a[kAt].text, kToolShortTextChars));
    auto weekdays = VZ_TRY(checked_optional_short(a[kWeekdays].text));
    return tool_call::At{std::move(at), std::move(weekdays)};
  }
  auto cron = VZ_TRY(checked(a[kCron].text, kToolShortTextChars));
  return tool_call::Cron{std::move(cron)};
}

BrokerResult<AgentToolCall> parse_schedule_create(const std::vector<ArgValue>& a) {
  // A new schedule is identified by its name, so an id is refused here even when a name comes with
  // it.
  if (a[kId].present() || !a[kName].present()) return std::unexpected(R::InvalidArguments);
  auto name = VZ_TRY(checked(a[kName].text, kToolShortTextChars));
  // Tested after the name has been checked, so a call with a refused name and no prompt reports
  // the name's rejection.
  if (!a[kPrompt].present()) return std::unexpected(R::InvalidArguments);
  auto prompt = VZ_TRY(checked_long(a[kPrompt].text));
  auto cadence = VZ_TRY(schedule_cadence(a));
  return tool_call::ScheduleCreate{.name = std::move(name), .prompt = std::move(prompt),
                                   .cadence = std::move(cadence)};
}

BrokerResult<tool_call::AgentScheduleTarget> schedule_target(const std::vector<ArgValue>& a) {
  // Members that only make sense for creation are refused, so a pause that carries a new prompt
  // fails instead of dropping the prompt without notice.
  for (std::size_t member : {kPrompt, kEvery, kAt, kWeekdays, kCron}) {
    if (a[member].present()) return std::unexpected(R::InvalidArguments);
  }
  // Equality means both or neither were given. Either case is refused, because the routine must be
  // named in exactly one way.
  if (a[kId].present() == a[kName].present()) return std::unexpected(R::InvalidArguments);
  if (a[kName].present()) {
    auto name = VZ_TRY(checked(a[kName].text, kToolShortTextChars));
    return tool_call::AgentScheduleTarget{std::move(name)};
  }
  auto id_text = VZ_TRY(checked(a[kId].text, kToolShortTextChars));
  const auto id = core::Uuid::parse(id_text);
  // The nil UUID parses correctly but identifies no routine, so it is refused along with malformed
  // text.
  if (!id || id->is_nil()) return std::unexpected(R::InvalidArguments);
  return tool_call::AgentScheduleTarget{*id};
}

BrokerResult<AgentToolCall> parse_schedule(const std::vector<ArgValue>& a) {
  // The dereference relies on read_record having enforced the required `action`; the cast relies
  // on the order of kActionNames.
  const auto action = static_cast<AgentScheduleAction>(*a[0].choice);
  if (action == AgentScheduleAction::List) {
    // Listing takes no filter, so every other slot, 1 to 7, must be empty.
    for (std::size_t member = kName; member <= kId; ++member) {
      if (a[member].present()) return std::unexpected(R::InvalidArguments);
    }
    return tool_call::ScheduleList{};
  }
  if (action == AgentScheduleAction::Create) return parse_schedule_create(a);
  auto routine = VZ_TRY(schedule_target(a));
  switch (action) {
    case AgentScheduleAction::Pause: return tool_call::ScheduleSetEnabled{std::move(routine), false};
    case AgentScheduleAction::Resume: return tool_call::ScheduleSetEnabled{std::move(routine), true};
    case AgentScheduleAction::Remove: return tool_call::ScheduleRemove{std::move(routine)};
    // List and Create have returned above, so among the named actions only "run" gets here. An
    // action added to kActionNames would also end up here until it has its own case.
    default: return tool_call::ScheduleRun{std::move(routine)};
  }
}

// Slots are read by their position in the tool's property list and without a bounds check, so the
// record must have been read with the lists of the same tool.
BrokerResult<AgentToolCall> parse_read(AgentToolName name, const std::vector<ArgValue>& a) {
  switch (name) {
    case AgentToolName::MemoryAdd: return parse_memory_add(a);
    case AgentToolName::MemoryUpdate: return parse_memory_update(a);
    case AgentToolName::MemoryForget: {
      auto match = VZ_TRY(checked(a[0].text, kToolShortTextChars));
      return tool_call::MemoryForget{.match = std::move(match), .target = target_of(a[1])};
    }
    case AgentToolName::MemorySearch: {
      auto query = VZ_TRY(checked(a[0].text, kToolShortTextChars));
      std::optional<AgentMemoryTarget> target;
      // Unlike in memory_forget, an absent target stays absent here and does not become Memory, so
      // the intent still shows that no target was chosen.
      if (a[1].choice) target = target_of(a[1]);
      return tool_call::MemorySearch{.query = std::move(query), .limit = tool_call::kMemorySearchLimit,
                                     .target = target};
    }
    case AgentToolName::SessionSearch: return parse_session_search(a);
    case AgentToolName::SkillUsed: {
      auto skill = VZ_TRY(checked(a[0].text, kToolShortTextChars));
      std::optional<AgentSkillOutcome> outcome;
      if (a[1].choice) outcome = static_cast<AgentSkillOutcome>(*a[1].choice);
      return tool_call::SkillUsed{.name = std::move(skill), .outcome = outcome};
    }
    case AgentToolName::Schedule: return parse_schedule(a);
    case AgentToolName::AgentSend: {
      auto to = VZ_TRY(checked(a[0].text, kToolShortTextChars));
      auto message = VZ_TRY(checked_long(a[1].text));
      return tool_call::AgentSend{.to = std::move(to), .message = std::move(message)};
    }
    case AgentToolName::AgentsList: break;
  }
  return tool_call::AgentsList{};
}

// Runs parallel to the tool's property list. read_record indexes it once per property without
// checking its length, so each list needs as many kinds as properties; Schedule has 8 of both.
std::vector<ArgKind> kinds_of(AgentToolName name) {
  using K = ArgKind;
  switch (name) {
    case AgentToolName::MemoryAdd: return {K::Text, K::Target, K::Target, K::Text};
    case AgentToolName::MemoryUpdate: return {K::Text, K::Text, K::Target};
    case AgentToolName::MemoryForget:
    case AgentToolName::MemorySearch: return {K::Text, K::Target};
    case AgentToolName::SessionSearch: return {K::Text, K::Text};
    case AgentToolName::SkillUsed: return {K::Text, K::Outcome};
    case AgentToolName::Schedule: return {K::Action, K::Text, K::Text, K::Text, K::Text, K::Text, K::Text, K::Text};
    case AgentToolName::AgentSend: return {K::Text, K::Text};
    case AgentToolName::AgentsList: break;
  }
  return {};
}

// ---- The envelope ----

struct Envelope {
  std::uint64_t schema_version = 0;
  std::string jsonrpc;
  core::Uuid id;
  std::string method;
  // Points into the parsed document and owns nothing, so the document must outlive the envelope.
  // dispatch_json keeps it as a local variable until it returns.
  const core::Json* params = nullptr;
};

// Members by name (object) or by position (array); exactly `names`, each
// once. Null pointers where the shape is wrong.
std::optional<std::vector<const core::Json*>> members_of(const core::Json& value,
                                                         std::span<const std::string_view> names) {
  // A name missing from an object leaves its pointer null and is not a failure here. The caller
  // decides: read_envelope refuses any gap, decode_call_params only a missing name.
  std::vector<const core::Json*> out(names.size(), nullptr);
  if (value.is_array()) {
    if (value.size() != names.size()) return std::nullopt;
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object()) return std::nullopt;
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::size_t index = 0;
    while (index < names.size() && names[index] != it.key()) ++index;
    if (index == names.size() || out[index] != nullptr) return std::nullopt;
    out[index] = &it.value();
  }
  return out;
}

std::optional<Envelope> read_envelope(const core::Json& document) {
  auto members = members_of(document, kEnvelopeMembers);
  if (!members) return std::nullopt;
  // Only missing members stop here. A JSON null for params has a pointer and gets through, then
  // fails when the params are decoded.
  for (const core::Json* member : *members) {
    if (member == nullptr) return std::nullopt;
  }
  const core::Json& schema = *(*members)[0];
  if (!schema.is_number_integer() || schema.is_number_float()) return std::nullopt;
  // A version above 65535 is a malformed request, while one in range that is not the current
  // version is reported later as an unsupported schema.
  auto version = core::read_unsigned(schema, "$", 65'535);
  if (!version) return std::nullopt;
  const core::Json& jsonrpc = *(*members)[1];
  const core::Json& id = *(*members)[2];
  const core::Json& method = *(*members)[3];
  if (!jsonrpc.is_string() || !id.is_string() || !method.is_string()) return std::nullopt;
  const auto uuid = core::Uuid::parse(id.get_ref<const std::string&>());
  if (!uuid) return std::nullopt;
  return Envelope{*version, jsonrpc.get<std::string>(), *uuid, method.get<std::string>(), (*members)[4]};
}

}  // namespace

std::vector<AgentToolDescriptor> AgentToolBroker::catalog(const AgentToolCapability& capability) {
  std::vector<AgentToolDescriptor> tools;
  for (const AgentToolDescriptor& entry : kCatalog) {
    switch (entry.name) {
      // Session search is the one tool that a capability flag takes away: it is left out when
      // `reflection` is set, whereas scheduling and messaging tools need their flag to appear.
      case AgentToolName::SessionSearch:
        if (!capability.reflection) tools.push_back(entry);
        break;
      case AgentToolName::Schedule:
        if (capability.scheduling) tools.push_back(entry);
        break;
      case AgentToolName::AgentsList:
      case AgentToolName::AgentSend:
        if (capability.messaging) tools.push_back(entry);
        break;
      default: tools.push_back(entry);
    }
  }
  return tools;
}

BrokerResult<AgentToolBrokerOutput> AgentToolBroker::dispatch_json(const AgentToolCapability& capability,
                                                                   std::string_view request) {
  if (request.empty()) return std::unexpected(R::InvalidRequest);
  // The size is tested before parsing, so an oversized request gets its own rejection and costs no
  // parsing work.
  if (request.size() > kToolRequestMaxBytes) return std::unexpected(R::Oversized);
  auto document = core::parse_json(request, {.max_bytes = kToolRequestMaxBytes});
  if (!document) return std::unexpected(R::InvalidRequest);
  auto envelope = read_envelope(*document);
  if (!envelope) return std::unexpected(R::InvalidRequest);
  // The version is judged before the protocol string, the id and the method, so a request in
  // another schema is told so even if those differ as well.
  if (envelope->schema_version != kAgentToolSchemaVersion) return std::unexpected(R::UnsupportedSchema);
  if (envelope->jsonrpc != "2.0" || envelope->id.is_nil()) return std::unexpected(R::InvalidRequest);
  if (envelope->method == "tools/list") {
    // The listing takes no arguments, but params must still be there as {} or [].
    VZ_TRY(decode_empty_arguments(*envelope->params));
    return AgentToolList{catalog(capability), envelope->id, kAgentToolSchemaVersion};
  }
  if (envelope->method != "tools/call") return std::unexpected(R::InvalidRequest);
  auto params = VZ_TRY(decode_call_params(*envelope->params));
  return dispatch_call(capability, envelope->id, params);
}

BrokerResult<AgentToolIntent> AgentToolBroker::dispatch_call(const AgentToolCapability& capability,
                                                             const core::Uuid& request_id,
                                                             const CallToolParams& params) {
  bool offered = false;
  // Asks the same catalog that answers tools/list, so a tool that is not listed for this
  // capability cannot be called either. This comes before argument parsing, so bad arguments to
  // such a tool still report it as unavailable.
  for (const AgentToolDescriptor& entry : catalog(capability)) offered = offered || entry.name == params.name;
  if (!offered) return std::unexpected(R::ToolUnavailable);
  // A nil key is refused even for calls that need no key.
  if (params.idempotency_key && params.idempotency_key->is_nil()) return std::unexpected(R::InvalidIdempotencyKey);
  auto call = VZ_TRY(parse_intent(params.name, params.arguments));
  // Whether a key is needed depends on the parsed call and not on the tool's name, because one
  // tool, schedule, covers both listing and removing. The check must therefore follow
  // parse_intent.
  if (!call_only_reads(call) && !params.idempotency_key) return std::unexpected(R::IdempotencyKeyRequired);
  // The agent, thread and capability ids are taken from the capability and never from the request,
  // so arguments cannot act in the name of another agent.
  return AgentToolIntent{.call = std::move(call),
                         .request_id = request_id,
                         .capability_id = capability.capability_id,
                         .agent_id = capability.agent_id,
                         .thread_id = capability.thread_id,
                         .schema_version = kAgentToolSchemaVersion,
                         .idempotency_key = params.idempotency_key};
}

BrokerResult<void> decode_empty_arguments(const core::Json& value) {
  if ((value.is_object() || value.is_array()) && value.empty()) return {};
  return std::unexpected(R::InvalidArguments);
}

BrokerResult<CallToolParams> decode_call_params(const core::Json& value) {
  auto members = members_of(value, kCallMembers);
  if (!members || (*members)[0] == nullptr) return std::unexpected(R::InvalidArguments);
  auto index = core::read_enum_index(*(*members)[0], kToolNames, "$");
  if (!index) return std::unexpected(R::InvalidArguments);
  CallToolParams params{.name = static_cast<AgentToolName>(*index), .arguments = core::Json::object(),
                        .idempotency_key = std::nullopt};
  // Left-out arguments become an empty object, which suits a tool without any. An explicit null
  // replaces that object and is refused by the later decoding.
  if (const core::Json* arguments = (*members)[1]) params.arguments = *arguments;
  // A null key counts as no key. A key that is present but malformed is an error, so it cannot be
  // mistaken for a call without one.
  if (const core::Json* key = (*members)[2]; key != nullptr && !key->is_null()) {
    if (!key->is_string()) return std::unexpected(R::InvalidArguments);
    params.idempotency_key = core::Uuid::parse(key->get_ref<const std::string&>());
    if (!params.idempotency_key) return std::unexpected(R::InvalidArguments);
  }
  return params;
}

BrokerResult<AgentToolCall> parse_intent(AgentToolName name, const core::Json& arguments) {
  // This tool has no properties, so it skips the record stage and accepts nothing but an empty
  // object or array.
  if (name == AgentToolName::AgentsList) {
    VZ_TRY(decode_empty_arguments(arguments));
    return tool_call::AgentsList{};
  }
  const AgentToolDescriptor& entry = kCatalog.at(static_cast<std::size_t>(name));
  const std::vector<ArgKind> kinds = kinds_of(name);
  auto record = VZ_TRY(read_record(arguments, entry.properties, kinds, entry.required));
  return parse_read(name, record);
}

BrokerResult<std::string> checked_search_cursor(std::string_view cursor) {
  // The limit of 128 counts bytes, not characters. UTF-8 is verified before the scalars are walked
  // below.
  if (cursor.empty() || cursor.size() > 128 || !core::is_valid_utf8(cursor)) {
    return std::unexpected(R::InvalidArguments);
  }
  bool clean = true;
  core::for_each_scalar(cursor, [&clean](char32_t scalar) {
    // Refuses the space and the control characters below it, DEL with the range up to 0x9F, and
    // Unicode white space beyond those, such as the no-break space U+00A0.
    if (scalar <= 0x20 || (scalar >= 0x7F && scalar <= 0x9F) || core::is_white_space(scalar)) clean = false;
  });
  if (!clean) return std::unexpected(R::InvalidArguments);
  // The cursor comes from the caller like any other text, so it must pass the secret check too.
  return guarded(std::string(cursor));
}

}  // namespace vz::agents
