// The spend guard: which calls raise spend, the verified spend context of
// the budget and campaign answers, and the two entries that keep
// spend-raising calls behind an approval, through the real transport to a
// scripted Google Ads REST API that counts what reaches it.

#include "plugins/google_ads/spend_guard.hpp"

#include <gtest/gtest.h>

#include "plugins/google_ads/google_ads_test_support.hpp"
#include "tests/support/error_of.hpp"

namespace vz::plugins::google_ads {
namespace {

using core::Json;
using testing::error_of;

// The fixtures below agree on customer 1234567890, budget 555 and campaign 42; each refusal case
// breaks one part of that agreement.
const std::string kBudget = "customers/1234567890/campaignBudgets/555";
const std::string kCampaign = "customers/1234567890/campaigns/42";

// The customer id is written with hyphens on purpose, so the budget tests also show that it is
// normalised before it is compared with the answer's "1234567890". The default of 9,000,000
// differs from the current 5,000,000 in budget_member, so the two amounts cannot be confused.
Json budget_arguments(std::int64_t micros = 9'000'000) {
  return Json{{"customer_id", "123-456-7890"}, {"budget_resource_name", kBudget}, {"amount_micros", micros}};
}

// Takes a Json rather than a string so that a case can pass a number or null as the status.
Json status_arguments(Json status) {
  return Json{{"customer_id", kCustomer}, {"campaign_id", "42"}, {"status", std::move(status)}};
}

// The values are Json so that a case can send an amount as a number, as text or as a fraction, and
// leave the period null.
Json budget_member(Json micros = 5'000'000, Json references = 1, Json period = "DAILY") {
  return Json{{"resourceName", kBudget},
              {"amountMicros", std::move(micros)},
              {"period", std::move(period)},
              {"explicitlyShared", false},
              {"referenceCount", std::move(references)}};
}

// Wraps one row, the only row count that parse_spend_context accepts; cases with none or two build
// their answer by hand.
Json answer_of(Json row) { return Json{{"results", Json::array({std::move(row)})}}; }

Json budget_row(Json budget = budget_member(), std::string currency = "USD") {
  return Json{{"customer", {{"resourceName", "customers/1234567890"}, {"id", kCustomer}, {"currencyCode", currency}}},
              {"campaignBudget", std::move(budget)}};
}

// A campaign answer carries the customer and budget members too, as campaign_query selects them,
// so it passes the budget checks before the campaign is looked at.
Json campaign_row(std::string status = "PAUSED") {
  Json row = budget_row();
  row["campaign"] = Json{{"resourceName", kCampaign}, {"status", status}};
  return row;
}

TEST(RequiresSpend, BudgetsAlwaysAndEnablingOnlyTable) {
  EXPECT_TRUE(requires_spend("googleads_update_budget", budget_arguments()));
  EXPECT_TRUE(requires_spend("googleads_update_budget", budget_arguments(1)));  // lowering too
  // The arguments are not even an object, yet a budget update still counts as raising spend: the
  // decision rests on the tool name.
  EXPECT_TRUE(requires_spend("googleads_update_budget", Json::array()));
  // Letter case and surrounding spaces do not hide an enabling status.
  for (const Json& status : {Json("ENABLED"), Json(" Enabled "), Json("enabled")}) {
    EXPECT_TRUE(requires_spend("googleads_set_status", status_arguments(status))) << status.dump();
  }
  // Includes statuses that are not text and "enabledx", which shows that the whole word is
  // compared and not its beginning.
  for (const Json& status : {Json("PAUSED"), Json(5), Json(nullptr), Json("REMOVED"), Json("enabledx")}) {
    EXPECT_FALSE(requires_spend("googleads_set_status", status_arguments(status))) << status.dump();
  }
  // The arguments are a bare string here, so there is no status member to read and the call does
  // not count as enabling.
  EXPECT_FALSE(requires_spend("googleads_set_status", Json("ENABLED")));
  // With other tools the arguments play no part, even when they hold an amount or the status
  // ENABLED.
  EXPECT_FALSE(requires_spend("googleads_create_campaign", budget_arguments()));
  EXPECT_FALSE(requires_spend("googleads_search", status_arguments("ENABLED")));
}

TEST(VendorInteger, ReadsNumbersAndDecimalStringsTable) {
  struct Case {
    Json value;
    std::optional<std::int64_t> number;
  };
  // The limits are tested in both forms: one above INT64_MAX is refused as text and as an unsigned
  // number. "1e3" as text and the number 5.5 are refused rather than rounded or expanded, and true
  // is not taken for 1.
  const std::vector<Case> cases = {
      {5'000'000, 5'000'000},
      {"5000000", 5'000'000},
      {"+7", 7},
      {"-3", -3},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {std::uint64_t{9'223'372'036'854'775'808u}, std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"+-5", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"1e3", std::nullopt},
      {5.5, std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(vendor_integer(c.value), c.number) << c.value.dump();
}

TEST(ParseSpendContext, BuildsTheBudgetAndCampaignContexts) {
  // The amount and reference count arrive as text and must leave as JSON integers. A reference
  // count of "0" is accepted, unlike an amount of "0".
  auto budget = parse_spend_context("googleads_update_budget", budget_arguments(),
                                    answer_of(budget_row(budget_member("5000000", "0"))));
  ASSERT_TRUE(budget.has_value()) << code(budget.error());
  // Comparing the written text pins the member names, their order and the null campaign of a
  // budget update, not only the values.
  EXPECT_EQ(core::write_json(*budget),
            R"({"customerId":"1234567890","currency":"USD","currentDailyBudgetMicros":5000000,)"
            R"("newDailyBudgetMicros":9000000,"period":"DAILY","shared":false,"referenceCount":0,"campaign":null,)"
            R"("budgetResource":"customers/1234567890/campaignBudgets/555"})");
  auto enabling = parse_spend_context("googleads_set_status", status_arguments(" enabled "), answer_of(campaign_row()));
  ASSERT_TRUE(enabling.has_value()) << code(enabling.error());
  // Enabling changes no amount, so the new budget is null while the current one is still reported.
  EXPECT_EQ(enabling->at("newDailyBudgetMicros"), nullptr);
  EXPECT_EQ(enabling->at("currentDailyBudgetMicros"), 5'000'000);
  // The campaign keeps the status from the answer, PAUSED, and not the one the call asks for.
  EXPECT_EQ(enabling->at("campaign"), (Json{{"resourceName", kCampaign}, {"status", "PAUSED"}}));
}

TEST(ParseSpendContext, RefusesDoubtfulAnswersTable) {
  struct Case {
    const char* what;
    const char* tool;
    Json answer;
    // Most doubtful answers are InvalidResponse, so a case names its error only when it differs.
    PluginError error = PluginError::InvalidResponse;
  };
  const auto with_budget = [](Json budget) { return answer_of(budget_row(std::move(budget))); };
  // Both rows are valid and equal, so the row count alone causes the refusal.
  Json two_rows = answer_of(budget_row());
  two_rows["results"].push_back(budget_row());
  Json other_customer = budget_row();
  other_customer["customer"]["id"] = "1234567899";
  // The same digits as the right customer, but as a number: only a text id is accepted.
  Json numeric_customer = budget_row();
  numeric_customer["customer"]["id"] = 1234567890;
  Json unshared_text = budget_member();
  unshared_text["explicitlyShared"] = "false";
  // Budget 556 is a well-formed name under the right customer, so it passes the name check and
  // fails only against the budget the call asked for.
  Json foreign_budget = budget_member();
  foreign_budget["resourceName"] = "customers/1234567890/campaignBudgets/556";
  // Here the name belongs to another customer, so the name check itself fails, and its
  // InvalidRequest is passed on instead of InvalidResponse.
  Json bad_budget_name = budget_member();
  bad_budget_name["resourceName"] = "customers/9999999999/campaignBudgets/555";
  Json no_budget = budget_row();
  no_budget.erase("campaignBudget");
  Json other_campaign = campaign_row();
  other_campaign["campaign"]["resourceName"] = "customers/1234567890/campaigns/43";
  // Each answer departs from a valid one in one respect, so the case reaches the check it is meant
  // for. For example, the custom period comes with a positive amount of 5 and a count of 1, which
  // lets the number checks pass and leaves the period to decide.
  const std::vector<Case> cases = {
      {"no rows", "googleads_update_budget", Json{{"results", Json::array()}}},
      {"no results", "googleads_update_budget", Json::object()},
      {"two rows", "googleads_update_budget", two_rows},
      {"another customer", "googleads_update_budget", answer_of(other_customer)},
      {"a numeric customer id", "googleads_update_budget", answer_of(numeric_customer)},
      {"a lower-case currency", "googleads_update_budget", answer_of(budget_row(budget_member(), "usd"))},
      {"a four-letter currency", "googleads_update_budget", answer_of(budget_row(budget_member(), "USDX"))},
      {"no budget", "googleads_update_budget", answer_of(no_budget)},
      {"amount zero as text", "googleads_update_budget", with_budget(budget_member("0"))},
      {"amount fractional", "googleads_update_budget", with_budget(budget_member(2.5))},
      {"a negative reference count", "googleads_update_budget", with_budget(budget_member(5, -1))},
      {"shared as text", "googleads_update_budget", with_budget(unshared_text)},
      {"a custom period", "googleads_update_budget", with_budget(budget_member(5, 1, "CUSTOM_PERIOD")),
       PluginError::PolicyBlocked},
      {"no period", "googleads_update_budget", with_budget(budget_member(5, 1, nullptr)), PluginError::PolicyBlocked},
      {"a budget name under another customer", "googleads_update_budget", with_budget(bad_budget_name),
       PluginError::InvalidRequest},
      {"another budget", "googleads_update_budget", with_budget(foreign_budget)},
      {"a removed campaign", "googleads_set_status", answer_of(campaign_row("REMOVED"))},
      {"another campaign", "googleads_set_status", answer_of(other_campaign)},
      {"no campaign", "googleads_set_status", answer_of(budget_row())},
  };
  for (const Case& c : cases) {
    // The arguments are valid for both tools, so an error can come only from the answer.
    const Json arguments =
        std::string_view(c.tool) == "googleads_set_status" ? status_arguments("ENABLED") : budget_arguments();
    EXPECT_EQ(error_of(parse_spend_context(c.tool, arguments, c.answer)), c.error) << c.what;
  }
}

class SpendGuardTest : public GoogleAdsTest {
 protected:
  using Context = std::expected<std::optional<Json>, PluginError>;

  // Takes the result apart in two layers: the outer one tells whether an error occurred, the inner
  // one whether the call needed a context at all.
  Context context_of(std::string tool, Json arguments) {
    return run(spend_context(context(), std::move(tool), std::move(arguments), oauth_credential()));
  }
  JsonResult guarded(std::string tool, Json arguments) {
    // The qualified name picks the guarded entry that takes a context, not the call with a
    // PluginId that the dispatcher test goes through.
    return run(google_ads::call(context(), std::move(tool), std::move(arguments), oauth_credential()));
  }
  JsonResult approved(const ApprovedCall& approval, std::string tool, Json arguments) {
    return run(call_approved(context(), approval, std::move(tool), std::move(arguments), oauth_credential()));
  }
  // Scripts successful answers for both mutate paths, so that a refusal in a test comes from the
  // guard and not from a service that has no answer.
  void answer_mutations() {
    answer("/v25/customers/1234567890/campaigns:mutate", {.body = R"({"results":[]})"});
    answer("/v25/customers/1234567890/campaignBudgets:mutate", {.body = R"({"results":[]})"});
  }
  // The statuses the mutate requests carried, in order.
  std::vector<std::string> sent_statuses() const {
    std::vector<std::string> statuses;
    for (const auto& request : requests()) {
      // Searches and campaignBudgets:mutate requests do not have this ending, so their bodies,
      // which carry no campaign status, are skipped.
      if (!request.target.ends_with("/campaigns:mutate")) continue;
      statuses.push_back(Json::parse(request.body)["operations"][0]["update"]["status"].get<std::string>());
    }
    return statuses;
  }
};

TEST_F(SpendGuardTest, SendsTheBudgetAndCampaignQueriesAsBuilt) {
  // The count is sent as the text "2", and the check for the integer 2 below shows that it was
  // converted.
  answer(kSearchPath, {.body = answer_of(budget_row(budget_member("5000000", "2"))).dump()});
  // The new amount of 1,000,000 is below the current 5,000,000: a lowering gets a context just
  // like a raise.
  auto budget = context_of("googleads_update_budget", budget_arguments(1'000'000));
  ASSERT_TRUE(budget.has_value() && budget->has_value());
  EXPECT_EQ((**budget)["newDailyBudgetMicros"], 1'000'000);
  EXPECT_EQ((**budget)["referenceCount"], 2);
  answer(kSearchPath, {.body = answer_of(campaign_row()).dump()});
  auto enabling = context_of("googleads_set_status", status_arguments(" Enabled "));
  ASSERT_TRUE(enabling.has_value() && enabling->has_value());
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, kSearchPath);
  // The body holds nothing but the query, as these arguments name no login customer.
  EXPECT_EQ(sent[0].body, Json({{"query", budget_query(kBudget)}}).dump());
  // The query is also compared with its full text, because the check against budget_query alone
  // would still pass if that function changed.
  EXPECT_EQ(sent[0].body,
            R"({"query":"SELECT customer.id, customer.currency_code, campaign_budget.resource_name, )"
            R"(campaign_budget.amount_micros, campaign_budget.period, campaign_budget.explicitly_shared, )"
            R"(campaign_budget.reference_count FROM campaign_budget WHERE campaign_budget.resource_name = )"
            R"('customers/1234567890/campaignBudgets/555' LIMIT 1"})");
  EXPECT_EQ(sent[1].body,
            R"({"query":"SELECT customer.id, customer.currency_code, campaign.resource_name, campaign.status, )"
            R"(campaign_budget.resource_name, campaign_budget.amount_micros, campaign_budget.period, )"
            R"(campaign_budget.explicitly_shared, campaign_budget.reference_count FROM campaign WHERE )"
            R"(campaign.resource_name = 'customers/1234567890/campaigns/42' LIMIT 1"})");
}

