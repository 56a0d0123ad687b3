/*
 * Translates phone commands and their results between JSON and typed values through constexpr
 * record descriptions. Reading takes two passes: a small tag record finds `type`, its position in
 * kCommandTypes selects a description, and that description reads the same object again for the
 * fields. Writing visits the variant and puts the tag back in front of the fields. The order of
 * kCommandTypes, the alternatives of the variant and the case numbers in from_json must stay the
 * same, since wire_type() indexes the names by variant position.
 */
#include "remote/kit/wire/commands.hpp"

#include <algorithm>

#include "libs/core/json/json_codec.hpp"
#include "remote/kit/link_encoding.hpp"

namespace vz::remote::kit::wire {
namespace {

namespace codec = core::codec;
using core::Json;
using core::JsonError;

// Members of another type are ignored, whatever their value.
constexpr codec::Policy kCommandPolicy{.unknown = core::UnknownMembers::Ignore,
                                       .empty_optional = codec::EmptyOptional::Omit};

// Exactly one of the names, as a JSON string.
template <typename E, const auto& kNames>
constexpr auto strict_names() {
  // Reader and writer both work by position: the index of the name is cast to the enumerator and
  // back. The name table must therefore list its names in enumerator order, starting at 0.
  return codec::custom<E>(
      [](const Json& value, const std::string& path) -> std::expected<E, JsonError> {
        // Fails on anything but a string, so a decision given as {"deny":null} stops here.
        const std::string name = VZ_TRY(codec::read_string(value, path));
        const auto found = std::ranges::find(kNames, name);
        // The comparison is exact, case included: "OK" is refused where "ok" is read.
        if (found == kNames.end()) return std::unexpected(JsonError{path, "unknown variant `" + name + "`"});
        return static_cast<E>(found - kNames.begin());
      },
      [](E value) { return Json(std::string(kNames[std::size_t(value)])); });
}

constexpr auto kDecisionName = strict_names<RemoteApprovalDecision, kRemoteApprovalDecisionNames>();
constexpr auto kOutcomeName = strict_names<RemoteCommandOutcome, kRemoteCommandOutcomeNames>();

// Lets the record treat a shared pointer as a plain field. The reader produces a filled pointer on
// success; the writer dereferences it unchecked, so a ResourceCommand built by hand needs a
// request before it is written.
constexpr auto kRequestCodec = codec::custom<std::shared_ptr<const ResourceRequest>>(
    [](const Json& value, const std::string& path) -> std::expected<std::shared_ptr<const ResourceRequest>, JsonError> {
      ResourceRequest request = VZ_TRY(read_resource_request(value, path));
      return std::make_shared<const ResourceRequest>(std::move(request));
    },
    [](const std::shared_ptr<const ResourceRequest>& request) { return to_json(*request); });

constexpr auto kResource = codec::record<ResourceCommand>(
    "struct ResourceCommand", kCommandPolicy, codec::field("request", &ResourceCommand::request, kRequestCodec));
constexpr auto kChatSend =
    codec::record<ChatSend>("struct ChatSend", kCommandPolicy, codec::field("threadID", &ChatSend::thread_id),
                            codec::field("text", &ChatSend::text));
// The three optional fields may be absent or null; a missing `text` fails the whole command.
constexpr auto kChatStart =
    codec::record<ChatStart>("struct ChatStart", kCommandPolicy, codec::field("agentID", &ChatStart::agent_id),
                             codec::field("provider", &ChatStart::provider), codec::field("title", &ChatStart::title),
                             codec::field("text", &ChatStart::text));
constexpr auto kChatStop =
    codec::record<ChatStop>("struct ChatStop", kCommandPolicy, codec::field("threadID", &ChatStop::thread_id));
// Uses the strict decision names of this file, not the decision codec kept with the core records.
constexpr auto kApprovalDecide = codec::record<ApprovalDecide>(
    "struct ApprovalDecide", kCommandPolicy, codec::field("approvalID", &ApprovalDecide::approval_id),
    codec::field("threadID", &ApprovalDecide::thread_id),
    codec::field("decision", &ApprovalDecide::decision, kDecisionName), codec::field("nonce", &ApprovalDecide::nonce));
constexpr auto kRoutineRun =
    codec::record<RoutineRun>("struct RoutineRun", kCommandPolicy, codec::field("routineID", &RoutineRun::routine_id));
// A missing `limit` keeps the struct's initial 100, but an explicit null is an error. No range is
// applied here: -5 is read as -5, so code using the limit has to bound it.
constexpr auto kThreadFetch = codec::record<ThreadFetch>(
    "struct ThreadFetch", kCommandPolicy, codec::field("threadID", &ThreadFetch::thread_id),
    codec::field("before", &ThreadFetch::before), codec::field("limit", &ThreadFetch::limit).defaulted());
// The field's type sets the range of `epoch`: 4294967295 is read, 4294967296 and -1 are refused.
// `ephemeralPub` is taken as text and not decoded here.
constexpr auto kRekey = codec::record<Rekey>("struct Rekey", kCommandPolicy, codec::field("epoch", &Rekey::epoch),
                                             codec::field("ephemeralPub", &Rekey::ephemeral_pub));

constexpr auto kCommandResult = codec::record<RemoteCommandResult>(
    "struct RemoteCommandResult",
    {.unknown = core::UnknownMembers::Ignore, .empty_optional = codec::EmptyOptional::Omit},
    codec::field("cmdID", &RemoteCommandResult::cmd_id),
    codec::field("outcome", &RemoteCommandResult::outcome, kOutcomeName),
    codec::field("message", &RemoteCommandResult::message), codec::field("threadID", &RemoteCommandResult::thread_id));

// A command's tag alone: it picks the record that reads the rest.
struct CommandTag {
  std::string type;
};

// Must ignore unknown members, because to this record every field of the actual variant is
// unknown.
constexpr auto kCommandTag = codec::record<CommandTag>(
    "struct RemoteCommand", {.unknown = core::UnknownMembers::Ignore}, codec::field("type", &CommandTag::type));

template <typename D>
std::expected<RemoteCommand, JsonError> read_variant(const D& description, const Json& value) {
  // VZ_TRY returns the read error to the caller, so no half-filled command gets out.
  auto fields = VZ_TRY(description.read(value, "$"));
  // The type of `fields` decides which alternative of the variant is set, and with it what
  // wire_type() reports.
  return RemoteCommand{std::move(fields)};
}

// The variant's members after `type`.
template <typename D, typename T>
Json with_type(std::string_view type, const D& description, const T& fields) {
  // Json keeps insertion order, so starting with the tag is what places `type` first in the text.
  Json out = {{"type", std::string(type)}};
  Json members = description.write(fields);
  // Assigns by key: a variant field that was itself named `type` would overwrite the tag.
  for (auto& [key, member] : members.items()) out[key] = std::move(member);
  return out;
}

}  // namespace

// Checks the shape, reads the tag, then hands the whole object to the chosen record. For
// {"type":"chat.stop","threadID":"t"} the name is found at position 3, so kChatStop reads it.
std::expected<RemoteCommand, JsonError> RemoteCommand::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(JsonError{"$", "a command is an object"});
  const auto tag = kCommandTag.read(value);
  // Also the answer when `type` is present but not a string, as in {"type":7}.
  if (!tag) return std::unexpected(JsonError{"$.type", "missing command type"});
  const auto known = std::ranges::find(kCommandTypes, tag->type);
  // An unknown name leaves find() at the end, which gives 9 and falls to default. A new command
  // type needs its own case here, or it is refused as unknown.
  switch (known - kCommandTypes.begin()) {
    case 0:
      return read_variant(kResource, value);
    case 1:
      return read_variant(kChatSend, value);
    case 2:
      return read_variant(kChatStart, value);
    case 3:
      return read_variant(kChatStop, value);
    case 4:
      return read_variant(kApprovalDecide, value);
    case 5:
      return read_variant(kRoutineRun, value);
    case 6:
      return read_variant(kThreadFetch, value);
    case 7:
      return read_variant(kRekey, value);
    case 8:
      // Ping has no fields to read, so its other members are not looked at, whatever they hold.
      return RemoteCommand{Ping{}};
    default:
      return std::unexpected(JsonError{"$.type", "unknown command type"});
  }
}

