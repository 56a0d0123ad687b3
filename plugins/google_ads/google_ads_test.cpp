// The Google Ads adapter: its argument rules and query rewrite as tables,
// and every tool's request, byte for byte, through the real transport to a
// scripted Google Ads REST API.

#include "plugins/google_ads/google_ads.hpp"

#include <gtest/gtest.h>

#include "libs/core/text/unicode.hpp"
#include "plugins/google_ads/google_ads_test_support.hpp"
#include "tests/support/error_of.hpp"

namespace vz::plugins::google_ads {
namespace {

using core::Json;
using testing::error_of;
// The refusal that the argument checks give. Tests that expect another error spell out its
// PluginError value.
constexpr auto kBad = PluginError::InvalidRequest;

// Outer spaces and dashes are dropped before the digits are counted, so the dashed, padded form
// and the plain form give the same text.
TEST(CustomerId, ReadsTenDigitsTable) {
  EXPECT_EQ(customer_id(Json{{"customer_id", " 123-456-7890 "}}).value_or(""), "1234567890");
  EXPECT_EQ(customer_id(Json{{"customer_id", "1234567890"}}).value_or(""), "1234567890");
  // Inner spaces do not count as separators, nine or eleven digits are refused, and a JSON number
  // is refused even when it has ten digits. A letter after nine digits fails too.
  for (const Json& refused :
       {Json("123 456 7890"), Json("123-456-789"), Json(1234567890), Json("12345678901"), Json("123-456-789a")}) {
    EXPECT_EQ(error_of(customer_id(Json{{"customer_id", refused}})), kBad) << refused.dump();
  }
  // Arguments that are not an object come back as a refusal, so the caller needs no type check of
  // its own.
  EXPECT_EQ(error_of(customer_id(Json::array())), kBad);
  EXPECT_EQ(login_customer_digits("123-456-7890").value_or(""), "1234567890");
  // This reader does not trim: the leading space that customer_id accepts is refused here.
  EXPECT_EQ(error_of(login_customer_digits(" 123-456-7890")), kBad);
}

// The limit passed in is both the default and the upper bound. A query without LIMIT gets it
// appended, a larger number is cut to it, and a smaller one stays.
TEST(LimitedQuery, RewritesTheLimitTable) {
  struct Case {
    std::string query;
    std::int64_t limit;
    std::string result;
  };
  // With a limit of 25, 1000 becomes 25, 5 stays 5 and 0 becomes 1. The keyword matches in any
  // case but only as a whole, unquoted word, so 'LIMIT 3' in quotes and "limited" are left alone.
  // A backslash keeps the quote after it from closing the string. Quoted text between LIMIT and
  // its number is dropped with the old clause, hence "LIMIT 4".
  const std::vector<Case> cases = {
      {"SELECT a FROM b", 25, "SELECT a FROM b LIMIT 25"},
      {"SELECT a FROM b limit 1000", 25, "SELECT a FROM b LIMIT 25"},
      {"SELECT a FROM b LIMIT 5", 25, "SELECT a FROM b LIMIT 5"},
      {"SELECT a FROM b LIMIT 0", 25, "SELECT a FROM b LIMIT 1"},
      {"SELECT a FROM b LiMiT 7  \t", 25, "SELECT a FROM b LIMIT 7"},
      {"SELECT a FROM b WHERE n = 'LIMIT 3'", 25, "SELECT a FROM b WHERE n = 'LIMIT 3' LIMIT 25"},
      {R"(SELECT a FROM b WHERE n = "it\"s limit" LIMIT 9)", 25, R"(SELECT a FROM b WHERE n = "it\"s limit" LIMIT 9)"},
      {"SELECT a FROM b LIMIT 'x' 4", 25, "SELECT a FROM b LIMIT 4"},
      {"SELECT limited FROM b", 3, "SELECT limited FROM b LIMIT 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto limited = limited_query(c.query, c.limit);
    ASSERT_TRUE(limited.has_value());
    EXPECT_EQ(*limited, c.result);
  }
}

// Queries whose limit cannot be settled without doubt are refused, not repaired: a second LIMIT,
// words after the number, a missing or malformed number, or a quote that never closes.
TEST(LimitedQuery, RefusesTable) {
  // The twenty-digit number overflows 64 signed bits and is refused instead of being clamped to
  // 25. The escaped backslash in the source is one character in the query, so that string ends
  // inside an escape. Quoted text after the number is refused, unlike quoted text before it.
  for (const std::string query : {
           "SELECT a FROM b LIMIT 5 LIMIT 6",
           "SELECT a FROM b LIMIT 5 ORDER BY a",
           "SELECT a FROM b LIMIT",
           "SELECT a FROM b LIMIT five",
           "SELECT a FROM b LIMIT 5x",
           "SELECT a FROM b LIMIT 99999999999999999999",
           "SELECT a FROM b WHERE n = 'open",
           "SELECT a FROM b WHERE n = 'ends in a backslash\\",
           "SELECT a FROM b LIMIT 5 'x'",
       }) {
    EXPECT_EQ(error_of(limited_query(query, 25)), kBad) << query;
  }
}

// Both ends of the range are accepted, so an off-by-one in either comparison shows here.
TEST(Amount, AcceptsOneToATrillionMicrosTable) {
  EXPECT_EQ(amount(Json{{"amount_micros", 1}}).value_or(0), 1);
  EXPECT_EQ(amount(Json{{"amount_micros", kMaxMicros}}).value_or(0), kMaxMicros);
  // Nothing is converted: 1.5 is not rounded and "5" is not parsed. The last value is the largest
  // unsigned 64-bit integer, which would turn into -1 if it were cast to a signed type without a
  // range check.
  for (const Json& refused : {Json(0), Json(-5), Json(1.5), Json("5"), Json(kMaxMicros + 1), Json(nullptr),
                              Json(std::uint64_t{18'446'744'073'709'551'615u})}) {
    EXPECT_EQ(error_of(amount(Json{{"amount_micros", refused}})), kBad) << refused.dump();
  }
  // A missing amount is refused like a bad one; there is no default.
  EXPECT_EQ(error_of(amount(Json::object())), kBad);
}

TEST(AdText, CountsItemsAndCharactersTable) {
  // Builds a JSON array with the same text repeated, so that a row varies either the number of
  // items or the text itself.
  const auto texts = [](std::size_t count, std::string text) { return Json(std::vector<std::string>(count, text)); };
  // Three items of thirty characters sit exactly on the minimum count and the maximum length, and
  // both bounds are inclusive.
  auto good = ad_text(Json{{"h", texts(3, std::string(30, 'h'))}}, "h", 3, 15, 30);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(Json(*good), Json::array({{{"text", std::string(30, 'h')}},
                                      {{"text", std::string(30, 'h')}},
                                      {{"text", std::string(30, 'h')}}}));
  // Length is counted in characters, not bytes: this text has 14 characters in 19 bytes of UTF-8,
  // so a byte count would refuse it at a limit of 14.
  EXPECT_TRUE(ad_text(Json{{"h", texts(3, "Schöne Grüße €")}}, "h", 3, 15, 14).has_value());
  struct Case {
    const char* what;
    Json value;
  };
  // Items are measured as given, so two leading spaces and thirty letters make 32 characters,
  // which is over 30. The bytes c2 85 encode U+0085, a control character outside ASCII that a
  // check for bytes below 0x20 would let through. One item that is not text refuses the whole
  // list.
  const std::vector<Case> refused = {
      {"2 headlines", texts(2, "Hat")},
      {"16 headlines", texts(16, "Hat")},
      {"31 characters", texts(3, std::string(31, 'h'))},
      {"30 characters after two spaces", texts(3, "  " + std::string(30, 'h'))},
      {"only spaces", texts(3, "   ")},
      {"a control character", texts(3, "Hat\x7f")},
      {"a C1 control character", texts(3, "Hat\xc2\x85")},
      {"not an array", Json("Hat")},
      {"a number item", Json::array({"a", "b", 3})},
  };
  for (const Case& c : refused) EXPECT_EQ(error_of(ad_text(Json{{"h", c.value}}, "h", 3, 15, 30)), kBad) << c.what;
  // The count has an upper bound of its own for each list: five items pass a minimum of 2 but
  // exceed the maximum of 4.
  EXPECT_EQ(error_of(ad_text(Json{{"d", texts(5, "Text")}}, "d", 2, 4, 90)), kBad);
}

// A resource name must carry the customer of the call. Otherwise a call for one account could name
// an object that belongs to another.
TEST(ResourceNames, KeepToTheCallsCustomerTable) {
  const Json own{{"campaign_resource_name", " customers/1234567890/campaigns/42 "}};
  // The full name and the bare id lead to the same path, and the outer spaces of the full name are
  // trimmed.
  EXPECT_EQ(campaign(own, kCustomer).value_or(""), "customers/1234567890/campaigns/42");
  EXPECT_EQ(campaign(Json{{"campaign_id", "42"}}, kCustomer).value_or(""), "customers/1234567890/campaigns/42");
  // Twenty-four digits is the longest id accepted; the table below refuses twenty-five.
  EXPECT_TRUE(resource_text("customers/1234567890/adGroups/" + std::string(24, '9'), kCustomer, "adGroups"));
  // The first row differs from the call's customer in the last digit alone. In the row with both
  // keys, the number under "campaign_resource_name" is refused although "campaign_id" is good: a
  // key that is present decides, with no fallback. An id given as a JSON number is refused, since
  // ids are read as text.
  for (const Json& arguments : {
           Json{{"campaign_resource_name", "customers/1234567899/campaigns/42"}},
           Json{{"campaign_resource_name", "customers/1234567890/campaigns/" + std::string(25, '1')}},
           Json{{"campaign_resource_name", "customers/1234567890/campaignBudgets/42"}},
           Json{{"campaign_resource_name", "customers/1234567890/campaigns/"}},
           Json{{"campaign_resource_name", "customers/1234567890/campaigns/4a"}},
           Json{{"campaign_resource_name", 42}, {"campaign_id", "42"}},
           Json{{"campaign_id", "4-2"}},
           Json{{"campaign_id", 42}},
       }) {
    EXPECT_EQ(error_of(campaign(arguments, kCustomer)), kBad) << arguments.dump();
  }
}

// Valid arguments without "channel_type", so the default channel applies. "customer_id" is left
// out too, because the body builder takes the customer as a separate parameter; a test of the
// whole tool has to add it.
Json campaign_arguments() {
  return Json{{"name", "Spring"}, {"amount_micros", 5'000'000}, {"contains_eu_political_advertising", false}};
}

TEST(CampaignCreateBody, BuildsBudgetAndPausedCampaignInOneMutate) {
  auto body = campaign_create_body(campaign_arguments(), "customers/1234567890");
  ASSERT_TRUE(body.has_value());
  // This is a reference into the body, so the change to the name further down also changes the
  // body that is compared at the end.
  Json& budget = body->at("mutateOperations").at(0).at("campaignBudgetOperation").at("create");
  const std::string name = budget.at("name").get<std::string>();
  // The name is "Spring budget " with 14 characters and a UUID of 36, 50 in all. The assertion
  // stops the test before substr(14) could throw on a shorter name.
  ASSERT_EQ(name.size(), std::string("Spring budget ").size() + 36);
  EXPECT_TRUE(name.starts_with("Spring budget "));
  EXPECT_TRUE(core::Uuid::parse(name.substr(14)).has_value());
  // Lower-casing must change nothing, which pins the UUID to lower-case hex digits.
  EXPECT_EQ(name.substr(14), core::to_lower_full(name.substr(14)));
  // The UUID differs from one body to the next, so it is replaced by a fixed name once it has been
  // checked. Without this the comparison with the fixed text below could not succeed.
  budget["name"] = "N";
  // The id -1 is a temporary one: the budget is created under it and the campaign refers to it in
  // the same mutate, before a real id exists. The budget operation therefore comes first. The
  // amount is a string because Google's JSON form carries 64-bit integers as text.
  const Json expected = Json::parse(R"({"mutateOperations":[
    {"campaignBudgetOperation":{"create":{"resourceName":"customers/1234567890/campaignBudgets/-1","name":"N",
      "deliveryMethod":"STANDARD","amountMicros":"5000000","explicitlyShared":false}}},
    {"campaignOperation":{"create":{"name":"Spring","campaignBudget":"customers/1234567890/campaignBudgets/-1",
      "advertisingChannelType":"SEARCH","status":"PAUSED","manualCpc":{},
      "containsEuPoliticalAdvertising":"DOES_NOT_CONTAIN_EU_POLITICAL_ADVERTISING",
      "networkSettings":{"targetGoogleSearch":true,"targetSearchNetwork":true,"targetContentNetwork":false,
        "targetPartnerSearchNetwork":false}}}}]})");
  EXPECT_EQ(core::write_json(*body), core::write_json(Json(expected)));
}

TEST(CampaignCreateBody, ChannelAndDeclarationTable) {
  Json display = campaign_arguments();
  // The channel is upper-cased before it is matched, and it also picks the networks: DISPLAY turns
  // the content network on and Google search off, the reverse of SEARCH.
  display["channel_type"] = "display";
  display["contains_eu_political_advertising"] = true;
  auto body = campaign_create_body(display, "customers/1234567890");
  ASSERT_TRUE(body.has_value());
  const Json& created = body->at("mutateOperations").at(1).at("campaignOperation").at("create");
  EXPECT_EQ(created.at("advertisingChannelType"), "DISPLAY");
  EXPECT_EQ(created.at("containsEuPoliticalAdvertising"), "CONTAINS_EU_POLITICAL_ADVERTISING");
  EXPECT_EQ(created.at("networkSettings").at("targetContentNetwork"), true);
  EXPECT_EQ(created.at("networkSettings").at("targetGoogleSearch"), false);
  // The channel is matched without trimming, so " search" fails. The political advertising
  // declaration has to be a real boolean; null and the text "false" are not read as one.
  for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
           {"channel_type", "video"},
           {"channel_type", " search"},
           {"contains_eu_political_advertising", nullptr},
           {"contains_eu_political_advertising", "false"},
           {"name", std::string(129, 'n')},
           {"name", "Spring\x1b"},
           {"amount_micros", 0},
       }) {
    // A fresh copy for each row keeps one bad value from hiding the effect of the next.
    Json arguments = campaign_arguments();
    arguments[key] = value;
    EXPECT_EQ(error_of(campaign_create_body(arguments, "customers/1234567890")), kBad) << key << value.dump();
  }
  // A missing declaration is refused rather than taken as false, so the caller has to state it.
  Json undeclared = campaign_arguments();
  undeclared.erase("contains_eu_political_advertising");
  EXPECT_EQ(error_of(campaign_create_body(undeclared, "customers/1234567890")), kBad);
  // A channel that is not text counts as absent and falls back to SEARCH, while an unknown text
  // such as "video" is refused.
  Json numeric_channel = campaign_arguments();
  numeric_channel["channel_type"] = 3;
  auto search = campaign_create_body(numeric_channel, "customers/1234567890");
  ASSERT_TRUE(search.has_value());
  EXPECT_EQ(search->at("mutateOperations").at(1).at("campaignOperation").at("create").at("advertisingChannelType"),
            "SEARCH");
}

