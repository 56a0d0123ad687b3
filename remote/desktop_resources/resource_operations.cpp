/*
 * Answers one phone request through a chain of coroutines. `execute` checks the request and passes
 * it to `run_operation`, which prepares a result for the command and picks a handler by operation
 * kind; the handler fills that result and `execute` checks it again before it leaves. Changes to
 * an existing chat share one route: `bound_thread` loads the chat and ties the request to it, and
 * the rename, configure or archive then works from that view and its revision. The coroutines take
 * their arguments by value, so each keeps its own copies across suspensions.
 */
#include "remote/desktop_resources/resource_operations.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "chat/service/chat_service.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/shell/bootstrap.hpp"
#include "remote/desktop/chat_pages.hpp"
#include "remote/desktop_resources/phone_chats.hpp"
#include "remote/desktop_resources/resource_checks.hpp"
#include "remote/desktop_resources/workspace_operations.hpp"
#include "remote/desktop_resources/workspace_resolution.hpp"

namespace vz::remote::resources {
namespace {

namespace wire = kit::wire;
using chat::ChatThreadView;
using wire::ResourceKind;
using Result = std::expected<wire::ResourceResult, RemoteError>;
using ViewResult = std::expected<ChatThreadView, RemoteError>;

// Handed to the snapshot builder by `snapshot_refresh`, which copies three lists out of the
// snapshot and leaves the rest behind.
constexpr std::string_view kRefreshName = "Velmora Zenth computer";

// An absent limit gives 50, 500 gives 128, and 0 or -3 gives 1. The lower bound keeps paging
// moving: with a limit of 0, `next_offset` would equal `offset` and the phone would ask for the
// same page forever.
std::int64_t workspace_page_limit(const std::optional<std::int64_t>& limit) {
  if (!limit) return kDefaultWorkspacePage;
  return std::clamp<std::int64_t>(*limit, 1, kMaxWorkspacePage);
}

// Loads the whole bootstrap and cuts the page out of it in memory, so the cost does not depend on
// the page size. An offset past the end is no error: the loop does not run and the list is present
// but empty.
boost::asio::awaitable<Result> workspace_list(DesktopServices services, wire::ResourceRequest request,
                                              wire::ResourceResult result) {
  // An asio awaitable can be moved but not copied, which is why the named local needs `std::move`
  // to be awaited, here and in the other coroutines.
  auto loading = persistence::load_bootstrap(services.chat->persistence());
  auto bootstrap = co_await std::move(loading);
  if (!bootstrap) co_return std::unexpected(RemoteError::Unavailable);
  const std::vector<domain::WorkspaceSummary>& listed = bootstrap->workspaces;
  const std::int64_t offset = request.offset.value_or(0);
  const std::int64_t limit = workspace_page_limit(request.limit);
  const auto total = static_cast<std::int64_t>(listed.size());
  std::vector<wire::RemoteWorkspace> page;
  for (std::int64_t at = offset; at < total && at < offset + limit; ++at) {
    const domain::WorkspaceSummary& workspace = listed[static_cast<std::size_t>(at)];
    page.push_back(
        {.id = workspace.id.to_string(), .name = workspace.display_name, .kind = "local", .available = true});
  }
  result.workspaces = std::move(page);
  // With 120 workspaces, offset 0 and limit 50, 50 < 120 sets `has_more` and `next_offset` becomes
  // 50. With offset 100 and limit 128, 228 < 120 is false and `next_offset` stays unset, which
  // marks the last page.
  result.has_more = offset + limit < total;
  if (*result.has_more) result.next_offset = offset + limit;
  co_return result;
}

// Tells a store failure from a bad question: a failed load is Unavailable, while a malformed id,
// an Agent that is not stored or an engine without a wire label is Unverified.
boost::asio::awaitable<Result> agent_read(DesktopServices services, wire::ResourceRequest request,
                                          wire::ResourceResult result) {
  const std::optional<core::Uuid> agent_id = request_id(request.agent_id);
  if (!agent_id) co_return std::unexpected(RemoteError::Unverified);
  auto loading = persistence::load_agent_profile(services.chat->persistence(), *agent_id);
  auto profile = co_await std::move(loading);
  if (!profile) co_return std::unexpected(RemoteError::Unavailable);
  // The loaded value is two layers deep. The check above covers the load itself, this one the
  // empty optional of an id nobody has; both must pass before the profile is dereferenced below.
  if (!*profile) co_return std::unexpected(RemoteError::Unverified);
  std::string label = provider(domain::to_json((*profile)->engine));
  if (label.empty()) co_return std::unexpected(RemoteError::Unverified);
  // Activity and thread count are constants, not read from the running chats, so an Agent in the
  // middle of a turn is also shown idle with 0 threads.
  result.agent = wire::RemoteAgent{.id = (*profile)->id.to_string(),
                                   .name = (*profile)->name,
                                   .provider = std::move(label),
                                   .model = (*profile)->default_model,
                                   .activity = wire::RemoteSessionActivity::Idle,
                                   .running_threads = 0,
                                   .instructions = (*profile)->brief};
  co_return result;
}

// The thread's state as chat answers carry it: no items, its revision.
Result with_thread(wire::ResourceResult result, const ChatThreadView& view) {
  auto page = VZ_TRY(project_page(view, view.items.size(), 0));
  result.threads = std::vector<wire::RemoteThread>{std::move(page)};
  // Taken from the same view as the page, so the digest the phone receives belongs to the thread
  // state beside it and can come back as `expected_digest`.
  result.digest = view.revision;
  return result;
}

// Passes the errors of `create_chat` on unchanged. The new id goes into `resource_id` as well as
// the thread, which the answers to rename and configure leave unset.
boost::asio::awaitable<Result> chat_create(DesktopServices services, OperationScope scope,
                                           wire::ResourceRequest request, wire::ResourceResult result) {
  auto creating = create_chat(std::move(services), std::move(scope), std::move(request));
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(created.error());
  result.resource_id = created->id.to_string();
  co_return with_thread(std::move(result), *created);
}

// The chat a configure, rename or archive names, which the request may
// change.
boost::asio::awaitable<ViewResult> bound_thread(DesktopServices services, OperationScope scope,
                                                wire::ResourceRequest request) {
  const std::optional<core::Uuid> thread_id = request_id(request.thread_id);
  if (!thread_id) co_return std::unexpected(RemoteError::Unverified);
  auto loading = services.chat->remote_thread(*thread_id);
  auto view = co_await std::move(loading);
  if (!view) co_return std::unexpected(RemoteError::Unavailable);
  // Binding compares the request with the stored chat, so it has to follow the load.
  if (auto bound = bind_thread(request, *view); !bound) co_return std::unexpected(bound.error());
  // The load suspended this coroutine, and the authority may have been revoked meanwhile; asking
  // here stops the change before its first write.
  if (auto allowed = authorize(scope, request); !allowed) co_return std::unexpected(allowed.error());
  co_return std::move(*view);
}

// A rename must carry a name, whereas `configure` reads an absent one as "leave the title". The
// new title is not compared with the current one, so renaming "Notes" to " Notes " still goes
// through `rename`.
boost::asio::awaitable<ViewResult> renamed(DesktopServices services, wire::ResourceRequest request,
                                           ChatThreadView view) {
  if (!request.name || request.name->empty()) co_return std::unexpected(RemoteError::Unverified);
  auto titled = title(*request.name);
  if (!titled) co_return std::unexpected(titled.error());
  auto renaming = rename(std::move(services), std::move(view), std::move(*titled));
  co_return co_await std::move(renaming);
}

// An Agent's chat is archived under its profile, a general chat by its id alone. Both calls pass
// the revision of the view that was bound, and the answer gets no thread or digest.
boost::asio::awaitable<Result> archived(DesktopServices services, ChatThreadView view, wire::ResourceResult result) {
  auto archiving = view.profile_id ? services.chat->archive_agent_thread(*view.profile_id, view.id, view.revision)
                                   : services.chat->archive_thread(view.id, view.revision);
  auto done = co_await std::move(archiving);
  if (!done) co_return std::unexpected(RemoteError::Unavailable);
  result.resource_id = view.id.to_string();
  co_return result;
}

// chat.configure, chat.rename and chat.archive.
boost::asio::awaitable<Result> thread_change(DesktopServices services, OperationScope scope,
                                             wire::ResourceRequest request, wire::ResourceResult result) {
  // `scope` and `request` are copied here because the branches below still need them; the branches
  // may then move them, since just one of them runs.
  auto binding = bound_thread(services, scope, request);
  ViewResult view = co_await std::move(binding);
  if (!view) co_return std::unexpected(view.error());
  if (request.operation == ResourceKind::ChatArchive) {
    auto archiving = archived(std::move(services), std::move(*view), std::move(result));
    co_return co_await std::move(archiving);
  }
  if (request.operation == ResourceKind::ChatRename) {
    auto renaming = renamed(std::move(services), std::move(request), std::move(*view));
    view = co_await std::move(renaming);
  } else {
    // Reached by `ChatConfigure` alone, as `run_operation` sends no kind but these three here. A
    // further chat operation routed to this function would be treated as a configure unless it
    // gets a branch of its own.
    auto configuring = configure(std::move(services), std::move(scope), std::move(request), std::move(*view));
    view = co_await std::move(configuring);
  }
  if (!view) co_return std::unexpected(view.error());
  co_return with_thread(std::move(result), *view);
}

// Copies the lists into the prepared result instead of answering with the snapshot, so its other
// members stay out of the reply.
boost::asio::awaitable<Result> snapshot_refresh(DesktopServices services, wire::ResourceResult result) {
  auto building = snapshot_with_approvals(std::move(services), {}, std::nullopt, std::string(kRefreshName));
  auto snapshot = co_await std::move(building);
  if (!snapshot) co_return std::unexpected(snapshot.error());
  result.workspaces = std::move(snapshot->workspaces);
  result.agents = std::move(snapshot->agents);
  result.threads = std::move(snapshot->threads);
  co_return result;
}

// files.* and git.*: on the workspace the request names.
boost::asio::awaitable<Result> on_workspace(DesktopServices services, OperationScope scope,
                                            wire::ResourceRequest request, std::string cmd_id) {
  auto resolving = resolve_workspace(services, scope, request);
  auto workspace = co_await std::move(resolving);
  if (!workspace) co_return std::unexpected(workspace.error());
  // Whatever is not one of these three kinds goes to `git_operation`. A new files operation must
  // be added here as well as to the switch in `run_operation`, or it would run as a git one.
  const bool files = request.operation == ResourceKind::FilesList || request.operation == ResourceKind::FilesRead ||
                     request.operation == ResourceKind::FilesWrite;
  // The conditional evaluates one branch, so each argument is moved once although it appears
  // twice.
  auto running = files ? files_operation(std::move(services), std::move(scope), std::move(request), std::move(cmd_id),
                                         std::move(*workspace))
                       : git_operation(std::move(services), std::move(scope), std::move(request), std::move(cmd_id),
                                       std::move(*workspace));
  co_return co_await std::move(running);
}

boost::asio::awaitable<Result> run_operation(DesktopServices services, OperationScope scope,
                                             wire::ResourceRequest request, std::string cmd_id) {
  // Built from a copy of `cmd_id`, because the files and git branch still has to move the id
  // onwards. That branch does not use this result; it passes on the one its operation returns.
  wire::ResourceResult result = wire::ResourceResult::make(cmd_id, request.operation);
  switch (request.operation) {
    case ResourceKind::WorkspaceList: {
      auto running = workspace_list(std::move(services), std::move(request), std::move(result));
      co_return co_await std::move(running);
    }
    case ResourceKind::AgentRead: {
      auto running = agent_read(std::move(services), std::move(request), std::move(result));
      co_return co_await std::move(running);
    }
    case ResourceKind::ChatCreate: {
      auto running = chat_create(std::move(services), std::move(scope), std::move(request), std::move(result));
      co_return co_await std::move(running);
    }
    case ResourceKind::ChatConfigure:
    case ResourceKind::ChatRename:
    case ResourceKind::ChatArchive: {
      auto running = thread_change(std::move(services), std::move(scope), std::move(request), std::move(result));
      co_return co_await std::move(running);
    }
    case ResourceKind::SnapshotRefresh: {
      auto running = snapshot_refresh(std::move(services), std::move(result));
      co_return co_await std::move(running);
    }
    case ResourceKind::FilesList:
    case ResourceKind::FilesRead:
    case ResourceKind::FilesWrite:
    case ResourceKind::GitStatus:
    case ResourceKind::GitDiff: {
      auto running = on_workspace(std::move(services), std::move(scope), std::move(request), std::move(cmd_id));
      co_return co_await std::move(running);
    }
    // A kind that passed validation but has no handler here is refused, so a newly added kind
    // stays closed to phones until it is listed above.
    default:
      co_return std::unexpected(RemoteError::NotPermitted);
  }
}

// A general chat's engine, mode and model; untouched when the request
// names none of them.
boost::asio::awaitable<ViewResult> configure_general(DesktopServices services, OperationScope scope,
                                                     wire::ResourceRequest request, ChatThreadView view,
                                                     chat::ChatProviderView engine) {
  // Must come before `configure_thread`: configuring also remembers the engine for the next
  // general chat, which a request with just a name must not do.
  if (!request.provider && !request.mode && !request.model) co_return std::move(view);
  if (auto allowed = authorize(scope, request); !allowed) co_return std::unexpected(allowed.error());
  // The chat's present mode goes through the same limit as a requested one. A chat with full
  // access whose model alone is changed by a writable phone therefore ends in `AcceptEdits`.
  const domain::ChatRunMode mode = phone_general_mode(scope, request.mode ? chat_mode(*request.mode) : view.mode);
  std::optional<std::string> model = view.model;
  // Three cases: an absent model keeps the chat's own, "  " clears it, and any other text replaces
  // it.
  if (request.model) model = blank(*request.model) ? std::nullopt : request.model;
  // Options belong to an engine: another engine starts without them.
  std::vector<domain::ChatProviderOptionSelection> options;
  if (engine == view.provider) options = view.provider_options;
  auto configuring = services.chat->configure_thread(view.id, view.revision, engine, std::move(model), mode, view.plan,
                                                     std::move(options));
  auto configured = co_await std::move(configuring);
  if (!configured) co_return std::unexpected(RemoteError::Unavailable);
  co_return std::move(*configured);
}

}  // namespace

boost::asio::awaitable<Result> execute(DesktopServices services, OperationScope scope, wire::ResourceRequest request,
                                       std::string cmd_id) {
  if (auto valid = validate(request); !valid) co_return std::unexpected(valid.error());
  if (auto allowed = authorize(scope, request); !allowed) co_return std::unexpected(allowed.error());
  // The one null check of the chat service on this route; the handlers dereference it without
  // asking again.
  if (!services.chat) co_return std::unexpected(RemoteError::Unavailable);
  // The request is moved into the operation, but the second authority check needs it intact, so a
  // copy is set aside first.
  const wire::ResourceRequest asked = request;
  auto running = run_operation(std::move(services), scope, std::move(request), std::move(cmd_id));
  Result result = co_await std::move(running);
  if (!result) co_return result;
  // The operation may have been suspended for long, so a revocation in that time withholds the
  // answer even though the work succeeded.
  if (auto allowed = authorize(scope, asked); !allowed) co_return std::unexpected(allowed.error());
  co_return fit(std::move(*result));
}

// Title and engine are both parsed before the first write, so a blank title or an unknown engine
// name leaves the chat as it was. The engine or model is changed first and the title last.
boost::asio::awaitable<ViewResult> configure(DesktopServices services, OperationScope scope,
                                             wire::ResourceRequest request, ChatThreadView view) {
  std::optional<std::string> titled;
  if (request.name) {
    auto checked = title(*request.name);
    if (!checked) co_return std::unexpected(checked.error());
    titled = std::move(*checked);
  }
  chat::ChatProviderView engine_asked = view.provider;
  if (request.provider) {
    auto named = engine(*request.provider);
    if (!named) co_return std::unexpected(named.error());
    engine_asked = *named;
  }
  ViewResult changed = std::move(view);
  if (changed->profile_id) {
    // Naming the engine the chat already has is accepted: "claude" passes on a Claude chat,
    // "codex" is refused.
    if (engine_asked != changed->provider) co_return std::unexpected(RemoteError::NotPermitted);
    if (auto moded = require_agent_mode(scope, request.mode, *changed); !moded)
      co_return std::unexpected(moded.error());
    auto modelling = agent_model(services, scope, std::move(*changed), request);
    changed = co_await std::move(modelling);
  } else {
    auto configuring = configure_general(services, scope, request, std::move(*changed), engine_asked);
    changed = co_await std::move(configuring);
  }
  // The failure check has to stand first, since the comparison reads `*changed`. The title
  // compared is the checked one, so " Notes " on a chat called "Notes" ends here without a rename.
  if (!changed || !titled || *titled == changed->title) co_return changed;
  if (auto allowed = authorize(scope, request); !allowed) co_return std::unexpected(allowed.error());
  // Uses the view the previous step returned, whose revision already includes the engine, mode or
  // model change.
  auto renaming = rename(std::move(services), std::move(*changed), std::move(*titled));
  co_return co_await std::move(renaming);
}

}  // namespace vz::remote::resources
