/*
 * Runs transcript searches and cancels them, both through a TranscriptSearchService that the
 * caller shares between the two. A search needs only a schema check before the whole request is
 * handed over. Cancelling passes the schema, the identifiers and the session's effect in that
 * order, so a refused request neither starts the scheduler nor reaches a running search.
 */
#include "chat/commands/transcript_search_commands.hpp"

#include <utility>

#include "account/session/entitled_command.hpp"
#include "chat/commands/chat_command_support.hpp"
#include "domain/command_error_mapping.hpp"
#include "libs/core/json/json_codec.hpp"
#include "persistence/history/transcript_search_service.hpp"
#include "platform/routines/routine_scheduler_start.hpp"

namespace vz::chat_commands {
namespace {

namespace codec = core::codec;

// Also read as an array of its values in this order.
constexpr auto kCancelSearchRequest = codec::record<CancelTranscriptSearchRequest>(
    "CancelTranscriptSearchRequest", {.positional = codec::Positional::Allowed, .positional_minimum = 2},
    codec::field("supportedSchemaVersion", &CancelTranscriptSearchRequest::supported_schema_version),
    codec::field("requestId", &CancelTranscriptSearchRequest::request_id),
    codec::field("profileId", &CancelTranscriptSearchRequest::profile_id));

constexpr domain::CommandError kSearchIdInvalid{"invalid_request", "The search identifier is invalid."};

}  // namespace

VZ_DESCRIBE(kCancelSearchRequest)

std::expected<CancelTranscriptSearchRequest, core::JsonError> read_cancel_transcript_search_request(
    const core::Json& value, const std::string& path) {
  return kCancelSearchRequest.read(value, path);
}

boost::asio::awaitable<SearchReply> search_transcripts_body(
    std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<persistence::TranscriptSearchService> searches, persistence::TranscriptSearchRequest request) {
  if (request.supported_schema_version != 1) co_return std::unexpected(domain::CommandFailure(kChatNewerSchema));
  // Moves the request into the search, so the version has to be read before this line. A cancelled
  // search still arrives as a page and not as an error.
  auto searching = searches->search(*persistence, std::move(request));
  auto page = co_await std::move(searching);
  if (!page) co_return std::unexpected(domain::CommandFailure(page.error()));
  co_return std::move(*page);
}

boost::asio::awaitable<std::expected<bool, domain::CommandFailure>> cancel_transcript_search_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::TranscriptSearchService> searches,
    std::shared_ptr<platform::RoutineSchedulerStart> scheduler, CancelTranscriptSearchRequest request) {
  if (request.supported_schema_version != 1) co_return std::unexpected(domain::CommandFailure(kChatNewerSchema));
  // A profile id may be absent, which means the general chats, but one that is present must not be
  // nil. The test keeps a nil id from being taken for that scope.
  if (request.request_id.is_nil() || (request.profile_id && request.profile_id->is_nil())) {
    co_return std::unexpected(domain::CommandFailure(kSearchIdInvalid));
  }
  // `entitled` and `effect` are locals of the coroutine and live until it replies, so the cancel
  // below runs while the effect is still held.
  auto entitled = session->entitle();
  auto beginning = entitled.begin_effect(*session->resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  // The account is in use again: routines run (a running scheduler stays).
  scheduler->start();
  auto cancelled = searches->cancel(request.request_id, request.profile_id);
  // An error here is a failure of the command; finding no such search is a success whose value is
  // false.
  if (!cancelled) co_return std::unexpected(domain::CommandFailure(cancelled.error()));
  co_return *cancelled;
}

}  // namespace vz::chat_commands
