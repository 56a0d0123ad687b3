/*
 * Judges an agent's permission request and either answers it at once or keeps it for the user. A
 * request's tool call is completed from what was announced, its paths are resolved against the
 * workspace, and kind, run mode, read-only flag and worst path scope give allow, deny or ask. An
 * ask goes into the session state's parked table under a key made from the request id, and an
 * event announces it. The user's answer or a cancellation later takes the entry out. The table is
 * touched inside with_state, and an entry leaves it before its answer is awaited, so two answers
 * cannot claim the same entry.
 */
#include "chat/acp/protocol/acp_permissions.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include "chat/acp/acp_session.hpp"
#include "chat/acp/protocol/acp_event_translator.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/json/json_in_place.hpp"

namespace vz::chat::acp {

using core::codec::kInPlace;
using core::codec::in_place_members;
namespace {

using domain::ChatEngineEvent;
using domain::ChatRunMode;
using domain::RemoteApprovalRisk;
using domain::ToolApprovalDecision;

// The limit is inclusive: 64 locations are read one by one, while 65 collapse into a single entry
// without a path, which scope_of_paths counts as Outside.
constexpr std::size_t kMaxPermissionLocations = 64;
// Counted before hex encoding: 48 bytes become 96 digits, so the longest text key is 106
// characters with its prefix.
constexpr std::size_t kMaxTextIdBytes = 48;

// The match is exact and case-sensitive, so "Edit" is not "edit" and falls through to the cases
// for unlisted kinds.
bool is_one_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The parts of a permission request it is judged by, looked at in place;
// every other member is ignored.
constexpr core::codec::Policy kRequestPolicy{.unknown = core::UnknownMembers::Ignore};

// These records hold pointers into the JSON they were read from, not copies. That JSON has to
// outlive them, and a null pointer stands for a member that was not given.
struct PermissionParams {
  const core::Json* tool_call = nullptr;
  const core::Json* options = nullptr;
};

struct ToolCallParts {
  const core::Json* tool_call_id = nullptr;
  const core::Json* kind = nullptr;
  const core::Json* title = nullptr;
  const core::Json* locations = nullptr;
  const core::Json* raw_input = nullptr;
};

struct PermissionOption {
  const core::Json* kind = nullptr;
  const core::Json* option_id = nullptr;
};

// A location's path, or the spellings of a path among a call's raw input,
// in the order they are taken.
struct PathParts {
  const core::Json* path = nullptr;
  const core::Json* file_path = nullptr;
  const core::Json* file_path_camel = nullptr;
  const core::Json* filepath = nullptr;
};

// Each field is defaulted, so a request that lacks one still reads and leaves its pointer null.
// Types are not checked here either: the code that uses a pointer tests for string, array or
// object itself.
constexpr auto kPermissionParams = core::codec::record<PermissionParams>(
    "PermissionParams", kRequestPolicy,
    core::codec::field("toolCall", &PermissionParams::tool_call, kInPlace).defaulted(),
    core::codec::field("options", &PermissionParams::options, kInPlace).defaulted());
constexpr auto kToolCallParts = core::codec::record<ToolCallParts>(
    "ToolCallParts", kRequestPolicy,
    core::codec::field("toolCallId", &ToolCallParts::tool_call_id, kInPlace).defaulted(),
    core::codec::field("kind", &ToolCallParts::kind, kInPlace).defaulted(),
    core::codec::field("title", &ToolCallParts::title, kInPlace).defaulted(),
    core::codec::field("locations", &ToolCallParts::locations, kInPlace).defaulted(),
    core::codec::field("rawInput", &ToolCallParts::raw_input, kInPlace).defaulted());
constexpr auto kPermissionOption = core::codec::record<PermissionOption>(
    "PermissionOption", kRequestPolicy, core::codec::field("kind", &PermissionOption::kind, kInPlace).defaulted(),
    core::codec::field("optionId", &PermissionOption::option_id, kInPlace).defaulted());
constexpr auto kPathParts = core::codec::record<PathParts>(
    "PathParts", kRequestPolicy, core::codec::field("path", &PathParts::path, kInPlace).defaulted(),
    core::codec::field("file_path", &PathParts::file_path, kInPlace).defaulted(),
    core::codec::field("filePath", &PathParts::file_path_camel, kInPlace).defaulted(),
    core::codec::field("filepath", &PathParts::filepath, kInPlace).defaulted());

// The result borrows from tool_call, so do not pass a temporary and keep the result past the
// statement.
ToolCallParts tool_call_parts(const core::Json& tool_call) { return in_place_members(kToolCallParts, tool_call); }

// Missing, non-string and empty values all come back as nothing, so callers have one case to
// handle. The text is returned as a copy and stays valid after the JSON is gone.
std::optional<std::string> non_empty_text(const core::Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

// Environment files are recognised before the boundary is consulted, so ".env.local" is
// EnvironmentFile wherever it lies, even inside the workspace. Template names such as
// ".env.example" are exempt and are judged by location alone.
PathScope scope_of_one(const FsBoundary& boundary, const std::string& path) {
  // The filesystem library does not expand "~", so "~/notes" would be taken as a relative path
  // under the root and could look Inside.
  if (path.starts_with('~')) return PathScope::Outside;
  const std::filesystem::path given(path);
  if (is_environment_file_name(given) && !FsBoundary::is_environment_template(given)) {
    return PathScope::EnvironmentFile;
  }
  std::optional<std::filesystem::path> resolved = FsBoundary::resolve(boundary.root, given);
  // A path that cannot be resolved cannot be shown to lie inside, so it gets the stricter answer.
  if (!resolved) return PathScope::Outside;
  // The name is checked again because resolving can end at a different file name from the one the
  // agent gave.
  if (is_environment_file_name(*resolved) && !FsBoundary::is_environment_template(*resolved)) {
    return PathScope::EnvironmentFile;
  }
  return boundary.contains(*resolved) ? PathScope::Inside : PathScope::Outside;
}

// Stage two: where the paths lead.
PermissionDecision by_scope(std::string_view kind, ChatRunMode run_mode, bool read_only, PathScope scope) {
  // Inside allows whatever the kind, so decision() has to filter out kinds that need more than a
  // path check before it calls here.
  if (scope == PathScope::Inside) return PermissionDecision::allow();
  // This stands before the full-access test: a read-only session refuses paths that leave the
  // workspace and never asks about them. The ReadOnly run mode without the flag goes on to ask.
  if (read_only) return PermissionDecision::deny();
  // Full access covers environment files too, not just files outside the workspace.
  if (run_mode == ChatRunMode::FullAccess) return PermissionDecision::allow();
  // Of the kinds that get this far, those that change files are marked FileChange. A "read" or
  // "fetch" that leaves the workspace is asked about with risk Unknown.
  const RemoteApprovalRisk risk =
      is_one_of(kind, {"edit", "move", "delete"}) ? RemoteApprovalRisk::FileChange : RemoteApprovalRisk::Unknown;
  return PermissionDecision::ask(
      risk, std::string(scope == PathScope::EnvironmentFile ? kAskEnvironmentFile : kAskOutsideWorkspace));
}

// Each byte gives exactly two digits, so different inputs never share an output: "a/" is 0x61 0x2f
// and becomes "612f".
std::string lower_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are read as unsigned because a plain char may be signed, and a byte of 0x80 or more
  // would then shift to a negative table index.
  for (unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}

// Runs a blocking body on the session's pool, or here without one.
template <typename F>
boost::asio::awaitable<core::BlockingResult<std::invoke_result_t<F&>>> run_permission_work(Shared& shared, F body) {
  // Without a pool the body blocks the calling thread, but the result has the same type as from
  // the pool, so the caller checks for failure in one way.
  if (shared.blocking() == nullptr) co_return core::detail::invoke_catching(body);
  // Named first: g++ 12 may destroy temporaries of a co_await twice.
  auto pending = core::run_blocking(*shared.blocking(), std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace

// Works in two stages: the kind and mode settle what they can, and the rest goes to by_scope.
// Kinds that are not listed, the empty one included, are never allowed here except under full
// access.
PermissionDecision AcpPermissionPolicy::decision(std::string_view kind, ChatRunMode run_mode, bool read_only,
                                                 PathScope scope) {
  // Tested first so that the read-only flag outranks the run mode: "switch_mode" under FullAccess
  // with the flag set is denied.
  if (read_only || run_mode == ChatRunMode::ReadOnly) {
    if (is_one_of(kind, {"read", "search", "fetch", "think"})) return by_scope(kind, run_mode, read_only, scope);
    // Leaving ReadOnly mode is the user's choice, so it is asked about. The session flag is
    // stricter and lets the request drop to the denial below.
    if (kind == "switch_mode" && !read_only) {
      return PermissionDecision::ask(RemoteApprovalRisk::Unknown, std::string(kAskChangesMode));
    }
    return PermissionDecision::deny();
  }
  // With read_only false at this point, by_scope allows every scope, so "execute" and unknown
  // kinds pass as well.
  if (run_mode == ChatRunMode::FullAccess) return by_scope(kind, run_mode, read_only, scope);
  if (is_one_of(kind, {"read", "edit", "move", "search", "delete", "fetch", "think"})) {
    return by_scope(kind, run_mode, read_only, scope);
  }
  // Scope plays no part for commands: even one whose paths all lie inside the workspace is asked
  // about.
  if (kind == "execute") return PermissionDecision::ask(RemoteApprovalRisk::Command, std::string(kAskRunsCommand));
  return PermissionDecision::ask(RemoteApprovalRisk::Unknown, std::string(kAskNeedsPermission));
}

// Tries the option kinds in order of preference and returns the first usable id. Nothing found
// becomes a "cancelled" outcome through permission_outcome.
std::optional<std::string> AcpPermissionPolicy::option_id(ToolApprovalDecision decision, const core::Json& options) {
  std::vector<std::string_view> kinds;
  switch (decision) {
    case ToolApprovalDecision::AllowOnce:
      // There is no fallback to "allow_always", since that would turn a single approval into a
      // lasting one.
      kinds = {"allow_once"};
      break;
    case ToolApprovalDecision::AllowForSession:
      // An agent that offers no lasting grant still gets the approval, for this one call.
      kinds = {"allow_always", "allow_once"};
      break;
    case ToolApprovalDecision::Deny:
    // Both denials choose the same option; the stop itself is sent by AcpSession::respond after
    // the answer.
    case ToolApprovalDecision::DenyAndStop:
      kinds = {"reject_once", "reject_always"};
      break;
  }
  if (!options.is_array()) return std::nullopt;
  for (std::string_view wanted : kinds) {
    for (const auto& option : options) {
      const PermissionOption offered = in_place_members(kPermissionOption, option);
      const core::Json* kind = offered.kind;
      // An entry without a text kind, such as a bare string in the array, is passed over and the
      // search goes on.
      if (kind == nullptr || !kind->is_string() || kind->get_ref<const std::string&>() != wanted) continue;
      if (auto id = non_empty_text(offered.option_id)) return id;
      break;  // the first option of this kind has no usable id: try the next kind
    }
  }
  return std::nullopt;
}

// The "s" keeps the two id types apart: the number 7 gives "acp-perm-7" and the text "7" gives
// "acp-perm-s37". A number's text starts with a digit or a minus sign, so it cannot collide with
// the "s" form.
std::optional<std::string> approval_key(const RequestId& id) {
  if (const auto* number = std::get_if<std::int64_t>(&id)) return "acp-perm-" + std::to_string(*number);
  const auto& text = std::get<std::string>(id);
  // Too long an id is refused rather than cut, as two cut ids could share one key.
  // handle_permission denies a request that gets no key.
  if (text.size() > kMaxTextIdBytes) return std::nullopt;
  return "acp-perm-s" + lower_hex(text);
}

// Denying a request that offers no reject option also ends here as "cancelled", because option_id
// found nothing to select.
core::Json permission_outcome(const std::optional<std::string>& option_id) {
  if (!option_id) return core::Json{{"outcome", core::Json{{"outcome", "cancelled"}}}};
  return core::Json{{"outcome", core::Json{{"outcome", "selected"}, {"optionId", *option_id}}}};
}

// Locations come first and raw input after them, with duplicates kept. The order matters because
// scope_of_paths reports the first path that has the worst scope.
std::vector<std::optional<std::string>> permission_paths(const core::Json* tool_call) {
  std::vector<std::optional<std::string>> paths;
  if (tool_call == nullptr || !tool_call->is_object()) return paths;
  const ToolCallParts call = tool_call_parts(*tool_call);
  if (const core::Json* locations = call.locations; locations != nullptr && !locations->is_null()) {
    if (!locations->is_array() || locations->size() > kMaxPermissionLocations) {
      // One empty entry stands for the whole unreadable or oversized list and makes the scope at
      // least Outside. The raw input below is still read.
      paths.emplace_back(std::nullopt);
    } else {
      for (const auto& location : *locations) {
        // A location without a usable path keeps its place as an empty entry, so it counts as
        // Outside instead of vanishing.
        paths.push_back(non_empty_text(in_place_members(kPathParts, location).path));
      }
    }
  }
  if (const core::Json* input = call.raw_input; input != nullptr && input->is_object()) {
    const PathParts given = in_place_members(kPathParts, *input);
    for (const core::Json* spelling : {given.path, given.file_path, given.file_path_camel, given.filepath}) {
      // Unlike a location, an absent spelling adds nothing, since a call normally uses one of the
      // four. With "b" under path, 5 under file_path and "c" under filePath, the result is "b",
      // "c".
      if (auto path = non_empty_text(spelling)) paths.emplace_back(std::move(path));
    }
  }
  return paths;
}

// An empty list is Inside, so a call that names no paths is not held back by scope.
std::pair<PathScope, std::optional<std::string>> scope_of_paths(const FsBoundary& boundary,
                                                                const std::vector<std::optional<std::string>>& paths) {
  PathScope worst = PathScope::Inside;
  std::optional<std::string> deciding;
  for (const auto& path : paths) {
    const PathScope scope = path ? scope_of_one(boundary, *path) : PathScope::Outside;
    // Compares by the declaration order of PathScope; reordering that enum would change which
    // scope wins.
    if (scope > worst) {
      worst = scope;
      // This can set the deciding path back to nothing when the more serious entry has no path of
      // its own. The branch below then fills it from a later entry of equal scope: for an empty
      // entry followed by "/etc/y" the answer is Outside with "/etc/y".
      deciding = path;
    } else if (scope == worst && scope != PathScope::Inside && !deciding && path) {
      deciding = path;
    }
  }
  if (worst == PathScope::Inside) deciding.reset();
  return {worst, std::move(deciding)};
}

namespace {

// What a permission request asks about. The request carries an update of a
// call the agent may have announced already: what it leaves out is as
// announced.
struct PermissionAsk {
  // Null when the request carried no tool call object; the kind then stays empty and the call is
  // judged as an unlisted one.
  core::Json tool_call;
  std::string kind{};
  core::Json options = core::Json::array();
};

// Lays the request's members over the announced call with the same id. If "edit" was announced and
// the request gives only an id and a title, the result still has kind "edit". Without a usable id
// or an announced call, the request's own object is used unchanged.
core::Json requested_tool_call(Shared& shared, const core::Json& params) {
  const core::Json* given = in_place_members(kPermissionParams, params).tool_call;
  if (given == nullptr || !given->is_object()) return core::Json();
  std::optional<core::Json> announced;
  if (auto call_id = non_empty_text(tool_call_parts(*given).tool_call_id)) {
    announced = shared.with_state([&](SessionState& state) { return state.translator.announced_tool_call(*call_id); });
  }
  if (!announced) return *given;
  for (const auto& [name, value] : given->items()) {
    // A null means "not given" and must not erase an announced value. The merge is shallow: a new
    // locations array replaces the announced one whole.
    if (!value.is_null()) (*announced)[name] = value;
  }
  return std::move(*announced);
}

PermissionAsk permission_ask(Shared& shared, const core::Json& params) {
  PermissionAsk ask{.tool_call = requested_tool_call(shared, params)};
  // The kind is read from the merged call, so leaving it out of the request does not avoid the
  // rules for the announced kind.
  if (const core::Json* value = tool_call_parts(ask.tool_call).kind; value != nullptr && value->is_string()) {
    ask.kind = value->get<std::string>();
  }
  if (const core::Json* value = in_place_members(kPermissionParams, params).options;
      value != nullptr && value->is_array()) {
    ask.options = *value;
  }
  return ask;
}

struct NotedSession {
  ChatRunMode run_mode;
  bool read_only;
  bool turn_open;
};

// All three values are read in one with_state call, so they describe the same moment.
NotedSession noted_session(Shared& shared) {
  return shared.with_state([](SessionState& state) {
    return NotedSession{state.run_mode, state.read_only, state.turn != nullptr};
  });
}

using PathVerdict = std::pair<PathScope, std::optional<std::string>>;

// Resolving paths touches the disk, so it runs on the session's pool; a
// failure there counts as a path outside the workspace.
boost::asio::awaitable<PathVerdict> scope_of_request(Shared& shared, core::Json tool_call) {
  std::vector<std::optional<std::string>> paths = permission_paths(&tool_call);
  FsBoundary boundary{shared.workspace_root(), shared.allowed_roots()};
  // The closure owns the boundary and the paths, so the work on the pool needs nothing from the
  // session or this coroutine's frame.
  auto scope_work = [boundary = std::move(boundary), paths = std::move(paths)]() {
    return scope_of_paths(boundary, paths);
  };
  auto scoping = run_permission_work(shared, std::move(scope_work));
  auto scoped = co_await std::move(scoping);
  // No path is blamed here, so if the user is asked, the approval's detail comes from the call's
  // locations and raw input.
  if (!scoped) co_return PathVerdict{PathScope::Outside, std::nullopt};
  co_return std::move(*scoped);
}

// The id is held by reference across the await, so the caller must keep the request alive until
// this finishes. The result of sending is not passed on.
boost::asio::awaitable<void> answer_permission(Shared& shared, const RequestId& id, ToolApprovalDecision chosen,
                                               core::Json options) {
  core::Json outcome = permission_outcome(AcpPermissionPolicy::option_id(chosen, options));
  co_await shared.client().respond(id, std::move(outcome));
}

// Builds what the user sees. The title falls back from the call's own title to its kind and then
// to "Tool".
domain::PendingToolApproval pending_approval(std::string approval_id, const PermissionAsk& ask,
                                             const PermissionDecision& decision,
                                             const std::optional<std::string>& deciding_path) {
  domain::PendingToolApproval approval;
  approval.id = std::move(approval_id);
  approval.tool_name = ask.kind.empty() ? "tool" : ask.kind;
  const ToolCallParts call = tool_call_parts(ask.tool_call);
  if (auto title = non_empty_text(call.title)) {
    approval.title = std::move(*title);
  } else {
    approval.title = ask.kind.empty() ? "Tool" : ask.kind;
  }
  approval.impact = decision.reason;
  approval.risk = decision.risk;
  // The reason text itself tells whether a path led to the question, so by_scope and this test
  // must keep using the same constants.
  const bool path_reason = decision.reason == kAskEnvironmentFile || decision.reason == kAskOutsideWorkspace;
  if (path_reason && ask.kind != "execute" && deciding_path) {
    // Shows the path that caused the question, which need not be the first one the call lists.
    approval.detail = approval_text(*deciding_path);
  } else {
    approval.detail = approval_detail(call.locations, call.raw_input);
  }
  return approval;
}

enum class Parking : std::uint8_t { Parked, Duplicate, Full };

// Lookup, limit check and insertion share one with_state call, so nothing can slip in between and
// push the table past its limit.
Parking park_approval(Shared& shared, const std::string& approval_id, ParkedApproval parked,
                      std::optional<ParkedApproval>& displaced) {
  return shared.with_state([&](SessionState& state) {
    // Checked before the limit, so a repeated id withdraws the earlier entry even when the table
    // is full. The new request is not stored in its place.
    if (auto found = state.parked.find(approval_id); found != state.parked.end()) {
      displaced = std::move(found->second);
      state.parked.erase(found);
      return Parking::Duplicate;
    }
    if (state.parked.size() >= kAcpMaxParkedApprovals) return Parking::Full;
    state.parked.emplace(approval_id, std::move(parked));
    return Parking::Parked;
  });
}

// Parks the request until the user answers; a second request with the same
// id withdraws the first and is refused, and a full table refuses it.
boost::asio::awaitable<void> park_or_refuse(Shared& shared, const IncomingRequest& request, core::Json options,
                                            domain::PendingToolApproval approval) {
  // Copied out because the approval is moved into the event, while the Duplicate case still needs
  // the id.
  const std::string approval_id = approval.id;
  std::optional<ParkedApproval> displaced;
  switch (park_approval(shared, approval_id, ParkedApproval{request.id, options}, displaced)) {
    case Parking::Parked:
      // The entry is already in the table when the event goes out, so an immediate answer finds
      // it.
      shared.emit({ChatEngineEvent{ChatEngineEvent::ApprovalRequested{std::move(approval)}}});
      co_return;
    case Parking::Duplicate: {
      // The earlier request with this id is withdrawn, not left waiting for
      // an answer that could never come.
      core::Json withdrawn = permission_outcome(std::nullopt);
      // displaced is filled in just this case, which is what makes reading it here valid.
      co_await shared.client().respond(displaced->request_id, std::move(withdrawn));
      co_await answer_permission(shared, request.id, ToolApprovalDecision::Deny, options);
      shared.emit({ChatEngineEvent{ChatEngineEvent::ApprovalResolved{approval_id}}});
      co_return;
    }
    case Parking::Full:
      break;
  }
  co_await answer_permission(shared, request.id, ToolApprovalDecision::Deny, options);
}

}  // namespace

// The request is taken by value so that it lives in this coroutine's frame across the awaits. The
// steps run in order: complete the call, note the session's state, resolve the paths, decide, then
// answer or park.
boost::asio::awaitable<void> handle_permission(Shared& shared, IncomingRequest request) {
  const PermissionAsk ask = permission_ask(shared, request.params);
  const NotedSession noted = noted_session(shared);
  auto scoping = scope_of_request(shared, ask.tool_call);
  const PathVerdict scope = co_await std::move(scoping);
  const PermissionDecision decision =
      AcpPermissionPolicy::decision(ask.kind, noted.run_mode, noted.read_only, scope.first);
  if (decision.kind == PermissionDecision::Kind::Allow) {
    // Automatic approval asks for AllowOnce even under full access, so the agent gains no lasting
    // grant and its next request is judged again.
    co_await answer_permission(shared, request.id, ToolApprovalDecision::AllowOnce, ask.options);
    co_return;
  }
  std::optional<std::string> approval_id = approval_key(request.id);
  // A question needs an open turn and a key to park under. Where either is missing, an Ask is
  // answered as a denial.
  if (decision.kind == PermissionDecision::Kind::Deny || !noted.turn_open || !approval_id) {
    co_await answer_permission(shared, request.id, ToolApprovalDecision::Deny, ask.options);
    co_return;
  }
  domain::PendingToolApproval approval = pending_approval(*approval_id, ask, decision, scope.second);
  auto parking = park_or_refuse(shared, request, ask.options, std::move(approval));
  co_await std::move(parking);
}

// The events are returned and not emitted, which leaves publishing them to the caller.
boost::asio::awaitable<domain::ChatEngineEvents> cancel_parked(Shared& shared) {
  // The table is emptied in one step before the first await. A user's answer that arrives during
  // the sends finds no entry and gets ApprovalNotPending.
  std::map<std::string, ParkedApproval> parked =
      shared.with_state([](SessionState& state) { return std::exchange(state.parked, {}); });
  domain::ChatEngineEvents events;
  // The map keeps its keys in ascending byte order.
  for (auto& [approval_id, approval] : parked) {
    core::Json cancelled = permission_outcome(std::nullopt);
    co_await shared.client().respond(approval.request_id, std::move(cancelled));
    events.emplace_back(ChatEngineEvent::ApprovalResolved{approval_id});
  }
  co_return events;
}

boost::asio::awaitable<AcpSession::Result<void>> AcpSession::respond(std::string approval_id,
                                                                     ToolApprovalDecision decision) {
  // Taking the entry out claims it: a second answer for the same id, while the first is still
  // being sent, gets ApprovalNotPending.
  std::optional<ParkedApproval> parked = shared_->with_state([&](SessionState& state) -> std::optional<ParkedApproval> {
    auto found = state.parked.find(approval_id);
    if (found == state.parked.end()) return std::nullopt;
    ParkedApproval taken = std::move(found->second);
    state.parked.erase(found);
    return taken;
  });
  if (!parked) co_return std::unexpected(AcpSessionError{AcpSessionError::ApprovalNotPending{}});
  core::Json outcome = permission_outcome(AcpPermissionPolicy::option_id(decision, parked->options));
  auto answered = co_await shared_->client().respond(parked->request_id, std::move(outcome));
  if (!answered) {
    shared_->with_state([&](SessionState& state) {
      // A failed send puts the request back so the user can try again, unless the agent has
      // exited. try_emplace leaves alone an entry parked under the same id in the meantime.
      if (!state.exit_status) state.parked.try_emplace(approval_id, std::move(*parked));
    });
    co_return std::unexpected(session_error(std::move(answered.error())));
  }
  // Sent after the answer succeeded; on failure the approval stays open for the user.
  shared_->emit({ChatEngineEvent{ChatEngineEvent::ApprovalResolved{approval_id}}});
  // The answer went out: a stop that cannot be sent changes nothing of it.
  if (decision == ToolApprovalDecision::DenyAndStop) (void)co_await cancel();
  co_return Result<void>{};
}

}  // namespace vz::chat::acp
