/*
 * Searches stored chats one bounded page at a time and returns the hits with a cursor for the next
 * page. A request is validated, then one transaction checks the archive version and the profile
 * and runs the scan. Each row meets cheap tests first, its size and a look for a term in the raw
 * payload, and only then JSON parsing and matching. ScanState carries the position from row to row
 * while the page gathers the result. A cancel flag found set turns the answer into an empty
 * cancelled page.
 */
#include "persistence/history/transcript_search.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "persistence/agent_rows/agent_rows.hpp"
#include "persistence/chat/chat_store_queries.hpp"
#include "persistence/chat/chat_tables.hpp"
#include "persistence/history/transcript_match.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

namespace {

namespace codec = core::codec;

// Newest first; chats of one time in ascending byte order of their id, so
// that the cursor resumes strictly after the last chat examined. A chat over
// the per-chat bound comes without its payload.
constexpr std::string_view kScanChats =
    "SELECT id, length(payload), CASE WHEN length(payload) <= ?4 THEN payload ELSE NULL END, updated_at_unix_ms "
    "FROM chat_threads WHERE profile_id IS ?1 AND (?2 IS NULL OR updated_at_unix_ms < ?2 OR "
    "(updated_at_unix_ms = ?2 AND id > ?3)) AND length(CAST(id AS BLOB)) BETWEEN 1 AND 100 "
    "ORDER BY updated_at_unix_ms DESC, id LIMIT 65";

constexpr auto kSearchRequest = codec::record<TranscriptSearchRequest>(
    "TranscriptSearchRequest",
    codec::field("supportedSchemaVersion", &TranscriptSearchRequest::supported_schema_version),
    codec::field("requestId", &TranscriptSearchRequest::request_id),
    codec::field("profileId", &TranscriptSearchRequest::profile_id),
    codec::field("query", &TranscriptSearchRequest::query), codec::field("afterId", &TranscriptSearchRequest::after_id),
    codec::field("limit", &TranscriptSearchRequest::limit));

constexpr auto kSearchHit = codec::record<TranscriptSearchHit>(
    "TranscriptSearchHit", codec::field("id", &TranscriptSearchHit::id),
    codec::field("profileId", &TranscriptSearchHit::profile_id), codec::field("title", &TranscriptSearchHit::title),
    codec::field("snippet", &TranscriptSearchHit::snippet));

constexpr auto kSearchPage = codec::record<TranscriptSearchPage>(
    "TranscriptSearchPage", codec::field("results", &TranscriptSearchPage::results, codec::array_of(kSearchHit)),
    codec::field("nextCursor", &TranscriptSearchPage::next_cursor),
    codec::field("cancelled", &TranscriptSearchPage::cancelled),
    codec::field("omittedOversized", &TranscriptSearchPage::omitted_oversized));

AppError request_invalid() { return AppError::invalid_request("The transcript search request is invalid."); }
AppError cursor_invalid() { return AppError::invalid_request("The transcript search cursor is invalid."); }

// Starts from a fresh page, so hits already found are dropped and no cursor from the cut-short
// scan is handed out.
TranscriptSearchPage cancelled_page() {
  TranscriptSearchPage page;
  page.cancelled = true;
  return page;
}

// Bytes are compared first, so characters are counted only in text of bounded length. Refusing
// control characters matters to the payload look, whose needles escape just quotes and
// backslashes. Refusing blank text ensures at least one term, without which nothing matches.
bool query_valid(std::string_view query) {
  if (query.size() > kSearchQueryMaxBytes || core::scalar_count(query) > kSearchQueryMaxChars) return false;
  return !core::has_control(query) && !core::trim_white_space(query).empty();
}

// Time 1750000000000 and id ab give 1750000000000:ab. The id is the row's own text, canonical or
// not, so SQL compares it as stored.
std::string cursor_of(std::int64_t updated_at_unix_ms, std::string_view id) {
  return std::to_string(updated_at_unix_ms) + ":" + std::string(id);
}

// Where one page stands: the cursor of the last row examined and the one
// before it, the payload bytes counted and the rows seen.
struct ScanState {
  // Starts as the request's own cursor and moves with each row whose id and time can be read.
  std::optional<std::string> current;
  std::optional<std::string> previous;
  std::int64_t bytes = 0;
  std::int64_t row = 0;
};

// The row's chat, when it reads as this row's chat of this scope.
std::optional<domain::ChatThread> read_scanned_chat(std::string_view payload, const core::Uuid& id,
                                                    std::int64_t updated_at_unix_ms,
                                                    const std::optional<core::Uuid>& profile_id) {
  // The id, time and profile inside the payload must agree with the row's columns; a chat that
  // fails this, or does not parse, is passed over without failing the page.
  auto thread = domain::parse_chat_thread_json(payload, {.max_bytes = static_cast<std::size_t>(kSearchThreadMaxBytes)});
  if (!thread || thread->id != id || thread->updated_at_unix_ms != updated_at_unix_ms ||
      thread->profile_id != profile_id || !thread->validate_scoped()) {
    return std::nullopt;
  }
  return std::move(*thread);
}

enum class RowOutcome : std::uint8_t { Next, StopBefore };

// One row of the scan: moves the cursor, counts the bytes and adds the
// chat's hit to the page.
RowOutcome scan_row(Statement& row, const TranscriptSearchRequest& request, const SearchTerms& terms,
                    const std::atomic<bool>& cancel, ScanState& state, TranscriptSearchPage& page) {
  auto id_text = row.column_text(0);
  auto updated_at = row.column_int64(3);
  if (!id_text || !updated_at) return RowOutcome::Next;
  // Must run before current is replaced. With rows A, B and C, reading C leaves previous at B; if
  // C overruns the byte bound, the next page resumes after B and so begins with C.
  state.previous = std::move(state.current);
  state.current = cursor_of(*updated_at, *id_text);
  ++page.rows_examined;
  // The cursor has already moved, so a row skipped from here on is not met again on the next page.
  const std::optional<core::Uuid> id = canonical_chat_id(*id_text);
  if (!id) return RowOutcome::Next;
  auto length = row.column_int64(1);
  if (!length || *length < 0) return RowOutcome::Next;
  if (*length > kSearchThreadMaxBytes) {
    ++page.omitted_oversized;
    return RowOutcome::Next;
  }
  // Added before the test: if the bound were 100 with 90 counted, a row of 20 would make 110 and
  // stop the page, while bytes_examined stayed at 90.
  state.bytes += *length;
  if (state.bytes > kSearchPageBytes) return RowOutcome::StopBefore;
  page.bytes_examined += *length;
  if (row.column_is_null(2)) return RowOutcome::Next;
  auto payload = row.column_bytes_as_text(2);
  // Passing means just that a term may occur somewhere in the JSON, a key or tool result included;
  // match_thread decides on messages and title.
  if (!payload || !payload_may_match(*payload, terms)) return RowOutcome::Next;
  std::optional<domain::ChatThread> thread = read_scanned_chat(*payload, *id, *updated_at, request.profile_id);
  if (!thread) return RowOutcome::Next;
  // Plugin and outside-service tool results are never searched.
  thread->redact_plugin_results();
  if (auto hit = match_thread(*thread, terms, cancel)) page.results.push_back(std::move(*hit));
  return RowOutcome::Next;
}

}  // namespace

