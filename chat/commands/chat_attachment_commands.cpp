/*
 * Turns four window requests into work of the attachment store, done for the signed-in user. Each
 * body first refuses a malformed request without awaiting anything, then obtains an entitlement
 * whose owner is passed to the store in a job on the blocking pool. The three stagings also check
 * the chat and sweep old snapshots before they add new ones; release does neither. The entitlement
 * stays in the coroutine frame until the reply exists, so the effect covers the store's work. A
 * missing store, an unfinished job and a refusal by the store each become a command failure.
 */
#include "chat/commands/chat_attachment_commands.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "chat/attachments/chat_attachment_store.hpp"
#include "chat/attachments/native_file_drop.hpp"
#include "chat/commands/chat_command_support.hpp"
#include "chat/service/chat_request_checks.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/command_error_mapping.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/json/json_codec.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "platform/desktop/dialog_answer.hpp"
#include "platform/desktop/dialogs.hpp"

namespace vz::chat_commands {
namespace {

namespace codec = core::codec;

// Ties the JSON words to the enumerators. A new kind needs a row here and its own branch in
// pick_chat_attachments_body, whose else treats whatever is not Files as a folder pick.
constexpr std::pair<ChatAttachmentPickKind, std::string_view> kPickKindNames[] = {
    {ChatAttachmentPickKind::Files, "files"},
    {ChatAttachmentPickKind::Folder, "folder"},
};

// The quoted names are what the window sends, the pointers say which member each one fills.
// Renaming a member is a local change; changing a quoted name breaks the window's requests.
constexpr auto kPickRequest = codec::record<PickChatAttachmentsRequest>(
    "PickChatAttachmentsRequest", codec::field("schemaVersion", &PickChatAttachmentsRequest::schema_version),
    codec::field("threadId", &PickChatAttachmentsRequest::thread_id),
    codec::field("kind", &PickChatAttachmentsRequest::kind, codec::enumeration(kPickKindNames)));

constexpr auto kBlobRequest = codec::record<StageChatBlobRequest>(
    "StageChatBlobRequest", codec::field("schemaVersion", &StageChatBlobRequest::schema_version),
    codec::field("threadId", &StageChatBlobRequest::thread_id),
    codec::field("displayName", &StageChatBlobRequest::display_name),
    codec::field("mimeType", &StageChatBlobRequest::mime_type),
    codec::field("dataBase64", &StageChatBlobRequest::data_base64));

constexpr auto kDropRequest = codec::record<StageDroppedChatAttachmentsRequest>(
    "StageDroppedChatAttachmentsRequest",
    codec::field("schemaVersion", &StageDroppedChatAttachmentsRequest::schema_version),
    codec::field("threadId", &StageDroppedChatAttachmentsRequest::thread_id),
    codec::field("paths", &StageDroppedChatAttachmentsRequest::paths));

constexpr auto kReleaseRequest = codec::record<ReleaseChatAttachmentRequest>(
    "ReleaseChatAttachmentRequest", codec::field("schemaVersion", &ReleaseChatAttachmentRequest::schema_version),
    codec::field("threadId", &ReleaseChatAttachmentRequest::thread_id),
    codec::field("resourceId", &ReleaseChatAttachmentRequest::resource_id));

// The refusals below share the code "invalid_request", so the message alone tells one from
// another.
constexpr domain::CommandError kAttachThreadInvalid{"invalid_request", "The attachment conversation is invalid."};
constexpr domain::CommandError kAttachResourceInvalid{"invalid_request", "The attachment is invalid."};
constexpr domain::CommandError kPickerIncomplete{"invalid_request", "The attachment picker could not complete."};
constexpr domain::CommandError kPickNotLocal{"invalid_request", "Choose files on this computer."};
// Sent for a wrong number of paths and also for a path that is empty or too long.
constexpr domain::CommandError kDropShape{"invalid_request", "Drop up to 16 files, or one folder."};
constexpr domain::CommandError kDropExpired{"invalid_request", "That drop expired. Drop the files again."};
// Covers two cases: the chat service has no attachment store, or the blocking job did not finish.
// A refusal by the store itself carries its own error instead.
constexpr domain::CommandError kStagingUnfinished{"invalid_request", "The attachments could not be staged."};
constexpr domain::CommandError kBlobUnfinished{"invalid_request", "The attachment could not be staged."};
constexpr domain::CommandError kReleaseUnfinished{"invalid_request", "The attachment could not be released."};

// The sizes in these titles are wording for the user. Nothing in this file measures a file or
// folder, so editing the text changes no limit.
constexpr std::string_view kPickFilesTitle = "Attach files (10 MiB each)";
constexpr std::string_view kPickFolderTitle = "Attach folder snapshot (32 MiB maximum; hidden files are refused)";
constexpr std::size_t kMaxDropPaths = 16;
// Counts bytes of the string, not characters: 4,096 bytes pass and 4,097 are refused, so a path
// made of two-byte characters reaches the limit at 2,048 of them.
constexpr std::size_t kMaxDropPathBytes = 4'096;
// The drop event may reach the core after the command that stages it.
constexpr std::chrono::milliseconds kDropHandOver{250};

using AttachEffect = std::expected<account::AuthenticatedEffect, domain::AuthServiceError>;

// What a staging holds while it acts for the signed-in session: the effect
// and the owner its snapshots are staged for.
struct AttachEntitlement {
  // Empty until begin_attachment_effect has awaited the effect. Destroying it ends the effect, so
  // a caller keeps the whole struct until the store has answered.
  std::optional<AttachEffect> effect;
  std::string owner;
};

// Returns the effect inside the result, so that it outlives this coroutine and passes to the
// caller's frame. On failure the caller gets the sign-in error already mapped to a command failure
// and no owner.
boost::asio::awaitable<std::expected<AttachEntitlement, domain::CommandFailure>> begin_attachment_effect(
    const account::SignedInSession& session) {
  AttachEntitlement held;
  auto entitled = session.entitle();
  // This only creates the awaitable; a Boost.Asio coroutine starts running when it is awaited. It
  // is move-only and good for one await, hence the std::move here and in the other bodies.
  auto beginning = entitled.begin_effect(*session.resources);
  held.effect = co_await std::move(beginning);
  if (!*held.effect) co_return std::unexpected(domain::auth_command_error(held.effect->error()));
  // Read after the effect has begun, because the dereference counts on there being a signed-in
  // user.
  held.owner = *entitled.user_id();
  co_return held;
}

// The chat must exist and be a local Claude Code or Codex conversation.
boost::asio::awaitable<std::expected<void, domain::CommandFailure>> check_attachment_thread(chat::ChatService& chat,
                                                                                            core::Uuid thread_id) {
  auto checking = chat.attachment_thread(thread_id);
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(domain::chat_command_error(checked.error()));
  co_return std::expected<void, domain::CommandFailure>{};
}

// Stale snapshots of every chat go before new ones are added; the outcome
// does not matter to the staging.
boost::asio::awaitable<void> sweep_stale_attachments(const chat::ChatService& chat, core::BlockingPool& pool) {
  // Without a store there is nothing to sweep, and this returns quietly. Callers therefore test
  // attachments() again themselves before they stage.
  if (!chat.attachments()) co_return;
  // Copied into the callback, so the query made during the sweep does not depend on a reference
  // into the chat service.
  persistence::PersistenceService persistence = chat.persistence();
  auto sweeping = chat.attachments()->sweep(
      pool,
      [persistence](core::Uuid thread, core::Uuid id) -> std::optional<bool> {
        // A failed query must become "unknown", not false: false would say that no message names
        // the snapshot, and one still in use could be removed.
        auto referenced = persistence::chat_attachment_referenced(persistence, thread, id);
        if (!referenced) return std::nullopt;
        return *referenced;
      },
      std::nullopt);
  co_await std::move(sweeping);
}

// Takes the view by value so that the name can be moved out instead of copied; the caller's view
// is spent afterwards.
ChatAttachmentShape attachment_shape(chat::ChatAttachmentView view) {
  return ChatAttachmentShape{.resource_id = view.resource_id,
                             .display_name = std::move(view.display_name),
                             .is_directory = view.is_directory,
                             .byte_size = view.byte_size};
}

// The store's views as the reply, or its refusal; `unfinished` when the
// job itself did not finish.
ChatAttachmentsReply staged_reply(
    core::BlockingResult<std::expected<std::vector<chat::ChatAttachmentView>, chat::AttachmentError>> staged,
    const domain::CommandError& unfinished) {
  // Two layers are unwrapped in order. The outer one says whether the job ran to its end, the
  // inner one whether the store accepted the files; reading the inner one first would dereference
  // a missing result.
  if (!staged) return refused(unfinished);
  if (!*staged) return refused(chat::attachment_command_error(staged->error()));
  std::vector<ChatAttachmentShape> out;
  out.reserve((*staged)->size());
  for (chat::ChatAttachmentView& view : **staged) out.push_back(attachment_shape(std::move(view)));
  return out;
}

boost::asio::awaitable<ChatAttachmentsReply> stage_picked_paths(const account::SignedInSession& session,
                                                                chat::ChatService& chat, core::BlockingPool& pool,
                                                                core::Uuid thread_id,
                                                                std::vector<std::filesystem::path> chosen,
                                                                chat::FolderMode mode) {
  // Begun only now that the dialog has closed, and held in this frame until the reply is built.
  auto beginning = begin_attachment_effect(session);
  auto entitlement = co_await std::move(beginning);
  if (!entitlement) co_return std::unexpected(std::move(entitlement.error()));
  // The chat may have changed or gone while the picker was open.
  auto checking = check_attachment_thread(chat, thread_id);
  if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));
  // One unusable path refuses the whole pick, before the sweep and before the store sees any of
  // it: of three files with one not absolute, none is staged.
  for (const std::filesystem::path& path : chosen) {
    if (path.empty() || !path.is_absolute()) co_return refused(kPickNotLocal);
  }
  auto sweeping = sweep_stale_attachments(chat, pool);
  co_await std::move(sweeping);
  if (!chat.attachments()) co_return refused(kStagingUnfinished);
  // The job owns copies of the store handle, the owner and the paths, and borrows nothing from
  // this frame while it runs on another thread. The paths are moved, so `chosen` must not be read
  // after this line.
  auto job = [store = *chat.attachments(), owner = entitlement->owner, thread_id, chosen = std::move(chosen), mode] {
    return store.stage_paths(owner, thread_id, chosen, mode);
  };
  auto staging = core::run_blocking(pool, std::move(job));
  auto staged = co_await std::move(staging);
  co_return staged_reply(std::move(staged), kStagingUnfinished);
}

}  // namespace

