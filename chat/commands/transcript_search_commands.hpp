#pragma once

// The window's transcript search commands, over the application's one
// TranscriptSearchService (persistence/history/transcript_search_service.hpp):
//
//   search_transcripts        one page of a search the window names by a
//                             request id of its own;
//   cancel_transcript_search  tells the running search of that request id
//                             and scope to stop (true), or finds none
//                             (false); the search then answers its
//                             cancelled page.
//
// Both answer the main window alone; cancelling acts as an effect of the
// signed-in session. Bodies run as tasks of the shared runtime; the scan
// runs on the blocking pool.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "account/session/signed_in_session.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/history/transcript_search.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::persistence {
class TranscriptSearchService;
}

namespace vz::platform {
class RoutineSchedulerStart;
}

namespace vz::chat_commands {

struct CancelTranscriptSearchRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid request_id;
  std::optional<core::Uuid> profile_id;  // none: the general chats
};

VZ_DESCRIBED(CancelTranscriptSearchRequest);

std::expected<CancelTranscriptSearchRequest, core::JsonError> read_cancel_transcript_search_request(
    const core::Json& value, const std::string& path);

using SearchReply = std::expected<persistence::TranscriptSearchPage, domain::CommandFailure>;

// The page: {"results", "nextCursor", "cancelled", "omittedOversized"}.
boost::asio::awaitable<SearchReply> search_transcripts_body(
    std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<persistence::TranscriptSearchService> searches, persistence::TranscriptSearchRequest request);
// true or false.
boost::asio::awaitable<std::expected<bool, domain::CommandFailure>> cancel_transcript_search_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::TranscriptSearchService> searches,
    std::shared_ptr<platform::RoutineSchedulerStart> scheduler, CancelTranscriptSearchRequest request);

}  // namespace vz::chat_commands