VZ_DESCRIBE(kSearchRequest)

std::expected<TranscriptSearchRequest, core::JsonError> read_transcript_search_request(const core::Json& value,
                                                                                       const std::string& path) {
  return kSearchRequest.read(value, path);
}

DbResult<void> validate(const TranscriptSearchRequest& request) {
  if (request.supported_schema_version != 1) return std::unexpected(AppError::unsupported_schema());
  const bool cursor_size_valid =
      !request.after_id || (!request.after_id->empty() && request.after_id->size() <= kSearchCursorMaxBytes);
  // A nil profile id is refused, whereas an absent one is valid and selects chats stored without a
  // profile.
  if (request.request_id.is_nil() || (request.profile_id && request.profile_id->is_nil()) || !cursor_size_valid ||
      request.limit < 1 || request.limit > kSearchMaxLimit || !query_valid(request.query)) {
    return std::unexpected(request_invalid());
  }
  VZ_TRY(search_cursor(request.after_id));
  return {};
}

DbResult<std::optional<SearchCursor>> search_cursor(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view cursor = *text;
  // The first colon divides, so an id may itself hold colons: 5:a:b gives time 5 and id a:b.
  const std::size_t colon = cursor.find(':');
  if (colon == std::string_view::npos) return std::unexpected(cursor_invalid());
  std::string_view number = cursor.substr(0, colon);
  const std::string_view id = cursor.substr(colon + 1);
  if (id.empty() || id.size() > kSearchCursorIdMaxBytes) return std::unexpected(cursor_invalid());
  // An optional sign, then digits only.
  const bool negative = !number.empty() && number.front() == '-';
  // from_chars accepts no sign for an unsigned value, so one is cut off here; a second, as in --5,
  // fails the digit test.
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) number.remove_prefix(1);
  if (number.empty() || !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(cursor_invalid());
  }
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), magnitude);
  constexpr auto kMaxMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further: -9223372036854775808 is accepted, 9223372036854775808
  // is not. A number too large for 64 bits comes back as an error from from_chars.
  if (error != std::errc() || end != number.data() + number.size() || magnitude > kMaxMagnitude + (negative ? 1 : 0)) {
    return std::unexpected(cursor_invalid());
  }
  // Negating while unsigned avoids signed overflow at the lowest value: 0 - 2^63 wraps to 2^63,
  // which converts to the int64 minimum.
  const std::int64_t value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return SearchCursor{value, id};
}

