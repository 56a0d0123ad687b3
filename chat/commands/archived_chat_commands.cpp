/*
 * Lists archived chats and takes single entries off the shelf, either back into use or for good.
 * Restore and purge check the request first and then share finish_entry, which differs between
 * them by the finish value and by whether a scheduler is passed. That step holds an effect of the
 * session while it reads the clock, changes the database and, for a purge, sweeps attachments.
 * Listing needs no session, but uses the same clock check. The mention lookup built here also
 * serves the deletion of a whole Agent.
 */
#include "chat/commands/archived_chat_commands.hpp"

#include <algorithm>
#include <utility>

#include "account/session/entitled_command.hpp"
#include "chat/attachments/chat_attachment_store.hpp"
#include "chat/commands/chat_command_support.hpp"
#include "domain/command_error_mapping.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/json_codec.hpp"
#include "persistence/chat/chat_shelf.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "platform/routines/routine_scheduler_start.hpp"

namespace vz::chat_commands {
namespace {

namespace codec = core::codec;

constexpr auto kListArchivedRequest = codec::record<ListArchivedChatsRequest>(
    "ListArchivedChatsRequest",
    codec::field("supportedSchemaVersion", &ListArchivedChatsRequest::supported_schema_version),
    codec::field("profileId", &ListArchivedChatsRequest::profile_id));

// Also read as an array of its values in this order.
constexpr auto kMutationRequest = codec::record<ArchivedChatMutationRequest>(
    "ArchivedChatMutationRequest", {.positional = codec::Positional::Allowed, .positional_minimum = 4},
    codec::field("supportedSchemaVersion", &ArchivedChatMutationRequest::supported_schema_version),
    codec::field("profileId", &ArchivedChatMutationRequest::profile_id),
    codec::field("threadId", &ArchivedChatMutationRequest::thread_id),
    codec::field("expectedRevision", &ArchivedChatMutationRequest::expected_revision),
    codec::field("confirmedByBuilder", &ArchivedChatMutationRequest::confirmed_by_builder).defaulted());

// This error and the two below share one code, so the message is what tells them apart.
constexpr domain::CommandError kPurgeNotConfirmed{"invalid_request", "Permanent deletion requires confirmation."};
constexpr domain::CommandError kArchiveClockUnavailable{"invalid_request", "The system clock is unavailable."};
// Answered when the database call worked but took no entry off the shelf, as opposed to a database
// error.
constexpr domain::CommandError kArchivedChatGone{"invalid_request", "That archived chat changed or expired."};

// The exact length of a revision; shorter and longer text is refused alike.
constexpr std::size_t kShelfRevisionChars = 64;

// Accepts lower-case hex digits and nothing else, so 64 characters with a single "A" among them
// fail. This checks the form alone: the value itself goes to finish_archived_chat along with the
// ids.
bool is_shelf_revision(std::string_view revision) {
  return revision.size() == kShelfRevisionChars &&
         std::ranges::all_of(revision, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Schema first, then the thread id and the revision's form.
std::optional<domain::CommandFailure> mutation_refusal(const ArchivedChatMutationRequest& request) {
  // A request with schema version 2 and a nil thread id gets the newer-schema answer, because the
  // fields of an unknown version aren't judged.
  if (request.supported_schema_version != 1) return kChatNewerSchema;
  if (request.thread_id.is_nil() || !is_shelf_revision(request.expected_revision)) return kChatMutationInvalid;
  return std::nullopt;
}

// The application clock in milliseconds, or none before the Unix epoch.
std::optional<std::int64_t> archive_clock_now(const core::Clock& clock) {
  const std::int64_t now = clock.now_unix_ms();
  // Zero is accepted, being the epoch itself; -1 is not.
  if (now < 0) return std::nullopt;
  return now;
}

// Takes the entry off the shelf as an effect of the signed-in session; the
// purge also sweeps the chat's attachments before the effect ends.
boost::asio::awaitable<ArchiveDone> finish_entry(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<chat::ChatAttachmentStore> attachments, std::shared_ptr<core::BlockingPool> pool,
    std::shared_ptr<const core::Clock> clock, ArchivedChatMutationRequest request, persistence::FinishArchived finish,
    std::shared_ptr<platform::RoutineSchedulerStart> scheduler) {
  // Everything that changes state comes after the effect has begun, and the effect is held until
  // this coroutine returns.
  auto entitled = session->entitle();
  auto beginning = entitled.begin_effect(*session->resources);
  auto effect = co_await std::move(beginning);
  // A session that can't begin the effect ends the command before the scheduler or the database is
  // touched.
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  // The account is in use again: routines run (a running scheduler stays).
  if (scheduler) scheduler->start();
  // Read after the wait for the effect, so time spent waiting doesn't make it stale. The scheduler
  // has been started by now and stays so even if the clock or the database then fails.
  const std::optional<std::int64_t> now = archive_clock_now(*clock);
  if (!now) co_return std::unexpected(domain::CommandFailure(kArchiveClockUnavailable));
  // The revision is moved out of the request here, while the thread id is passed without a move
  // because the sweep below needs it again.
  auto finishing = persistence::finish_archived_chat(*persistence, request.thread_id, request.profile_id,
                                                     std::move(request.expected_revision), *now, finish);
  auto finished = co_await std::move(finishing);
  // Two layers are unwrapped in order: the outer one says whether the database call worked, the
  // inner one whether an entry was finished. Testing the inner one first would dereference a
  // failed result.
  if (!finished) co_return std::unexpected(domain::CommandFailure(finished.error()));
  if (!*finished) co_return std::unexpected(domain::CommandFailure(kArchivedChatGone));
  // A restored chat goes on using its attachments, so the sweep belongs to the purge alone.
  if (finish == persistence::FinishArchived::Purge) {
    // The chat is in neither table now, so the snapshots it sent go at
    // once; the sweep's own failures never change the answer.
    auto sweeping = attachments->sweep(*pool, stored_chat_mentions(*persistence), request.thread_id);
    co_await std::move(sweeping);
  }
  co_return ArchiveDone();
}

}  // namespace

// Builds the callback that tells an attachment sweep whether a stored chat still refers to an
// attachment. It takes the service by value and moves it into the closure, so the callback may
// outlive the call that made it.
std::function<std::optional<bool>(core::Uuid thread, core::Uuid id)> stored_chat_mentions(
    persistence::PersistenceService persistence) {
  return [persistence = std::move(persistence)](core::Uuid thread, core::Uuid id) -> std::optional<bool> {
    auto referenced = persistence::chat_attachment_referenced(persistence, thread, id);
    // A lookup that failed gives nullopt, not false. Reporting false would claim that nothing
    // refers to the attachment when that isn't known.
    if (!referenced) return std::nullopt;
    return *referenced;
  };
}

VZ_DESCRIBE(kListArchivedRequest)
VZ_DESCRIBE(kMutationRequest)

std::expected<ListArchivedChatsRequest, core::JsonError> read_list_archived_chats_request(const core::Json& value,
                                                                                          const std::string& path) {
  return kListArchivedRequest.read(value, path);
}

// In array form four values are enough, because the fifth, confirmedByBuilder, has a default. A
// restore can leave it out; a purge needs it to be true.
std::expected<ArchivedChatMutationRequest, core::JsonError> read_archived_chat_mutation_request(
    const core::Json& value, const std::string& path) {
  return kMutationRequest.read(value, path);
}

// Works without a session effect because it changes nothing. The current time goes into the query,
// so the listing depends on the clock and is refused when the clock can't be used.
boost::asio::awaitable<ArchiveReply> list_archived_chats_body(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<const core::Clock> clock,
    ListArchivedChatsRequest request) {
  if (request.supported_schema_version != 1) co_return std::unexpected(domain::CommandFailure(kChatNewerSchema));
  const std::optional<std::int64_t> now = archive_clock_now(*clock);
  if (!now) co_return std::unexpected(domain::CommandFailure(kArchiveClockUnavailable));
  auto listing = persistence::list_archived_chats(*persistence, request.profile_id, *now);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(domain::CommandFailure(listed.error()));
  // Hands on the entries alone, moved out of the result to avoid copying the list.
  co_return std::move(listed->entries);
}

// Doesn't look at confirmed_by_builder, since restoring destroys nothing. The attachments and the
// pool are passed along because finish_entry takes them for both outcomes, though a restore leaves
// them unused.
boost::asio::awaitable<ArchiveDone> restore_archived_chat_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<chat::ChatAttachmentStore> attachments, std::shared_ptr<core::BlockingPool> pool,
    std::shared_ptr<const core::Clock> clock, std::shared_ptr<platform::RoutineSchedulerStart> scheduler,
    ArchivedChatMutationRequest request) {
  // The checks have to come before the call below, which moves the request away.
  if (auto refused = mutation_refusal(request)) co_return std::unexpected(std::move(*refused));
  auto restoring =
      finish_entry(std::move(session), std::move(persistence), std::move(attachments), std::move(pool),
                   std::move(clock), std::move(request), persistence::FinishArchived::Restore, std::move(scheduler));
  co_return co_await std::move(restoring);
}

// Differs from restoring in two ways: it demands the builder's confirmation, and it has no
// scheduler parameter.
boost::asio::awaitable<ArchiveDone> purge_archived_chat_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<chat::ChatAttachmentStore> attachments, std::shared_ptr<core::BlockingPool> pool,
    std::shared_ptr<const core::Clock> clock, ArchivedChatMutationRequest request) {
  if (auto refused = mutation_refusal(request)) co_return std::unexpected(std::move(*refused));
  // Comes after the form checks, so an unconfirmed request with a malformed revision is told about
  // the revision problem first.
  if (!request.confirmed_by_builder) co_return std::unexpected(domain::CommandFailure(kPurgeNotConfirmed));
  // The null scheduler makes finish_entry skip the start, so purging a chat doesn't set routines
  // running.
  auto purging = finish_entry(std::move(session), std::move(persistence), std::move(attachments), std::move(pool),
                              std::move(clock), std::move(request), persistence::FinishArchived::Purge, nullptr);
  co_return co_await std::move(purging);
}

}  // namespace vz::chat_commands
