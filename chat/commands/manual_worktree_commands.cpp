/*
 * Lists, creates, recovers and removes a user's worktree lanes, each a git worktree folder on its
 * own branch plus an entry in a stored book. Every body starts in begin_lane_command, directly or
 * through begin_book_command, which checks the request and gathers the session hold, the
 * repository root and its lock, and for a removal the grant fence. Those holds stay in the body's
 * frame until the reply is built. Creation writes the book before git makes the folder and removal
 * erases the entry after git has taken it away, so an interrupted command still leaves an entry to
 * act on. Success always answers with the view from replied_view.
 */
#include "chat/commands/manual_worktree_commands.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "account/session/session_lease.hpp"
#include "account/session/signed_in_session.hpp"
#include "chat/commands/signed_in_hold.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/shell/auth_service_error.hpp"
#include "libs/core/files/child_visible_path.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "persistence/workspaces/manual_worktrees.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "persistence/workspaces/workspace_registry.hpp"
#include "terminals/git/git.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/worktrees/worktree_grant_fence.hpp"

namespace vz::chat_commands {
namespace {

namespace codec = core::codec;
namespace fs = std::filesystem;
namespace git = tasks::execution::git;
namespace lanes = terminals::worktrees;
using persistence::worktrees::ManualLane;
using persistence::worktrees::ManualLaneBook;

// The strings are the member names in the JSON; the C++ members are bound by pointer, so renaming
// a member here does not change what the window sends.
constexpr auto kListLanesRequest = codec::record<ListManualWorktreesRequest>(
    "ListManualWorktreesRequest", codec::field("schemaVersion", &ListManualWorktreesRequest::schema_version),
    codec::field("workspaceId", &ListManualWorktreesRequest::workspace_id));
constexpr auto kCreateLaneRequest = codec::record<CreateManualWorktreeRequest>(
    "CreateManualWorktreeRequest", codec::field("schemaVersion", &CreateManualWorktreeRequest::schema_version),
    codec::field("workspaceId", &CreateManualWorktreeRequest::workspace_id),
    codec::field("slug", &CreateManualWorktreeRequest::slug));
// Shared by recovery and removal, which both name an existing lane by its id rather than its slug.
constexpr auto kLaneCommandRequest = codec::record<ManualWorktreeLaneRequest>(
    "ManualWorktreeLaneRequest", codec::field("schemaVersion", &ManualWorktreeLaneRequest::schema_version),
    codec::field("workspaceId", &ManualWorktreeLaneRequest::workspace_id),
    codec::field("laneId", &ManualWorktreeLaneRequest::lane_id));

using Sentence = domain::StaticSentence;

constexpr Sentence kInvalidRequest = "Invalid worktree request.";
constexpr Sentence kBadSlug = "Use 1\u201348 lowercase letters, numbers, and interior hyphens.";
constexpr Sentence kLaneExists = "This lane already exists. Recover it from the list or choose another name.";
constexpr Sentence kFolderExists = "That folder already exists. Choose another name.";
constexpr Sentence kBranchExists = "That branch already exists or could not be checked. Choose another name.";
constexpr Sentence kNoCommit = "Commit the repository before creating a worktree.";
constexpr Sentence kLiveAgent =
    "An Agent conversation is running and may retain folder grants. Stop it before removing a lane.";
constexpr Sentence kRetainedTerminal =
    "This worktree has a retained terminal session. Keep it and remove it from the workspace list instead.";
constexpr Sentence kAssociated =
    "This lane has retained sessions, agents, or chat history. Keep it and remove it from the workspace list instead.";
constexpr Sentence kLockedOrChanged = "This worktree is locked or its branch changed. No files were removed.";
constexpr Sentence kHasChanges =
    "This worktree contains changes or ignored files. Commit or move them before removing it.";
constexpr Sentence kGitRefused = "Git refused removal. The worktree and branch are preserved.";

// Every failure of these commands reaches the window as its bare message.
domain::CommandFailure refused(Sentence message) {
  // The code is the same for every refusal and the form carries the message alone, so the sentence
  // is what tells one cause from another.
  return domain::CommandFailure(domain::CommandError{"invalid_request", message.text()},
                                domain::FailureForm::MessageOnly);
}

// Wrapped as std::unexpected so that one call serves coroutines with different success types: a
// view, a book, a LaneCommand or void.
std::unexpected<domain::CommandFailure> refusal(Sentence message) { return std::unexpected(refused(message)); }

// What the common start of a lane command asks for besides the session.
struct LaneStart {
  // Zero is not an accepted version, so a start built without one is refused instead of passing as
  // version 1.
  std::uint16_t schema_version = 0;
  core::Uuid workspace_id;
  std::optional<core::Uuid> lane_id;     // a lane request's
  // Borrows the text of the caller's request, which must outlive the await of begin_lane_command;
  // the creation body keeps its request in its own frame.
  std::optional<std::string_view> slug;  // a creation's
  bool fenced = false;                   // a removal's
};

// What a lane command holds until its reply is built; members end in
// reverse order: the repository lock, then the fence, then the session.
struct LaneCommand {
  // Also the source of user_id, the owner under whom the book is read and saved.
  SignedInHold held;
  std::optional<terminals::WorktreeGrantFence::ExclusiveHold> fence;
  fs::path root;
  lanes::WorktreeLocks::Guard lock;
};

// The checks and holds every lane command begins with, in their order.
boost::asio::awaitable<std::expected<LaneCommand, domain::CommandFailure>> begin_lane_command(
    const account::SignedInSession& session, lanes::ManualWorktreeService& service, LaneStart start) {
  // A lane id is checked only when one was given: a listing passes none and goes on, while a nil
  // id from a recovery or removal is refused. Nothing has been held or read yet.
  if (start.schema_version != 1 || start.workspace_id.is_nil() || (start.lane_id && start.lane_id->is_nil())) {
    co_return refusal(kInvalidRequest);
  }
  LaneCommand command;
  auto holding = hold_signed_in(session);
  auto held = co_await std::move(holding);
  // The session's own failure is passed on unchanged rather than replaced by one of the sentences
  // above.
  if (!held) co_return std::unexpected(std::move(held.error()));
  command.held = std::move(*held);
  // Checked before any path or ref is built, because the slug becomes both a folder name and part
  // of a branch name.
  if (start.slug && !lanes::valid_slug(*start.slug)) co_return refusal(kBadSlug);
  // No launch or grant change is in flight while a lane is checked and
  // removed.
  if (start.fenced) {
    // Waits until the fence can be held exclusively, and does so before taking the repository
    // lock. Only a removal asks for it.
    auto fencing = service.grant_fence()->exclusive();
    command.fence.emplace(co_await std::move(fencing));
  }
  auto finding = lanes::root_for(service.context(), start.workspace_id);
  auto root = co_await std::move(finding);
  if (!root) co_return refusal(root.error());
  // Stored before locking, since the lock is chosen by this root.
  command.root = std::move(*root);
  auto locking = service.locks().lock(command.root);
  // From here other lane commands on the same root wait. The bodies test first and change
  // afterwards, for instance that a folder is absent before creating it, and this lock keeps a
  // second command from slipping in between.
  command.lock = co_await std::move(locking);
  co_return command;
}

// The owner's book; one this build cannot read needs recovery.
boost::asio::awaitable<std::expected<ManualLaneBook, domain::CommandFailure>> read_book(
    const lanes::WorktreeContext& context, std::string owner, core::Uuid workspace_id) {
  // The book belongs to one owner and one workspace, so another user's lanes in the same
  // repository are not found through it.
  auto reading = persistence::worktrees::manual_lanes(context.persistence, owner, workspace_id);
  auto book = co_await std::move(reading);
  if (!book) co_return refusal(lanes::kNeedsRecovery);
  co_return std::move(*book);
}

// A lane command that changes the owner's book, with the book as it was
// read under the command's holds.
struct BookCommand {
  LaneCommand command;
  ManualLaneBook book;
};

// Reads the book only after begin_lane_command has the lock. The book is saved back whole, so one
// read earlier could overwrite a lane that another command had just added.
boost::asio::awaitable<std::expected<BookCommand, domain::CommandFailure>> begin_book_command(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<lanes::ManualWorktreeService> service,
    LaneStart start) {
  auto beginning = begin_lane_command(*session, *service, start);
  auto command = co_await std::move(beginning);
  if (!command) co_return std::unexpected(std::move(command.error()));
  auto reading = read_book(service->context(), command->held.user_id, start.workspace_id);
  auto book = co_await std::move(reading);
  if (!book) co_return std::unexpected(std::move(book.error()));
  co_return BookCommand{std::move(*command), std::move(*book)};
}

// Builds the view afresh after a change instead of patching an old one, so a creation, recovery or
// removal answers just as a listing would.
boost::asio::awaitable<ManualWorktreesReply> replied_view(const lanes::WorktreeContext& context, std::string owner,
                                                          core::Uuid workspace_id, fs::path root) {
  auto building = lanes::view(context, std::move(owner), workspace_id, std::move(root));
  auto shown = co_await std::move(building);
  if (!shown) co_return refusal(shown.error());
  co_return std::move(*shown);
}

// The stored lane with `id`, if any.
ManualLane* lane_of(ManualLaneBook& book, const core::Uuid& id) {
  // The pointer leads into book.lanes, so it must not be used after a lane is added or erased or
  // the book is moved away.
  auto found = std::ranges::find(book.lanes, id, &ManualLane::id);
  return found == book.lanes.end() ? nullptr : &*found;
}

// A lane counts as intact only if git lists its worktree as unlocked and on the branch derived
// from its slug. Switching the folder to another branch makes both recovery and removal refuse.
bool on_lane_branch(const lanes::WorktreeRegistration& registration, const ManualLane& lane) {
  return !registration.locked && registration.branch == lanes::lane_branch(lane.slug);
}

// Takes the lane's worktree off the disk through git, once it holds nothing
// to lose; a folder git no longer lists must already be gone.
boost::asio::awaitable<std::expected<void, domain::CommandFailure>> remove_lane_folder(
    const lanes::WorktreeContext& context, fs::path root, const ManualLane& lane) {
  auto located = git::checked_worktree_directory(root, lane.slug, git::WorktreesFolder::MustExist);
  if (!located) co_return refusal(lanes::kNotUpdated);
  const fs::path folder = std::move(*located);
  auto listing = lanes::listed(context.reaper, root);
  auto list = co_await std::move(listing);
  if (!list) co_return refusal(list.error());
  // Null means git has no worktree at this folder, as after a creation that stopped before git
  // added it or a removal whose later steps failed.
  const lanes::WorktreeRegistration* registration = lanes::registration_of(*list, folder);
  std::error_code error;
  if (registration == nullptr) {
    // symlink_status does not follow links, so even a dangling link counts as present. A path that
    // cannot be examined is not not_found either and is refused too. Only a truly absent folder
    // lets the removal go on to clear the entry.
    if (fs::symlink_status(folder, error).type() != fs::file_type::not_found) {
      co_return refusal(lanes::kNeedsRecovery);
    }
  } else {
    if (!on_lane_branch(*registration, lane)) co_return refusal(kLockedOrChanged);
    // Clean means no output at all. Untracked and ignored files are asked for explicitly, so a
    // lane whose only extra is an ignored build folder prints one entry and is refused; plain
    // status would have hidden it.
    auto probing =
        git::run_without_filters(context.reaper, folder, {folder},
                                 {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignored=matching"});
    auto status = co_await std::move(probing);
    if (!status) co_return refusal(lanes::kNotUpdated);
    // A status that ran but failed is treated like one that found changes: without a clean answer
    // nothing is deleted.
    if (!git::succeeded(*status) || !status->stdout_bytes.empty()) co_return refusal(kHasChanges);
    std::string visible = core::child_visible_path(folder.native());
    // The path is handed to git as text, so one that is not valid UTF-8 is refused before the
    // command is built.
    if (!core::is_valid_utf8(visible)) co_return refusal(lanes::kNotUpdated);
    // No force flag is given, so git still refuses a worktree it finds dirty or locked after the
    // check above. The "--" keeps the path from being read as an option. The branch is left in
    // place, with its commits.
    auto removing = git::run_without_filters(context.reaper, root, {root, folder},
                                             {"worktree", "remove", "--", std::move(visible)});
    auto removed = co_await std::move(removing);
    if (!removed) co_return refusal(lanes::kNotUpdated);
    if (!git::succeeded(*removed)) co_return refusal(kGitRefused);
  }
  co_return std::expected<void, domain::CommandFailure>{};
}

}  // namespace

VZ_DESCRIBE(kListLanesRequest)
VZ_DESCRIBE(kCreateLaneRequest)
VZ_DESCRIBE(kLaneCommandRequest)

boost::asio::awaitable<ManualWorktreesReply> list_manual_worktrees_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<lanes::ManualWorktreeService> service,
    ListManualWorktreesRequest request) {
  // No slug, lane or fence is passed, but the repository lock is still taken, so a listing does
  // not show a lane that another command has half made.
  auto beginning = begin_lane_command(*session, *service, {request.schema_version, request.workspace_id});
  auto command = co_await std::move(beginning);
  if (!command) co_return std::unexpected(std::move(command.error()));
  // Awaited inside this body so that `command`, and with it the lock and the session hold, lives
  // until the view is complete.
  co_return co_await replied_view(service->context(), command->held.user_id, request.workspace_id, command->root);
}

// Tests the book, the folder, the branch and HEAD before changing the book, then saves the lane,
// adds the worktree, enrols it as a workspace and saves again with the workspace id. The refusal
// tells how far it got: kNeedsRecovery comes only from begin_book_command's read or from steps
// after the first save.
boost::asio::awaitable<ManualWorktreesReply> create_manual_worktree_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<lanes::ManualWorktreeService> service,
    CreateManualWorktreeRequest request) {
  auto beginning = begin_book_command(
      session, service,
      {.schema_version = request.schema_version, .workspace_id = request.workspace_id, .slug = request.slug});
  auto begun = co_await std::move(beginning);
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  const lanes::WorktreeContext& context = service->context();
  const fs::path& root = begun->command.root;
  const std::string& owner = begun->command.held.user_id;
  ManualLaneBook& book = begun->book;
  // A full book and a slug already in it are both refused here, before anything on disk is
  // touched.
  if (book.lanes.size() >= persistence::worktrees::kMaxLanes ||
      std::ranges::find(book.lanes, request.slug, &ManualLane::slug) != book.lanes.end()) {
    co_return refusal(kLaneExists);
  }
  auto checked = git::checked_worktree_directory(root, request.slug, git::WorktreesFolder::Create);
  if (!checked) co_return refusal(lanes::kNotUpdated);
  const fs::path folder = std::move(*checked);
  std::error_code error;
  // Anything at the path counts, even a dangling link, and so does a path that cannot be examined.
  if (fs::symlink_status(folder, error).type() != fs::file_type::not_found) co_return refusal(kFolderExists);

  const std::string branch = lanes::lane_branch(request.slug);
  auto checking = git::run(context.reaper, root, {"show-ref", "--verify", "--quiet", "refs/heads/" + branch});
  auto shown = co_await std::move(checking);
  if (!shown) co_return refusal(lanes::kNotUpdated);
  // With --verify --quiet, git exits with 1 when the ref is missing and 0 when it exists. Only 1
  // lets the creation go on; another code, such as 128 for a fatal error, is refused like an
  // existing branch. As removal keeps the branch, creating a removed lane again under the same
  // slug stops here.
  if (shown->exit_code != 1) co_return refusal(kBranchExists);
  auto heading = git::head_commit(context.reaper, root);
  const std::optional<std::string> base = co_await std::move(heading);
  // A repository without commits has no HEAD commit to start the lane's branch from.
  if (!base) co_return refusal(kNoCommit);
  // Without the exclusion the lane would show in the repository's status
  // and be staged as an embedded repository.
  auto excluding = git::exclude_worktrees(context.reaper, root);
  if (!co_await std::move(excluding)) co_return refusal(lanes::kNotUpdated);

  const core::Uuid lane_id = core::Uuid::v4();
  // The workspace id stays empty until enrolment. Recovery reads that as a creation that did not
  // finish, and removal then skips its workspace checks.
  book.lanes.push_back(ManualLane{lane_id, request.slug, *base, std::nullopt});
  // The book is not moved here because the second save below needs it again.
  auto saving = persistence::worktrees::save_manual_lanes(context.persistence, owner, request.workspace_id, book);
  if (!co_await std::move(saving)) co_return refusal(lanes::kNotUpdated);
  // From here on the lane is remembered even when a step fails.
  auto adding = git::add_worktree(context.reaper, root, folder, branch, *base);
  // If git fails here without leaving a folder, the entry has no worktree behind it. Recovery then
  // refuses it, but removal finds neither registration nor folder and simply drops the entry,
  // which frees the name in the book.
  if (!co_await std::move(adding)) co_return refusal(lanes::kNeedsRecovery);
  auto enrolling = persistence::add_workspace(context.persistence, folder, context.home);
  auto enrolled = co_await std::move(enrolling);
  if (!enrolled) co_return refusal(lanes::kNeedsRecovery);
  // Looked up by id among the lanes; the entry was added above and the lock is still held, so it
  // is there.
  lane_of(book, lane_id)->workspace_id = enrolled->summary.id;
  auto recording =
      persistence::worktrees::save_manual_lanes(context.persistence, owner, request.workspace_id, std::move(book));
  if (!co_await std::move(recording)) co_return refusal(lanes::kNeedsRecovery);
  co_return co_await replied_view(context, owner, request.workspace_id, root);
}

// Finishes a lane whose creation stopped part way, or enrols a known one again. It makes no
// worktree: git must already list the folder on the lane's branch, otherwise the lane is refused.
boost::asio::awaitable<ManualWorktreesReply> recover_manual_worktree_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<lanes::ManualWorktreeService> service,
    ManualWorktreeLaneRequest request) {
  auto beginning =
      begin_book_command(session, service, {request.schema_version, request.workspace_id, request.lane_id});
  auto begun = co_await std::move(beginning);
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  const lanes::WorktreeContext& context = service->context();
  const fs::path& root = begun->command.root;
  const std::string& owner = begun->command.held.user_id;
  ManualLaneBook& book = begun->book;
  ManualLane* lane = lane_of(book, request.lane_id);
  if (lane == nullptr) co_return refusal(lanes::kNotUpdated);
  auto located = lanes::lane_path(root, lane->slug);
  if (!located) co_return refusal(located.error());
  const fs::path folder = std::move(*located);
  auto listing = lanes::listed(context.reaper, root);
  auto list = co_await std::move(listing);
  if (!list) co_return refusal(list.error());
  const lanes::WorktreeRegistration* registration = lanes::registration_of(*list, folder);
  if (registration == nullptr || !on_lane_branch(*registration, *lane)) co_return refusal(lanes::kNeedsRecovery);
  // Without a workspace id the creation never finished, so HEAD must still be the recorded base
  // commit; an unreadable HEAD counts as different. Once an id is stored the lane may have been
  // worked in, and new commits are no reason to refuse it.
  if (!lane->workspace_id) {
    auto heading = git::head_commit(context.reaper, folder);
    const std::optional<std::string> head = co_await std::move(heading);
    if (head != lane->base) co_return refusal(lanes::kNeedsRecovery);
  }
  auto excluding = git::exclude_worktrees(context.reaper, root);
  if (!co_await std::move(excluding)) co_return refusal(lanes::kNotUpdated);
  auto enrolling = persistence::add_workspace(context.persistence, folder, context.home);
  auto enrolled = co_await std::move(enrolling);
  if (!enrolled) co_return refusal(lanes::kNeedsRecovery);
  // A lane that already has a workspace must come back as that same one; a different id would cut
  // it off from what is stored under the old id.
  if (lane->workspace_id && *lane->workspace_id != enrolled->summary.id) co_return refusal(lanes::kNeedsRecovery);
  // Set before the book is moved into the save, after which `lane` must not be used.
  lane->workspace_id = enrolled->summary.id;
  auto saving =
      persistence::worktrees::save_manual_lanes(context.persistence, owner, request.workspace_id, std::move(book));
  if (!co_await std::move(saving)) co_return refusal(lanes::kNeedsRecovery);
  co_return co_await replied_view(context, owner, request.workspace_id, root);
}