TEST_F(SpendGuardTest, AsksNothingWhenNoContextIsNeededOrTheCallIsBadTable) {
  struct Case {
    const char* what;
    const char* tool;
    Json arguments;
    std::optional<PluginError> error;
  };
  // Two kinds of cases share the table: those without an error succeed with an empty context, and
  // the others fail on their arguments. In both, the service must see no request.
  const std::vector<Case> cases = {
      {"pausing", "googleads_set_status", status_arguments("PAUSED"), std::nullopt},
      {"a search", "googleads_search", Json{{"customer_id", kCustomer}, {"query", "SELECT a FROM b"}}, std::nullopt},
      {"a numeric status", "googleads_set_status", status_arguments(5), PluginError::InvalidRequest},
      {"a campaign under another customer", "googleads_set_status",
       Json{{"customer_id", kCustomer}, {"campaign_resource_name", "customers/1/campaigns/42"}, {"status", "ENABLED"}},
       PluginError::InvalidRequest},
      {"an amount of zero", "googleads_update_budget", budget_arguments(0), PluginError::InvalidRequest},
      {"a budget of 10^12 + 1", "googleads_update_budget", budget_arguments(kMaxMicros + 1),
       PluginError::InvalidRequest},
  };
  for (const Case& c : cases) {
    auto context = context_of(c.tool, c.arguments);
    if (c.error) {
      EXPECT_EQ(error_of(context), *c.error) << c.what;
    } else {
      ASSERT_TRUE(context.has_value()) << c.what;
      // Success with no value inside means "no context needed", which a caller must tell apart
      // from an error.
      EXPECT_FALSE(context->has_value()) << c.what;
    }
  }
  // Checked once after the loop, so it covers every case: even the bad arguments are found before
  // the search is sent.
  EXPECT_TRUE(requests().empty());
}

