/*
 * Carries out the window's requests to read, join and list terminals. Each command awaits the
 * terminal manager, turns a failure kind into a fixed code and sentence, and shapes a success for
 * the window. Reading and joining also keep the account's registry in step: a reattached terminal
 * is tracked, an exited one is forgotten. The registry may be null, and the commands then log that
 * and go on. The codecs at the top define the JSON of the requests and of the read answer.
 */
#include "terminals/manager/terminal_commands.hpp"

#include <array>
#include <string_view>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/log.hpp"
#include "terminals/manager/terminal_manager.hpp"

namespace vz::terminals {
namespace {

namespace codec = core::codec;

constexpr auto kRequestOwner = codec::custom<domain::TerminalOwner>(
    [](const core::Json& value, const std::string& path) { return domain::read_terminal_owner(value, path); },
    [](const domain::TerminalOwner& owner) { return domain::to_json(owner); });

constexpr auto kReadRequest = codec::record<ReadTerminalOutputRequest>(
    "ReadTerminalOutputRequest", codec::field("sessionId", &ReadTerminalOutputRequest::session_id),
    codec::field("owner", &ReadTerminalOutputRequest::owner, kRequestOwner));

// With positional reading allowed, the order of the fields is also the order of the array's
// elements.
constexpr auto kAttachRequest =
    codec::record<AttachTerminalRequest>("AttachTerminalRequest", {.positional = codec::Positional::Allowed},
                                         codec::field("sessionId", &AttachTerminalRequest::session_id),
                                         codec::field("owner", &AttachTerminalRequest::owner, kRequestOwner));

// Names are matched to enumerators by position: Output, Exited, Idle. Reordering the enum without
// this array would send the window the wrong kind.
constexpr std::array<std::string_view, 3> kReadKinds = {"output", "exited", "idle"};
constexpr std::array<std::string_view, 3> kGhostSources = {"cwd", "project", "global"};

constexpr auto kExitStatus = codec::record<pty::TerminalExitStatus>(
    "TerminalExitStatus", codec::field("code", &pty::TerminalExitStatus::code),
    codec::field("signal", &pty::TerminalExitStatus::signal));

constexpr auto kGhostView =
    codec::record<GhostView>("GhostView", codec::field("tail", &GhostView::tail),
                             codec::field("source", &GhostView::source, codec::enumeration<GhostSource>(kGhostSources)));

// The pane's usage as the meter describes it.
constexpr auto kPaneUsage = codec::via<domain::PaneUsage>([](const core::Json& value, const std::string& path) {
  // The tag argument holds no data; its type picks the `describe` overload for the pane's usage.
  return describe(std::type_identity<domain::PaneUsage>{}).read(value, path);
});

// Empty optionals are left out and not written as null, so an idle answer with nothing else to
// tell is just {"kind":"idle"}.
constexpr auto kReadView = codec::record<TerminalReadView>(
    "TerminalReadView", {.empty_optional = codec::EmptyOptional::Omit},
    codec::field("kind", &TerminalReadView::kind, codec::enumeration<TerminalReadView::Kind>(kReadKinds)),
    codec::field("sequence", &TerminalReadView::sequence),
    codec::field("bytesBase64", &TerminalReadView::bytes, codec::base64()),
    codec::field("replay", &TerminalReadView::replay), codec::field("status", &TerminalReadView::status, codec::nested(kExitStatus)),
    codec::field("turnStartedAtUnixMs", &TerminalReadView::turn_started_at_unix_ms),
    codec::field("workTitle", &TerminalReadView::work_title),
    codec::field("waitingForInput", &TerminalReadView::waiting_for_input),
    codec::field("usage", &TerminalReadView::usage, kPaneUsage),
    codec::field("assist", &TerminalReadView::assist, codec::nested(kGhostView)),
    codec::field("handedBack", &TerminalReadView::handed_back, codec::nested(kExitStatus)));

// This refusal and the next share one code and differ only in their sentence, so a caller that
// looks at the code cannot tell them apart.
constexpr domain::CommandError kSessionInvalid{"invalid_request", "The terminal session is invalid."};
constexpr domain::CommandError kRequestInvalid{"invalid_request", "The terminal request is invalid."};
constexpr domain::CommandError kUnavailable{"terminal_unavailable",
                                            "The requested terminal is not available on this system."};
constexpr domain::CommandError kFailed{"terminal_failed", "Velmora could not complete the terminal operation."};
constexpr domain::CommandError kShortcutConflict{"shortcut_conflict", "That shortcut is already in use."};
constexpr domain::CommandError kHostUnreachable{
    "terminal_host_unreachable",
    "The terminal host isn't responding, so this session was left running there. Try again in a moment."};

}  // namespace

VZ_DESCRIBE(kReadRequest)

VZ_DESCRIBE(kAttachRequest)

VZ_DESCRIBE(kReadView)

TerminalReadView read_view(TerminalReadReply reply) {
  // `reply` was taken by value, so its bytes and strings can be moved into the view without
  // touching the caller's copy.
  OutputAnswer& answer = reply.answer;
  TerminalReadView view;
  switch (answer.kind) {
    case OutputAnswer::Kind::Output:
      view.kind = TerminalReadView::Kind::Output;
      view.sequence = answer.sequence;
      view.bytes = std::move(answer.bytes);
      if (answer.replay) view.replay = true;
      break;
    case OutputAnswer::Kind::Exited:
      view.kind = TerminalReadView::Kind::Exited;
      view.sequence = answer.sequence;
      view.status = std::move(answer.status);
      break;
    case OutputAnswer::Kind::Idle:
      view.kind = TerminalReadView::Kind::Idle;
      break;
  }
  // Without hook tracking these members stay empty, which lets the window tell "not tracked" from
  // a waitingForInput of false.
  if (reply.hooks) {
    view.turn_started_at_unix_ms = reply.hooks->turn_started_at_unix_ms;
    view.work_title = std::move(reply.hooks->work_title);
    view.waiting_for_input = reply.hooks->waiting_for_input;
    view.usage = std::move(reply.hooks->usage);
  }
  view.assist = std::move(reply.assist);
  view.handed_back = std::move(reply.handed_back);
  return view;
}

core::Json to_json(const TerminalReadView& view) { return kReadView.write(view); }

std::expected<ReadTerminalOutputRequest, core::JsonError> read_read_terminal_output_request(const core::Json& value,
                                                                                            const std::string& path) {
  return kReadRequest.read(value, path);
}

std::expected<AttachTerminalRequest, core::JsonError> read_attach_terminal_request(const core::Json& value,
                                                                                   const std::string& path) {
  return kAttachRequest.read(value, path);
}

// The session is looked at first, so a request wrong in both ways gets the session's sentence.
// `attach_terminal` makes the same checks in the same order.
std::optional<domain::CommandFailure> attach_request_refusal(const AttachTerminalRequest& request) {
  if (request.session_id.is_nil()) return domain::CommandFailure(kSessionInvalid);
  if (!domain::terminal_owner_is_valid(request.owner)) return domain::CommandFailure(kRequestInvalid);
  return std::nullopt;
}

domain::CommandFailure terminal_command_failure(core::PlatformError kind) {
  switch (kind) {
    case core::PlatformError::InvalidRequest:
      return kRequestInvalid;
    case core::PlatformError::Unavailable:
      return kUnavailable;
    // The one kind that carries a failure report besides its code and sentence.
    case core::PlatformError::OperationFailed:
      return domain::CommandFailure(kFailed, domain::FailureForm::Record,
                                    domain::FailureReport::code("terminal_operation_failed"));
    case core::PlatformError::ShortcutConflict:
      return kShortcutConflict;
  }
  // Reached only by a value outside the enumerators above. The switch has no default label, so
  // compilers can warn when an enumerator is not handled.
  return kRequestInvalid;
}

// `manager` and `request` are held by value in the coroutine frame and so last across the waits.
// `accounts` is a plain pointer: the caller must keep it alive until the command has finished, or
// pass null.
boost::asio::awaitable<std::expected<TerminalReadView, domain::CommandFailure>> read_terminal_output(
    TerminalManager manager, AccountTerminals* accounts, ReadTerminalOutputRequest request) {
  if (request.session_id.is_nil()) co_return std::unexpected(domain::CommandFailure(kSessionInvalid));
  auto reading = manager.read_reply(request.owner, request.session_id);
  auto reply = co_await std::move(reading);
  if (!reply) co_return std::unexpected(terminal_command_failure(reply.error()));
  if (reply->answer.kind == OutputAnswer::Kind::Exited) {
    // An ended terminal no longer belongs to the account's running work.
    if (accounts != nullptr) {
      // Awaited before the answer is returned, so the registry has dealt with the session by the
      // time the window learns of its exit.
      auto forgetting = accounts->forget_terminal(request.session_id);
      co_await std::move(forgetting);
    } else {
      core::log_debug("terminal.service_absent", {{"service", "authenticated_resources"}, {"step", "read"}});
    }
    core::log_debug("terminal.service_absent", {{"service", "terminal_attachments"}, {"step", "read"}});
  }
  co_return read_view(std::move(*reply));
}

boost::asio::awaitable<AttachReply> attach_terminal(TerminalManager manager, AccountTerminals* accounts,
                                                    AttachTerminalRequest request) {
  if (request.session_id.is_nil()) co_return std::unexpected(domain::CommandFailure(kSessionInvalid));
  if (!domain::terminal_owner_is_valid(request.owner))
    co_return std::unexpected(domain::CommandFailure(kRequestInvalid));
  auto joining = manager.attach_only(request.session_id, request.owner);
  // The outcome has three layers: an error, a success with nothing to join, and a success holding
  // the start result. They are taken apart in that order below.
  JoinOutcome joined = co_await std::move(joining);
  if (!joined) {
    // Asked before the error kind is mapped, because `terminal_command_failure` has no answer for
    // an unreachable host and would hide that the session was left running.
    if (manager.take_host_unreachable(request.session_id)) {
      co_return std::unexpected(domain::CommandFailure(kHostUnreachable));
    }
    co_return std::unexpected(terminal_command_failure(joined.error()));
  }
  if (!*joined) co_return std::nullopt;
  const TerminalStartResult& result = **joined;
  // Only a reattached terminal is tracked; a result with another restore kind, or with none, is
  // returned without touching the registry.
  if (result.restore && result.restore->kind == TerminalRestoreOutcome::Kind::Reattached) {
    if (accounts != nullptr) {
      auto tracking = accounts->track_terminal(result.session_id);
      co_await std::move(tracking);
    } else {
      core::log_debug("terminal.service_absent", {{"service", "authenticated_resources"}, {"step", "attach"}});
    }
  }
  // `result` refers into `joined`, so the move has to come after its last use.
  co_return std::move(**joined);
}

boost::asio::awaitable<CommandReply> list_terminal_profiles(TerminalManager manager) {
  auto listing = manager.profile_catalog();
  auto profiles = co_await std::move(listing);
  if (!profiles) co_return std::unexpected(terminal_command_failure(profiles.error()));
  // Created as an array from the start, so an empty catalog answers "profiles": [] and not null.
  core::Json list = core::Json::array();
  for (const domain::TerminalPreference& profile : *profiles) list.push_back(domain::to_json(profile));
  co_return core::Json{{"schemaVersion", 1}, {"profiles", std::move(list)}};
}

}  // namespace vz::terminals
