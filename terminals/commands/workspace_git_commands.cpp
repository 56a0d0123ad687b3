/*
 * Runs the changes pane's git writes through one shared path. Public bodies turn their typed
 * request into a common call record, and write_command takes it through the version and id check,
 * the operation's own check, the root lookup and the service. Refusals and service failures come
 * back as command failures, while success carries the service's view. A new write needs a request
 * record, an operation value, a conversion, and a case in both switches.
 */
#include "terminals/commands/workspace_git_commands.hpp"

#include <optional>
#include <utility>

#include "libs/core/json/json_codec.hpp"
#include "terminals/changes/git_write.hpp"
#include "terminals/commands/terminal_command_bodies.hpp"
#include "terminals/commands/workspace_changes_commands.hpp"

namespace vz::terminals {
namespace {

namespace codec = core::codec;
using changes::WorkspaceChangesError;

// Requests may also come as arrays, so the field order in the records below is part of the format.
constexpr codec::Policy kGitRequestPolicy{.positional = codec::Positional::Allowed};

// Serves any request type with these three members, so the path commands can't drift apart in
// names or order. An array form is [1, id, ["a.txt", "b.txt"]].
template <typename R>
constexpr auto paths_request(std::string_view name) {
  return codec::record<R>(name, kGitRequestPolicy, codec::field("supportedSchemaVersion", &R::supported_schema_version),
                          codec::field("workspaceId", &R::workspace_id), codec::field("paths", &R::paths));
}

// The same for the commands that act on the whole workspace and carry nothing beyond the version
// and id.
template <typename R>
constexpr auto workspace_request(std::string_view name) {
  return codec::record<R>(name, kGitRequestPolicy, codec::field("supportedSchemaVersion", &R::supported_schema_version),
                          codec::field("workspaceId", &R::workspace_id));
}

constexpr auto kStage = paths_request<StageWorkspaceChangesRequest>("StageWorkspaceChangesRequest");
constexpr auto kUnstage = paths_request<UnstageWorkspaceChangesRequest>("UnstageWorkspaceChangesRequest");
constexpr auto kDiscard = paths_request<DiscardWorkspaceChangesRequest>("DiscardWorkspaceChangesRequest");
constexpr auto kStageAll = workspace_request<StageAllWorkspaceChangesRequest>("StageAllWorkspaceChangesRequest");
constexpr auto kPull = workspace_request<PullWorkspaceChangesRequest>("PullWorkspaceChangesRequest");
constexpr auto kPush = workspace_request<PushWorkspaceChangesRequest>("PushWorkspaceChangesRequest");
// Written out by hand, as no other request has a message and a flag. In array form the message
// comes before `stageAll`.
constexpr auto kCommit = codec::record<CommitWorkspaceChangesRequest>(
    "CommitWorkspaceChangesRequest", kGitRequestPolicy,
    codec::field("supportedSchemaVersion", &CommitWorkspaceChangesRequest::supported_schema_version),
    codec::field("workspaceId", &CommitWorkspaceChangesRequest::workspace_id),
    codec::field("message", &CommitWorkspaceChangesRequest::message),
    codec::field("stageAll", &CommitWorkspaceChangesRequest::stage_all));

// Both switches over this type list its values without a default, so a compiler warning can show
// where a new operation is missing.
enum class Operation : std::uint8_t { Stage, StageAll, Unstage, Discard, Commit, Pull, Push };

// One write command's call after the dispatcher read it.
struct WriteCall {
  Operation operation;
  std::uint16_t schema;
  core::Uuid workspace;
  // Filled for stage, unstage and discard alone; the two members below belong to commit. Their
  // defaults let the other conversions leave them out.
  std::vector<std::string> paths = {};
  std::string message = {};
  bool stage_all = false;
};

// The three path operations differ only in their tag, so their conversions meet here.
WriteCall paths_call(Operation operation, std::uint16_t schema, core::Uuid workspace, std::vector<std::string> paths) {
  return {.operation = operation, .schema = schema, .workspace = workspace, .paths = std::move(paths)};
}

// The overloads pick the operation from the request's type. The public bodies can then be written
// alike, and a body can't pair a request with the wrong operation.
WriteCall call_of(StageWorkspaceChangesRequest request) {
  return paths_call(Operation::Stage, request.supported_schema_version, request.workspace_id, std::move(request.paths));
}
WriteCall call_of(UnstageWorkspaceChangesRequest request) {
  return paths_call(Operation::Unstage, request.supported_schema_version, request.workspace_id,
                    std::move(request.paths));
}
WriteCall call_of(DiscardWorkspaceChangesRequest request) {
  return paths_call(Operation::Discard, request.supported_schema_version, request.workspace_id,
                    std::move(request.paths));
}
// No paths are listed: the whole workspace is meant, and own_refusal has nothing to check.
WriteCall call_of(StageAllWorkspaceChangesRequest request) {
  return {.operation = Operation::StageAll, .schema = request.supported_schema_version, .workspace = request.workspace_id};
}
WriteCall call_of(PullWorkspaceChangesRequest request) {
  return {.operation = Operation::Pull, .schema = request.supported_schema_version, .workspace = request.workspace_id};
}
WriteCall call_of(PushWorkspaceChangesRequest request) {
  return {.operation = Operation::Push, .schema = request.supported_schema_version, .workspace = request.workspace_id};
}
// `stage_all` here is an option of the commit and stays apart from the StageAll operation, which
// makes no commit.
WriteCall call_of(CommitWorkspaceChangesRequest request) {
  return {.operation = Operation::Commit,
          .schema = request.supported_schema_version,
          .workspace = request.workspace_id,
          .message = std::move(request.message),
          .stage_all = request.stage_all};
}

// Held by value, so write_command's frame keeps the services alive while it waits. The bodies fill
// it by position: persistence, home, service.
struct CommandParts {
  std::shared_ptr<persistence::PersistenceService> persistence;
  std::shared_ptr<TerminalWorkspaceHome> home;
  std::shared_ptr<changes::WorkspaceChangesService> service;
};

// The command's own check, before the workspace is looked up.
std::optional<WorkspaceChangesError> own_refusal(const WriteCall& call) {
  switch (call.operation) {
    case Operation::Stage:
    case Operation::Unstage:
    case Operation::Discard:
      // The list is checked as a whole, so one bad path refuses the command before git has touched
      // any of the others.
      if (auto valid = changes::validate_path_list(call.paths); !valid) return valid.error();
      return std::nullopt;
    case Operation::Commit:
      // Only the verdict is used here; the message itself goes on to service_write as it came.
      if (auto valid = changes::commit_message(call.message); !valid) return valid.error();
      return std::nullopt;
    case Operation::StageAll:
    case Operation::Pull:
    case Operation::Push:
      return std::nullopt;
  }
  // A value outside the enumerators isn't refused here; service_write answers it with a git
  // failure.
  return std::nullopt;
}

// The service comes by reference and must outlive the wait; write_command's `parts` sees to that.
// The call and the root are owned by this frame, so their strings can be moved into the service.
boost::asio::awaitable<changes::WorkspaceChangesService::WriteResult> service_write(
    const changes::WorkspaceChangesService& service, WriteCall call, std::string root) {
  switch (call.operation) {
    case Operation::Stage: {
      // Each case names its awaitable before waiting on it. An awaitable of Boost.Asio doesn't
      // start until it's awaited, so the write begins on the next line.
      auto writing = service.stage(call.workspace, std::move(root), std::move(call.paths));
      co_return co_await std::move(writing);
    }
    case Operation::StageAll: {
      auto writing = service.stage_all(call.workspace, std::move(root));
      co_return co_await std::move(writing);
    }
    case Operation::Unstage: {
      auto writing = service.unstage(call.workspace, std::move(root), std::move(call.paths));
      co_return co_await std::move(writing);
    }
    case Operation::Discard: {
      auto writing = service.discard(call.workspace, std::move(root), std::move(call.paths));
      co_return co_await std::move(writing);
    }
    case Operation::Commit: {
      // The flag travels with the message in one service call, so staging and committing aren't
      // two commands here.
      auto writing = service.commit(call.workspace, std::move(root), std::move(call.message), call.stage_all);
      co_return co_await std::move(writing);
    }
    case Operation::Pull: {
      auto writing = service.pull(call.workspace, std::move(root));
      co_return co_await std::move(writing);
    }
    case Operation::Push: {
      auto writing = service.push(call.workspace, std::move(root));
      co_return co_await std::move(writing);
    }
  }
  // The listed operations have all returned by now; any other value ends as `git_failed` instead
  // of running off the end.
  co_return std::unexpected(WorkspaceChangesError::of(changes::GitFailure::GitFailed));
}

// The order of the steps decides which error the window sees. A stage request with version 2 and a
// bad path list answers `unsupported_schema`; with version 1 it gets the path list's error, even
// if the workspace is unknown.
boost::asio::awaitable<WorkspaceGitReply> write_command(CommandParts parts, WriteCall call) {
  if (auto refusal = changes_request_refusal(call.schema, call.workspace)) {
    co_return std::unexpected(domain::CommandFailure(*refusal));
  }
  // Goes through the same table as the service's failures, so a refusal found early and one found
  // late read alike.
  if (auto refusal = own_refusal(call)) co_return std::unexpected(workspace_git_command_error(*refusal));
  auto resolving = resolve_root(*parts.persistence, parts.home->path, call.workspace);
  auto root = co_await std::move(resolving);
  if (!root) co_return std::unexpected(std::move(root.error()));
  // The call is moved only now, as its workspace id was still needed for the root lookup.
  // `*parts.service` stays valid because this frame holds the pointer until the write has ended.
  auto writing = service_write(*parts.service, std::move(call), std::move(*root));
  auto view = co_await std::move(writing);
  // For a rejection this keeps git's own text; other kinds get the fixed words.
  if (!view) co_return std::unexpected(workspace_git_command_error(view.error()));
  co_return std::move(*view);
}

}  // namespace

VZ_DESCRIBE(kStage)
VZ_DESCRIBE(kUnstage)
VZ_DESCRIBE(kDiscard)
VZ_DESCRIBE(kStageAll)
VZ_DESCRIBE(kPull)
VZ_DESCRIBE(kPush)
VZ_DESCRIBE(kCommit)

boost::asio::awaitable<WorkspaceGitReply> stage_workspace_changes_body(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<TerminalWorkspaceHome> home,
    std::shared_ptr<changes::WorkspaceChangesService> service, StageWorkspaceChangesRequest request) {
  // The bodies aren't coroutines themselves: they hand back write_command's awaitable. Moving the
  // pointers and the request into its by-value parameters is what lets it run after this function
  // has returned.
  return write_command({std::move(persistence), std::move(home), std::move(service)}, call_of(std::move(request)));
}

boost::asio::awaitable<WorkspaceGitReply> stage_all_workspace_changes_body(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<TerminalWorkspaceHome> home,
    std::shared_ptr<changes::WorkspaceChangesService> service, StageAllWorkspaceChangesRequest request) {
  return write_command({std::move(persistence), std::move(home), std::move(service)}, call_of(std::move(request)));
}

boost::asio::awaitable<WorkspaceGitReply> unstage_workspace_changes_body(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<TerminalWorkspaceHome> home,
    std::shared_ptr<changes::WorkspaceChangesService> service, UnstageWorkspaceChangesRequest request) {
  return write_command({std::move(persistence), std::move(home), std::move(service)}, call_of(std::move(request)));
}

boost::asio::awaitable<WorkspaceGitReply> discard_workspace_changes_body(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<TerminalWorkspaceHome> home,
    std::shared_ptr<changes::WorkspaceChangesService> service, DiscardWorkspaceChangesRequest request) {
  // An untracked file has its own answer in the error table, `untracked_discard_unsupported`,
  // because git holds no copy to restore.
  return write_command({std::move(persistence), std::move(home), std::move(service)}, call_of(std::move(request)));
}

boost::asio::awaitable<WorkspaceGitReply> commit_workspace_changes_body(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<TerminalWorkspaceHome> home,
    std::shared_ptr<changes::WorkspaceChangesService> service, CommitWorkspaceChangesRequest request) {
  // The message is checked in own_refusal before the root is looked up, so a bad one is refused
  // even when the workspace is missing.
  return write_command({std::move(persistence), std::move(home), std::move(service)}, call_of(std::move(request)));
}

boost::asio::awaitable<WorkspaceGitReply> pull_workspace_changes_body(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<TerminalWorkspaceHome> home,
    std::shared_ptr<changes::WorkspaceChangesService> service, PullWorkspaceChangesRequest request) {
  return write_command({std::move(persistence), std::move(home), std::move(service)}, call_of(std::move(request)));
}

boost::asio::awaitable<WorkspaceGitReply> push_workspace_changes_body(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<TerminalWorkspaceHome> home,
    std::shared_ptr<changes::WorkspaceChangesService> service, PushWorkspaceChangesRequest request) {
  // With no paths or message to check, this goes straight from the version and id to the root. A
  // repository without a remote is answered as `no_remote`.
  return write_command({std::move(persistence), std::move(home), std::move(service)}, call_of(std::move(request)));
}

}  // namespace vz::terminals