// Joins each record above to the type's VZ_DESCRIBED declaration in the header; a new request type
// needs both.
VZ_DESCRIBE(kPickRequest)
VZ_DESCRIBE(kBlobRequest)
VZ_DESCRIBE(kDropRequest)
VZ_DESCRIBE(kReleaseRequest)

boost::asio::awaitable<ChatAttachmentsReply> pick_chat_attachments_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    std::shared_ptr<core::BlockingPool> pool, std::shared_ptr<platform::Dialogs> dialogs,
    std::shared_ptr<platform::PickerGate> gate, PickChatAttachmentsRequest request) {
  // Any version other than 1 is refused, 0 included, and before the other fields are judged.
  if (request.schema_version != 1) co_return refused(kChatNewerSchema);
  if (request.thread_id.is_nil()) co_return refused(kAttachThreadInvalid);
  // A second pick made while this one runs gets kPickerBusy. The permit is a local of this
  // coroutine, so it is held through the staging too and given back on every return path.
  const std::optional<platform::PickerPermit> permit = platform::PickerPermit::try_take(std::move(gate));
  if (!permit) co_return refused(platform::kPickerBusy);
  // Checked before the dialog opens, so the user is not asked to choose files for a chat that
  // cannot take them. stage_picked_paths checks again later.
  auto checking = check_attachment_thread(*chat, request.thread_id);
  if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));

  // Nothing else is set on the dialog: no filters, no starting folder.
  std::vector<std::filesystem::path> chosen;
  chat::FolderMode mode = chat::FolderMode::Files;
  if (request.kind == ChatAttachmentPickKind::Files) {
    platform::DialogAnswer<std::vector<std::filesystem::path>> answer;
    dialogs->pick_files(
        platform::FileDialogOptions{
            .title = std::string(kPickFilesTitle), .starting_folder = {}, .filters = {}, .suggested_name = {}},
        answer.sender());
    auto receiving = answer.received();
    auto picked = co_await std::move(receiving);
    if (!picked) co_return refused(kPickerIncomplete);
    // Cancelling is a success with an empty list, so the window has no error to show.
    if (picked->empty()) co_return std::vector<ChatAttachmentShape>{};  // cancelled
    chosen = std::move(*picked);
  } else {
    // The answer has two layers here: no outer value means the picker failed, an empty inner one
    // means the user cancelled.
    platform::DialogAnswer<std::optional<platform::PickedLocation>> answer;
    dialogs->pick_folder_location(
        platform::FileDialogOptions{
            .title = std::string(kPickFolderTitle), .starting_folder = {}, .filters = {}, .suggested_name = {}},
        answer.sender());
    auto receiving = answer.received();
    auto picked = co_await std::move(receiving);
    if (!picked) co_return refused(kPickerIncomplete);
    if (!*picked) co_return std::vector<ChatAttachmentShape>{};  // cancelled
    // A location without a local path stays empty and is refused below.
    chosen.push_back((*picked)->path.value_or(std::filesystem::path()));
    mode = chat::FolderMode::Folder;
  }
  // The callee takes plain references. They stay valid because the shared pointers are parameters
  // of this coroutine, which lives until the await is over.
  auto staging = stage_picked_paths(*session, *chat, *pool, request.thread_id, std::move(chosen), mode);
  co_return co_await std::move(staging);
}

