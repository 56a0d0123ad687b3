/*
 * Checks the message as exact text, since wording and line breaks are what the user sees. Spend
 * cases run from a complete context to one with unusable amounts, and the length limit is tested
 * on both sides of its edge. The decision tests cover both allowing labels, then a denial, a
 * closed dialog and a label in the wrong case.
 */
#include "plugins/gateway/approval_text.hpp"

#include <gtest/gtest.h>

#include "tests/support/error_of.hpp"

namespace vz::plugins::gateway {
namespace {

using core::Json;
using vz::testing::error_of;

TEST(ApprovalText, NamesThePluginAccountToolRiskAndTheRedactedArguments) {
  const Json arguments{{"title", "Bug"}, {"api_key", "sk-live-123"}};
  const auto text = approval_text(PluginId::Linear, "octo@example.com", "create_issue", arguments,
                                  policy::Risk::Write, std::nullopt);
  ASSERT_TRUE(text.has_value());
  // The title stands before api_key as in the input, so redaction and printing must keep the order
  // of members.
  EXPECT_EQ(*text,
            "Allow this one Linear action?\nAccount: octo@example.com\nTool: create_issue\nPermission: Write\n"
            "\nArguments (untrusted agent input):\n{\n  \"title\": \"Bug\",\n  \"api_key\": \"[redacted]\"\n}");
  EXPECT_EQ(text->find("sk-live"), std::string::npos);
}

TEST(ApprovalText, ShowsTheVerifiedSpendAsABudgetLine) {
  struct Case {
    Json spend;
    std::string line;
  };
  // The second row has 1'500 micros, which is 0 units and a rest padded to "001500". The third has
  // a fraction and a string as amounts: the current one falls back to 0 and the new one vanishes.
  const Case cases[] = {
      {Json{{"currency", "USD"},
            {"currentDailyBudgetMicros", 5'000'000},
            {"newDailyBudgetMicros", 12'500'000},
            {"shared", false},
            {"referenceCount", 1}},
       "Daily budget: USD 5.000000 \u2192 USD 12.500000. Shared: false. Campaigns using this budget: 1."},
      {Json{{"currentDailyBudgetMicros", 1'500}},
       "Daily budget: Unknown 0.001500. Shared: null. Campaigns using this budget: null."},
      {Json{{"currency", "EUR"}, {"currentDailyBudgetMicros", 2.5}, {"newDailyBudgetMicros", "7"}},
       "Daily budget: EUR 0.000000. Shared: null. Campaigns using this budget: null."},
  };
  for (const Case& row : cases) {
    const auto text = approval_text(PluginId::GoogleAds, "ads", "googleads_update_budget", Json::object(),
                                    policy::Risk::Credit, row.spend);
    ASSERT_TRUE(text.has_value());
    const std::string section = "\n\n" + row.line + "\nVerified spend context:\n" + core::write_json(row.spend) + "\n";
    // The section starts with two line breaks and the permission line already ends in one, so
    // substr(1) drops the first.
    EXPECT_NE(text->find("Permission: Credit\n" + section.substr(1)), std::string::npos) << *text;
  }
}

TEST(ApprovalText, RefusesArgumentsTooLongToShow) {
  // {"a": "..."} pretty-printed is the string plus 13 bytes.
  const auto fits = approval_text(PluginId::Linear, "a", "t", Json{{"a", std::string(11'987, 'x')}},
                                  policy::Risk::Write, std::nullopt);
  // 11'987 + 13 is 12'000, exactly the limit, which still passes; one more byte below makes
  // 12'001.
  EXPECT_TRUE(fits.has_value());
  EXPECT_EQ(error_of(approval_text(PluginId::Linear, "a", "t", Json{{"a", std::string(11'988, 'x')}},
                                   policy::Risk::Write, std::nullopt)),
            PluginError::PolicyBlocked);
}

TEST(ApprovalDecision, OnlyTheTwoAllowButtonsAllow) {
  EXPECT_EQ(approval_decision("Allow once"), false);
  EXPECT_EQ(approval_decision("Allow for session"), true);
  for (const std::optional<std::string>& other :
       {std::optional<std::string>("Deny"), std::optional<std::string>(), std::optional<std::string>("allow once")}) {
    EXPECT_EQ(error_of(approval_decision(other)), PluginError::PolicyBlocked);
  }
}

}  // namespace
}  // namespace vz::plugins::gateway
