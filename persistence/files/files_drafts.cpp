/*
 * Deletes stored documents by key prefix and age, and offers this as a start-up repair for old
 * Files drafts. The prune turns the prefix into a key range, asks whether anything in it is stale,
 * and only then switches secure deletion on, deletes in a transaction and puts the setting back.
 * The check and the delete share one range text and one binding function, so their parameter
 * numbers must stay in step.
 */
#include "persistence/files/files_drafts.hpp"

#include <vector>

#include "libs/core/log.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence::files_drafts {

namespace {

constexpr char32_t kLastScalar = 0x10FFFF;

// The key range of the prefix: between the prefix and its upper bound, or,
// when no bound exists, by comparing the key's first characters.
std::string key_range(bool bounded) { return bounded ? "key >= ?1 AND key < ?2" : "substr(key, 1, length(?1)) = ?1"; }

// The cutoff is ?3 in both forms of the range; without a bound the SQL has no ?2, so none is
// bound.
DbResult<void> bind_range(Statement& statement, std::string_view prefix, const std::optional<std::string>& bound,
                          std::int64_t cutoff_unix_ms) {
  VZ_TRY(statement.bind(1, prefix));
  if (bound) {
    VZ_TRY(statement.bind(2, *bound));
  }
  return statement.bind(3, cutoff_unix_ms);
}

// Kept apart from the caller so that an early return on failure leaves this function alone and the
// caller still restores secure_delete.
DbResult<std::uint64_t> delete_in_transaction(Connection& connection, const std::string& range, std::string_view prefix,
                                              const std::optional<std::string>& bound, std::int64_t cutoff_unix_ms) {
  auto transaction = VZ_TRY(Transaction::begin(connection, TransactionKind::Immediate));
  auto remove = VZ_TRY(connection.prepare_uncached("DELETE FROM documents WHERE " + range +
                                                   " AND schema_version = 1 AND updated_at_unix_ms < ?3"));
  VZ_TRY(bind_range(remove, prefix, bound, cutoff_unix_ms));
  VZ_TRY(remove.run());
  // changes() reports the latest delete on this connection, so it is read before anything else
  // runs there.
  const auto deleted = static_cast<std::uint64_t>(connection.changes());
  VZ_TRY(transaction.commit());
  return deleted;
}

}  // namespace

// UTF-8 bytes sort in the order of the scalars, so raising the last one gives a text above each
// continuation of the prefix. U+10FFFF cannot be raised and is dropped first: "a" followed by
// U+10FFFF gives "b".
std::optional<std::string> prefix_upper_bound(std::string_view prefix) {
  std::vector<char32_t> scalars;
  core::for_each_scalar(prefix, [&](char32_t scalar) { scalars.push_back(scalar); });
  while (!scalars.empty() && scalars.back() == kLastScalar) scalars.pop_back();
  if (scalars.empty()) return std::nullopt;
  char32_t& last = scalars.back();
  last = last == 0xD7FF ? char32_t{0xE000} : last + 1;  // surrogates are not scalars
  std::string bound;
  for (char32_t scalar : scalars) core::append_utf8(bound, scalar);
  return bound;
}

DbResult<std::uint64_t> prune_stale_documents_with_prefix(Connection& connection, std::string_view prefix,
                                                          std::int64_t cutoff_unix_ms) {
  const std::optional<std::string> bound = prefix_upper_bound(prefix);
  const std::string range = key_range(bound.has_value());

  auto any = VZ_TRY(connection.prepare_uncached("SELECT EXISTS(SELECT 1 FROM documents WHERE " + range +
                                                " AND schema_version = 1 AND updated_at_unix_ms < ?3)"));
  VZ_TRY(bind_range(any, prefix, bound, cutoff_unix_ms));
  auto stale = VZ_TRY(any.single_bool());
  if (!stale) return 0;

  // Deleted draft text must not stay readable in the file's free pages.
  auto setting = VZ_TRY(connection.prepare_uncached("PRAGMA secure_delete"));
  // SQLite answers 0 for off, 1 for on and 2 for fast; the value is kept to choose the restoring
  // statement below.
  auto previous = VZ_TRY(setting.single_int64());
  VZ_TRY(connection.execute("PRAGMA secure_delete = ON"));

  // The result is held without VZ_TRY, so a failed delete also passes through the restore.
  auto deleted = delete_in_transaction(connection, range, prefix, bound, cutoff_unix_ms);

  const char* restore = previous == 1   ? "PRAGMA secure_delete = ON"
                        : previous == 2 ? "PRAGMA secure_delete = FAST"
                                        : "PRAGMA secure_delete = OFF";
  // The delete is already settled at this point, so a failed reset is logged and does not replace
  // its result.
  if (auto reset = connection.execute(restore); !reset) {
    core::log_warn("files.drafts_secure_delete_reset_failed");
  }
  return deleted;
}

DbResult<std::uint64_t> prune_stale_files_drafts(Connection& connection, std::int64_t now_unix_ms) {
  // The comparison with the cutoff is strict, so a draft exactly thirty days old is kept.
  return prune_stale_documents_with_prefix(connection, kKeyPrefix, now_unix_ms - kStaleAfterMs);
}

StartupRepair stale_drafts_repair() {
  return {.failed_event = "files.stale_drafts_prune_failed",
          .changed_event = "files.stale_drafts_pruned",
          .count_field = "pruned",
          .run = prune_stale_files_drafts};
}

}  // namespace vz::persistence::files_drafts
