/*
 * Lists chats from their summary rows: SQL selects a scope's rows, each is read into one reused
 * raw row, checked, and turned into a typed record or counted as bad. The schema version,
 * projection version and totals are checked first, because the rows mean nothing when those do not
 * hold. The listing, the count of older rows and any picked threads are read in one transaction,
 * so they describe the same state of the database. The coroutines at the end hand the same
 * blocking functions to PersistenceService.
 */
#include "persistence/chat/chat_summary_listing.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "domain/chat/chat_run_mode.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "persistence/chat/chat_store_queries.hpp"
#include "persistence/chat/chat_tables.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

namespace {

// The column order is a contract with read_summary_row, which reads by index from 0 (thread_id) to
// 12 (updated_at_unix_ms). A column added or moved here needs the same change there.
constexpr std::string_view kSummaryColumns =
    "SELECT thread_id, profile_id, place_count, routine_id, title, provider, status, has_content, tab_order, "
    "workspace_id, pinned, created_at_unix_ms, updated_at_unix_ms FROM chat_thread_summaries ";
// count_older_rows spells this order out again as a condition, so the two must change together.
// The text stops at LIMIT because the parameter's number depends on the scope.
constexpr std::string_view kSummaryOrder = " ORDER BY updated_at_unix_ms DESC, thread_id LIMIT ";

// Counted in bytes, not characters, so a title beyond ASCII reaches the limit with fewer
// characters.
constexpr std::size_t kMaxSummaryTitleBytes = 4'096;
constexpr std::int64_t kMaxSummaryPlaces = 64;

// The scope's condition and the number of its first free parameter.
struct ScopeCondition {
  // Points at a string literal, so it stays valid after scope_condition returns.
  std::string_view where;
  // It is 2 when ?1 holds the Agent's id and 1 otherwise. count_older_rows also uses the number
  // after it.
  int limit_parameter;
};

// A row with a routine but no profile matches none of the three conditions, so a listing does not
// read it. The rule against it in checked_summary matters to the callers that pass a row in by
// other ways.
ScopeCondition scope_condition(const ChatSummaryScope& scope) {
  if (std::holds_alternative<GeneralChats>(scope)) return {"WHERE profile_id IS NULL AND routine_id IS NULL", 1};
  if (std::holds_alternative<AgentChats>(scope)) return {"WHERE profile_id = ?1", 2};
  return {"WHERE profile_id IS NOT NULL", 1};
}

// Must agree with scope_condition: only the AgentChats condition contains ?1, so the other scopes
// bind nothing and succeed.
DbResult<void> bind_scope(Statement& statement, const ChatSummaryScope& scope) {
  if (const auto* agent = std::get_if<AgentChats>(&scope)) return statement.bind(1, agent->profile_id);
  return {};
}

DbResult<void> require_built_projection(Connection& reader) {
  Statement query =
      VZ_TRY(reader.prepare("SELECT value FROM chat_archive_metadata WHERE key = 'summary_projection_version'"));
  // The order of the tests matters: the column is looked at only once a row exists, and read as
  // text only once its type is known to be text. A missing key, another type and another value all
  // end in the same error.
  if (!VZ_TRY(query.step()) || query.column_type(0) != ColumnType::Text || VZ_TRY(query.column_text(0)) != "1") {
    return std::unexpected(AppError::persisted_data_invalid());
  }
  return {};
}

// An optional text column copied into `out`, reusing its storage.
DbResult<void> read_optional_text(const Statement& query, int column, std::optional<std::string>& out) {
  const std::optional<std::string_view> text = VZ_TRY(query.column_optional_text_view(column));
  if (!text) {
    // The row is reused, so a NULL has to clear what the row before left here. Otherwise a general
    // chat could inherit the profile id of an earlier row.
    out.reset();
  } else if (out) {
    out->assign(*text);
  } else {
    out.emplace(*text);
  }
  return {};
}

// Reads the current row into `row`, reusing it (and the storage of its
// texts) from row to row.
DbResult<void> read_summary_row(const Statement& query, RawChatSummaryRow& row) {
  row.thread_id.assign(VZ_TRY(query.column_text_view(0)));
  VZ_TRY(read_optional_text(query, 1, row.profile_id));
  row.place_count = VZ_TRY(query.column_int64(2));
  VZ_TRY(read_optional_text(query, 3, row.routine_id));
  // read_scope_rows has moved the previous title out by now. Assigning to a moved-from string is
  // valid and gives it a fresh value.
  row.title.assign(VZ_TRY(query.column_text_view(4)));
  row.provider.assign(VZ_TRY(query.column_text_view(5)));
  row.status.assign(VZ_TRY(query.column_text_view(6)));
  row.has_content = VZ_TRY(query.column_int64(7)) != 0;
  // Cleared first because the NULL case assigns nothing, which would leave the tab order of the
  // row before.
  row.tab_order.reset();
  if (!query.column_is_null(8)) row.tab_order = VZ_TRY(query.column_double(8));
  VZ_TRY(read_optional_text(query, 9, row.workspace_id));
  row.pinned = VZ_TRY(query.column_int64(10)) != 0;
  row.created_at_unix_ms = VZ_TRY(query.column_int64(11));
  row.updated_at_unix_ms = VZ_TRY(query.column_int64(12));
  return {};
}

// An optional id column: absent stays absent, present must be canonical.
bool read_optional_id(const std::optional<std::string>& text, std::optional<core::Uuid>& out) {
  // Leaves `out` as it is, which is empty in the fresh record that checked_summary passes.
  if (!text) return true;
  // A present but unreadable id empties `out` and returns false, so the caller refuses the row
  // instead of taking the id for absent.
  out = canonical_chat_id(*text);
  return out.has_value();
}

// Compares with the names the domain gives its statuses, so the spelling lives in one place. A
// text that matches none of the four gives no status, and the row is refused.
std::optional<domain::ChatThreadStatus> summary_status(std::string_view text) {
  using domain::ChatThreadStatus;
  for (ChatThreadStatus status :
       {ChatThreadStatus::Idle, ChatThreadStatus::Running, ChatThreadStatus::Waiting, ChatThreadStatus::Error}) {
    if (domain::chat_thread_status_name(status) == text) return status;
  }
  return std::nullopt;
}

// For a title such as "Café" the loop passes three ASCII bytes, meets the first byte of the last
// letter and hands the whole title to the full checks. The answer therefore does not depend on
// where the first non-ASCII byte stands.
bool summary_title_ok(std::string_view title) {
  if (title.empty() || title.size() > kMaxSummaryTitleBytes) return false;
  // Titles are nearly always ASCII, which is valid UTF-8 and holds a control
  // character only as a byte below 0x20 or 0x7F; others take the full checks.
  for (const char c : title) {
    // Plain char may be signed. Without the cast a byte of 0x80 or more could be negative and be
    // refused as a control character.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return core::is_valid_utf8(title) && !core::has_control(title);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// The checks of one row, with its title given apart so that the listing can
// move it into the record instead of copying it.
std::optional<ChatSummaryRecord> checked_summary(const RawChatSummaryRow& row, std::string title) {
  // Only `title` holds the text here. When the listing calls, row.title has already been moved
  // from, so a check on it would see the wrong value.
  ChatSummaryRecord record;
  const std::optional<core::Uuid> thread_id = canonical_chat_id(row.thread_id);
  if (!thread_id) return std::nullopt;
  record.thread_id = *thread_id;
  if (!read_optional_id(row.profile_id, record.profile_id) || !read_optional_id(row.routine_id, record.routine_id) ||
      !read_optional_id(row.workspace_id, record.workspace_id)) {
    return std::nullopt;
  }
  // The scopes of a chat: a routine chat belongs to an Agent; workspace and
  // pin are a general chat's.
  if (record.routine_id && !record.profile_id) return std::nullopt;
  if (record.profile_id && (record.workspace_id || row.pinned)) return std::nullopt;
  if (row.place_count < 0 || row.place_count > kMaxSummaryPlaces) return std::nullopt;
  // Naming a known engine is not enough: the engine must also be one that is_chat_engine accepts.
  const std::optional<domain::AgentEngine> provider = domain::agent_engine_from_id(row.provider);
  if (!provider || !domain::is_chat_engine(*provider)) return std::nullopt;
  const std::optional<domain::ChatThreadStatus> status = summary_status(row.status);
  if (!status) return std::nullopt;
  if (!summary_title_ok(title)) return std::nullopt;
  // The two comparisons together bound both times: created at 1,000 and updated at 1,000 passes,
  // updated at 999 does not, and neither can be negative.
  if (row.created_at_unix_ms < 0 || row.updated_at_unix_ms < row.created_at_unix_ms) return std::nullopt;
  // A NaN would also make a record unequal to itself under the defaulted operator==.
  if (row.tab_order && !std::isfinite(*row.tab_order)) return std::nullopt;
  record.title = std::move(title);
  record.provider = *provider;
  record.status = *status;
  record.place_count = row.place_count;
  record.has_content = row.has_content;
  record.tab_order = row.tab_order;
  record.pinned = row.pinned;
  record.created_at_unix_ms = row.created_at_unix_ms;
  record.updated_at_unix_ms = row.updated_at_unix_ms;
  return record;
}

struct ScopeRows {
  std::vector<ChatSummaryRecord> summaries;
  // Equals summaries.size() plus bad_rows. The limit is compared with this number, because a bad
  // row uses up a place in the LIMIT too.
  std::int64_t rows_read = 0;
  std::int64_t bad_rows = 0;
  // The position of the last row read in the listing's order.
  std::int64_t last_updated_at_unix_ms = 0;
  // Kept as the raw text, so the position is known even when the last row broke a rule.
  std::string last_thread_id;
};

DbResult<ScopeRows> read_scope_rows(Connection& reader, const ChatSummaryScope& scope, std::int64_t expected_rows) {
  const ScopeCondition condition = scope_condition(scope);
  std::string sql(kSummaryColumns);
  sql += condition.where;
  sql += kSummaryOrder;
  // The finished text ends in "LIMIT ?2" for one Agent's chats and in "LIMIT ?1" for the other
  // scopes.
  sql += '?';
  sql += std::to_string(condition.limit_parameter);
  Statement query = VZ_TRY(reader.prepare(sql));
  VZ_TRY(bind_scope(query, scope));
  VZ_TRY(query.bind(condition.limit_parameter, kChatSummaryListLimit));
  ScopeRows rows;
  // The expected number counts summaries of the whole table, not of this scope, so it is only a
  // hint. The clamp keeps the reservation within the limit and stops a negative number from
  // becoming a huge unsigned one.
  rows.summaries.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(expected_rows, 0, kChatSummaryListLimit)));
  RawChatSummaryRow row;
  while (VZ_TRY(query.step())) {
    ++rows.rows_read;
    VZ_TRY(read_summary_row(query, row));
    // Recorded before the row is checked, since count_older_rows continues from the last row read,
    // good or bad.
    rows.last_updated_at_unix_ms = row.updated_at_unix_ms;
    std::optional<ChatSummaryRecord> record = checked_summary(row, std::move(row.title));
    if (record) {
      rows.summaries.push_back(std::move(*record));
    } else {
      ++rows.bad_rows;
    }
  }
  // The reused row still holds the id of the last row, because checked_summary only reads it.
  // Taking it once after the loop saves a copy for each row.
  if (rows.rows_read > 0) rows.last_thread_id = std::move(row.thread_id);
  return rows;
}

// Rows of the scope beyond the limit: those after the last row read in the
// listing's order, counted over the index range only when the limit was met.
DbResult<std::int64_t> count_older_rows(Connection& reader, const ChatSummaryScope& scope, const ScopeRows& rows) {
  // Fewer rows than the limit means that the whole scope was read, so no query is needed.
  // Comparing summaries.size() instead would miss the case where a full read contained bad rows.
  if (rows.rows_read < kChatSummaryListLimit) return 0;
  const ScopeCondition condition = scope_condition(scope);
  const std::string after = std::to_string(condition.limit_parameter);
  const std::string tie = std::to_string(condition.limit_parameter + 1);
  std::string sql = "SELECT count(*) FROM chat_thread_summaries ";
  sql += condition.where;
  // For one Agent this adds " AND (updated_at_unix_ms < ?2 OR (updated_at_unix_ms = ?2 AND
  // thread_id > ?3))". Time descends and the id ascends in the listing, hence the opposite
  // comparisons. The number in `after` appears twice but is bound once.
  for (std::string_view part :
       {std::string_view(" AND (updated_at_unix_ms < ?"), std::string_view(after),
        std::string_view(" OR (updated_at_unix_ms = ?"), std::string_view(after),
        std::string_view(" AND thread_id > ?"), std::string_view(tie), std::string_view("))")}) {
    sql += part;
  }
  Statement query = VZ_TRY(reader.prepare(sql));
  VZ_TRY(bind_scope(query, scope));
  VZ_TRY(query.bind(condition.limit_parameter, rows.last_updated_at_unix_ms));
  VZ_TRY(query.bind(condition.limit_parameter + 1, rows.last_thread_id));
  return query.single_int64();
}

DbResult<ChatSummaryArchiveLoad> list_in_transaction(Connection& reader, const ChatSummaryScope& scope) {
  ChatSummaryArchiveLoad load;
  // Comes before the other reads: from version 2 on, the projection version, totals and rows are
  // not looked at, so nothing in them can turn the read-only answer into an error.
  if (VZ_TRY(chat_archive_schema_version(reader)) >= 2) {
    load.read_only = true;
    return load;
  }
  VZ_TRY(require_built_projection(reader));
  const ChatArchiveTotals totals = VZ_TRY(chat_archive_totals(reader));
  // The total covers the whole store, so a store over the limit fails the listing of every scope.
  if (totals.payload_bytes > kChatThreadLimits.max_live_payload_bytes) {
    return std::unexpected(AppError::persisted_data_invalid());
  }
  const std::int64_t summary_rows = VZ_TRY(chat_summary_count(reader));
  // Also keeps the subtraction for skipped_threads below from going negative.
  if (summary_rows < 0 || summary_rows > totals.thread_count) {
    return std::unexpected(AppError::persisted_data_invalid());
  }
  ScopeRows rows = VZ_TRY(read_scope_rows(reader, scope, summary_rows));
  load.older_threads_not_listed = VZ_TRY(count_older_rows(reader, scope, rows));
  load.summaries = std::move(rows.summaries);
  // With 5 threads, 4 summary rows and 1 bad row read, this is 5 - 4 + 1 = 2. Threads without a
  // summary count in every scope, bad rows only in the scope that read them.
  load.skipped_threads = std::min(totals.thread_count - summary_rows + rows.bad_rows, kChatSummarySkippedCap);
  if (rows.bad_rows > 0) core::log_warn("chat.summary_row_skipped", {{"rows", rows.bad_rows}});
  return load;
}

}  // namespace

