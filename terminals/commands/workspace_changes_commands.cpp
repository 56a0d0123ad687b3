/*
 * Answers the changes pane's reads and its long-poll, and supplies the checks, root lookup and
 * error tables that the git write commands reuse. A request is decoded by its record, refused
 * early if its version, id or own fields are wrong, and then has its workspace id resolved to a
 * folder. That folder goes to the changes service or to the watches, and a failure comes back
 * through one of the two tables. The tables give reads and writes different words for the same git
 * failure, so a new failure kind needs a row in both.
 */
#include "terminals/commands/workspace_changes_commands.hpp"

#include <utility>

#include "libs/core/json/json_codec.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "terminals/commands/terminal_command_bodies.hpp"

namespace vz::terminals {
namespace {

namespace codec = core::codec;
using changes::GitFailure;
using changes::WorkspaceChangesError;

// Lets a request arrive as a plain array as well as an object. The order of the fields in the
// records below is therefore part of the format: reordering them changes what an array means.
constexpr codec::Policy kChangesReadPolicy{.positional = codec::Positional::Allowed};

constexpr auto kReadChanges = codec::record<ReadWorkspaceChangesRequest>(
    "ReadWorkspaceChangesRequest", kChangesReadPolicy,
    codec::field("supportedSchemaVersion", &ReadWorkspaceChangesRequest::supported_schema_version),
    codec::field("workspaceId", &ReadWorkspaceChangesRequest::workspace_id));

// As an array this reads version, workspace id, path, untracked, for example [1, id, "src/a.cpp",
// false].
constexpr auto kReadFileDiff = codec::record<ReadWorkspaceFileDiffRequest>(
    "ReadWorkspaceFileDiffRequest", kChangesReadPolicy,
    codec::field("supportedSchemaVersion", &ReadWorkspaceFileDiffRequest::supported_schema_version),
    codec::field("workspaceId", &ReadWorkspaceFileDiffRequest::workspace_id),
    codec::field("path", &ReadWorkspaceFileDiffRequest::path),
    codec::field("untracked", &ReadWorkspaceFileDiffRequest::untracked));

// As an array, [1, id, 0, 500] asks for news past generation 0 and waits at most half a second.
constexpr auto kWaitChanges = codec::record<WaitWorkspaceChangesRequest>(
    "WaitWorkspaceChangesRequest", kChangesReadPolicy,
    codec::field("supportedSchemaVersion", &WaitWorkspaceChangesRequest::supported_schema_version),
    codec::field("workspaceId", &WaitWorkspaceChangesRequest::workspace_id),
    codec::field("generation", &WaitWorkspaceChangesRequest::generation),
    codec::field("waitMs", &WaitWorkspaceChangesRequest::wait_ms));

// These three errors read the same for reads and writes, so both tables share them. The path error
// also answers the diff command's own check.
constexpr domain::CommandError kInvalidPath{"invalid_request", "The workspace file path is invalid."};
constexpr domain::CommandError kWorkspaceMissing{"workspace_missing",
                                                 "This workspace isn't on disk right now. Reconnect it and try again."};
constexpr domain::CommandError kGitUnavailable{"git_unavailable", "Git isn't available on this machine."};

}  // namespace

// These pair with the header's VZ_DESCRIBED lines and so stand in vz::terminals, outside the
// unnamed namespace that holds the records.
VZ_DESCRIBE(kReadChanges)
VZ_DESCRIBE(kReadFileDiff)
VZ_DESCRIBE(kWaitChanges)

domain::CommandError workspace_changes_read_error(GitFailure failure) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when a failure kind is added.
  switch (failure) {
    case GitFailure::InvalidPath:
      return kInvalidPath;
    case GitFailure::WorkspaceMissing:
      return kWorkspaceMissing;
    // Shares its code with the write table but not its text: a read collides with another probe, a
    // write with git still at work.
    case GitFailure::Busy:
      return {"workspace_changes_busy", "A changes probe for this workspace is already running."};
    case GitFailure::GitUnavailable:
      return kGitUnavailable;
    case GitFailure::GitFailed:
      return {"git_failed", "Git couldn't read this workspace's changes."};
    case GitFailure::TimedOut:
      return {"git_timeout", "Git took too long to read this workspace's changes."};
    case GitFailure::OutputTooLarge:
      return {"git_output_too_large", "This change is too large to show here."};
  }
  // Reached only by a value outside the listed enumerators, which is answered like a plain git
  // failure.
  return {"git_failed", "Git couldn't read this workspace's changes."};
}