TEST_F(SpendGuardTest, PassesTheQueryFailuresOnTable) {
  std::vector<AnswerCase> cases = failed_answers();
  // Adds an answer that is readable but refused by the parser, so the table covers errors from the
  // request and errors from parse_spend_context alike.
  cases.push_back({"a custom period",
                   {.body = answer_of(budget_row(budget_member(5, 1, "CUSTOM_PERIOD"))).dump()},
                   PluginError::PolicyBlocked});
  for (const AnswerCase& c : cases) {
    answer(kSearchPath, c.answer);
    EXPECT_EQ(error_of(context_of("googleads_update_budget", budget_arguments())), c.error) << c.what;
  }
  // The campaign path has its own check after the budget ones; a removed campaign fails there
  // although its budget is valid.
  answer(kSearchPath, {.body = answer_of(campaign_row("REMOVED")).dump()});
  EXPECT_EQ(error_of(context_of("googleads_set_status", status_arguments("ENABLED"))), PluginError::InvalidResponse);
}

TEST_F(SpendGuardTest, CallRefusesEnablingAndBudgetsBeforeSendingAndLetsPausingThrough) {
  answer_mutations();
  EXPECT_EQ(error_of(guarded("googleads_set_status", status_arguments(" enabled "))), PluginError::PolicyBlocked);
  // An amount of 1 micro is as low as a budget can go and is still blocked without an approval.
  EXPECT_EQ(error_of(guarded("googleads_update_budget", budget_arguments(1))), PluginError::PolicyBlocked);
  EXPECT_TRUE(requests().empty());
  // The lower-case "paused" passes the guard and reaches the service as PAUSED, so the guard
  // blocks enabling and not the whole tool.
  ASSERT_TRUE(guarded("googleads_set_status", status_arguments("paused")).has_value());
  EXPECT_EQ(sent_statuses(), std::vector<std::string>{"PAUSED"});
}