// Copies the title, since the caller keeps its row.
std::optional<ChatSummaryRecord> check_chat_summary_row(const RawChatSummaryRow& row) {
  return checked_summary(row, row.title);
}

// The nullptr becomes an empty pick, so the shared path stops after the listing and reads no
// thread.
DbResult<ChatSummaryArchiveLoad> load_chat_summaries(const Database& database, const ChatSummaryScope& scope) {
  ChatSummariesWithThreads loaded = VZ_TRY(load_chat_summaries_with_threads(database, scope, nullptr));
  return std::move(loaded.listing);
}

DbResult<ChatSummariesWithThreads> load_chat_summaries_with_threads(const Database& database,
                                                                    const ChatSummaryScope& scope,
                                                                    const ChatThreadPick& pick,
                                                                    const KnownChatThreads& known) {
  // Tested before the lock is taken, so a nil id neither waits for a reader nor opens a
  // transaction.
  if (const auto* agent = std::get_if<AgentChats>(&scope); agent != nullptr && agent->profile_id.is_nil()) {
    return std::unexpected(AppError::invalid_request("Agent identifiers must not be empty."));
  }
  // Declared before the transaction and so destroyed after it: on an early return the transaction
  // goes away while the reader is still held.
  ConnectionGuard reader = VZ_TRY(database.read_lock());
  // A deferred SQLite transaction starts at its first read and then keeps that view, so a write
  // committed between the listing and the threads is not seen by either.
  Transaction transaction = VZ_TRY(Transaction::begin(*reader, TransactionKind::Deferred));
  ChatSummariesWithThreads loaded;
  loaded.listing = VZ_TRY(list_in_transaction(*reader, scope));
  // Calling an empty std::function would throw, so it is tested first.
  if (pick && !loaded.listing.read_only) {
    // Runs while the reader and the transaction are open, so a slow pick holds both for as long as
    // it takes.
    const std::vector<core::Uuid> picked = pick(loaded.listing);
    loaded.threads.reserve(picked.size());
    loaded.marks.reserve(picked.size());
    for (const core::Uuid& id : picked) {
      // An id without a known mark passes a null pointer, which asks for a full read.
      const auto found = known.find(id);
      std::optional<MarkedChatThread> marked =
          VZ_TRY(load_marked_chat_thread_from_connection(*reader, id, found == known.end() ? nullptr : &found->second));
      // Three outcomes are told apart here: no value means the thread is not stored and is left
      // out, a mark without a thread means the row is unchanged, and anything else was read.
      if (!marked) continue;
      if (!marked->thread) {
        loaded.unchanged.push_back(id);
        continue;
      }
      loaded.threads.push_back(std::move(*marked->thread));
      // Pushed together with the thread, after both ways of skipping, so marks[i] always belongs
      // to threads[i].
      loaded.marks.push_back(marked->mark);
    }
  }
  VZ_TRY(transaction.commit());
  return loaded;
}