// Refuses while anything may still use the lane, then removes the folder, hides the workspace and
// erases the entry, in that order. The entry goes last so that a failure on the way leaves
// something to repeat the removal with.
boost::asio::awaitable<ManualWorktreesReply> remove_manual_worktree_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<lanes::ManualWorktreeService> service,
    std::shared_ptr<terminals::TerminalManager> terminals, std::shared_ptr<chat::ChatService> chats,
    ManualWorktreeLaneRequest request) {
  auto beginning = begin_book_command(session, service,
                                      {.schema_version = request.schema_version,
                                       .workspace_id = request.workspace_id,
                                       .lane_id = request.lane_id,
                                       .fenced = true});
  auto begun = co_await std::move(beginning);
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  const lanes::WorktreeContext& context = service->context();
  const fs::path& root = begun->command.root;
  const std::string& owner = begun->command.held.user_id;
  ManualLaneBook& book = begun->book;
  auto asking = chats->has_live_agent_place_grants();
  // Asked with the fence already held, so no launch or grant change can make the answer stale
  // before the folder is gone. It covers any live Agent grant, not just one on this lane.
  if (co_await std::move(asking)) co_return refusal(kLiveAgent);
  ManualLane* lane = lane_of(book, request.lane_id);
  if (lane == nullptr) co_return refusal(lanes::kNotUpdated);
  // Copied out of the entry because it is needed to hide the workspace after the folder is gone. A
  // lane that was never enrolled has none and skips the checks below.
  const std::optional<core::Uuid> workspace = lane->workspace_id;
  if (workspace) {
    if (terminals->retains_workspace_terminal(*workspace)) co_return refusal(kRetainedTerminal);
    auto checking = persistence::worktrees::worktree_has_associations(context.persistence, *workspace, context.home);
    auto associated = co_await std::move(checking);
    // Failing to find out is not the same as finding nothing: the removal stops while the folder
    // is still untouched.
    if (!associated) co_return refusal(lanes::kNotUpdated);
    if (*associated) co_return refusal(kAssociated);
  }
  auto removing = remove_lane_folder(context, root, *lane);
  if (auto removed = co_await std::move(removing); !removed) co_return std::unexpected(std::move(removed.error()));
  if (workspace) {
    auto hiding = persistence::hide_workspace_from_list(context.persistence, *workspace);
    // The folder is already gone here but the entry remains. A second removal finds no
    // registration and no folder, passes remove_lane_folder and tries the hiding again.
    if (!co_await std::move(hiding)) co_return refusal(lanes::kNeedsRecovery);
  }
  // Ends the use of `lane`, which pointed into this list.
  std::erase_if(book.lanes, [&request](const ManualLane& stored) { return stored.id == request.lane_id; });
  auto saving =
      persistence::worktrees::save_manual_lanes(context.persistence, owner, request.workspace_id, std::move(book));
  if (!co_await std::move(saving)) co_return refusal(lanes::kNeedsRecovery);
  co_return co_await replied_view(context, owner, request.workspace_id, root);
}

}  // namespace vz::chat_commands