namespace {

// The write table's fixed rows.
domain::CommandError write_error(const WorkspaceChangesError& error) {
  using Kind = WorkspaceChangesError::Kind;
  // Two levels: the outer switch picks the kind of refusal, and `error.git` is consulted only when
  // the kind is Git.
  switch (error.kind) {
    case Kind::Git:
      switch (error.git) {
        case GitFailure::InvalidPath:
          return kInvalidPath;
        case GitFailure::WorkspaceMissing:
          return kWorkspaceMissing;
        case GitFailure::Busy:
          return {"workspace_changes_busy", "Git is still working in this folder. Try again in a moment."};
        case GitFailure::GitUnavailable:
          return kGitUnavailable;
        case GitFailure::GitFailed:
          return {"git_failed", "Git couldn't finish that change. Refresh and try again."};
        case GitFailure::TimedOut:
          return {"git_timeout", "Git took too long to finish, so Velmora stopped it."};
        case GitFailure::OutputTooLarge:
          return {"git_output_too_large", "Git's reply was too large to read."};
      }
      // An unlisted git value leaves the inner switch and ends at the general answer at the
      // bottom.
      break;
    // The text only states the limits; nothing here enforces them. If the path check's bounds
    // change, these words must follow. The same goes for the commit message's 8 KB below.
    case Kind::PathCount:
      return {"invalid_request", "Choose between 1 and 512 different files for this git action."};
    case Kind::CommitMessage:
      return {"invalid_request", "Write a commit message of up to 8 KB without control characters."};
    case Kind::NotRepository:
      return {"not_a_repository", "This folder isn't inside a git repository."};
    case Kind::UntrackedDiscard:
      return {"untracked_discard_unsupported", "Git has no saved copy of an untracked file to restore."};
    case Kind::NoRemote:
      return {"no_remote", "This repository has no remote to push to."};
    // workspace_git_command_error takes rejections before calling here. This row completes the
    // switch, and a rejection that did reach it would lose its text to the general answer.
    case Kind::Rejected:
      break;
  }
  return {"git_failed", "Git couldn't finish that change. Refresh and try again."};
}

}  // namespace

// A rejection is the one kind that carries its own text, so it's built at run time; the other
// kinds use the fixed table.
domain::CommandFailure workspace_git_command_error(const WorkspaceChangesError& error) {
  if (error.kind == WorkspaceChangesError::Kind::Rejected) {
    return domain::CommandFailure::with_text("git_failed", error.text);
  }
  return write_error(error);
}

std::optional<domain::CommandError> changes_request_refusal(std::uint16_t supported_schema_version,
                                                            const core::Uuid& workspace_id) {
  // Only version 1 passes, so a request left at the default 0 is refused too. The version is
  // tested before the id: version 2 with a nil id answers `unsupported_schema`, not
  // `invalid_request`.
  if (supported_schema_version != 1) {
    return domain::CommandError{"unsupported_schema", "This state was written by a newer Velmora build."};
  }
  if (workspace_id.is_nil()) return domain::CommandError{"invalid_request", "The workspace identifier is invalid."};
  return std::nullopt;
}

// Takes its arguments by value so that they live in the coroutine's frame across the wait. The
// registry's error is wrapped as a command failure, so callers can pass it on as it is.
boost::asio::awaitable<std::expected<std::string, domain::CommandFailure>> resolve_root(
    persistence::PersistenceService persistence, std::filesystem::path home, core::Uuid workspace_id) {
  // The awaitable is named and then moved into co_await, here and in the bodies below, for the g++
  // 12 reason noted in TerminalsModule::quit.
  auto resolving = persistence::resolve_workspace_root(std::move(persistence), workspace_id, std::move(home));
  auto root = co_await std::move(resolving);
  if (!root) co_return std::unexpected(domain::CommandFailure(root.error()));
  co_return root->string();
}