// The visitor has no catch-all overload: a new variant does not compile until someone chooses its
// scope.
RemoteScope RemoteCommand::required_scope() const {
  struct Scope {
    // The one scope that depends on content: it follows the operation inside the request, so
    // git.commit needs GitWrite and chat.create needs Control. The request pointer must be set.
    RemoteScope operator()(const ResourceCommand& c) const { return wire::required_scope(c.request->operation); }
    RemoteScope operator()(const ApprovalDecide&) const { return RemoteScope::Approve; }
    RemoteScope operator()(const ThreadFetch&) const { return RemoteScope::Read; }
    RemoteScope operator()(const Rekey&) const { return RemoteScope::Read; }
    RemoteScope operator()(const Ping&) const { return RemoteScope::Read; }
    RemoteScope operator()(const ChatSend&) const { return RemoteScope::Control; }
    RemoteScope operator()(const ChatStart&) const { return RemoteScope::Control; }
    RemoteScope operator()(const ChatStop&) const { return RemoteScope::Control; }
    RemoteScope operator()(const RoutineRun&) const { return RemoteScope::Control; }
  };
  return std::visit(Scope{}, value);
}

Json to_json(const RemoteCommand& command) {
  // Read once from the variant's index and passed to the visitor, so the tag matches the
  // alternative being written.
  const std::string_view type = command.wire_type();
  struct Write {
    std::string_view type;
    Json operator()(const ResourceCommand& c) const { return with_type(type, kResource, c); }
    Json operator()(const ChatSend& c) const { return with_type(type, kChatSend, c); }
    Json operator()(const ChatStart& c) const { return with_type(type, kChatStart, c); }
    Json operator()(const ChatStop& c) const { return with_type(type, kChatStop, c); }
    Json operator()(const ApprovalDecide& c) const { return with_type(type, kApprovalDecide, c); }
    Json operator()(const RoutineRun& c) const { return with_type(type, kRoutineRun, c); }
    Json operator()(const ThreadFetch& c) const { return with_type(type, kThreadFetch, c); }
    Json operator()(const Rekey& c) const { return with_type(type, kRekey, c); }
    Json operator()(const Ping&) const { return {{"type", std::string(type)}}; }
  };
  return std::visit(Write{type}, command.value);
}

