/*
 * Pins down what code, message and sentence_for return. One test walks the whole enumeration and
 * checks the form of each code and its sentence; the other compares a table of code texts with the
 * exact sentences expected. Both rely on kDefault for texts that sentence_for does not match.
 */
#include "libs/tickets/ticket_error.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace vz::tickets {
namespace {

constexpr std::string_view kDefault = "Tasks could not be saved. Check local disk access and try again.";

TEST(TicketError, EveryCodeIsDistinctSnakeCaseWithOneSentence) {
  std::set<std::string_view> codes;
  // The cast reaches every error only while the enumerators run from zero without gaps. With a
  // count of 18 the last value is 17, DiskFull; an error added later goes unchecked until
  // kErrorCount is raised too.
  for (std::size_t i = 0; i < kErrorCount; ++i) {
    auto error = static_cast<Error>(i);
    std::string_view text = code(error);
    EXPECT_TRUE(codes.insert(text).second) << text;
    EXPECT_EQ(text.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos) << text;
    std::string_view sentence = message(error);
    EXPECT_EQ(sentence, sentence_for(text));
    EXPECT_TRUE(sentence.ends_with('.')) << text;
    EXPECT_EQ(sentence.find('\n'), std::string_view::npos) << text;
  }
  EXPECT_EQ(code(Error::PersistenceUnavailable), "persistence_unavailable");
  EXPECT_EQ(message(Error::PersistenceUnavailable), kDefault);
}

TEST(TicketError, SentencesMatchTheWholeCodeExactly) {
  struct Case {
    std::string_view code;
    std::string_view sentence;
  };
  // The first two codes have 9 bytes each, the next two 12 and the next four 17, so a match by
  // length alone would pick a wrong sentence.
  const Case cases[] = {
      // Equal lengths are told apart by their bytes.
      {"read_only", "This connection can only read tasks."},
      {"not_found", "That task or record is no longer available."},
      {"stale_cursor", "Tasks changed while paging. Restart the search."},
      {"unknown_tool", "This task tool is not supported."},
      {"recovery_conflict", "The workspace was restored. Read the current task and submit a new request key."},
      {"revision_conflict", "This record changed. Reload before saving your edits."},
      {"recovery_required",
       "The task file could not be read. Your original is preserved; restore a backup to continue."},
      {"capacity_exceeded", "The task request or library is too large."},
      // Anything else gets the default sentence.
      {"", kDefault},
      {"persistence_unavailable", kDefault},
      {"Not_found", kDefault},
      {"not_found ", kDefault},
      {"not_foun", kDefault},
      {"something_else", kDefault},
  };
  for (const Case& c : cases) EXPECT_EQ(sentence_for(c.code), c.sentence) << "'" << c.code << "'";
}

}  // namespace
}  // namespace vz::tickets