// This tool works without "customer_id". A "login_customer_id" still becomes a header, with its
// dashes removed.
TEST_F(GoogleAdsTest, ListsAccessibleCustomersWithAGetAndTheGoogleHeaders) {
  answer("/v25/customers:listAccessibleCustomers", {.body = R"({"resourceNames":["customers/1234567890"]})"}, "GET");
  auto listed = perform_call("googleads_list_customers", Json{{"login_customer_id", "111-222-3333"}});
  ASSERT_TRUE(listed.has_value()) << code(listed.error());
  // The parsed answer is handed back under "structuredContent", not as the top-level value.
  EXPECT_EQ(listed->at("structuredContent"), Json::parse(R"({"resourceNames":["customers/1234567890"]})"));
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/v25/customers:listAccessibleCustomers");
  EXPECT_EQ(sent[0].body, "");
  EXPECT_EQ(sent[0].headers.at("host"), rest::kGoogleAdsHost);
  EXPECT_EQ(sent[0].headers.at("authorization"), std::string("Bearer ") + kAccessToken);
  EXPECT_EQ(sent[0].headers.at("developer-token"), kDeveloperToken);
  EXPECT_EQ(sent[0].headers.at("login-customer-id"), "1112223333");
}

// One call and the request it must produce. The body is kept as text, not as JSON, so that field
// order and number format count as well.
struct ToolCase {
  const char* tool;
  Json arguments;
  const char* path;
  std::string body;
};

