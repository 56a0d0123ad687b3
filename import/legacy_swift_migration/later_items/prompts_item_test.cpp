/*
 * Writes prompts.json files, runs the Prompts item against a real prompt library and checks both
 * the tally and what the library holds afterwards. The first test mixes special rows with
 * generated ones to reach the id, title and size rules, then runs again to show that nothing is
 * added twice. The second covers the row limit, a missing owner and a library with an unsupported
 * schema.
 */
#include "import/legacy_swift_migration/later_items/prompts_item.hpp"

#include <fmt/format.h>

#include "import/legacy_swift_migration/later_items/later_items_test_support.hpp"
#include "libs/core/crypto.hpp"
#include "persistence/chat/saved_prompts.hpp"

namespace vz::import::legacy_swift_migration::testing::prompt_cases {
namespace {

using Reason = MigrationReason;
namespace prompts = persistence::prompts;

// Pads n to the twelve digits of a UUID's last group, so id(4) ends in 000000000004.
std::string id(int n) { return fmt::format("5e000000-0000-4000-8000-{:012}", n); }
// extra goes in just before the closing brace, so it has to start with a comma.
std::string prompt(const std::string& id_text, const std::string& title, std::string_view extra = "") {
  return fmt::format(R"({{"id": "{}", "title": "{}", "content": "Say {}", "createdAt": "2024-01-02T03:04:05.678Z"{}}})",
                     id_text, title, title, extra);
}

class Prompts : public LaterItems {
 protected:
  prompts::PromptLibrary library() {
    return run(prompts::list_prompts(*persistence_, std::string(kOwner), {.schema_version = 1, .query = ""})).value();
  }
  // The rows in first replace the leading ones, and the generated rows take their index as id.
  // With six given rows the generated ids start at id(6) and do not meet id(2), id(4) or id(5).
  // Rows in first beyond count are left out.
  void source(std::size_t count, const std::vector<std::string>& first) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string element = i < first.size() ? first[i] : prompt(id(static_cast<int>(i)), fmt::format("P{}", i));
      list += (i ? "," : "") + element;
    }
    write("prompts.json", "[" + list + "]");
  }
};

// 1,200 elements against a library holding one prompt: only the first
// 1,000 are looked at; the library fills up at 500.
TEST_F(Prompts, HandTheFirstThousandToTheLibraryAndCountItsAnswer) {
  // This prompt takes one of the 500 places, and its title and id cause the two clashes below.
  const auto mine = run(prompts::save_prompt(*persistence_, std::string(kOwner),
                                             {.schema_version = 1, .expected_revision = 0, .id = std::nullopt,
                                              .title = "Review", .content = "Review this."}));
  ASSERT_TRUE(mine.has_value());
  // The Nil row gets past carried_prompt and is refused by the library, while not-a-uuid stops in
  // carried_prompt; both end as RowSkipped. The padded lower-case title still clashes with
  // "Review".
  source(1'200, {prompt("00000000-0000-0000-0000-000000000000", "Nil"), prompt("not-a-uuid", "Bad"),
                 prompt(id(2), "  review  "), prompt(mine->prompts[0].id.to_string(), "Again"),
                 prompt(id(4), "Fourth", R"(, "updatedAt": "2023-01-01T00:00:00Z")"),
                 prompt(id(5), "Fifth", R"(, "updatedAt": "2025-01-01T00:00:00Z")")});
  const ItemOutcome outcome = migrate(MigrationItem::Prompts);
  ASSERT_TRUE(outcome.has_value());
  // 999 handed over: 1 invalid, 1 taken name, 1 present, 499 added, 497 over the limit.
  EXPECT_EQ(outcome->migrated, 500u);
  // The row dropped before the hand-over joins the 499 the library refused. With the 500 migrated
  // that makes the 1,000 rows looked at.
  EXPECT_EQ(outcome->skipped, 500u);
  EXPECT_EQ(outcome->reasons, (Reasons{{Reason::RowSkipped, 2}, {Reason::TitleTaken, 1},
                                       {Reason::AlreadyPresent, 1}, {Reason::LibraryFull, 497}}));
  EXPECT_EQ(outcome->status(), ItemStatus::Partial);

  const prompts::PromptLibrary stored = library();
  ASSERT_EQ(stored.prompts.size(), 500u);
  // The save above and the import raise the revision by one each, however many prompts the import
  // adds.
  EXPECT_EQ(stored.revision, 2u);
  const auto fourth = std::ranges::find(stored.prompts, core::Uuid::parse(id(4)).value(), &prompts::SavedPrompt::id);
  ASSERT_NE(fourth, stored.prompts.end());
  EXPECT_EQ(fourth->title, "Fourth");
  EXPECT_EQ(fourth->content, "Say Fourth");
  // This is 2024-01-02T03:04:05.678Z in Unix milliseconds, so the fraction of a second is kept.
  EXPECT_EQ(fourth->created_at_unix_ms, 1'704'164'645'678);
  // The row's updatedAt lies in 2023, before its creation, so the creation time takes its place.
  EXPECT_EQ(fourth->updated_at_unix_ms, 1'704'164'645'678);
  const auto fifth = std::ranges::find(stored.prompts, core::Uuid::parse(id(5)).value(), &prompts::SavedPrompt::id);
  ASSERT_NE(fifth, stored.prompts.end());
  // 2025-01-01T00:00:00Z is later than the creation time and is kept.
  EXPECT_EQ(fifth->updated_at_unix_ms, 1'735'689'600'000);

  // A rerun finds what it added and writes nothing.
  const ItemOutcome again = migrate(MigrationItem::Prompts);
  ASSERT_TRUE(again.has_value());
  // The 499 prompts added before and the row with the saved prompt's id now count as duplicates,
  // which are included in migrated.
  EXPECT_EQ(again->migrated, 500u);
  EXPECT_EQ(library().revision, 2u);
}

TEST_F(Prompts, ASmallSourceIsAllAddedAndANewerLibraryOrNoOwnerKeepsIt) {
  // One row more than the limit: the library starts empty and takes 500, the next 500 are over its
  // limit, and the last row appears in neither figure.
  source(1'001, {});
  const ItemOutcome first = migrate(MigrationItem::Prompts);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->migrated, 500u);
  EXPECT_EQ(first->skipped, 500u);
  EXPECT_EQ(first->reasons, (Reasons{{Reason::LibraryFull, 500}}));

  target_->signed_in.reset();
  // The source file is still there, so it is the owner check that ends this run.
  EXPECT_EQ(migrate(MigrationItem::Prompts)->status(), ItemStatus::WaitingForSignIn);

  target_->signed_in = "user-8";
  // Stores a document for user-8 under the key made from the hash of the account id. Its version 2
  // is one the library does not support, which carry_prompts reports as RustDataExists.
  put_document(std::string(prompts::kKeyPrefix) + core::sha256_hex("user-8"), 2, "{}");
  const ItemOutcome newer = migrate(MigrationItem::Prompts);
  ASSERT_FALSE(newer.has_value());
  EXPECT_EQ(newer.error(), Reason::RustDataExists);
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration::testing::prompt_cases