TEST_F(SpendGuardTest, TheRestDispatcherUsesTheGuard) {
  answer_mutations();
  // Goes in through the dispatcher's call with a PluginId, which reaches the guard by the function
  // pointer set in the GoogleAdsTest constructor.
  EXPECT_EQ(
      error_of(call(PluginId::GoogleAds, "googleads_set_status", status_arguments("ENABLED"), oauth_credential())),
      PluginError::PolicyBlocked);
  EXPECT_EQ(error_of(call(PluginId::GoogleAds, "googleads_update_budget",
                          Json{{"customer_id", kCustomer}, {"budget_resource_name", kBudget}, {"amount_micros", 5}},
                          oauth_credential())),
            PluginError::PolicyBlocked);
  EXPECT_TRUE(requests().empty());
  ASSERT_TRUE(call(PluginId::GoogleAds, "googleads_set_status", status_arguments("PAUSED"), oauth_credential()));
  // The one request is the pause, which shows that the two refusals above came from the guard and
  // not from a dispatcher that sends nothing.
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(SpendGuardTest, CallApprovedRunsOnlyTheApprovedCallTable) {
  answer_mutations();
  const Json enabling = status_arguments("ENABLED");
  const Json lowering = budget_arguments(1);  // lowering counts as raising
  struct Case {
    const char* what;
    ApprovedCall approval;
    const char* tool;
    Json arguments;
    bool sent;
  };
  // Only the amount differs from the approved call, 900,000,000 instead of 1, so an approval for a
  // small budget cannot be used for a large one.
  Json changed = lowering;
  changed["amount_micros"] = 900'000'000;
  // The last argument of ApprovedCall::of says whether a spend context was verified. Matching
  // calls with false are blocked when they raise spend, while the pause with false still runs. The
  // cases with another amount, tool or plugin carry true, so the mismatch alone blocks them.
  const std::vector<Case> cases = {
      {"enabling with a context", ApprovedCall::of(PluginId::GoogleAds, "googleads_set_status", enabling, true),
       "googleads_set_status", enabling, true},
      {"enabling without one", ApprovedCall::of(PluginId::GoogleAds, "googleads_set_status", enabling, false),
       "googleads_set_status", enabling, false},
      {"lowering with a context", ApprovedCall::of(PluginId::GoogleAds, "googleads_update_budget", lowering, true),
       "googleads_update_budget", lowering, true},
      {"lowering without one", ApprovedCall::of(PluginId::GoogleAds, "googleads_update_budget", lowering, false),
       "googleads_update_budget", lowering, false},
      {"an amount changed after approval",
       ApprovedCall::of(PluginId::GoogleAds, "googleads_update_budget", lowering, true), "googleads_update_budget",
       changed, false},
      {"another tool", ApprovedCall::of(PluginId::GoogleAds, "googleads_set_status", enabling, true),
       "googleads_update_budget", enabling, false},
      {"another plugin", ApprovedCall::of(PluginId::MetaAds, "googleads_set_status", enabling, true),
       "googleads_set_status", enabling, false},
      {"pausing without a context",
       ApprovedCall::of(PluginId::GoogleAds, "googleads_set_status", status_arguments("PAUSED"), false),
       "googleads_set_status", status_arguments("PAUSED"), true},
  };
  for (const Case& c : cases) {
    // Requests pile up over the whole table, so each case is measured against the count just
    // before it.
    const std::size_t before = requests().size();
    auto result = approved(c.approval, c.tool, c.arguments);
    EXPECT_EQ(result.has_value(), c.sent) << c.what;
    if (!c.sent) {
      EXPECT_EQ(error_of(result), PluginError::PolicyBlocked) << c.what;
    }
    // Exactly one more request for a call that runs and none for a refused one; the error alone
    // would not show that nothing was sent.
    EXPECT_EQ(requests().size(), before + (c.sent ? 1 : 0)) << c.what;
  }
}

// The guard decides on the value that is sent: whatever white space or
// letter case surrounds "enabled", a status the adapter would send as
// ENABLED is spend-raising, and one it would not is not.
TEST_F(SpendGuardTest, GuardAndAdapterAgreeOnEveryStatusSpellingTable) {
  answer_mutations();
  answer(kSearchPath, {.body = answer_of(campaign_row()).dump()});
  // Mixes no-break, em and ideographic spaces, the next-line character and a tab with different
  // letter cases. The zero-width space U+200B is not Unicode white space, so it is not trimmed and
  // that spelling does not become ENABLED; neither does "en abled", whose space is inside the
  // word.
  const std::vector<std::string> statuses = {
      "\u00a0enabled", "enabled\u2003", "\u3000ENABLED", "\u0085enabled", "\tenabled", "ENABLED",
      "eNaBlEd",       "\u00a0paused",  "Paused\u3000",  "\u200benabled", "en abled",
  };
  for (const std::string& status : statuses) {
    SCOPED_TRACE(Json(status).dump());
    const Json arguments = status_arguments(status);
    // The expectation comes from set_status_value, the adapter's own reading, and not from a fixed
    // list, so the test holds the guard to what would be sent.
    const bool sends_enabled = set_status_value(arguments).value_or("") == "ENABLED";
    EXPECT_EQ(requires_spend("googleads_set_status", arguments), sends_enabled);
    auto context = context_of("googleads_set_status", arguments);
    ASSERT_TRUE(context.has_value());
    // A context is present exactly for the enabling spellings, so spend_context and requires_spend
    // must agree on every one of them.
    EXPECT_EQ(context->has_value(), sends_enabled);
    const auto unverified = ApprovedCall::of(PluginId::GoogleAds, "googleads_set_status", arguments, false);
    const auto verified = ApprovedCall::of(PluginId::GoogleAds, "googleads_set_status", arguments, true);
    // Taken before the two unverified attempts, so that only the statuses they add are examined,
    // not those left by earlier spellings.
    const auto before = sent_statuses();
    auto plain = guarded("googleads_set_status", arguments);
    auto unapproved = approved(unverified, "googleads_set_status", arguments);
    const auto after = sent_statuses();
    // A spelling that does not enable may send something here, but never ENABLED.
    for (std::size_t i = before.size(); i < after.size(); ++i) EXPECT_NE(after[i], "ENABLED");
    if (sends_enabled) {
      EXPECT_EQ(error_of(plain), PluginError::PolicyBlocked);
      EXPECT_EQ(error_of(unapproved), PluginError::PolicyBlocked);
      EXPECT_EQ(after.size(), before.size());
      // The same spelling goes through once the approval is verified, and what arrives is the
      // plain ENABLED, so the earlier refusals were due to the missing context and not to the
      // spelling.
      ASSERT_TRUE(approved(verified, "googleads_set_status", arguments).has_value());
      EXPECT_EQ(sent_statuses().back(), "ENABLED");
    }
  }
}

}  // namespace
}  // namespace vz::plugins::google_ads