Json to_json(const RemoteCommandResult& result) { return kCommandResult.write(result); }

// Checks for an object first, so the array form gets a plain message; `path` prefixes errors when
// the result is nested.
std::expected<RemoteCommandResult, JsonError> read_command_result(const Json& value, const std::string& path) {
  if (!value.is_object()) return std::unexpected(JsonError{path, "a command result is an object"});
  return kCommandResult.read(value, path);
}

std::expected<RemoteCommandResult, JsonError> parse_command_result(std::string_view text) {
  // Text is parsed under a depth limit, and a repeated key fails in the parser, before the record
  // sees it.
  return read_command_result(VZ_TRY(core::parse_json(text, {.max_depth = kMaxJsonDepth})));
}

std::expected<std::map<std::string, RemoteCommandResult>, JsonError> read_completed(const Json& value,
                                                                                    const std::string& path) {
  if (!value.is_object()) return std::unexpected(JsonError{path, "completed results are an object"});
  std::map<std::string, RemoteCommandResult> out;
  // Walks the underlying member list in order, which makes repeated ids visible one after the
  // other.
  for (const auto& [cmd_id, result] : value.get_ref<const Json::object_t&>()) {
    // insert_or_assign lets the later entry win where emplace would keep the first. The first
    // unreadable result returns its error and drops the map built so far. The map key is the
    // member name; it is not compared with the result's own cmdID.
    out.insert_or_assign(cmd_id, VZ_TRY(read_command_result(result, path + "." + cmd_id)));
  }
  return out;
}

}  // namespace vz::remote::kit::wire
