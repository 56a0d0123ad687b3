/*
 * Reads the array of older prompts, converts the usable elements and gives them to the saved
 * prompt library in a single import. migrate_prompts gets the document and passes it to
 * carry_prompts, which needs a signed-in owner before it looks at an element. Elements that cannot
 * be converted are counted as skipped along the way, and counted then adds the library's own
 * figures to the same tally.
 */
#include "import/legacy_swift_migration/later_items/prompts_item.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "import/legacy_swift_migration/item_sources.hpp"
#include "import/legacy_swift_migration/migration_extras.hpp"

namespace vz::import::legacy_swift_migration::extras {
namespace {

using Reason = MigrationReason;

// Adds one skip per row, so a count of zero leaves no entry for the reason.
void skip_each(Tally& tally, std::uint32_t count, Reason reason) {
  for (std::uint32_t i = 0; i < count; ++i) {
    tally.skip(reason);
  }
}

// For example, 499 imported, 1 duplicate id, 1 duplicate title, 1 invalid and 497 over the limit
// give 500 migrated and 499 skips on top of those already in the tally.
Tally counted(Tally tally, const persistence::prompts::PromptImportSummary& summary) {
  tally.add_migrated(std::uint64_t{summary.imported} + summary.duplicate_ids);
  // Indexing the reasons creates a missing entry, so without this check a run without duplicates
  // would report AlreadyPresent with a count of zero.
  if (summary.duplicate_ids > 0) {
    tally.reasons[Reason::AlreadyPresent] = saturating_add(tally.reasons[Reason::AlreadyPresent], summary.duplicate_ids);
  }
  skip_each(tally, summary.duplicate_titles, Reason::TitleTaken);
  skip_each(tally, summary.invalid, Reason::RowSkipped);
  skip_each(tally, summary.over_limit, Reason::LibraryFull);
  return tally;
}

}  // namespace

// Checks form only: id, title, content and createdAt must be readable, while a missing or
// unreadable updatedAt is tolerated. Titles and texts pass unchanged, and clashes or limits are
// left to the library.
std::optional<persistence::prompts::SavedPrompt> carried_prompt(const core::Json& element) {
  if (!element.is_object()) return std::nullopt;
  const core::Json* id = core::find_member(element, "id");
  const core::Json* title = core::find_member(element, "title");
  const core::Json* content = core::find_member(element, "content");
  // The string checks must come before get_ref and get below, which throw on a value of another
  // type.
  if (id == nullptr || !id->is_string() || title == nullptr || !title->is_string() || content == nullptr ||
      !content->is_string()) {
    return std::nullopt;
  }
  const auto uuid = core::Uuid::parse(id->get_ref<const std::string&>());
  const auto created = unix_ms(core::find_member(element, "createdAt"));
  if (!uuid || !created) return std::nullopt;
  const auto updated = unix_ms(core::find_member(element, "updatedAt"));
  // Keeps the update time from preceding the creation time: created in 2024 and updated in 2023
  // stores the creation time twice, while an update in 2025 is kept.
  return persistence::prompts::SavedPrompt{.id = *uuid,
                                           .title = title->get<std::string>(),
                                           .content = content->get<std::string>(),
                                           .created_at_unix_ms = *created,
                                           .updated_at_unix_ms = updated && *updated >= *created ? *updated : *created};
}

boost::asio::awaitable<ItemOutcome> migrate_prompts(std::shared_ptr<LegacySwiftMigration> service,
                                                    std::shared_ptr<const profile::ProfileContext> context) {
  // The file is read before the owner is asked for, so a missing file gives NotPresent even when
  // nobody is signed in.
  auto reading = sources::item_document(std::move(service), context->pool, std::string(kPromptsFileName), sources::Shape::Array);
  auto read = co_await std::move(reading);
  if (!read) co_return std::move(read.error());
  auto carrying = carry_prompts(std::move(context), std::move(*read));
  co_return co_await std::move(carrying);
}

boost::asio::awaitable<ItemOutcome> carry_prompts(std::shared_ptr<const profile::ProfileContext> context,
                                                  std::shared_ptr<const core::Json> source) {
  auto asking = sources::signed_in_owner(context);
  std::optional<std::string> owner = co_await std::move(asking);
  if (!owner) co_return Tally::with_status(ItemStatus::WaitingForSignIn);
  Tally tally;
  std::vector<persistence::prompts::SavedPrompt> carried;
  // Rows past the limit are neither carried nor counted as skipped, so 1,200 rows give totals that
  // add up to 1,000.
  const std::size_t count = std::min(source->size(), kMaxSourcePrompts);
  for (std::size_t i = 0; i < count; ++i) {
    auto prompt = carried_prompt((*source)[i]);
    if (!prompt) {
      skip_each(tally, 1, Reason::RowSkipped);
      continue;
    }
    carried.push_back(std::move(*prompt));
  }
  auto importing = persistence::prompts::import_legacy_prompts(context->persistence, std::move(*owner),
                                                               std::move(carried));
  auto imported = co_await std::move(importing);
  if (!imported) {
    // An unsupported schema means the account already has a library that must be left alone. With
    // either reason the tally is dropped, including the skips counted above.
    const bool newer = imported.error().kind() == domain::AppErrorKind::UnsupportedSchema;
    co_return std::unexpected(newer ? Reason::RustDataExists : Reason::TargetUnavailable);
  }
  co_return counted(std::move(tally), *imported);
}

}  // namespace vz::import::legacy_swift_migration::extras
