// The Shopify adapter: its variables and credential rules as tables, and
// its requests and answers through the real transport to a scripted shop.

#include "plugins/rest/shopify.hpp"

#include <gtest/gtest.h>

#include "plugins/rest/rest_test_support.hpp"
#include "tests/support/error_of.hpp"

namespace vz::plugins::rest {
namespace {

using core::Json;
using Answer = testing::FakeHostedService::Answer;

// The quarter second makes the expected `startsAt` end in ".25Z", so the discount row also covers
// the trimming of the fraction.
constexpr std::int64_t kNow = 1'767'225'600'250;  // 2026-01-01T00:00:00.25Z
const std::string kToken = "shpat_0123456789abcdef";
const std::string kKey = std::string(kTestShopDomain) + ":" + kToken;
// Written out in full instead of built from the adapter settings, so a change of API version there
// shows up as a failure here.
constexpr const char* kGraphqlPath = "/admin/api/2026-07/graphql.json";

// Each row gives a tool, its arguments and the exact variables expected, which pins down renaming,
// nesting, trimming and clamping together.
TEST(ShopVariables, BuildsEachToolsVariablesTable) {
  struct Case {
    const char* tool;
    Json arguments;
    Json variables;
  };
  // Rows worth noting: a page size of 100 becomes 25 and 0 becomes 1; the product id loses its
  // outer spaces while the title " Hat " keeps them; a null description survives as a null
  // `descriptionHtml`; a quantity of 500 becomes 100 and a missing one becomes 1.
  const std::vector<Case> cases = {
      {"shopify_get_shop", Json::object(), Json::object()},
      {"shopify_list_products", Json::object(), Json{{"first", 10}}},
      {"shopify_list_products", Json{{"first", 100}}, Json{{"first", 25}}},
      {"shopify_list_orders", Json{{"first", 0}, {"query", "status:open"}, {"after", "c"}},
       Json{{"first", 1}, {"query", "status:open"}, {"after", "c"}}},
      {"shopify_get_product", Json{{"id", " gid://shopify/Product/1 "}}, Json{{"id", "gid://shopify/Product/1"}}},
      {"shopify_add_comment", Json{{"orderId", "o"}, {"note", " n "}}, Json{{"input", {{"id", "o"}, {"note", "n"}}}}},
      {"shopify_fulfill_order", Json{{"fulfillmentOrderId", "f"}},
       Json{{"fulfillment", {{"lineItemsByFulfillmentOrder", Json::array({{{"fulfillmentOrderId", "f"}}})}}}}},
      {"shopify_create_product", Json{{"title", " Hat "}, {"status", "active"}, {"description", "<b>x</b>"}},
       Json{{"product", {{"title", " Hat "}, {"status", "ACTIVE"}, {"descriptionHtml", "<b>x</b>"}}}}},
      {"shopify_update_product", Json{{"id", "p"}, {"status", "Archived"}},
       Json{{"product", {{"id", "p"}, {"status", "ARCHIVED"}}}}},
      {"shopify_update_product", Json{{"id", "p"}, {"description", nullptr}},
       Json{{"product", {{"id", "p"}, {"descriptionHtml", nullptr}}}}},
      {"shopify_update_inventory", Json{{"inventoryItemId", "i"}, {"locationId", "l"}, {"delta", -3}},
       Json{{"input",
             {{"reason", "correction"},
              {"name", "available"},
              {"changes", Json::array({{{"inventoryItemId", "i"}, {"locationId", "l"}, {"delta", -3}}})}}}}},
      {"shopify_create_discount", Json{{"title", "T"}, {"code", " SAVE "}, {"percent", 15}},
       Json{{"basicCodeDiscount",
             {{"title", "T"},
              {"code", "SAVE"},
              {"startsAt", "2026-01-01T00:00:00.25Z"},
              {"customerSelection", {{"all", true}}},
              {"customerGets", {{"value", {{"percentage", 0.15}}}, {"items", {{"all", true}}}}}}}}},
      {"shopify_create_draft_order", Json{{"variantId", "v"}, {"quantity", 500}},
       Json{{"input", {{"lineItems", Json::array({{{"variantId", "v"}, {"quantity", 100}}})}}}}},
      {"shopify_create_draft_order", Json{{"title", "Gift"}, {"price", "5.00"}},
       Json{{"input",
             {{"lineItems", Json::array({{{"title", "Gift"}, {"originalUnitPrice", "5.00"}, {"quantity", 1}}})}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments.dump());
    auto variables = shop_variables(c.tool, c.arguments, kNow);
    ASSERT_TRUE(variables.has_value());
    // Compares the written text, since write_json is also what produces the request body.
    EXPECT_EQ(core::write_json(*variables), core::write_json(c.variables));
  }
}

// The counterpart of the table above: here no variables may come out, and the kind of error
// matters as well as the refusal.
TEST(ShopVariables, RefusesTable) {
  struct Case {
    const char* what;
    const char* tool;
    Json arguments;
    PluginError error;
  };
  // Several rows sit just outside a limit: 2,049 bytes against 2,048, 0.5 against 1 and 101
  // against 100. The null status shows that null counts as given, in contrast to the null
  // description accepted above. The last row gets PolicyBlocked because the tool itself is
  // unknown, whatever its arguments.
  const std::vector<Case> cases = {
      {"an after of 2,049 bytes", "shopify_list_products", Json{{"after", std::string(2049, 'a')}},
       PluginError::InvalidRequest},
      {"an after with a line feed", "shopify_list_products", Json{{"after", "a\nb"}}, PluginError::InvalidRequest},
      {"an empty after", "shopify_list_orders", Json{{"after", ""}}, PluginError::InvalidRequest},
      {"status published", "shopify_create_product", Json{{"title", "T"}, {"status", "published"}},
       PluginError::InvalidRequest},
      {"a blank title", "shopify_create_product", Json{{"title", " "}}, PluginError::InvalidRequest},
      {"a null status", "shopify_update_product", Json{{"id", "p"}, {"status", nullptr}}, PluginError::InvalidRequest},
      {"percent as text", "shopify_create_discount", Json{{"title", "T"}, {"code", "C"}, {"percent", "15"}},
       PluginError::InvalidRequest},
      {"percent 0.5", "shopify_create_discount", Json{{"title", "T"}, {"code", "C"}, {"percent", 0.5}},
       PluginError::InvalidRequest},
      {"percent 101", "shopify_create_discount", Json{{"title", "T"}, {"code", "C"}, {"percent", 101}},
       PluginError::InvalidRequest},
      {"a title without a price", "shopify_create_draft_order", Json{{"title", "T"}}, PluginError::InvalidRequest},
      {"a fractional delta", "shopify_update_inventory",
       Json{{"inventoryItemId", "i"}, {"locationId", "l"}, {"delta", 1.5}}, PluginError::InvalidRequest},
      {"a tool without a rule", "shopify_delete_everything", Json::object(), PluginError::PolicyBlocked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(testing::error_of(shop_variables(c.tool, c.arguments, kNow)), c.error);
  }
}

// Covers the edges of both halves of the key, with the accepted rows placed next to their refused
// neighbours.
TEST(ShopCredentials, AcceptsOnlyTheShopDomainAndAnAdminTokenTable) {
  // 63 characters is the longest shop name accepted; the row that adds one more "a" must fail.
  const std::string name63(63, 'a');
  struct Case {
    std::string key;
    bool accepted;
  };
  // The token prefix is 6 bytes long, so 8,186 further bytes reach the limit of 8,192 exactly and
  // 8,187 exceed it by one. A token made of the prefix alone is accepted.
  const std::vector<Case> cases = {
      {"velmora.myshopify.com:shpat_x", true},
      {"a.myshopify.com:shpat_", true},
      {name63 + ".myshopify.com:shpat_x", true},
      {name63 + "a.myshopify.com:shpat_x", false},
      {"Velmora.myshopify.com:shpat_x", false},
      {"velmora-.myshopify.com:shpat_x", false},
      {"-velmora.myshopify.com:shpat_x", false},
      {".myshopify.com:shpat_x", false},
      {"velmora.example.com:shpat_x", false},
      {"velmora.myshopify.com:shpca_x", false},
      {"velmora.myshopify.com:shpat_ x", false},
      {"velmora.myshopify.com:shpat_" + std::string(8187, 'x'), false},
      {"velmora.myshopify.com:shpat_" + std::string(8186, 'x'), true},
      {"velmora.myshopify.com", false},
  };
  for (const Case& c : cases) {
    const auto shop = shop_credentials(c.key);
    // Cuts the key in the failure message to 80 bytes, as two rows are more than 8,000 bytes long.
    EXPECT_EQ(shop.has_value(), c.accepted) << c.key.substr(0, 80);
  }
  // The result holds views into the key. A string literal lives as long as the program, so they
  // are still valid in the checks below.
  const auto split = shop_credentials("velmora.myshopify.com:shpat_a:b");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->domain, "velmora.myshopify.com");
  EXPECT_EQ(split->token, "shpat_a:b");
}

// Covers no fraction, one shortened from "500" to "5", and one that needs all three digits.
TEST(Rfc3339Utc, WritesAFractionOnlyWhenThereIsOne) {
  EXPECT_EQ(rfc3339_utc(1'767'225'600'000), "2026-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339_utc(1'767'225'600'500), "2026-01-01T00:00:00.5Z");
  EXPECT_EQ(rfc3339_utc(1'767'225'600'123), "2026-01-01T00:00:00.123Z");
}

// Runs whole calls against the scripted service of the base fixture, so headers, URL and body are
// checked as they were sent.
class ShopifyTest : public RestServiceTest {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on with a null
  // http_.
  void SetUp() override { ASSERT_NE(http_, nullptr); }
  // The answer is tied to POST and the one GraphQL path, because each tool posts to the same
  // endpoint and differs only in its body.
  void answer(Answer scripted) { service_.answer("POST", kGraphqlPath, std::move(scripted)); }
  // Hides the adapter function of the same name on purpose of the tests below: they enter through
  // `call`, as the program does, and pass a key only when the default one will not do.
  std::expected<Json, PluginError> shopify(std::string tool, Json arguments, std::string key = kKey) {
    return call(PluginId::Shopify, std::move(tool), std::move(arguments), key_credential(std::move(key)));
  }
};

TEST_F(ShopifyTest, PostsTheDocumentAndVariablesWithTheTokenHeader) {
  // `extensions` stands beside `data` in this answer, so the check on structuredContent also
  // proves that it is dropped.
  answer({.body = R"({"data":{"shop":{"name":"Velmora"}},"extensions":{"cost":{"requestedQueryCost":1}}})"});
  auto shop = shopify("shopify_get_shop", Json::object());
  ASSERT_TRUE(shop.has_value()) << code(shop.error());
  EXPECT_EQ(shop->at("isError"), false);
  EXPECT_EQ(shop->at("structuredContent"), (Json{{"shop", {{"name", "Velmora"}}}}));
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, kGraphqlPath);
  // The host header names the shop taken from the key, even though a local service answers.
  EXPECT_EQ(sent[0].headers.at("host"), kTestShopDomain);
  EXPECT_EQ(sent[0].headers.at("x-shopify-access-token"), kToken);
  // Guards the step that removes the authorization header left by bearer_headers; without it the
  // token would travel in two headers.
  EXPECT_EQ(sent[0].headers.count("authorization"), 0u);
  EXPECT_EQ(sent[0].headers.at("content-type"), "application/json");
  // The document is repeated here word for word, so an edit of the embedded table must be made
  // here as well, down to spaces and line breaks.
  const std::string document =
      "query VelmoraShop {\n  shop {\n    name\n    myshopifyDomain\n    plan { displayName }\n    currencyCode\n"
      "    ianaTimezone\n  }\n}";
  EXPECT_EQ(sent[0].body, Json({{"query", document}, {"variables", Json::object()}}).dump());
}

// Sends the same valid call for each row, so the scripted answer alone decides the outcome.
TEST_F(ShopifyTest, JudgesTheAnswersTable) {
  struct Case {
    const char* what;
    Answer answer;
    std::optional<PluginError> error;
    bool is_error = false;
  };
  // A row without an error expects a result, and is_error then says how it is flagged. User errors
  // give a flagged result, whereas a GraphQL error refuses the call even beside a `data` object.
  // An empty `errors` array is harmless. Status 429 falls under Unreachable like other statuses
  // outside 2xx, apart from 401 and 403.
  const std::vector<Case> cases = {
      {"user errors",
       {.body = R"({"data":{"productCreate":{"product":null,"userErrors":[{"field":["title"],"message":"m"}]}}})"},
       std::nullopt,
       true},
      {"no user errors",
       {.body = R"({"data":{"productCreate":{"product":{"id":"p"},"userErrors":[]}}})"},
       std::nullopt,
       false},
      {"graphql errors", {.body = R"({"errors":[{"message":"Throttled"}],"data":{}})"}, PluginError::InvalidResponse},
      {"an empty errors array", {.body = R"({"errors":[],"data":{"x":1}})"}, std::nullopt, false},
      {"no data", {.body = R"({"extensions":{}})"}, PluginError::InvalidResponse},
      {"data not an object", {.body = R"({"data":[1]})"}, PluginError::InvalidResponse},
      {"not JSON", {.body = "<html>"}, PluginError::InvalidResponse},
      {"401", {.status = 401}, PluginError::AccountRejected},
      {"403", {.status = 403}, PluginError::AccountRejected},
      {"429", {.status = 429}, PluginError::Unreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answer(c.answer);
    auto result = shopify("shopify_create_product", Json{{"title", "Hat"}});
    if (c.error) {
      EXPECT_EQ(testing::error_of(result), *c.error);
      // A refused call has no value, so the checks on the result below must be skipped.
      continue;
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->at("isError"), c.is_error);
    EXPECT_FALSE(result->at("structuredContent").contains("extensions"));
  }
}

TEST_F(ShopifyTest, RefusesABadKeyBeforeSending) {
  // One key breaks the rule on upper case, one has another token prefix, and one lacks the domain
  // suffix.
  for (const std::string key : {"Velmora.myshopify.com:shpat_x", "velmora.myshopify.com:shppa_x", "velmora:shpat_x"}) {
    EXPECT_EQ(testing::error_of(shopify("shopify_get_shop", Json::object(), key)), PluginError::InvalidRequest) << key;
  }
  // A credential of the Local kind is answered with AccountRejected, not with the InvalidRequest
  // that a malformed key gets.
  EXPECT_EQ(
      testing::error_of(call(PluginId::Shopify, "shopify_get_shop", Json::object(), Credential{Credential::Local{}})),
      PluginError::AccountRejected);
  // Checked last, so it covers each refusal above: nothing may have reached the service.
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace vz::plugins::rest
