// The setup page's text and settings, and the rules a submission must meet.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/rest/adapter_settings.hpp"
#include "plugins/setup/setup_page.hpp"
#include "plugins/setup/setup_settings.hpp"

namespace vz::plugins::setup {
namespace {

// Must stay equal to the port in the default origin of `post`, or the submissions meant to be
// accepted are refused.
constexpr std::uint16_t kPort = 41234;
// As long as the tokens the page is served under; the cases below that cut it to 42 characters
// depend on this length.
const std::string kToken(43, 'T');

// The defaults meet the header rules, so a case can break one rule at a time. Passing an empty
// `origin` or `type` leaves that header out instead of sending it empty.
loopback::Request post(std::string body, std::string origin = "http://127.0.0.1:41234",
                       std::string type = "application/x-www-form-urlencoded") {
  loopback::Request request;
  request.method = "POST";
  request.path = core::SecretText(page_path(kToken));
  if (!origin.empty()) request.headers.emplace("origin", core::SecretText(origin));
  if (!type.empty()) request.headers.emplace("content-type", core::SecretText(type));
  request.body = core::SecretText(std::move(body));
  return request;
}

std::string state_pair() { return "state=" + kToken; }

// A Google Ads submission of exactly `bytes` bytes, each value within its
// own limit.
std::string ads_body_of(std::size_t bytes) {
  // The text up to "&developer_token=" takes 49 + 11 + 16,384 + 17 = 16,461 bytes, and `resize`
  // fills the rest with 'd'. For 32,768 bytes the developer token is 16,307 long, still within the
  // field limit. `bytes` must be at least 16,461, or the resize would cut into the earlier fields.
  std::string body = state_pair() + "&client_id=" + std::string(16'384, 'c') + "&developer_token=";
  body.resize(bytes, 'd');
  return body;
}

TEST(SetupPage, EachPluginSentHereHasItsFormAndAHintNamingTheVendorsPageOrPrefix) {
  const std::vector<PluginId> key_plugins = {PluginId::VidIq,      PluginId::Fal,     PluginId::GitHub,
                                             PluginId::Stripe,     PluginId::RevenueCat, PluginId::Cloudflare,
                                             PluginId::Shopify,    PluginId::Slack,   PluginId::Resend};
  for (PluginId plugin : key_plugins) EXPECT_EQ(setup_form(plugin), SetupForm::ApiKey) << plugin.as_str();
  EXPECT_EQ(setup_form(PluginId::GoogleAds), SetupForm::GoogleAds);
  // These have no hint either, and that is what makes `setup_form` return none.
  for (PluginId plugin : {PluginId::Linear, PluginId::X, PluginId::Unity}) EXPECT_FALSE(setup_form(plugin));

  struct Named {
    PluginId plugin;
    std::vector<std::string_view> words;
  };
  // The token prefixes come from the REST adapter's settings, so a hint that no longer agrees with
  // them fails here.
  const std::vector<Named> named = {
      {PluginId::Fal, {"https://fal.ai/dashboard/keys", "API scope"}},
      {PluginId::Stripe, {"rk_test_", "rk_live_", "restricted"}},
      {PluginId::Shopify, {rest::kAdapterSettings.shopify_admin_token_prefix, "domain", "colon"}},
      {PluginId::Slack, {rest::kAdapterSettings.slack_bot_token_prefix, "https://api.slack.com/apps", "Bot User"}},
      {PluginId::Resend, {"https://resend.com/api-keys"}},
  };
  for (const Named& entry : named) {
    for (std::string_view word : entry.words) {
      EXPECT_NE(setup_hint(entry.plugin).find(word), std::string_view::npos) << entry.plugin.as_str() << " " << word;
    }
  }
}

TEST(SetupPage, TheTextCarriesTheEscapedNameHintPathAndHiddenState) {
  const std::string path = page_path(kToken);
  EXPECT_EQ(path, "/connect/" + kToken);
  const std::string page = page_text(PluginId::Shopify, SetupForm::ApiKey, path, kToken);
  EXPECT_TRUE(page.starts_with("<!doctype html><meta charset='utf-8'><meta name='viewport' "
                               "content='width=device-width'><title>Connect Shopify</title><style>"));
  // The apostrophe in the hint has to arrive as "&#39;", which shows that the hint goes through
  // the escaping.
  EXPECT_NE(page.find("<h1>Connect Shopify</h1><p>Enter the shop&#39;s own domain"), std::string::npos);
  // One unbroken string from the hint's end to the form's end, so an extra element or a changed
  // order between the pieces fails too.
  EXPECT_NE(page.find("</p><form method='post' action='" + path + "'><input type='hidden' name='state' value='" +
                      kToken + "'><label>API key<input required name='key' type='password' autocomplete='off' "
                               "autofocus></label><button>Connect account</button></form>"),
            std::string::npos);
  EXPECT_TRUE(page.ends_with("after the account is verified.</p>"));
  EXPECT_EQ(page.find("<script"), std::string::npos);

  const std::string ads = page_text(PluginId::GoogleAds, SetupForm::GoogleAds, path, kToken);
  EXPECT_NE(ads.find("<label>Desktop OAuth client ID<input required name='client_id' autocomplete='off'></label>"
                     "<label>Desktop client secret (if required)<input name='client_secret' type='password' "
                     "autocomplete='off'></label><label>Google Ads developer token<input required "
                     "name='developer_token' type='password' autocomplete='off'></label><button>"),
            std::string::npos);
}

// Each case differs from an acceptable submission in the one rule it names, so that a failure
// points at that rule.
TEST(SetupPage, ASubmissionIsRefusedWhenAnyRuleIsBroken) {
  const std::string line_feed_value = "key=ab%0Acd&" + state_pair();
  struct Case {
    const char* what;
    loopback::Request request;
    SetupForm form = SetupForm::ApiKey;
  };
  std::vector<Case> cases;
  cases.push_back({"no origin", post("key=k&" + state_pair(), "")});
  cases.push_back({"origin under localhost", post("key=k&" + state_pair(), "http://localhost:41234")});
  cases.push_back({"origin of another port", post("key=k&" + state_pair(), "http://127.0.0.1:41235")});
  cases.push_back({"no content type", post("key=k&" + state_pair(), "http://127.0.0.1:41234", "")});
  cases.push_back({"multipart", post("key=k&" + state_pair(), "http://127.0.0.1:41234", "multipart/form-data; b=x")});
  // 42 times 'T' and then 'U': the length is right, so only the comparison of the last character
  // can refuse it.
  cases.push_back({"state one character off", post("key=k&state=" + kToken.substr(0, 42) + "U")});
  cases.push_back({"state one character short", post("key=k&state=" + kToken.substr(0, 42))});
  cases.push_back({"no state", post("key=k")});
  // Both states are correct here; the repetition alone must refuse the submission.
  cases.push_back({"state twice", post("key=k&" + state_pair() + "&" + state_pair())});
  cases.push_back({"key twice", post("key=k&key=k&" + state_pair())});
  cases.push_back({"client_id on the key form", post("key=k&client_id=c&" + state_pair())});
  // "key" is a valid name on the other form, which shows that the names are checked per form.
  cases.push_back({"key on the Google Ads form", post("key=k&" + state_pair()), SetupForm::GoogleAds});
  cases.push_back({"an encoded line feed", post(line_feed_value)});
  cases.push_back({"an encoded carriage return", post("key=a%0Db&" + state_pair())});
  cases.push_back({"an encoded NUL", post("key=a%00b&" + state_pair())});
  // The whole body is 4 + 16,385 + 1 + 49 = 16,439 bytes, well under the body limit, so the field
  // limit is what refuses it.
  cases.push_back({"a value of 16,385 bytes", post("key=" + std::string(16'385, 'k') + "&" + state_pair())});
  // The developer token is 16,308 bytes and the client ID 16,384, both allowed, so only the body
  // limit can refuse this one. It takes two long fields, because a single field reaches its own
  // limit first.
  cases.push_back({"a body of 32,769 bytes", post(ads_body_of(32'769)), SetupForm::GoogleAds});
  for (const Case& entry : cases) {
    EXPECT_FALSE(accept_submission(entry.request, entry.form, kToken, kPort)) << entry.what;
  }
}

TEST(SetupPage, TheCookieIsFoundOnlyOnceAndWithItsExactValue) {
  const std::string value(43, 'C');
  EXPECT_EQ(setup_cookie_line("/connect/x", value),
            "Set-Cookie: velmora_setup=" + value + "; Path=/connect/x; HttpOnly; SameSite=Strict\r\n");
  struct Case {
    const char* what;
    // None leaves the header out altogether, which is a different case from a header without the
    // cookie.
    std::optional<std::string> header;
    bool carries;
  };
  const std::vector<Case> cases = {
      {"alone", "velmora_setup=" + value, true},
      {"among others, spaced", "a=1;  velmora_setup=" + value + " ; b=2", true},
      {"no header", std::nullopt, false},
      {"one character off", "velmora_setup=" + value.substr(0, 42) + "D", false},
      {"one character short", "velmora_setup=" + value.substr(0, 42), false},
      {"twice", "velmora_setup=" + value + "; velmora_setup=" + value, false},
      {"a longer name", "velmora_setupx=" + value, false},
      {"no value", "velmora_setup", false},
  };
  for (const Case& entry : cases) {
    // The body plays no part here; `post` only supplies a request that has no cookie header yet.
    loopback::Request request = post("");
    if (entry.header) request.headers.emplace("cookie", core::SecretText(*entry.header));
    EXPECT_EQ(carries_setup_cookie(request, value), entry.carries) << entry.what;
  }
  // Name and value would compare equal here, so only the explicit refusal of an empty value makes
  // this false.
  loopback::Request empty = post("");
  empty.headers.emplace("cookie", core::SecretText("velmora_setup="));
  EXPECT_FALSE(carries_setup_cookie(empty, ""));
}

TEST(SetupPage, AnAcceptedSubmissionGivesTrimmedFieldsWithoutTheState) {
  // The value decodes to "  sk live! " with '+' as space and %21 as '!'; the outer spaces go and
  // the inner one stays. The charset suffix shows that the content type need not match in full.
  const auto key = accept_submission(post("key=++sk+live%21+&" + state_pair(), "http://127.0.0.1:41234",
                                          "application/x-www-form-urlencoded;charset=UTF-8"),
                                     SetupForm::ApiKey, kToken, kPort);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 1u);
  EXPECT_EQ(key->at("key"), "sk live!");

  // Exactly at the field limit; together with the refused value of 16,385 bytes it fixes the limit
  // as inclusive.
  const auto longest = accept_submission(post("key=" + std::string(16'384, 'k') + "&" + state_pair()),
                                         SetupForm::ApiKey, kToken, kPort);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->at("key").size(), 16'384u);

  // The state comes first here and last in the key submissions, so both positions are covered. An
  // empty client secret is kept as an entry with an empty value and not dropped, hence three
  // fields.
  const auto ads = accept_submission(
      post(state_pair() + "&client_id=1.apps.googleusercontent.com&client_secret=&developer_token=dev"),
      SetupForm::GoogleAds, kToken, kPort);
  ASSERT_TRUE(ads);
  EXPECT_EQ(ads->size(), 3u);
  EXPECT_EQ(ads->at("client_secret"), "");
  EXPECT_EQ(ads->count("state"), 0u);

  // The largest body allowed, one byte below the refused case above.
  EXPECT_TRUE(accept_submission(post(ads_body_of(32'768)), SetupForm::GoogleAds, kToken, kPort));
}

}  // namespace
}  // namespace vz::plugins::setup
