/*
 * Two coroutines turn files or a pasted image into text typed into a running terminal. Each first
 * passes the request through the same refusal check, then uses the manager to confirm that the
 * owner holds the terminal, prepares the text, and ends in the manager's `write`. They differ in
 * how they hold the session: the drop command ends its effect while paths are checked and begins
 * another to type, while the paste command keeps one effect from before the file is stored until
 * its answer. Slow file work goes to the blocking pool, and a job's result has two layers: whether
 * the job ran, and what it answered.
 */
#include "terminals/workspaces/terminal_attachment_commands.hpp"

#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "domain/shell/auth_service_error.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/try.hpp"
#include "terminals/attachments/path_insertion.hpp"
#include "terminals/attachments/terminal_attachment_store.hpp"
#include "terminals/manager/terminal_commands.hpp"
#include "terminals/manager/terminal_manager.hpp"

namespace vz::terminals::workspaces {
namespace {

constexpr domain::CommandError kSessionInvalid{"invalid_request", "The terminal session is invalid."};

// The pasted image's data, when it is Base64 of an image of its format.
std::optional<core::Bytes> image_data(const StageTerminalClipboardImageRequest& request) {
  // The length is checked before decoding, so an oversized paste costs no decoding work.
  if (request.bytes_base64.empty() || request.bytes_base64.size() > kMaxImageBase64Bytes) return std::nullopt;
  auto decoded = core::base64_decode(request.bytes_base64);
  // The text limit alone is slightly loose: 34,952,536 characters are 8,738,134 groups of four,
  // which can carry 26,214,402 bytes. The decoded size is therefore checked on its own.
  if (!decoded || decoded->size() > terminals::kMaxStagedImageBytes) return std::nullopt;
  // The format in the request is only a claim, so the decoded bytes must agree with it before
  // anything is stored.
  if (!terminals::format_matches(request.format, *decoded)) return std::nullopt;
  return std::move(*decoded);
}

// The staged file goes again after a later step failed; its outcome does
// not matter.
boost::asio::awaitable<void> unstage(core::BlockingPool& blocking, const terminals::TerminalAttachmentStore& store,
                                     std::filesystem::path file) {
  // The job owns a copy of the store and the path, so it does not depend on this coroutine's
  // references while it runs on the pool.
  auto removing = core::run_blocking(blocking, [store, file = std::move(file)] { store.remove_staged(file); });
  (void)co_await std::move(removing);
}

}  // namespace

// An empty result means the request may go on. The nil session is tested first, so a request that
// is wrong in both ways gets the session message.
std::optional<domain::CommandFailure> terminal_attachment_refusal(const core::Uuid& session,
                                                                  const domain::TerminalOwner& owner) {
  if (session.is_nil()) return domain::CommandFailure(kSessionInvalid);
  if (!domain::terminal_owner_is_valid(owner)) {
    // A bad owner gets the same answer as an InvalidRequest from the manager.
    return terminals::terminal_command_failure(core::PlatformError::InvalidRequest);
  }
  return std::nullopt;
}

// This doubles as the ownership check: an error from `managed` is passed on unchanged. A success
// that holds an empty optional is no failure, it means that no WSL distribution is recorded for
// the terminal.
terminals::ManagerResult<std::optional<std::string>> recorded_distribution(const terminals::TerminalManager& manager,
                                                                           const domain::TerminalOwner& owner,
                                                                           core::Uuid session) {
  return VZ_TRY(manager.managed(owner, session))->wsl_distribution;
}

boost::asio::awaitable<AttachmentReply> insert_terminal_drop_paths(
    std::shared_ptr<TerminalManager> shared_manager, std::shared_ptr<const account::SessionLeases> session,
    std::shared_ptr<account::AuthenticatedResources> resources, std::shared_ptr<core::BlockingPool> blocking,
    InsertTerminalDropPathsRequest request) {
  if (auto refusal = terminal_attachment_refusal(request.session_id, request.owner))
    co_return std::unexpected(std::move(*refusal));
  // Between 1 and 20 paths are accepted; a drop of 0 or 21 is refused as a whole rather than cut
  // short.
  if (request.paths.empty() || request.paths.size() > kMaxDroppedPaths) {
    co_return std::unexpected(domain::CommandFailure(terminals::kDropInvalid));
  }
  TerminalManager manager = *shared_manager;
  auto entitled = account::EntitledCommand::issue(std::move(session));
  // Kept outside the block below because the path check needs it after the first effect has ended.
  std::optional<std::string> distribution;
  {
    auto beginning = entitled.begin_effect(*resources);
    auto effect = co_await std::move(beginning);
    if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
    // Asked before any path is looked at, so a caller that does not hold the terminal learns
    // nothing about the files.
    auto recorded = recorded_distribution(manager, request.owner, request.session_id);
    if (!recorded) co_return std::unexpected(terminals::terminal_command_failure(recorded.error()));
    distribution = std::move(*recorded);
  }  // No effect while the paths are checked: a sign-out never waits for the file system.

  // The owner is copied because the write below needs it again; the paths are moved and must not
  // be read from `request` after this.
  auto preparing =
      core::run_blocking(*blocking, [owner = request.owner, distribution, paths = std::move(request.paths)] {
        return terminals::drop_paths_insertion(owner, distribution, paths);
      });
  auto prepared = co_await std::move(preparing);
  // The outer layer says that the job itself did not finish; the inner one, on the next line,
  // carries the reason why the paths were refused.
  if (!prepared) co_return std::unexpected(domain::CommandFailure(kAttachmentUnprepared));
  if (!*prepared) co_return std::unexpected(domain::CommandFailure(prepared->error()));

  // The session may have ended while the paths were checked, so the right to act is asked for
  // again before anything is typed.
  auto beginning = entitled.begin_effect(*resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  // The owner and session are passed again because the terminal may have gone since the first
  // lookup; a failure here is reported like any other manager failure.
  auto writing = manager.write(request.owner, request.session_id, core::to_bytes(**prepared));
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(terminals::terminal_command_failure(written.error()));
  co_return std::monostate{};
}

boost::asio::awaitable<AttachmentReply> stage_terminal_clipboard_image(
    std::shared_ptr<TerminalManager> shared_manager, std::shared_ptr<TerminalAttachmentStore> attachments,
    std::shared_ptr<const account::SessionLeases> session, std::shared_ptr<account::AuthenticatedResources> resources,
    std::shared_ptr<core::BlockingPool> blocking, StageTerminalClipboardImageRequest request) {
  if (auto refusal = terminal_attachment_refusal(request.session_id, request.owner))
    co_return std::unexpected(std::move(*refusal));
  // The image is judged before the session is touched, so a bad paste is refused without beginning
  // an effect.
  auto data = image_data(request);
  if (!data) co_return std::unexpected(domain::CommandFailure(kImageInvalid));
  // From here on `data` is the one holder of the image; the request's text is emptied and must not
  // be read again.
  request.bytes_base64 = {};

  // Held until the answer: a sign-out waits for the paste to finish.
  auto entitled = account::EntitledCommand::issue(std::move(session));
  auto beginning = entitled.begin_effect(*resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));

  // A paste onto a terminal this owner does not hold writes no file at all.
  TerminalManager manager = *shared_manager;
  // The distribution itself is not used here, only whether the lookup succeeds. It is read afresh
  // after the file is stored.
  if (auto held = recorded_distribution(manager, request.owner, request.session_id); !held) {
    co_return std::unexpected(terminals::terminal_command_failure(held.error()));
  }

  // A copy that both the storing job and a later `unstage` work from.
  const TerminalAttachmentStore store = *attachments;
  auto staging =
      core::run_blocking(*blocking, [store, session = request.session_id, format = request.format,
                                     data = std::move(*data)] { return store.stage_image(session, format, data); });
  auto staged = co_await std::move(staging);
  // A job that did not finish and a store that refused the image give the same answer. No path is
  // known in either case, so there is nothing to pass to `unstage`.
  if (!staged || !*staged) co_return std::unexpected(domain::CommandFailure(kAttachmentUnprepared));
  const std::filesystem::path file = std::move(**staged);

  // Failures from here on are collected instead of returned at once, because the file now exists
  // and every one of them has to pass through the removal below.
  std::optional<domain::CommandFailure> failure;
  // Looked up a second time because the terminal may have ended while the file was being written.
  auto distribution = recorded_distribution(manager, request.owner, request.session_id);
  if (!distribution) {
    failure = terminals::terminal_command_failure(distribution.error());
  } else if (auto text = terminals::terminal_path_insertion(request.owner, *distribution,
                                                            terminals::displayable_local_path(file));
             !text) {
    failure = domain::CommandFailure(text.error());
  } else {
    // Reached only with a held terminal and a path that could be put into text for its shell; a
    // failed write still counts as a failed paste.
    auto writing = manager.write(request.owner, request.session_id, core::to_bytes(*text));
    auto written = co_await std::move(writing);
    if (!written) failure = terminals::terminal_command_failure(written.error());
  }
  // The removal is awaited before the answer, so it also runs inside the session's effect. The
  // reply carries the first failure, whatever the removal did.
  if (failure) {
    auto removing = unstage(*blocking, store, file);
    co_await std::move(removing);
    co_return std::unexpected(std::move(*failure));
  }
  co_return std::monostate{};
}

}  // namespace vz::terminals::workspaces
