/*
 * Checks the risk texts against a table with one row per class, then compares the Blocked sentence
 * with the message of the matching plugin error.
 */
#include "plugins/policy/risk.hpp"

#include <gtest/gtest.h>

#include "plugins/catalog/plugin_error.hpp"

namespace vz::plugins::policy {
namespace {

TEST(Risk, EveryClassHasItsNameAndPolicySentence) {
  struct Case {
    Risk risk;
    std::string_view name;
    std::string_view sentence;
  };
  const Case cases[] = {
      {Risk::Read, "Read", "Reads data from the connected account."},
      {Risk::Write, "Write", "Changes data or communicates through the connected account. Review the exact action."},
      {Risk::Credit, "Credit",
       "May spend provider credits or change paid advertising. Review the account, amount, currency, and exact "
       "change."},
      {Risk::Unknown, "Unknown", "This action is not a verified free read. Review its full effect before allowing it."},
      {Risk::Blocked, "Blocked", "This action is blocked by the plugin's permission policy."},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The row index must equal the enumerator's value, Read at 0 through Blocked at 4, so
    // reordering the enum fails here.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].risk), i);
    EXPECT_EQ(name(cases[i].risk), cases[i].name);
    EXPECT_EQ(sentence(cases[i].risk), cases[i].sentence);
  }
  // The sentence is spelled out in risk.cpp, so this catches either text changing alone.
  EXPECT_EQ(sentence(Risk::Blocked), message(PluginError::PolicyBlocked));
}

}  // namespace
}  // namespace vz::plugins::policy
