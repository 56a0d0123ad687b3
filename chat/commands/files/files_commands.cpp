/*
 * Opens, lists and closes the Files resource of a workspace. Requests are checked for form first,
 * then the registry is reached only through the pane's change(), while folder checks and scans run
 * on the blocking pool outside those calls. Listing and closing need a resource id, which ensuring
 * a resource establishes beforehand. Failures of the lock, the registry and the pool are all
 * turned into command failures before they leave a body.
 */
#include "chat/commands/files/files_commands.hpp"

#include <utility>

#include "chat/commands/files/files_command_support.hpp"
#include "chat/files/files_pane.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/json/json_codec.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"

namespace vz::chat_commands {
namespace {

namespace codec = core::codec;

// With the positional form allowed, the order of the fields in the three request records is part
// of the format as well as their names, so reordering them would change how such a request is
// read.
constexpr codec::Policy kFilesRequestPolicy{.positional = codec::Positional::Allowed};

constexpr auto kEnsureFilesRequest = codec::record<EnsureFilesResourceRequest>(
    "EnsureFilesResourceRequest", kFilesRequestPolicy,
    codec::field("supportedSchemaVersion", &EnsureFilesResourceRequest::supported_schema_version),
    codec::field("workspaceId", &EnsureFilesResourceRequest::workspace_id),
    codec::field("resourceId", &EnsureFilesResourceRequest::resource_id));
constexpr auto kListFilesRequest = codec::record<ListFilesDirectoryRequest>(
    "ListFilesDirectoryRequest", kFilesRequestPolicy,
    codec::field("supportedSchemaVersion", &ListFilesDirectoryRequest::supported_schema_version),
    codec::field("workspaceId", &ListFilesDirectoryRequest::workspace_id),
    codec::field("resourceId", &ListFilesDirectoryRequest::resource_id),
    codec::field("entryId", &ListFilesDirectoryRequest::entry_id));
constexpr auto kCloseFilesRequest = codec::record<CloseFilesResourceRequest>(
    "CloseFilesResourceRequest", kFilesRequestPolicy,
    codec::field("supportedSchemaVersion", &CloseFilesResourceRequest::supported_schema_version),
    codec::field("workspaceId", &CloseFilesResourceRequest::workspace_id),
    codec::field("resourceId", &CloseFilesResourceRequest::resource_id));
constexpr auto kFilesClosed =
    codec::record<FilesResourceClosed>("FilesResourceClosed", codec::field("closed", &FilesResourceClosed::closed));

}  // namespace

VZ_DESCRIBE(kEnsureFilesRequest)
VZ_DESCRIBE(kListFilesRequest)
VZ_DESCRIBE(kCloseFilesRequest)
VZ_DESCRIBE(kFilesClosed)

boost::asio::awaitable<FilesReply<files::FilesResourceView>> ensure_files_resource_body(
    std::shared_ptr<files::FilesPane> pane, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<core::BlockingPool> blocking, EnsureFilesResourceRequest request) {
  // Only the workspace id goes into this list, because the resource id is optional.
  if (auto refusal = files_request_refusal(request.supported_schema_version, {request.workspace_id})) {
    co_return refused(*refusal);
  }
  // An absent resource id is accepted and passed on to the registry; one that is present but nil
  // is refused.
  if (given_nil(request.resource_id)) co_return refused(files::kFilesRequestInvalid);
  auto resolving = persistence::resolve_workspace_root(*persistence, request.workspace_id, pane->home());
  auto folder = co_await std::move(resolving);
  if (!folder) co_return std::unexpected(workspace_root_failure(folder.error()));
  // The folder is moved into the task, and what the registry receives later is the result of the
  // check, not the bare path.
  auto checking =
      core::run_blocking(*blocking, [folder = std::move(*folder)] { return files::check_workspace_root(folder); });
  auto checked = co_await std::move(checking);
  // Two layers of failure: the first means the blocking step did not complete, the second that the
  // folder was checked and refused.
  if (!checked) co_return refused(files::kFilesOperationFailed);
  if (!*checked) co_return std::unexpected(files_failure(checked->error()));
  co_return files_outcome(pane->change([&](files::FilesResourceRegistry& registry) {
    return registry.ensure_checked_root(request.workspace_id, **checked, request.resource_id);
  }));
}

// Works in three phases: plan with the registry, scan the disk without it, then commit the result
// to it. A slow folder therefore does not hold the registry's lock. Other commands may change the
// registry between plan and commit, so the commit has an outcome of its own, which is passed on.
boost::asio::awaitable<FilesReply<files::FilesListingView>> list_files_directory_body(
    std::shared_ptr<files::FilesPane> pane, std::shared_ptr<core::BlockingPool> blocking,
    ListFilesDirectoryRequest request) {
  if (auto refusal =
          files_request_refusal(request.supported_schema_version, {request.workspace_id, request.resource_id})) {
    co_return refused(*refusal);
  }
  // An absent entry id is allowed; only a nil one is refused.
  if (given_nil(request.entry_id)) co_return refused(files::kFilesRequestInvalid);
  auto plan = files_outcome(pane->change([&](files::FilesResourceRegistry& registry) {
    return registry.plan_directory_listing(request.workspace_id, request.resource_id, request.entry_id);
  }));
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  // The task owns the plan, and since the lambda is not mutable, scan() has to be callable on a
  // const plan.
  auto scanning = core::run_blocking(*blocking, [plan = std::move(*plan)] { return plan.scan(); });
  auto scanned = co_await std::move(scanning);
  if (!scanned) co_return refused(files::kFilesOperationFailed);
  if (!*scanned) co_return std::unexpected(files_failure(scanned->error()));
  // The listing that is answered is the one the commit returns, not the raw scan, so nothing is
  // shown that the registry did not take in.
  co_return files_outcome(pane->change(
      [&](files::FilesResourceRegistry& registry) { return registry.commit_directory_listing(**scanned); }));
}

boost::asio::awaitable<FilesReply<FilesResourceClosed>> close_files_resource_body(
    std::shared_ptr<files::FilesPane> pane, CloseFilesResourceRequest request) {
  if (auto refusal =
          files_request_refusal(request.supported_schema_version, {request.workspace_id, request.resource_id})) {
    co_return refused(*refusal);
  }
  // No blocking step is needed: the removal is a single change of the registry, made under the
  // same lock as the other commands' changes.
  auto removed = files_outcome(pane->change([&](files::FilesResourceRegistry& registry) {
    return registry.remove(request.workspace_id, request.resource_id);
  }));
  // Only the failure is used from this outcome; success is answered with a fixed value, and never
  // before the removal went through.
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return FilesResourceClosed{};
}

}  // namespace vz::chat_commands