DbResult<ChatSummaryWorkspace> load_chat_summary_workspace(const Database& database, const core::Uuid& thread_id) {
  ConnectionGuard reader = VZ_TRY(database.read_lock());
  std::string sql(kSummaryColumns);
  sql += "WHERE thread_id = ?1";
  Statement query = VZ_TRY(reader->prepare(sql));
  VZ_TRY(query.bind(1, thread_id));
  // The default kind is Unknown, so a missing row is an answer and not an error.
  if (!VZ_TRY(query.step())) return ChatSummaryWorkspace{};
  RawChatSummaryRow row;
  VZ_TRY(read_summary_row(query, row));
  const std::optional<ChatSummaryRecord> record = checked_summary(row, row.title);
  if (!record || record->thread_id != thread_id) return ChatSummaryWorkspace{};
  // An empty workspace_id is a result here: Found with none says that the chat has no workspace,
  // which Unknown would leave open.
  return ChatSummaryWorkspace{.kind = ChatSummaryWorkspace::Kind::Found, .workspace_id = record->workspace_id};
}

// The parameters are taken by value because a coroutine may run on after its caller's arguments
// are gone. The lambda copies the id for the same reason.
boost::asio::awaitable<DbResult<ChatSummaryWorkspace>> load_chat_summary_workspace(PersistenceService service,
                                                                                   core::Uuid thread_id) {
  auto body = [thread_id](const Database& database) { return load_chat_summary_workspace(database, thread_id); };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<ChatSummaryArchiveLoad>> load_general_chat_summaries(PersistenceService service) {
  auto body = [](const Database& database) { return load_chat_summaries(database, GeneralChats{}); };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<ChatSummaryArchiveLoad>> load_agent_chat_summaries(PersistenceService service,
                                                                                   core::Uuid profile_id) {
  // Refused before service.run, so no work is queued for a nil id. The blocking function tests
  // again for those who call it directly.
  if (profile_id.is_nil()) co_return std::unexpected(AppError::invalid_request("Agent identifiers must not be empty."));
  auto body = [profile_id](const Database& database) { return load_chat_summaries(database, AgentChats{profile_id}); };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<ChatSummariesWithThreads>> load_all_agent_chat_summaries_with_threads(
    PersistenceService service, ChatThreadPick pick, KnownChatThreads known) {
  // The body owns both values, so they live as long as it does. `pick` is called wherever the body
  // runs, not in the awaiting coroutine, and must not rely on the caller's thread.
  auto body = [pick = std::move(pick), known = std::move(known)](const Database& database) {
    return load_chat_summaries_with_threads(database, AllAgentChats{}, pick, known);
  };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
