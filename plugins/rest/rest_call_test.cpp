// The dispatcher's own refusals, before any adapter runs.

#include "plugins/rest/rest_call.hpp"

#include <gtest/gtest.h>

#include "plugins/rest/rest_test_support.hpp"
#include "tests/support/error_of.hpp"

namespace vz::plugins::rest {
namespace {

using core::Json;

class RestCallTest : public RestServiceTest {
 protected:
  // call dereferences http_, which stays null if the fixture could not create the transport. A
  // fatal failure here keeps the test body from running.
  void SetUp() override { ASSERT_NE(http_, nullptr); }
};

TEST_F(RestCallTest, RefusesWhatNoAdapterServesTable) {
  // A credential in key form for every row, so none of the refusals can come from a missing key.
  const Credential key = key_credential("xoxb-1");
  struct Case {
    const char* what;
    PluginId plugin;
    const char* tool;
    Json arguments;
    PluginError error;
  };
  // The last row passes the catalog and schema checks and is refused because the fixture leaves
  // google_ads_ null.
  const std::vector<Case> cases = {
      {"a plugin without a list", PluginId::Linear, "list_issues", Json::object(), PluginError::SetupUnavailable},
      {"a tool outside the list", PluginId::Slack, "slack_kick", Json::object(), PluginError::PolicyBlocked},
      {"a tool named in another case", PluginId::Slack, "Slack_Auth_Test", Json::object(), PluginError::PolicyBlocked},
      {"arguments failing the schema", PluginId::Slack, "slack_users_info", Json{{"user", 5}},
       PluginError::InvalidRequest},
      {"a Google Ads tool", PluginId::GoogleAds, "googleads_list_customers", Json::object(),
       PluginError::SetupUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(testing::error_of(call(c.plugin, c.tool, c.arguments, key)), c.error);
  }
  // Checked after the whole table: no row may have reached the scripted service.
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace vz::plugins::rest