std::vector<ToolCase> tool_cases() {
  const std::string ad_group = "customers/1234567890/adGroups/77";
  // The line break in the first query becomes a space, and without a limit the search gets 25
  // rows. A campaign list limit of 500 is cut to 200. The status " enabled " and the name " Hats "
  // are trimmed, but the description " D" keeps its space. A bid given as text is left out of the
  // body, not refused. The host of the final URL is lower-cased.
  return {
      {"googleads_search",
       Json{{"customer_id", kCustomer}, {"query", "select campaign.id\nfrom campaign"}, {"page_token", "tok"}},
       kSearchPath, R"({"query":"select campaign.id from campaign LIMIT 25","pageToken":"tok"})"},
      {"googleads_get_campaigns", Json{{"customer_id", kCustomer}, {"status", "paused"}, {"limit", 500}}, kSearchPath,
       R"({"query":"SELECT campaign.id, campaign.name, campaign.status, campaign.advertising_channel_type, )"
       R"(campaign.start_date, campaign.end_date, campaign_budget.id, campaign_budget.amount_micros, )"
       R"(campaign_budget.resource_name FROM campaign WHERE campaign.status = 'PAUSED' LIMIT 200"})"},
      {"googleads_set_status", Json{{"customer_id", kCustomer}, {"campaign_id", "42"}, {"status", "paused"}},
       "/v25/customers/1234567890/campaigns:mutate",
       R"({"operations":[{"update":{"resourceName":"customers/1234567890/campaigns/42","status":"PAUSED"},)"
       R"("updateMask":"status"}]})"},
      {"googleads_set_status", Json{{"customer_id", kCustomer}, {"campaign_id", "42"}, {"status", " enabled "}},
       "/v25/customers/1234567890/campaigns:mutate",
       R"({"operations":[{"update":{"resourceName":"customers/1234567890/campaigns/42","status":"ENABLED"},)"
       R"("updateMask":"status"}]})"},
      {"googleads_update_budget",
       Json{{"customer_id", kCustomer},
            {"budget_resource_name", "customers/1234567890/campaignBudgets/9"},
            {"amount_micros", 7'000'000}},
       "/v25/customers/1234567890/campaignBudgets:mutate",
       R"({"operations":[{"update":{"resourceName":"customers/1234567890/campaignBudgets/9","amountMicros":"7000000"},)"
       R"("updateMask":"amount_micros"}]})"},
      {"googleads_create_ad_group",
       Json{{"customer_id", kCustomer}, {"campaign_id", "42"}, {"name", " Hats "}, {"cpc_bid_micros", 250'000}},
       "/v25/customers/1234567890/adGroups:mutate",
       R"({"operations":[{"create":{"name":"Hats","campaign":"customers/1234567890/campaigns/42",)"
       R"("status":"PAUSED","type":"SEARCH_STANDARD","cpcBidMicros":"250000"}}]})"},
      {"googleads_create_ad_group",
       Json{{"customer_id", kCustomer}, {"campaign_id", "42"}, {"name", "Hats"}, {"cpc_bid_micros", "250000"}},
       "/v25/customers/1234567890/adGroups:mutate",
       R"({"operations":[{"create":{"name":"Hats","campaign":"customers/1234567890/campaigns/42",)"
       R"("status":"PAUSED","type":"SEARCH_STANDARD"}}]})"},
      {"googleads_create_ad",
       Json{{"customer_id", kCustomer},
            {"ad_group_resource_name", ad_group},
            {"final_url", "https://Example.com/hats"},
            {"headlines", {"A", "B", "C"}},
            {"descriptions", {" D", "E"}}},
       "/v25/customers/1234567890/adGroupAds:mutate",
       R"({"operations":[{"create":{"adGroup":"customers/1234567890/adGroups/77","status":"PAUSED","ad":{)"
       R"("finalUrls":["https://example.com/hats"],"responsiveSearchAd":{"headlines":[{"text":"A"},{"text":"B"},)"
       R"({"text":"C"}],"descriptions":[{"text":" D"},{"text":"E"}]}}}}]})"},
  };
}

