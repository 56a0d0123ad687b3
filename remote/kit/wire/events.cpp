/*
 * Turns an event into the JSON object sent to the phone. Each event type except the snapshot has a
 * constant record description that lists its members in writing order, and records defined
 * elsewhere are handed to their own `to_json`. `to_json` on an event visits the variant to get the
 * members, then `typed` puts the event's name in front of them. `canonical_json` makes the final
 * text from that tree.
 */
#include "remote/kit/wire/events.hpp"

#include "libs/core/json/json_codec.hpp"
#include "remote/kit/link_encoding.hpp"

namespace vz::remote::kit::wire {
namespace {

namespace codec = core::codec;
using core::Json;
using core::JsonError;

// With this policy an empty optional leaves no key at all: a ThreadDelta without `item` has no
// `item` member, rather than a null one.
constexpr codec::Policy kEventPolicy{.empty_optional = codec::EmptyOptional::Omit};

// Records of other files, written by their own writers.
template <typename T>
constexpr auto by_own_writer() {
  // A custom codec takes a reader and a writer. The reader here fails on whatever it is given, and
  // the writer picks the `to_json` overload for T, so a record looks the same inside an event as
  // it does alone.
  return codec::custom<T>(
      [](const Json&, const std::string& path) -> std::expected<T, JsonError> {
        return std::unexpected(JsonError{path, "events are only written"});
      },
      [](const T& value) { return to_json(value); });
}

constexpr auto kThreadStatusName = codec::enumeration<RemoteThreadStatus>(kRemoteThreadStatusNames);
constexpr auto kDecisionEnum = codec::enumeration<RemoteApprovalDecision>(kRemoteApprovalDecisionNames);
// The names stand in the order of the enumerators, Phone then Mac; a new enumerator needs its name
// at the same position.
constexpr std::array<std::string_view, 2> kDecidedByNames = {"phone", "mac"};
constexpr auto kDecidedBy = codec::enumeration<DecidedBy>(kDecidedByNames);

constexpr auto kItemDelta = codec::record<ItemDelta>("struct ItemDelta", kEventPolicy,
                                                     codec::field("itemID", &ItemDelta::item_id),
                                                     codec::field("text", &ItemDelta::text));

constexpr auto kThreadUpsert = codec::record<ThreadUpsert>(
    "struct ThreadUpsert", kEventPolicy, codec::field("thread", &ThreadUpsert::thread, by_own_writer<RemoteThread>()));
// `item` and `delta` are independent optionals. The description accepts either, both or neither,
// and writes just those that are set.
constexpr auto kThreadDelta = codec::record<ThreadDelta>(
    "struct ThreadDelta", kEventPolicy, codec::field("threadID", &ThreadDelta::thread_id),
    codec::field("item", &ThreadDelta::item, by_own_writer<RemoteChatItem>()),
    codec::field("delta", &ThreadDelta::delta, kItemDelta));
constexpr auto kThreadStatusChange = codec::record<ThreadStatusChange>(
    "struct ThreadStatusChange", kEventPolicy, codec::field("threadID", &ThreadStatusChange::thread_id),
    codec::field("status", &ThreadStatusChange::status, kThreadStatusName),
    codec::field("usage", &ThreadStatusChange::usage, by_own_writer<RemoteUsage>()));
constexpr auto kApprovalOpened = codec::record<ApprovalOpened>(
    "struct ApprovalOpened", kEventPolicy,
    codec::field("approval", &ApprovalOpened::approval, by_own_writer<RemoteApproval>()));
// `decision` and `by` are left out when empty, so an approval can be reported as resolved without
// saying how or by whom.
constexpr auto kApprovalResolved = codec::record<ApprovalResolved>(
    "struct ApprovalResolved", kEventPolicy, codec::field("approvalID", &ApprovalResolved::approval_id),
    codec::field("threadID", &ApprovalResolved::thread_id),
    codec::field("decision", &ApprovalResolved::decision, kDecisionEnum),
    codec::field("by", &ApprovalResolved::by, kDecidedBy));
constexpr auto kAgentActivity = codec::record<AgentActivity>(
    "struct AgentActivity", kEventPolicy,
    codec::field("agents", &AgentActivity::agents, codec::array_of(by_own_writer<RemoteAgent>())),
    codec::field("panes", &AgentActivity::panes, codec::array_of(by_own_writer<RemotePane>())));
constexpr auto kRoutineState = codec::record<RoutineState>(
    "struct RoutineState", kEventPolicy,
    codec::field("routines", &RoutineState::routines, codec::array_of(by_own_writer<RemoteRoutine>())));
constexpr auto kPresence = codec::record<Presence>(
    "struct Presence", kEventPolicy, codec::field("online", &Presence::online),
    codec::field("macName", &Presence::mac_name), codec::field("appVersion", &Presence::app_version));
constexpr auto kCommandResultEvent = codec::record<CommandResultEvent>(
    "struct CommandResultEvent", kEventPolicy,
    codec::field("result", &CommandResultEvent::result, by_own_writer<RemoteCommandResult>()));
constexpr auto kResourceResultEvent = codec::record<ResourceResultEvent>(
    "struct ResourceResultEvent", kEventPolicy,
    codec::field("result", &ResourceResultEvent::result, by_own_writer<ResourceResult>()));

// `type`, then the members the record writes.
Json typed(std::string_view type, Json members) {
  // The doubled braces make an object with one key, not an array. Setting `type` before the loop
  // puts it first, and the members follow in the order their record wrote them.
  Json out = {{"type", std::string(type)}};
  // Room first: a growing object copies its members' whole values.
  out.get_ref<Json::object_t&>().reserve(members.size() + 1);
  // `members` was taken by value, so its contents can be moved out. No event may have a top-level
  // member called `type`, since this assignment would replace the event's name.
  for (auto& [key, member] : members.items()) out[key] = std::move(member);
  return out;
}

}  // namespace

// The visitor has one overload per alternative and no catch-all, so a new event type does not
// compile until it is given a writer here. A snapshot's members come straight from its own writer
// and land beside `type`.
Json to_json(const RemoteEvent& event) {
  struct Members {
    Json operator()(const SnapshotEvent& e) const { return to_json(e.snapshot); }
    Json operator()(const ThreadUpsert& e) const { return kThreadUpsert.write(e); }
    Json operator()(const ThreadDelta& e) const { return kThreadDelta.write(e); }
    Json operator()(const ThreadStatusChange& e) const { return kThreadStatusChange.write(e); }
    Json operator()(const ApprovalOpened& e) const { return kApprovalOpened.write(e); }
    Json operator()(const ApprovalResolved& e) const { return kApprovalResolved.write(e); }
    Json operator()(const AgentActivity& e) const { return kAgentActivity.write(e); }
    Json operator()(const RoutineState& e) const { return kRoutineState.write(e); }
    Json operator()(const Presence& e) const { return kPresence.write(e); }
    Json operator()(const CommandResultEvent& e) const { return kCommandResultEvent.write(e); }
    Json operator()(const ResourceResultEvent& e) const { return kResourceResultEvent.write(e); }
  };
  // The name is looked up by the variant's index, so `kEventTypes` must keep the order of the
  // alternatives: ThreadDelta is index 2 and gets `thread.delta`. A Presence that is online with
  // names `m` and `v` becomes `{"type":"presence","online":true,"macName":"m","appVersion":"v"}`.
  return typed(event.wire_type(), std::visit(Members{}, event.value));
}

// An error from `canonical_text` is returned to the caller unchanged.
std::expected<std::string, RemoteKitError> canonical_json(const RemoteEvent& event) {
  return canonical_text(to_json(event));
}

}  // namespace vz::remote::kit::wire