boost::asio::awaitable<std::expected<ChatAttachmentShape, domain::CommandFailure>> stage_chat_blob_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    std::shared_ptr<core::BlockingPool> pool, StageChatBlobRequest request) {
  if (request.schema_version != 1) co_return refused(kChatNewerSchema);
  if (request.thread_id.is_nil()) co_return refused(kAttachThreadInvalid);
  auto beginning = begin_attachment_effect(*session);
  auto entitlement = co_await std::move(beginning);
  if (!entitlement) co_return std::unexpected(std::move(entitlement.error()));
  auto checking = check_attachment_thread(*chat, request.thread_id);
  if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));
  auto sweeping = sweep_stale_attachments(*chat, *pool);
  co_await std::move(sweeping);
  if (!chat->attachments()) co_return refused(kBlobUnfinished);
  // The content is decoded and checked by the store, on the blocking pool.
  auto job = [store = *chat->attachments(), owner = entitlement->owner, request = std::move(request)] {
    return store.stage_blob(owner, request.thread_id, request.display_name, request.mime_type, request.data_base64);
  };
  auto staging = core::run_blocking(*pool, std::move(job));
  auto staged = co_await std::move(staging);
  if (!staged) co_return refused(kBlobUnfinished);
  if (!*staged) co_return refused(chat::attachment_command_error(staged->error()));
  co_return attachment_shape(std::move(**staged));
}