TEST_F(GoogleAdsTest, SendsEachToolsRequestByteForByteTable) {
  for (const ToolCase& c : tool_cases()) {
    SCOPED_TRACE(c.tool);
    answer(c.path, {.body = R"({"results":[]})"});
    // The recorded requests add up over the rows, so the count before the call shows that this row
    // sent exactly one more.
    const std::size_t before = requests().size();
    auto result = perform_call(c.tool, c.arguments);
    ASSERT_TRUE(result.has_value()) << code(result.error());
    const auto sent = requests();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().target, c.path);
    EXPECT_EQ(sent.back().body, c.body);
    // No row names a login customer, and then the header is absent rather than empty.
    EXPECT_EQ(sent.back().headers.count("login-customer-id"), 0u);
  }
}

// The random UUID in the budget name rules out a fixed body, so this tool is tested apart from the
// table and the parsed fields are compared.
TEST_F(GoogleAdsTest, CreatesACampaignWithItsBudgetInOneMutate) {
  answer("/v25/customers/1234567890/googleAds:mutate", {.body = R"({"mutateOperationResponses":[]})"});
  Json arguments = campaign_arguments();
  arguments["customer_id"] = kCustomer;
  ASSERT_TRUE(perform_call("googleads_create_campaign", arguments).has_value());
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  const Json body = Json::parse(sent[0].body);
  EXPECT_EQ(body.at("mutateOperations").at(1).at("campaignOperation").at("create").at("status"), "PAUSED");
  EXPECT_EQ(body.at("mutateOperations").at(0).at("campaignBudgetOperation").at("create").at("amountMicros"), "5000000");
}

