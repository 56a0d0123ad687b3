#pragma once

// The one reader of `chat_thread_summaries`: history rails and tab strips
// list chats from these rows without reading a transcript.
//
// A listing reads, in one read transaction on a reader, the chat archive's
// schema version, the projection version, the totals, the summary count,
// the scope's rows (newest first, at most kChatSummaryListLimit) and, when
// the limit is reached, how many rows of the scope it left out. Every row is
// checked strictly; a row that breaks a rule is left out and counted with
// the threads that have no summary, so one damaged row never hides the
// rest. Nothing is repaired here: a damaged row stays until its thread's
// next write replaces it through the triggers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_engine.hpp"
#include "domain/chat/chat_thread.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/database.hpp"

namespace vz::persistence {

class PersistenceService;

// Most summaries one listing returns.
inline constexpr std::int64_t kChatSummaryListLimit = 9'488;
// Most threads `skipped_threads` reports.
inline constexpr std::int64_t kChatSummarySkippedCap = 10'000;

// Which chats a listing covers.
struct GeneralChats {};  // neither profile nor routine
struct AgentChats {      // one Agent's chats, its routine chats included
  core::Uuid profile_id;
};
struct AllAgentChats {};  // every chat with a profile
using ChatSummaryScope = std::variant<GeneralChats, AgentChats, AllAgentChats>;

// One row as read, in column order.
struct RawChatSummaryRow {
  std::string thread_id;
  std::optional<std::string> profile_id;
  std::int64_t place_count = 0;
  std::optional<std::string> routine_id;
  std::string title;
  std::string provider;
  std::string status;
  bool has_content = false;
  std::optional<double> tab_order;
  std::optional<std::string> workspace_id;
  bool pinned = false;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t updated_at_unix_ms = 0;
};

// One checked summary.
struct ChatSummaryRecord {
  core::Uuid thread_id;  // never nil
  std::optional<core::Uuid> profile_id;
  std::optional<core::Uuid> routine_id;
  std::optional<core::Uuid> workspace_id;
  std::string title;               // 1 to 4,096 bytes, no control character
  domain::AgentEngine provider{};  // a chat engine
  domain::ChatThreadStatus status{};
  std::int64_t place_count = 0;  // 0 to 64
  bool has_content = false;
  std::optional<double> tab_order;  // finite; absent: creation order
  bool pinned = false;
  std::int64_t created_at_unix_ms = 0;  // 0 <= created <= updated
  std::int64_t updated_at_unix_ms = 0;

  friend bool operator==(const ChatSummaryRecord&, const ChatSummaryRecord&) = default;
};

struct ChatSummaryArchiveLoad {
  // The scope's summaries, newest first (ties by thread id), at most
  // kChatSummaryListLimit.
  std::vector<ChatSummaryRecord> summaries;
  // Stored threads without a usable summary: those without a summary row in
  // the whole store plus the listed rows that broke a rule; at most
  // kChatSummarySkippedCap.
  std::int64_t skipped_threads = 0;
  // Rows of the scope beyond the limit, older than every listed one, so the
  // history can say how many chats it does not show.
  std::int64_t older_threads_not_listed = 0;
  // The chat archive was written by a newer build: nothing is listed.
  bool read_only = false;
};

// Checks one row; none when it breaks a rule.
std::optional<ChatSummaryRecord> check_chat_summary_row(const RawChatSummaryRow& row);

// The listing. An Agent scope with the nil id is refused before the database
// is touched ("Agent identifiers must not be empty."). A chat archive of a
// newer build answers an empty, read-only listing. A projection version
// other than '1', a recorded total above the live limit, negative totals or
// more summaries than threads are PersistedDataInvalid. Logs
// "chat.summary_row_skipped" once when rows were left out. Blocks.
DbResult<ChatSummaryArchiveLoad> load_chat_summaries(const Database& database, const ChatSummaryScope& scope);

// The same on the blocking pool, for the general and one Agent's history.
// The workspace of a stored general chat as its summary row names it,
// without reading its transcript: Found with none when the chat has no
// workspace; Unknown when the chat has no summary row or its row breaks a
// rule (a caller then reads the chat itself).
struct ChatSummaryWorkspace {
  enum class Kind : std::uint8_t { Found, Unknown };
  Kind kind = Kind::Unknown;
  std::optional<core::Uuid> workspace_id;
};
DbResult<ChatSummaryWorkspace> load_chat_summary_workspace(const Database& database, const core::Uuid& thread_id);
boost::asio::awaitable<DbResult<ChatSummaryWorkspace>> load_chat_summary_workspace(PersistenceService service,
                                                                                   core::Uuid thread_id);

boost::asio::awaitable<DbResult<ChatSummaryArchiveLoad>> load_general_chat_summaries(PersistenceService service);
boost::asio::awaitable<DbResult<ChatSummaryArchiveLoad>> load_agent_chat_summaries(PersistenceService service,
                                                                                   core::Uuid profile_id);
// Chooses, from a listing, the stored threads to read along with it.
using ChatThreadPick = std::function<std::vector<core::Uuid>(const ChatSummaryArchiveLoad&)>;

// What a caller read of stored threads before, by thread id.
using KnownChatThreads = std::unordered_map<core::Uuid, StoredChatThreadMark>;

struct ChatSummariesWithThreads {
  ChatSummaryArchiveLoad listing;
  // The picked threads that are stored and were read, in the order picked,
  // and the mark of each.
  std::vector<domain::ChatThread> threads;
  std::vector<StoredChatThreadMark> marks;
  // The picked threads whose rows still carry the marks the caller knew:
  // checked as a read checks them, but not read again.
  std::vector<core::Uuid> unchanged;
};

// A listing and, in the same read transaction, the threads `pick` names,
// each read and checked as load_chat_thread reads it (a thread that does
// not read fails the whole), except that one whose row still carries its
// mark in `known` is only checked. Nothing is picked from a read-only
// listing. Blocks.
DbResult<ChatSummariesWithThreads> load_chat_summaries_with_threads(const Database& database,
                                                                    const ChatSummaryScope& scope,
                                                                    const ChatThreadPick& pick,
                                                                    const KnownChatThreads& known = {});
// The same over every Agent's chats on the blocking pool, for the Agent
// rail: its summaries and the transcripts of the chats it shows.
boost::asio::awaitable<DbResult<ChatSummariesWithThreads>> load_all_agent_chat_summaries_with_threads(
    PersistenceService service, ChatThreadPick pick, KnownChatThreads known = {});

}  // namespace vz::persistence
