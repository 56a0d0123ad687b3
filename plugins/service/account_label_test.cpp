// The account labels a connection attempt gives: Stripe's key mode, the
// Google Ads customer ids that count, and vidIQ's channel title and credits.

#include "plugins/service/account_label.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vz::plugins {
namespace {

using core::Json;

// Wraps a plain string as the key credential that `stripe_label` looks for.
Credential key(std::string text) { return Credential{Credential::Key{VaultSecret(std::move(text))}}; }

TEST(AccountLabel, StripeNamesTheModeOfItsRestrictedKey) {
  EXPECT_EQ(stripe_label(key("rk_test_51abc"), 12), "Stripe · test mode · 12 tools");
  EXPECT_EQ(stripe_label(key("rk_live_51abc"), 12), "Stripe · live · 12 tools");
  // A credential without a key takes the "live" branch, and a tool count of zero is still written
  // out.
  EXPECT_EQ(stripe_label(Credential{Credential::Local{}}, 0), "Stripe · live · 0 tools");
}

TEST(AccountLabel, GoogleAdsCountsOnlyTenDigitCustomerIds) {
  // The fifth row gathers one reason for refusal per element: eleven digits, another prefix, a
  // number instead of a string, and nothing after the prefix. The sixth shows that a refused entry
  // does not spoil the two good ones beside it.
  const struct {
    Json names;
    std::size_t count;
  } cases[] = {
      {Json::array({"customers/1234567890"}), 1},
      {Json::array({"customers/123-456-7890"}), 1},
      {Json::array({"customers/12345"}), 0},
      {Json::array({"customers/abcdefghij"}), 0},
      {Json::array({"customers/12345678901", "accounts/1234567890", 1234567890, "customers/"}), 0},
      {Json::array({"customers/1234567890", "customers/0987654321", "customers/1-2"}), 2},
      {Json::array(), 0},
  };
  for (const auto& one : cases) {
    const auto counted = google_ads_accounts(Json{{"resourceNames", one.names}});
    // Stops the test here if there is no value, because the next line dereferences `counted`. The
    // dumped names tell which row failed.
    ASSERT_TRUE(counted) << one.names.dump();
    EXPECT_EQ(*counted, one.count) << one.names.dump();
  }
  // A string in place of the array and a missing member are both errors, unlike the empty array
  // above, which counts as 0.
  EXPECT_EQ(google_ads_accounts(Json{{"resourceNames", "customers/1234567890"}}).error(), PluginError::InvalidResponse);
  EXPECT_EQ(google_ads_accounts(Json::object()).error(), PluginError::InvalidResponse);
}

TEST(AccountLabel, VidIqTakesASafeChannelTitleAndTheCredits) {
  const Json user = {{"authenticatedAs", "Maker Studio"}};
  const Json credits = {{"totalCredits", 40}};
  // One byte over the 160 that `safe_label` accepts.
  const std::string long_title(161, 't');
  // The rows cover the base name and its fallback, a title replacing the name, titles refused for
  // length or a line break, and balances that are not unsigned integers. A refused title must
  // leave "Maker Studio" in place, not an empty label.
  const struct {
    Json user;
    std::optional<Json> channels;
    std::optional<Json> balance;
    std::string label;
  } cases[] = {
      {user, std::nullopt, std::nullopt, "Maker Studio"},
      {Json::object(), std::nullopt, credits, "vidIQ account · 40 credits"},
      {Json::object(), std::nullopt, std::nullopt, "vidIQ account"},
      {user, Json{{"channels", {{{"title", "Maker Clips"}}}}}, credits, "Maker Clips · 40 credits"},
      {user, Json{{"channels", {{{"title", long_title}}}}}, std::nullopt, "Maker Studio"},
      {user, Json{{"channels", {{{"title", "two\nlines"}}}}}, std::nullopt, "Maker Studio"},
      {user, std::nullopt, Json{{"totalCredits", -1}}, "Maker Studio"},
      {user, std::nullopt, Json{{"totalCredits", 2.5}}, "Maker Studio"},
      {Json{{"authenticatedAs", std::string(161, 'a')}}, std::nullopt, std::nullopt, "vidIQ account"},
  };
  for (const auto& one : cases) {
    EXPECT_EQ(vidiq_label(one.user, one.channels, one.balance), one.label) << one.label;
  }
}

}  // namespace
}  // namespace vz::plugins