TEST_F(GoogleAdsTest, CutsResultsToTheRowLimitAndKeepsThePageToken) {
  Json results = Json::array();
  // Thirty rows with the ids 0 to 29, five more than the default limit. The cut keeps the first
  // 25, so the last id left is 24.
  for (int i = 0; i < 30; ++i) results.push_back(Json{{"campaign", {{"id", std::to_string(i)}}}});
  answer(kSearchPath,
         {.body = Json{{"results", results}, {"nextPageToken", "next"}, {"fieldMask", "campaign.id"}}.dump()});
  auto found =
      perform_call("googleads_search", Json{{"customer_id", kCustomer}, {"query", "SELECT campaign.id FROM campaign"}});
  ASSERT_TRUE(found.has_value());
  const Json& content = found->at("structuredContent");
  ASSERT_EQ(content.at("results").size(), 25u);
  EXPECT_EQ(content.at("results").back().at("campaign").at("id"), "24");
  // The cut touches "results" alone; the fields beside it come back as the API sent them.
  EXPECT_EQ(content.at("nextPageToken"), "next");
  EXPECT_EQ(content.at("fieldMask"), "campaign.id");
  struct Limit {
    Json limit;
    std::size_t rows;
  };
  // An integer below the range is clamped, so 0 and -3 give one row. A value that is not an
  // integer, such as 2.5 or "7", is ignored and the default of 25 applies.
  for (const Limit& l : {Limit{0, 1}, Limit{-3, 1}, Limit{2.5, 25}, Limit{"7", 25}, Limit{7, 7}}) {
    auto limited = perform_call("googleads_search",
                                Json{{"customer_id", kCustomer}, {"query", "SELECT a FROM b"}, {"limit", l.limit}});
    ASSERT_TRUE(limited.has_value());
    EXPECT_EQ(limited->at("structuredContent").at("results").size(), l.rows) << l.limit.dump();
  }
  // The campaign list has a default of its own, 50. That is more than the 30 scripted rows, so
  // nothing is cut and the limit shows in the query that was sent.
  auto campaigns = perform_call("googleads_get_campaigns", Json{{"customer_id", kCustomer}, {"limit", 2.5}});
  ASSERT_TRUE(campaigns.has_value());
  EXPECT_EQ(campaigns->at("structuredContent").at("results").size(), 30u);
  EXPECT_TRUE(Json::parse(requests().back().body).at("query").get<std::string>().ends_with(" LIMIT 50"));
}

