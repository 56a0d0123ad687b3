/*
 * Adding a workspace is a loop of at most two rounds, written out in sequence: pick a folder, turn
 * the pick into a local path, enrol it. After the first round `settled_reply` decides whether the
 * outcome is final or whether the user folder was picked, which leads through an explanation to
 * the second round. One dialog lock and one session lease span both rounds, while each enrolment
 * takes and releases its own list lock, effect and grant hold. A cancelled dialog is a success
 * without a summary, not an error.
 */
#include "terminals/workspaces/workspace_commands.hpp"

#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "domain/shell/auth_service_error.hpp"
#include "libs/core/text/percent_encoding.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "persistence/workspaces/workspace_registry.hpp"
#include "platform/desktop/dialog_answer.hpp"
#include "terminals/worktrees/worktree_grant_fence.hpp"

namespace vz::terminals::workspaces {
namespace {

// Shares its code with the busy refusal of the list removal, since both come from the same dialog
// lock.
constexpr domain::CommandError kPickerBusy{"workspace_picker_busy",
                                           "Finish the open workspace picker before trying again."};

constexpr std::string_view kAddTitle = "Add Workspace";
constexpr std::string_view kSecondPickTitle = "Choose a project folder inside your user folder";

// Shown after the first pick was refused as the user folder or one above it. Confirming leads to
// the second picker; any other end of the dialog ends the command without a workspace.
platform::ConfirmRequest home_folder_explanation() {
  return platform::ConfirmRequest{
      .kind = platform::MessageKind::Info,
      .title = "Choose a project folder instead",
      .text =
          "Your user folder and the folders above it can't be workspaces. Agents can read and change "
          "everything in a workspace, and your user folder also holds your saved sign-ins, keys and app "
          "data.\n\nChoose or create a project folder inside your user folder instead, such as one in "
          "Documents.",
      .confirm_label = "Choose a project folder\u2026",
      .cancel_label = "Cancel"};
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  // Without this the loop would read past the end of a short text.
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

using AddReply = std::expected<std::optional<domain::WorkspaceSummary>, domain::CommandFailure>;

// The answer of one enrolment that the command gives as it stands: a
// summary, or a refusal other than the user-folder one (unless `last`).
std::optional<AddReply> settled_reply(std::expected<Enrolment, domain::CommandFailure>& outcome, bool last) {
  // Two layers are unpacked here: the outer error is a command that could not run, the inner one
  // is the store's verdict on the folder.
  if (!outcome) return AddReply(std::unexpect, std::move(outcome.error()));
  if (*outcome) return AddReply(std::move(**outcome));
  const persistence::WorkspaceEnrollmentError& refusal = outcome->error();
  // With `last` set, every path returns a value, and `add_workspace` relies on that when it
  // dereferences the second round's reply unchecked.
  if (last || refusal.kind() != persistence::WorkspaceEnrollmentErrorKind::RootHome) {
    return AddReply(std::unexpect, persistence::to_command_failure(refusal));
  }
  // Empty only for a user-folder refusal in the first round: the caller should explain and ask
  // again.
  return std::nullopt;
}

// Where the first picker opens: the folder that holds the workspace added
// last, where a user adding projects side by side finds the next one, else
// the user folder. Anything that cannot be read only means the user folder.
boost::asio::awaitable<std::filesystem::path> first_picker_folder(const persistence::PersistenceService& persistence,
                                                                  std::filesystem::path home) {
  auto listing = persistence::listed_workspaces(persistence);
  auto listed = co_await std::move(listing);
  if (!listed) co_return home;
  const domain::WorkspaceSummary* latest = nullptr;
  for (const domain::WorkspaceSummary& workspace : *listed) {
    if (workspace.ssh) continue;  // no folder on this computer
    // The strict comparison keeps the earlier entry on a tie: with creation times 100, 300 and
    // 300, the second entry wins.
    if (latest == nullptr || workspace.created_at_unix_ms > latest->created_at_unix_ms) latest = &workspace;
  }
  // The list was empty or held SSH workspaces only.
  if (latest == nullptr) co_return home;
  auto reading = persistence::listed_workspace_display_path(persistence, latest->id);
  auto root = co_await std::move(reading);
  if (!root) co_return home;
  // For a workspace at /home/ada/code/app the picker opens at /home/ada/code, where its siblings
  // are.
  std::filesystem::path parent = std::filesystem::path(*root).parent_path();
  std::error_code error;
  // The folder may have gone since the workspace was added. The overload with an error code
  // reports that as false instead of throwing.
  if (parent.empty() || !std::filesystem::is_directory(parent, error)) co_return home;
  co_return parent;
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<platform::PickedLocation>, domain::CommandError>>
pick_workspace_folder(platform::Dialogs& dialogs, std::string title,
                      std::optional<std::filesystem::path> starting_folder) {
  // Lives in this coroutine's frame until the answer has been received.
  platform::DialogAnswer<std::optional<platform::PickedLocation>> answer;
  dialogs.pick_folder_location(platform::FileDialogOptions{.title = std::move(title),
                                                           .starting_folder = std::move(starting_folder),
                                                           .filters = {},
                                                           .suggested_name = {}},
                               answer.sender());
  auto receiving = answer.received();
  auto picked = co_await std::move(receiving);
  // The outer layer is empty when no answer came, which is a failure; an answer that holds no
  // location is a cancelled picker and goes back as a success.
  if (!picked) co_return std::unexpected(kPickerFailed);
  co_return std::move(*picked);
}

std::optional<std::filesystem::path> local_folder_of(const platform::PickedLocation& picked) {
  // A path given by the picker wins; the URI is read only when there is none.
  if (picked.path) return picked.path;
  std::string_view uri = picked.uri;
  if (!starts_with_ignoring_case(uri, "file://")) return std::nullopt;
  uri.remove_prefix(7);
  if (starts_with_ignoring_case(uri, "localhost/")) uri.remove_prefix(9);
  if (uri.empty() || uri.front() != '/') return std::nullopt;  // another host
  // Tested before decoding, so that a folder name holding an encoded "%23" still passes and
  // becomes "#", while a bare "#" is refused as a fragment.
  if (uri.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  // A NUL would end the path early: no folder is named so.
  auto decoded = core::percent_decode(uri);
  // An encoded "%00" shows up only after decoding, hence the test on the decoded text.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(*decoded);
}

boost::asio::awaitable<std::expected<Enrolment, domain::CommandFailure>> enroll_selected_folder(
    const persistence::PersistenceService& persistence, WorkspaceDesk& desk, account::AuthenticatedResources& resources,
    account::EntitledCommand& entitled, platform::PickedLocation picked) {
  // Resolved before any lock, so a location that is not local is refused without waiting for other
  // list changes.
  auto folder = local_folder_of(picked);
  if (!folder) co_return std::unexpected(domain::CommandFailure(kNotLocal));
  // The list lock comes before the effect, so a command waiting its turn here does not hold an
  // effect and keep a sign-out waiting.
  auto locking = desk.list_lock.lock();
  core::AsyncMutex::Guard list = co_await std::move(locking);
  auto beginning = entitled.begin_effect(resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  // The enrolment cannot overlap the removal of a lane.
  auto fencing = admit_grant_mutation(desk.grant_fence);
  WorktreeGrantFence::SharedHold grant_hold = co_await std::move(fencing);
  auto enrolling = persistence::add_workspace(persistence, std::move(*folder), desk.home);
  auto enrolled = co_await std::move(enrolling);
  // Given back in the reverse of the order taken, on success and refusal alike, before the answer
  // is built.
  grant_hold.release();
  effect->release();
  list.release();
  // The store's refusal travels as a value inside a successful outer result, so that
  // `settled_reply` can still see its kind.
  if (!enrolled) co_return Enrolment(std::unexpect, std::move(enrolled.error()));
  co_return Enrolment(std::move(enrolled->summary));
}

boost::asio::awaitable<AddReply> add_workspace(std::shared_ptr<persistence::PersistenceService> persistence,
                                               std::shared_ptr<WorkspaceDesk> desk,
                                               std::shared_ptr<platform::Dialogs> dialogs,
                                               std::shared_ptr<const account::SessionLeases> session,
                                               std::shared_ptr<account::AuthenticatedResources> resources,
                                               AddWorkspaceRequest request) {
  if (request.supported_schema_version != 1) co_return std::unexpected(domain::CommandFailure(kUnsupportedSchema));
  // The guard stays in this frame until the command returns, so the lock covers both pickers and
  // the explanation between them.
  std::optional<core::AsyncMutex::Guard> dialog = desk->dialog_lock.try_lock();
  if (!dialog) co_return std::unexpected(domain::CommandFailure(kPickerBusy));
  // Declared after the dialog lock, so that it goes first.
  auto entitled = account::EntitledCommand::issue(session);
  // Checked before any dialog, so a user without a session is not asked to pick a folder that
  // could not be enrolled.
  if (!entitled.has_lease()) {
    co_return std::unexpected(domain::auth_command_error(domain::AuthServiceError::AuthenticationRequired));
  }

  // Without a starting folder the picker opens on its recent files, where
  // no folder can be chosen until the user goes looking for one.
  auto finding = first_picker_folder(*persistence, desk->home);
  std::filesystem::path start = co_await std::move(finding);
  auto picking = pick_workspace_folder(*dialogs, std::string(kAddTitle), std::move(start));
  auto first = co_await std::move(picking);
  if (!first) co_return std::unexpected(domain::CommandFailure(first.error()));
  if (!*first) co_return std::nullopt;
  auto enrolling = enroll_selected_folder(*persistence, *desk, *resources, entitled, std::move(**first));
  auto outcome = co_await std::move(enrolling);
  // Everything but a user-folder refusal ends the command here.
  if (auto reply = settled_reply(outcome, false)) co_return std::move(*reply);

  // The user folder: say why, and offer one more picker inside it.
  platform::DialogAnswer<bool> explained;
  dialogs->confirm_action(home_folder_explanation(), explained.sender());
  auto receiving = explained.received();
  const std::optional<bool> proceed = co_await std::move(receiving);
  // A dialog that ended without an answer counts as a cancel here, whereas a picker that does so
  // is reported as a failure.
  if (!proceed.value_or(false)) co_return std::nullopt;

  // Opens at the user folder itself rather than beside the last workspace, to match what the
  // explanation just offered.
  auto picking_again = pick_workspace_folder(*dialogs, std::string(kSecondPickTitle), desk->home);
  auto second = co_await std::move(picking_again);
  if (!second) co_return std::unexpected(domain::CommandFailure(second.error()));
  if (!*second) co_return std::nullopt;
  // The same lease serves again, but a new effect is begun, so a session that ended during the
  // dialogs is noticed here.
  auto enrolling_again = enroll_selected_folder(*persistence, *desk, *resources, entitled, std::move(**second));
  auto last = co_await std::move(enrolling_again);
  // Picking the user folder again gives the plain refusal; there is no third picker.
  co_return std::move(*settled_reply(last, true));
}

}  // namespace vz::terminals::workspaces
