/*
 * Merges a batch of prompts into a stored library: one load, one tally raised per record, and at
 * most one write. The awaitable function turns the user id into a key and passes the batch to the
 * service, which runs the merge on the writer. The id and title sets start from the stored prompts
 * and grow with the batch, so records are also checked against each other.
 */
#include <set>
#include <string>
#include <utility>

#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "persistence/chat/saved_prompts.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence::prompts {
namespace {

// Returns a reference into `summary`, which gives the caller both the verdict and the tally to
// raise; `imported` means only that the title and limit checks come next.
std::uint32_t& counter_for(PromptImportSummary& summary, const SavedPrompt& record, std::string_view title,
                           const std::set<core::Uuid>& ids) {
  if (ids.contains(record.id)) return summary.duplicate_ids;
  return check_prompt(title, record.content) && !record.id.is_nil() ? summary.imported : summary.invalid;
}

}  // namespace

DbResult<PromptImportSummary> import_prompts(Connection& writer, std::string_view key,
                                             const std::vector<SavedPrompt>& records) {
  // Begun before the load, so no other writer can change the library between the read and the
  // write.
  Transaction transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Immediate));
  PromptLibrary library = VZ_TRY(load(writer, key));
  if (library.read_only) return std::unexpected(AppError::unsupported_schema());
  std::set<core::Uuid> ids;
  std::set<std::string> titles;
  for (const SavedPrompt& prompt : library.prompts) {
    ids.insert(prompt.id);
    titles.insert(core::to_lower_full(prompt.title));
  }
  PromptImportSummary summary;
  for (const SavedPrompt& record : records) {
    const std::string_view title = core::trim_white_space(record.title);
    std::uint32_t& counter = counter_for(summary, record, title, ids);
    // Compares addresses, since two tallies can hold equal numbers.
    if (&counter != &summary.imported) {
      ++counter;
    } else if (!titles.insert(core::to_lower_full(title)).second) {
      ++summary.duplicate_titles;
    } else if (library.prompts.size() >= kMaxPrompts) {
      ++summary.over_limit;
    } else {
      // A record refused for the limit leaves its id free, though its title stays taken.
      ids.insert(record.id);
      library.prompts.push_back({.id = record.id,
                                 .title = std::string(title),
                                 .content = record.content,
                                 .created_at_unix_ms = record.created_at_unix_ms,
                                 .updated_at_unix_ms = record.updated_at_unix_ms});
      ++summary.imported;
    }
  }
  // With nothing imported the revision stays, so a window holding it can still save.
  if (summary.imported > 0) VZ_TRY(write(writer, key, library));
  VZ_TRY(transaction.commit());
  return summary;
}

boost::asio::awaitable<DbResult<PromptImportSummary>> import_legacy_prompts(PersistenceService service,
                                                                            std::string user_id,
                                                                            std::vector<SavedPrompt> records) {
  auto key = owner_key(user_id);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto importing = service.write([key = std::move(*key), records = std::move(records)](Connection& writer) {
    return import_prompts(writer, key, records);
  });
  co_return co_await std::move(importing);
}

}  // namespace vz::persistence::prompts