boost::asio::awaitable<std::expected<changes::WorkspaceChangesView, domain::CommandFailure>>
read_workspace_changes_body(std::shared_ptr<persistence::PersistenceService> persistence,
                            std::shared_ptr<TerminalWorkspaceHome> home,
                            std::shared_ptr<changes::WorkspaceChangesService> service,
                            ReadWorkspaceChangesRequest request) {
  // Runs before the first wait, so a refused request costs neither a database read nor a git run.
  if (auto refusal = changes_request_refusal(request.supported_schema_version, request.workspace_id)) {
    co_return std::unexpected(domain::CommandFailure(*refusal));
  }
  auto resolving = resolve_root(*persistence, home->path, request.workspace_id);
  auto root = co_await std::move(resolving);
  // Already a finished command failure, so it's moved on untouched; the service's failure further
  // down still has to go through the read table.
  if (!root) co_return std::unexpected(std::move(root.error()));
  auto reading = service->read_changes(request.workspace_id, std::move(*root));
  auto view = co_await std::move(reading);
  if (!view) co_return std::unexpected(domain::CommandFailure(workspace_changes_read_error(view.error())));
  co_return std::move(*view);
}

boost::asio::awaitable<std::expected<changes::FileDiffView, domain::CommandFailure>> read_workspace_file_diff_body(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<TerminalWorkspaceHome> home,
    std::shared_ptr<changes::WorkspaceChangesService> service, ReadWorkspaceFileDiffRequest request) {
  if (auto refusal = changes_request_refusal(request.supported_schema_version, request.workspace_id)) {
    co_return std::unexpected(domain::CommandFailure(*refusal));
  }
  // The path is judged as text alone, before the root is known, and so before any lookup. A bad
  // path gets the same error that the service's InvalidPath would give.
  if (!changes::validate_relative_path(request.path)) co_return std::unexpected(domain::CommandFailure(kInvalidPath));
  auto resolving = resolve_root(*persistence, home->path, request.workspace_id);
  auto root = co_await std::move(resolving);
  if (!root) co_return std::unexpected(std::move(root.error()));
  auto reading = service->read_file_diff(request.workspace_id, std::move(*root), request.path, request.untracked);
  auto diff = co_await std::move(reading);
  // A failure leaves here, so the masking below always has a diff to work on, and it happens in
  // place before the diff is moved out.
  if (!diff) co_return std::unexpected(domain::CommandFailure(workspace_changes_read_error(diff.error())));
  // The window sees no credential text; the view stays a true diff of
  // positions.
  changes::redact_diff(*diff);
  co_return std::move(*diff);
}

boost::asio::awaitable<std::expected<changes::WorkTreeWatchView, domain::CommandFailure>> wait_workspace_changes_body(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<TerminalWorkspaceHome> home,
    std::shared_ptr<changes::WorkTreeWatches> watches, WaitWorkspaceChangesRequest request) {
  if (auto refusal = changes_request_refusal(request.supported_schema_version, request.workspace_id)) {
    co_return std::unexpected(domain::CommandFailure(*refusal));
  }
  // A longer wait is refused, not shortened: 1,000 passes and 1,001 fails. Zero passes this check
  // as well.
  if (request.wait_ms > kMaxChangesWaitMs) {
    co_return std::unexpected(
        domain::CommandFailure(domain::CommandError{"invalid_request", "The changes wait is invalid."}));
  }
  auto resolving = resolve_root(*persistence, home->path, request.workspace_id);
  auto root = co_await std::move(resolving);
  if (!root) co_return std::unexpected(std::move(root.error()));
  // The watch is given the canonical form of the root. The folder can vanish after resolve_root
  // has succeeded, and no canonical path is then answered as a missing workspace.
  auto canonical = changes::canonical_workspace_root(*root);
  if (!canonical) co_return std::unexpected(domain::CommandFailure(kWorkspaceMissing));
  // The cast to a signed count can't change the value, because the check above has capped it at
  // 1,000.
  auto waiting = watches->wait(request.workspace_id, std::move(*canonical), request.generation,
                               std::chrono::milliseconds(static_cast<std::int64_t>(request.wait_ms)));
  // The watch's answer goes back as it is, with no git error table in between.
  co_return co_await std::move(waiting);
}

}  // namespace vz::terminals
