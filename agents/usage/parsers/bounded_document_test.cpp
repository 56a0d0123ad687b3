/*
 * Checks the text, the bytes charged and the flags that bounded_document() returns for files
 * around its limits, for bad UTF-8 and for paths that cannot be read. Flags are compared as one
 * short string, so a row pins all of them at once.
 */
#include "agents/usage/parsers/bounded_document.hpp"

#include <gtest/gtest.h>

#include "agents/usage/usage_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents::agent_usage {
namespace {

constexpr std::uint64_t kMiB = 1'048'576;

// One place per flag, in the order incomplete, partial, unreadable: "ip-" is incomplete and
// partial.
std::string flags(const BoundedDocument& d) {
  return std::string(d.incomplete ? "i" : "-") + (d.partial ? "p" : "-") + (d.unreadable ? "u" : "-");
}

TEST(BoundedDocument, SizesAgainstTheCapAndTheBudget) {
  vz::testing::TempDir dir;
  struct Case {
    const char* name;
    std::uint64_t size;
    std::uint64_t budget;
    bool text;
    std::uint64_t bytes;
    const char* flags;
  };
  // Partial means that a larger budget could help, so 40 MiB never gets it, even with a 4 MiB
  // budget. An empty file passes a budget of 0 because 0 does not exceed 0.
  const Case cases[] = {
      {"past the cap", 40 * kMiB, testing::kFullBudget, false, 0, "i--"},
      {"past the budget", 10 * kMiB, 4 * kMiB, false, 0, "ip-"},
      {"past both", 40 * kMiB, 4 * kMiB, false, 0, "i--"},
      {"exactly the cap", 32 * kMiB, testing::kFullBudget, true, 32 * kMiB, "---"},
      {"exactly the budget", 1'000, 1'000, true, 1'000, "---"},
      {"one byte past the budget", 1'001, 1'000, false, 0, "ip-"},
      {"empty", 0, 0, true, 0, "---"},
  };
  for (const auto& c : cases) {
    const auto path = testing::sparse_file(dir, "doc.json", c.size);
    // The unwritten bytes of a sparse file read as zeros, which are valid UTF-8, so the large rows
    // can still return text.
    const BoundedDocument document = bounded_document(path, c.budget);
    EXPECT_EQ(document.text.has_value(), c.text) << c.name;
    if (document.text) {
      EXPECT_EQ(document.text->size(), c.size) << c.name;
    }
    EXPECT_EQ(document.bytes_read, c.bytes) << c.name;
    EXPECT_EQ(flags(document), c.flags) << c.name;
  }
}

TEST(BoundedDocument, TextThatIsNotUtf8HoldsNoUsage) {
  vz::testing::TempDir dir;
  // The byte c3 opens a two-byte sequence and 28 cannot continue it. In the second document a9
  // can, and the two bytes of that letter bring the length to 10.
  const BoundedDocument document =
      bounded_document(dir.write("doc.json", "{\"a\":\"\xc3\x28\"}"), testing::kFullBudget);
  EXPECT_FALSE(document.text.has_value());
  EXPECT_EQ(document.bytes_read, 0u);
  EXPECT_EQ(flags(document), "---");

  const BoundedDocument fine = bounded_document(dir.write("ok.json", "{\"a\":\"\xc3\xa9\"}"), testing::kFullBudget);
  EXPECT_EQ(fine.text, "{\"a\":\"\xc3\xa9\"}");
  EXPECT_EQ(fine.bytes_read, 10u);
}

TEST(BoundedDocument, FilesThatCannotBeRead) {
  vz::testing::TempDir dir;
  const BoundedDocument missing = bounded_document(dir / "missing.json", testing::kFullBudget);
  EXPECT_FALSE(missing.text.has_value());
  EXPECT_EQ(flags(missing), "i-u");
  // A folder opens and measures but fails its first read.
  const BoundedDocument folder = bounded_document(dir.path(), testing::kFullBudget);
  EXPECT_FALSE(folder.text.has_value());
  EXPECT_EQ(folder.bytes_read, 0u);
  EXPECT_EQ(flags(folder), "i-u");
}

}  // namespace
}  // namespace vz::agents::agent_usage