core::Json to_json(const TranscriptSearchPage& page) { return kSearchPage.write(page); }

VZ_DESCRIBE(kSearchPage)

DbResult<TranscriptSearchPage> search_connection(Connection& reader, const TranscriptSearchRequest& request,
                                                 const std::atomic<bool>& cancel) {
  const SearchTerms terms = search_terms(request.query);
  const std::optional<SearchCursor> start = VZ_TRY(search_cursor(request.after_id));
  Statement rows = VZ_TRY(reader.prepare(kScanChats));
  // Without a cursor the time is bound as null, which switches off the SQL's resume condition, and
  // the id then has no effect.
  VZ_TRY(rows.bind_all(request.profile_id, start ? std::optional(start->updated_at_unix_ms) : std::nullopt,
                       start ? start->id : std::string_view(), kSearchThreadMaxBytes));
  TranscriptSearchPage page;
  ScanState state{.current = request.after_id, .previous = {}, .bytes = 0, .row = 0};
  bool stopped = false;
  for (; !stopped && VZ_TRY(rows.step()); ++state.row) {
    if (cancel.load()) return cancelled_page();
    // Tested with a further row in hand, so a cursor is given only when rows remain. If the last
    // row brings the final hit allowed by the limit, step() ends the loop and next_cursor stays
    // unset.
    if (state.row >= kSearchRowsExamined || state.bytes >= kSearchPageBytes || page.results.size() >= request.limit) {
      page.next_cursor = state.current;
      break;
    }
    switch (scan_row(rows, request, terms, cancel, state, page)) {
      case RowOutcome::Next:
        break;
      case RowOutcome::StopBefore:
        // This row is the first one the next page examines.
        page.next_cursor = state.previous;
        stopped = true;
        break;
    }
  }
  // The flag may have been set during the last row, where match_thread then reports no hit;
  // without this look a partial page would pass as complete.
  if (cancel.load()) return cancelled_page();
  return page;
}

DbResult<TranscriptSearchPage> search_transcripts(const Database& database, const TranscriptSearchRequest& request,
                                                  const std::atomic<bool>& cancel) {
  VZ_TRY(validate(request));
  if (cancel.load()) return cancelled_page();
  ConnectionGuard reader = VZ_TRY(database.read_lock());
  if (cancel.load()) return cancelled_page();
  // One read transaction: the page sees the committed state at its start.
  Transaction transaction = VZ_TRY(Transaction::begin(*reader, TransactionKind::Deferred));
  if (VZ_TRY(chat_archive_schema_version(*reader)) >= 2) return std::unexpected(AppError::unsupported_schema());
  if (request.profile_id) VZ_TRY(require_valid_agent_profile(*reader, *request.profile_id));
  TranscriptSearchPage page = VZ_TRY(search_connection(*reader, request, cancel));
  VZ_TRY(transaction.commit());
  return page;
}

// Parameters are taken by value because the coroutine's frame must own them past a suspension,
// when a caller's references could dangle.
boost::asio::awaitable<DbResult<TranscriptSearchPage>> search_transcripts(PersistenceService service,
                                                                          TranscriptSearchRequest request,
                                                                          SearchCancelFlag cancel) {
  // Refuses a bad request before any work is handed to the service; the body validates again,
  // since the other overload can be called directly.
  if (auto valid = validate(request); !valid) co_return std::unexpected(std::move(valid.error()));
  auto body = [request = std::move(request), cancel = std::move(cancel)](const Database& database) {
    return search_transcripts(database, request, *cancel);
  };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
