#pragma once

// Transcript search: the live chats of one scope (the general chats, or one
// standing Agent's) whose title holds the query as a phrase or every one of
// its words, or one of whose user or assistant messages holds any of its
// words, newest chat first, one bounded page at a time. Each hit carries the
// chat's id and scope, its cleaned title and a snippet around the first
// match in its newest matching message (or in the title).
//
// A page examines at most 64 chats and 16 MiB of their payloads; a chat over
// 8 MiB is never fetched, only counted as omitted. The page's cursor ("time:
// id" of the last chat examined) resumes strictly after it.
//
// A search reads on a reader connection and never writes. It checks its
// cancel flag before each row, before each message and before it returns;
// a cancelled search answers the cancelled page (empty, no cursor), never a
// partial one and never a failure.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/chat/chat_thread.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/database.hpp"

namespace vz::persistence {

class PersistenceService;

inline constexpr std::size_t kSearchQueryMaxChars = 256;
inline constexpr std::size_t kSearchQueryMaxBytes = 1'024;
inline constexpr std::size_t kSearchCursorMaxBytes = 128;
inline constexpr std::size_t kSearchCursorIdMaxBytes = 100;
inline constexpr std::uint64_t kSearchMaxLimit = 20;
inline constexpr std::int64_t kSearchRowsExamined = 64;
inline constexpr std::int64_t kSearchPageBytes = 16'777'216;
inline constexpr std::int64_t kSearchThreadMaxBytes = 8'388'608;
inline constexpr std::size_t kSnippetContextChars = 80;
inline constexpr std::size_t kSnippetWindowChars = 260;
inline constexpr std::size_t kSnippetChars = 240;
inline constexpr std::size_t kSearchTitleChars = 160;

// The window's request; the reader refuses any other key.
struct TranscriptSearchRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid request_id;                 // names the run for cancellation
  std::optional<core::Uuid> profile_id;  // the scope; none: the general chats
  std::string query;
  std::optional<std::string> after_id;  // the previous page's cursor
  std::uint64_t limit = 0;              // most hits of one page
};

VZ_DESCRIBED(TranscriptSearchRequest);

std::expected<TranscriptSearchRequest, core::JsonError> read_transcript_search_request(const core::Json& value,
                                                                                       const std::string& path);

// In this order, the first failure decides: a supported schema version
// other than 1 (UnsupportedSchema); a nil request or profile id, a cursor of
// 0 or more than 128 bytes, a limit outside 1 to 20, a query empty once
// trimmed, longer than 256 characters or 1,024 bytes or holding a control
// character ("The transcript search request is invalid."); a malformed
// cursor ("The transcript search cursor is invalid.").
DbResult<void> validate(const TranscriptSearchRequest& request);

struct SearchCursor {
  std::int64_t updated_at_unix_ms = 0;
  std::string_view id;  // a slice of the cursor text
};

// The cursor a text spells: split at its first colon, a signed 64-bit
// decimal number (an optional sign, then digits) and an id of 1 to 100
// bytes. None for no text.
DbResult<std::optional<SearchCursor>> search_cursor(const std::optional<std::string>& text);

struct TranscriptSearchHit {
  core::Uuid id;
  std::optional<core::Uuid> profile_id;
  std::string title;    // cleaned, at most 160 characters
  std::string snippet;  // cleaned, at most 240 characters

  friend bool operator==(const TranscriptSearchHit&, const TranscriptSearchHit&) = default;
};

struct TranscriptSearchPage {
  std::vector<TranscriptSearchHit> results;  // newest chat first
  std::optional<std::string> next_cursor;    // none: nothing more to examine
  bool cancelled = false;
  std::uint64_t omitted_oversized = 0;
  // What the page examined; not sent to the window.
  std::int64_t rows_examined = 0;
  std::int64_t bytes_examined = 0;
};

// {"results": [{"id", "profileId", "title", "snippet"}...], "nextCursor",
// "cancelled", "omittedOversized"}.
core::Json to_json(const TranscriptSearchPage& page);
VZ_DESCRIBED(TranscriptSearchPage);

using SearchCancelFlag = std::shared_ptr<std::atomic<bool>>;

// Keeps the characters of `text` in order, at most `max_chars` of them:
// white space becomes one plain space; other control characters and the
// bidirectional embedding, override and isolate characters are dropped.
std::string clean(std::string_view text, std::size_t max_chars);

// The hit of one chat for the lower-cased, trimmed query, or none (also
// when the flag is set).
std::optional<TranscriptSearchHit> match_thread(const domain::ChatThread& thread, std::string_view lowered_query,
                                                const std::atomic<bool>& cancel);

// The scan of one page on a reader connection, inside the caller's read
// transaction. The request is valid.
DbResult<TranscriptSearchPage> search_connection(Connection& reader, const TranscriptSearchRequest& request,
                                                 const std::atomic<bool>& cancel);

// Validates the request, then on a reader in one read transaction: a newer
// chat archive is UnsupportedSchema, an Agent scope needs its Agent ("The
// agent no longer exists."), then the scan. Blocks.
DbResult<TranscriptSearchPage> search_transcripts(const Database& database, const TranscriptSearchRequest& request,
                                                  const std::atomic<bool>& cancel);

// The same on the blocking pool, after validating on the caller's task.
boost::asio::awaitable<DbResult<TranscriptSearchPage>> search_transcripts(PersistenceService service,
                                                                          TranscriptSearchRequest request,
                                                                          SearchCancelFlag cancel);

}  // namespace vz::persistence