boost::asio::awaitable<ChatAttachmentsReply> stage_dropped_chat_attachments_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    std::shared_ptr<core::BlockingPool> pool, std::shared_ptr<chat::NativeFileDrop> drops,
    StageDroppedChatAttachmentsRequest request) {
  if (request.schema_version != 1) co_return refused(kChatNewerSchema);
  if (request.thread_id.is_nil()) co_return refused(kAttachThreadInvalid);
  // Accepts 1 to 16 paths. The shape is settled before an effect is begun, so a bad request never
  // touches the session.
  if (request.paths.empty() || request.paths.size() > kMaxDropPaths) co_return refused(kDropShape);
  std::vector<std::filesystem::path> requested;
  requested.reserve(request.paths.size());
  for (const std::string& path : request.paths) {
    if (path.empty() || path.size() > kMaxDropPathBytes) co_return refused(kDropShape);
    requested.emplace_back(path);
  }
  auto beginning = begin_attachment_effect(*session);
  auto entitlement = co_await std::move(beginning);
  if (!entitlement) co_return std::unexpected(std::move(entitlement.error()));
  auto checking = check_attachment_thread(*chat, request.thread_id);
  if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));

  // Only paths the user really dropped in the last 30 seconds are taken;
  // a drop still on its way is waited for, on its announcement.
  const core::Clock& clock = chat->clock();
  // Fixed once, outside the loop, so unrelated drops cannot stretch the wait. Starting at 1,000 ms
  // the deadline is 1,250 ms; if another drop wakes the loop at 1,100 ms, only 150 ms remain.
  const core::SteadyTime deadline = clock.now_monotonic() + kDropHandOver;
  std::optional<std::vector<std::filesystem::path>> taken;
  while (true) {
    // The count must be read before take. If it reads 4 and the awaited drop is recorded as the
    // fifth just after take fails, waiting for a drop after 4 still notices it; a count read later
    // would include that drop and the wait would miss it.
    const std::uint64_t seen = drops->drops();
    taken = drops->take(requested);
    if (taken) break;
    auto waiting = core::with_deadline(clock, deadline, drops->recorded_after(seen));
    if (!co_await std::move(waiting)) co_return refused(kDropExpired);
  }

  auto sweeping = sweep_stale_attachments(*chat, *pool);
  co_await std::move(sweeping);
  if (!chat->attachments()) co_return refused(kStagingUnfinished);
  // Stages the paths that take returned from the recorded drop, not the strings the window sent.
  auto job = [store = *chat->attachments(), owner = entitlement->owner, thread_id = request.thread_id,
              paths = std::move(*taken)] { return store.stage_dropped(owner, thread_id, paths); };
  auto staging = core::run_blocking(*pool, std::move(job));
  auto staged = co_await std::move(staging);
  co_return staged_reply(std::move(staged), kStagingUnfinished);
}