TEST_F(GoogleAdsTest, RefusesBadArgumentsBeforeSendingTable) {
  struct Case {
    const char* what;
    const char* tool;
    Json arguments;
    // Rows that name no error expect InvalidRequest.
    PluginError error = PluginError::InvalidRequest;
  };
  const Json c = kCustomer;
  // The two rows with an unknown tool differ because "customer_id" is checked first: without it
  // the answer is InvalidRequest, not PolicyBlocked. In the long query, 16 bytes of text and 3,985
  // letters make 4,001, one over kQueryLimit. The status " paused" is refused here although
  // "googleads_set_status" trims its own status.
  const std::vector<Case> cases = {
      {"an unknown tool", "googleads_delete_account", Json{{"customer_id", c}}, PluginError::PolicyBlocked},
      {"an unknown tool without customer", "googleads_delete_account", Json::object()},
      {"nine digits", "googleads_search", Json{{"customer_id", "123456789"}, {"query", "SELECT a FROM b"}}},
      {"a semicolon", "googleads_search", Json{{"customer_id", c}, {"query", "SELECT a FROM b;"}}},
      {"4,001 bytes", "googleads_search",
       Json{{"customer_id", c}, {"query", "SELECT a FROM b\n" + std::string(3'985, 'x')}}},
      {"not a select", "googleads_search", Json{{"customer_id", c}, {"query", "DELETE a"}}},
      {"two limits", "googleads_search", Json{{"customer_id", c}, {"query", "SELECT a FROM b LIMIT 1 LIMIT 2"}}},
      {"order after limit", "googleads_search",
       Json{{"customer_id", c}, {"query", "SELECT a FROM b LIMIT 1 ORDER BY a"}}},
      {"a status with a leading space", "googleads_get_campaigns", Json{{"customer_id", c}, {"status", " paused"}}},
      {"status removed", "googleads_set_status", Json{{"customer_id", c}, {"campaign_id", "1"}, {"status", "REMOVED"}}},
      {"a budget under another customer", "googleads_update_budget",
       Json{{"customer_id", c},
            {"budget_resource_name", "customers/9999999999/campaignBudgets/1"},
            {"amount_micros", 5}}},
      {"an amount as text", "googleads_update_budget",
       Json{{"customer_id", c},
            {"budget_resource_name", "customers/1234567890/campaignBudgets/1"},
            {"amount_micros", "5"}}},
      {"a bid of zero", "googleads_create_ad_group",
       Json{{"customer_id", c}, {"campaign_id", "1"}, {"name", "G"}, {"cpc_bid_micros", 0}}},
      {"a long ad group name", "googleads_create_ad_group",
       Json{{"customer_id", c}, {"campaign_id", "1"}, {"name", std::string(129, 'g')}}},
      {"a plain http final url", "googleads_create_ad",
       Json{{"customer_id", c},
            {"ad_group_resource_name", "customers/1234567890/adGroups/1"},
            {"final_url", "http://example.com"},
            {"headlines", {"A", "B", "C"}},
            {"descriptions", {"D", "E"}}}},
      {"a login id with a leading space", "googleads_get_campaigns",
       Json{{"customer_id", c}, {"login_customer_id", " 111-222-3333"}}},
  };
  for (const Case& x : cases) {
    EXPECT_EQ(error_of(perform_call(x.tool, x.arguments)), x.error) << x.what;
  }
  // Checked once after the loop: a request sent by any of the rows would still be in the record.
  EXPECT_TRUE(requests().empty());
}

TEST_F(GoogleAdsTest, ChecksTheCredentialBeforeSending) {
  // The login customer id is a number here. It does not refuse the call; it is ignored, as the
  // last line of this test shows.
  const Json arguments{{"customer_id", kCustomer}, {"login_customer_id", 1112223333}};
  // A plain key and an OAuth grant without a developer token are both faults of the account. A
  // line break inside the token is InvalidRequest instead, since the token becomes a header value
  // and a header value cannot hold one.
  EXPECT_EQ(error_of(perform_call("googleads_get_campaigns", arguments, rest::key_credential("k"))),
            PluginError::AccountRejected);
  EXPECT_EQ(error_of(perform_call("googleads_get_campaigns", arguments, oauth_credential(std::nullopt))),
            PluginError::AccountRejected);
  EXPECT_EQ(error_of(perform_call("googleads_get_campaigns", arguments, oauth_credential("dev\ntoken"))), kBad);
  EXPECT_TRUE(requests().empty());
  answer(kSearchPath, {.body = R"({"results":[]})"});
  // The same arguments now succeed with the fixture's default credential, which shows that the
  // refusals above came from the credential and not from the arguments.
  ASSERT_TRUE(perform_call("googleads_get_campaigns", arguments).has_value());
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].headers.count("login-customer-id"), 0u);
}

TEST_F(GoogleAdsTest, JudgesTheAnswersTable) {
  // The call is the same valid one each time, so the scripted answer alone decides the error. It
  // is scripted anew for the same path before each call, so that every row is judged by its own
  // answer.
  for (const AnswerCase& c : failed_answers()) {
    answer(kSearchPath, c.answer);
    EXPECT_EQ(error_of(perform_call("googleads_get_campaigns", Json{{"customer_id", kCustomer}})), c.error) << c.what;
  }
}

}  // namespace
}  // namespace vz::plugins::google_ads
