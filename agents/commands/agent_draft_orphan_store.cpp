/*
 * Keeps the waiting row ids as one size-capped JSON document and reads them back without ever
 * failing towards the caller. Loading and saving share one classification step, run under the
 * writer lock inside the same transaction as the write it decides on, so the row cannot change
 * between the decision and the write. Loading sets damaged data aside, and on finding a newer
 * document raises a flag that makes later saves return false before they touch the database. Load
 * should therefore run before the first save, though the save path classifies the row again for
 * itself.
 */
#include "agents/commands/agent_draft_orphan_store.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "domain/agent/agent_draft.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/log.hpp"
#include "libs/core/try.hpp"
#include "persistence/agents/agent_documents.hpp"
#include "persistence/settings_document.hpp"
#include "persistence/transaction.hpp"

namespace vz::agent_commands {
namespace {

namespace codec = core::codec;
using persistence::AppError;
using persistence::Connection;
using persistence::DbResult;

struct OrphansDocument {
  std::uint16_t schema_version = 1;
  std::vector<std::string> row_ids;
};

constexpr auto kOrphansDocument = codec::record<OrphansDocument>(
    "agent_draft_orphans::Document", codec::field("schemaVersion", &OrphansDocument::schema_version),
    codec::field("rowIds", &OrphansDocument::row_ids, codec::array_of(codec::default_codec<std::string>(),
                                                                      kMaxStoredDraftOrphans)));

constexpr std::string_view kOrphansQuarantineReason = "invalid_agent_draft_orphans";
// 64 ids of 128 bytes, quoted and separated, and the frame around them.
constexpr std::size_t kMaxOrphansDocumentBytes = 9'216;

// Absent means there is no row, Usable a version 1 document that passed every check, and Newer a
// layout this code does not know. Damaged is the remainder. Only Usable carries rows, and only
// Damaged leads to the row being set aside.
enum class StoredKind : std::uint8_t { Absent, Usable, Newer, Damaged };

struct StoredOrphans {
  StoredKind kind = StoredKind::Absent;
  std::vector<std::string> rows;
};

// The order of the checks matters. Both tests for a newer document come before the strict read,
// because a newer layout would fail that read and then be set aside as damaged.
DbResult<StoredOrphans> classify(Connection& connection) {
  const auto row = VZ_TRY(persistence::agent_documents::read_capped(connection, kDraftOrphansKey,
                                                                     kMaxOrphansDocumentBytes));
  if (!row) return StoredOrphans{};
  if (row->version > 1) return StoredOrphans{StoredKind::Newer, {}};
  // Version 0, or a row that came back without text, is damaged: there is nothing to parse, and it
  // is not newer either.
  if (row->version != 1 || !row->text) return StoredOrphans{StoredKind::Damaged, {}};
  if (persistence::agent_documents::written_by_newer_build(*row->text, kMaxOrphansDocumentBytes, 1)) {
    return StoredOrphans{StoredKind::Newer, {}};
  }
  auto rows = read_draft_orphans_text(*row->text);
  if (!rows) return StoredOrphans{StoredKind::Damaged, {}};
  return StoredOrphans{StoredKind::Usable, std::move(*rows)};
}

// On the writer, in one immediate transaction: a damaged row is set aside.
DbResult<StoredOrphans> load_stored(const persistence::Database& database) {
  auto writer = VZ_TRY(database.lock());
  auto transaction = VZ_TRY(persistence::Transaction::begin(*writer, persistence::TransactionKind::Immediate));
  StoredOrphans stored = VZ_TRY(classify(*writer));
  if (stored.kind == StoredKind::Damaged) {
    VZ_TRY(persistence::agent_documents::set_aside(*writer, kDraftOrphansKey, kOrphansQuarantineReason));
  }
  VZ_TRY(transaction.commit());
  return stored;
}

// Refuses to write over a newer build's row; replaces anything else.
DbResult<void> save_stored(const persistence::Database& database, const std::string& text) {
  auto writer = VZ_TRY(database.lock());
  auto transaction = VZ_TRY(persistence::Transaction::begin(*writer, persistence::TransactionKind::Immediate));
  // Classified afresh, since the row may have changed after load. A newer row leaves here before
  // the upsert, and a damaged one is simply replaced.
  const StoredOrphans stored = VZ_TRY(classify(*writer));
  if (stored.kind == StoredKind::Newer) return std::unexpected(AppError::unsupported_schema());
  VZ_TRY(persistence::upsert_document(*writer, kDraftOrphansKey, 1, text));
  VZ_TRY(transaction.commit());
  return {};
}

}  // namespace

std::string draft_orphans_text(const std::vector<std::string>& rows) {
  OrphansDocument document;
  const std::size_t kept = std::min(rows.size(), kMaxStoredDraftOrphans);
  // With 70 rows, kept is 64 and the last 6 are left out, so the text written never exceeds what
  // the reader accepts. Iterator arithmetic is signed, hence the cast.
  document.row_ids.assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(kept));
  return core::write_json(kOrphansDocument.write(document));
}

// All or nothing: one invalid or repeated id makes the whole text unusable. An empty list is a
// valid result and differs from nullopt.
std::optional<std::vector<std::string>> read_draft_orphans_text(std::string_view text) {
  auto parsed = core::parse_json(text, {.max_bytes = kMaxOrphansDocumentBytes});
  if (!parsed) return std::nullopt;
  auto document = kOrphansDocument.read(*parsed, "$");
  if (!document || document->schema_version != 1) return std::nullopt;
  std::vector<std::string>& rows = document->row_ids;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!domain::validate_opaque_id(rows[i])) return std::nullopt;
    // Searches only the ids before i, so an id never matches itself. For a, b, a the search at i =
    // 2 finds index 0 and rejects the text. With 64 rows this is at most 2,016 comparisons.
    if (std::find(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(i), rows[i]) !=
        rows.begin() + static_cast<std::ptrdiff_t>(i)) {
      return std::nullopt;
    }
  }
  // rows is a reference into the document, so without the move the vector would be copied.
  return std::move(rows);
}

std::vector<std::string> DocumentDraftOrphanStore::load() {
  auto stored = load_stored(persistence_.database());
  if (!stored) {
    // A database error also reads as no rows, but newer_ stays false, so a later save still tries
    // and relies on its own classification.
    core::log_warn("agent_draft.orphans_unreadable", {{"error", stored.error().to_string()}});
    return {};
  }
  if (stored->kind == StoredKind::Damaged) core::log_warn("agent_draft.orphans_set_aside");
  if (stored->kind == StoredKind::Newer) {
    core::log_warn("agent_draft.orphans_newer_build");
    newer_ = true;
  }
  return std::move(stored->rows);
}

boost::asio::awaitable<bool> DocumentDraftOrphanStore::save(std::vector<std::string> rows) {
  if (newer_) co_return false;
  // Only warns here; the cut to the limit happens in draft_orphans_text.
  if (rows.size() > kMaxStoredDraftOrphans) {
    core::log_warn("agent_draft.orphans_over_limit", {{"rows", std::to_string(rows.size())}});
  }
  // The text is built before the task is handed over and is owned by the lambda, so the task does
  // not depend on this coroutine's rows.
  auto saving = persistence_.run(
      [text = draft_orphans_text(rows)](const persistence::Database& database) { return save_stored(database, text); });
  auto saved = co_await std::move(saving);
  if (!saved) core::log_warn("agent_draft.orphans_unsaved", {{"error", saved.error().to_string()}});
  co_return saved.has_value();
}

}  // namespace vz::agent_commands