boost::asio::awaitable<std::expected<void, domain::CommandFailure>> release_chat_attachment_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    std::shared_ptr<core::BlockingPool> pool, ReleaseChatAttachmentRequest request) {
  if (request.schema_version != 1) co_return refused(kChatNewerSchema);
  if (request.thread_id.is_nil()) co_return refused(kAttachThreadInvalid);
  if (request.resource_id.is_nil()) co_return refused(kAttachResourceInvalid);
  auto beginning = begin_attachment_effect(*session);
  auto entitlement = co_await std::move(beginning);
  if (!entitlement) co_return std::unexpected(std::move(entitlement.error()));
  if (!chat->attachments()) co_return refused(kReleaseUnfinished);
  // The chat is not looked up here. Owner, thread and resource ids go to the store together, and
  // its answer decides the outcome.
  auto job = [store = *chat->attachments(), owner = entitlement->owner, thread_id = request.thread_id,
              resource_id = request.resource_id] { return store.release(owner, thread_id, resource_id); };
  auto releasing = core::run_blocking(*pool, std::move(job));
  auto released = co_await std::move(releasing);
  // An unfinished job gets the general message; a refusal by the store keeps its own error.
  if (!released) co_return refused(kReleaseUnfinished);
  if (!*released) co_return refused(chat::attachment_command_error(released->error()));
  co_return std::expected<void, domain::CommandFailure>{};
}

}  // namespace vz::chat_commands
