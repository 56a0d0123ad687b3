/*
 * Runs the classifier over tables of plugin, tool name, arguments and expected risk, then tests
 * the helpers it builds on. expect_rows() puts each row through the free classify(), which works
 * on the embedded document, so an edit to a list there can change a verdict here. Many rows come
 * in pairs, one name that hits a rule and a close one that misses it, and together they fix both
 * the matching and the order in which rules win. The tests for lower(), surfaces() and verbs() pin
 * the text handling those verdicts depend on.
 */
#include "plugins/policy/policy.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <gtest/gtest.h>

namespace vz::plugins::policy {
namespace {

using core::Json;

// One call and the verdict it must get. Rows own their strings and JSON, so tables can be written
// inline from temporaries.
struct Row {
  PluginId plugin;
  // The name as a caller sends it, before any prefix is stripped or letter lower-cased.
  std::string tool;
  // Part of the input because for Stripe and Resend the arguments can change the verdict that the
  // name alone would get.
  Json arguments;
  Risk risk;
};

// Checks the rows independently and goes on after a mismatch, so one run lists all the wrong rows
// of a table.
void expect_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    // The message calls classify() a second time to show the actual verdict. It is evaluated only
    // on failure, and the row it prints is enough to repeat the call by hand.
    EXPECT_EQ(classify(row.plugin, row.tool, row.arguments), row.risk)
        << row.plugin.as_str() << " " << row.tool << " " << row.arguments.dump() << ": got "
        << name(classify(row.plugin, row.tool, row.arguments)) << ", expected " << name(row.risk);
  }
}

// The arguments of a call that has none: an empty object, not null, so rows that use it are judged
// on the name.
const Json kNone = Json::object();

// Shows the order of the steps on a name: one prefix comes off, Ryze's camel-case lists are tried,
// then the rest is lower-cased for the other rules.
TEST(Classify, StripsOnePrefixAndLowerCasesAfterTheCamelCaseLists) {
  // All the accepted GitHub prefixes lead to "get_me". A doubled "github__github__get_me" loses
  // one prefix, leaving "github__get_me", which is in no list. Another plugin's prefix is not
  // taken off at all. For Ryze, "google_ads__" is part of the listed name and must stay, and the
  // lower-case spelling of a listed name is Unknown because the match is made before case is
  // folded. For Notion, case does not matter and hyphens stand for underscores:
  // "notion-create-pages" matches "create_pages".
  expect_rows({
      {PluginId::GitHub, "mcp__velmora_plugins__github__get_me", kNone, Risk::Read},
      {PluginId::GitHub, "mcp__github__get_me", kNone, Risk::Read},
      {PluginId::GitHub, "github__get_me", kNone, Risk::Read},
      {PluginId::GitHub, "get_me", kNone, Risk::Read},
      {PluginId::GitHub, "GET_ME", kNone, Risk::Read},
      {PluginId::GitHub, "github__github__get_me", kNone, Risk::Unknown},
      {PluginId::GitHub, "mcp__notion__get_me", kNone, Risk::Unknown},
      {PluginId::Ryze, "google_ads__runRawGaql", kNone, Risk::Read},
      {PluginId::Ryze, "mcp__velmora_plugins__ryze__google_ads__runRawGaql", kNone, Risk::Read},
      {PluginId::Ryze, "google_ads__runrawgaql", kNone, Risk::Unknown},
      {PluginId::Ryze, "GOOGLE_ADS__RUNRAWGAQL", kNone, Risk::Unknown},
      {PluginId::Ryze, "meta_ads__runGraphWrite", kNone, Risk::Credit},
      {PluginId::Ryze, "meta_ads__runGraphDelete", kNone, Risk::Credit},
      {PluginId::Ryze, "meta_ads__rungraphdelete", kNone, Risk::Unknown},
      {PluginId::Notion, "notion-create-pages", kNone, Risk::Write},
      {PluginId::Notion, "notion-notion-create-pages", kNone, Risk::Write},
      {PluginId::Notion, "notion-search", kNone, Risk::Read},
      {PluginId::Notion, "Notion-Search", kNone, Risk::Read},
  });
}

// Uses ICU as the reference for lower(). An ASCII-only version would pass "GET_ME" and fail the
// rows with other letters.
TEST(Classify, LowerCasesWithTheFullUnicodeMappings) {
  // The literal with \x9f is split before its "E" because E is a hex digit: unsplit, the escape
  // would read as \x9fE, which does not fit in a char.
  for (std::string_view text : {"\xc4\xb0STANBUL", "STRA\xc3\x9f" "E", "\xe1\xba\x9e", "GET_ME", "\xce\xa3\xce\x91"}) {
    std::string expected;
    // The root locale keeps the expected text the same on all machines. Under a Turkish locale a
    // plain "I" would lower-case to a dotless letter. The length is passed explicitly because a
    // string_view need not end in a zero byte.
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(expected);
    EXPECT_EQ(lower(text), expected) << text;
  }
  // A dotted capital I lower-cases to "i" and a combining dot, so it is no "i".
  EXPECT_EQ(lower("\xc4\xb0"), "i\xcc\x87");
  EXPECT_EQ(classify(PluginId::GitHub, "GET_M\xc4\xb0", kNone), Risk::Unknown);
  EXPECT_EQ(classify(PluginId::GitHub, "GET_ME", kNone), Risk::Read);
}

// One row per rule of the per-plugin table: a name that hits the rule and
// one that just misses it.
TEST(Classify, FollowsEachPluginsOwnRules) {
  // Where two rules fit one name, the row shows which wins. "get_video_status" holds the read word
  // "get" and the credit term "video", and is Credit. Terms match inside a name, so "redeploy_app"
  // is Write through "deploy"; exact lists need the whole name, so "people_searches" misses
  // "people_search". Higgsfield's read terms need whole words: "listing" does not count as "list".
  // The same name can differ by plugin: "delete_issue" is Write for Linear and Blocked for Sentry,
  // though both have "delete" among their destructive verbs.
  expect_rows({
      {PluginId::Diruru, "buy_domain_now", kNone, Risk::Blocked},
      {PluginId::Diruru, "enrich_person", kNone, Risk::Credit},
      {PluginId::Diruru, "create_contact", kNone, Risk::Write},
      {PluginId::Diruru, "people_search", kNone, Risk::Read},
      {PluginId::Diruru, "people_searches", kNone, Risk::Unknown},
      {PluginId::VidIq, "vidiq_balance", kNone, Risk::Read},
      {PluginId::VidIq, "vidiq_balance_history", kNone, Risk::Unknown},
      {PluginId::VidIq, "vidiq_user_channels", kNone, Risk::Read},
      {PluginId::VidIq, "vidiq_user_channel", kNone, Risk::Credit},
      {PluginId::VidIq, "vidiq_billing", kNone, Risk::Blocked},
      {PluginId::VidIq, "vidiq_keyword_research", kNone, Risk::Credit},
      {PluginId::Higgsfield, "buy_subscription", kNone, Risk::Blocked},
      {PluginId::Higgsfield, "delete_job", kNone, Risk::Write},
      {PluginId::Higgsfield, "generate_image", kNone, Risk::Credit},
      {PluginId::Higgsfield, "get_video_status", kNone, Risk::Credit},
      {PluginId::Higgsfield, "list_models", kNone, Risk::Read},
      {PluginId::Higgsfield, "listing", kNone, Risk::Unknown},
      {PluginId::Fal, "run_model", kNone, Risk::Credit},
      {PluginId::Fal, "run_models", kNone, Risk::Unknown},
      {PluginId::Fal, "cancel_job", kNone, Risk::Write},
      {PluginId::Fal, "search_models", kNone, Risk::Read},
      {PluginId::Fal, "admin_keys", kNone, Risk::Blocked},
      {PluginId::GitHub, "delete_repository", kNone, Risk::Blocked},
      {PluginId::GitHub, "force_push_branch", kNone, Risk::Blocked},
      {PluginId::GitHub, "create_issue", kNone, Risk::Write},
      {PluginId::GitHub, "create_issues", kNone, Risk::Unknown},
      {PluginId::Linear, "delete_issue", kNone, Risk::Write},
      {PluginId::Linear, "create_issue", kNone, Risk::Write},
      {PluginId::Linear, "list_issues", kNone, Risk::Read},
      {PluginId::Linear, "issues", kNone, Risk::Unknown},
      {PluginId::Linear, "billing_info", kNone, Risk::Blocked},
      {PluginId::Sentry, "delete_issue", kNone, Risk::Blocked},
      {PluginId::Sentry, "update_issue", kNone, Risk::Write},
      {PluginId::Sentry, "find_issues", kNone, Risk::Read},
      {PluginId::Sentry, "whoami", kNone, Risk::Read},
      {PluginId::Sentry, "triage", kNone, Risk::Unknown},
      {PluginId::Sentry, "rotate_dsn", kNone, Risk::Blocked},
      {PluginId::RevenueCat, "list-projects", kNone, Risk::Read},
      {PluginId::RevenueCat, "get-", kNone, Risk::Read},
      {PluginId::RevenueCat, "list-customers-and-delete", kNone, Risk::Unknown},
      {PluginId::RevenueCat, "create-app", kNone, Risk::Write},
      {PluginId::RevenueCat, "set-anything", kNone, Risk::Write},
      {PluginId::RevenueCat, "change-anything", kNone, Risk::Unknown},
      {PluginId::RevenueCat, "grant-customer-entitlement", kNone, Risk::Blocked},
      {PluginId::RevenueCat, "refund-purchase", kNone, Risk::Blocked},
      {PluginId::Cloudflare, "delete_account", kNone, Risk::Blocked},
      {PluginId::Cloudflare, "zones_delete", kNone, Risk::Blocked},
      {PluginId::Cloudflare, "d1_database_delete", kNone, Risk::Blocked},
      {PluginId::Cloudflare, "d1_drop_table", kNone, Risk::Blocked},
      {PluginId::Cloudflare, "d1_database_query", kNone, Risk::Write},
      {PluginId::Cloudflare, "execute", kNone, Risk::Unknown},
      {PluginId::Cloudflare, "docs", kNone, Risk::Read},
      {PluginId::Cloudflare, "list_r2_buckets", kNone, Risk::Read},
      {PluginId::Cloudflare, "zone_settings_get", kNone, Risk::Read},
      {PluginId::Cloudflare, "kv_put_value", kNone, Risk::Write},
      {PluginId::Cloudflare, "dns_records_put", kNone, Risk::Write},
      {PluginId::Cloudflare, "dns_records_replace", kNone, Risk::Unknown},
      {PluginId::Cloudflare, "create_token", kNone, Risk::Blocked},
      {PluginId::Supabase, "execute_sql", kNone, Risk::Blocked},
      {PluginId::Supabase, "delete_anything", kNone, Risk::Blocked},
      {PluginId::Supabase, "apply_migration", kNone, Risk::Write},
      {PluginId::Supabase, "create_bucket_policy", kNone, Risk::Write},
      {PluginId::Supabase, "list_tables", kNone, Risk::Read},
      {PluginId::Supabase, "list_tablespaces", kNone, Risk::Unknown},
      {PluginId::Vercel, "create_env_var", kNone, Risk::Write},
      {PluginId::Vercel, "list_env_vars", kNone, Risk::Unknown},
      {PluginId::Vercel, "delete_deployment", kNone, Risk::Write},
      {PluginId::Vercel, "list_projects", kNone, Risk::Read},
      {PluginId::Vercel, "deploy_to_vercel", kNone, Risk::Write},
      {PluginId::Vercel, "redeploy_app", kNone, Risk::Write},
      {PluginId::Vercel, "describe_app", kNone, Risk::Unknown},
      {PluginId::Vercel, "buy_domain", kNone, Risk::Blocked},
      {PluginId::Shopify, "shopify_list_orders", kNone, Risk::Read},
      {PluginId::Shopify, "shopify_get_orders", kNone, Risk::Unknown},
      {PluginId::Shopify, "shopify_fulfill_order", kNone, Risk::Write},
      {PluginId::Shopify, "shopify_refund_order", kNone, Risk::Blocked},
      {PluginId::Slack, "slack_files_delete", kNone, Risk::Blocked},
      {PluginId::Slack, "slack_users_list", kNone, Risk::Read},
      {PluginId::Slack, "slack_users_lookup", kNone, Risk::Unknown},
      {PluginId::Slack, "slack_post_message", kNone, Risk::Write},
      {PluginId::Slack, "slack_admin_users", kNone, Risk::Blocked},
      {PluginId::Notion, "notion-trash", kNone, Risk::Write},
      {PluginId::Notion, "notion-fetch", kNone, Risk::Read},
      {PluginId::Notion, "notion-move-block", kNone, Risk::Write},
      {PluginId::Notion, "notion-get-self", kNone, Risk::Unknown},
      {PluginId::Notion, "notion-delete-workspace", kNone, Risk::Blocked},
      {PluginId::GoogleAds, "googleads_search", kNone, Risk::Read},
      {PluginId::GoogleAds, "googleads_set_status", kNone, Risk::Credit},
      {PluginId::GoogleAds, "googleads_create_ad", kNone, Risk::Write},
      {PluginId::GoogleAds, "googleads_list_budgets", kNone, Risk::Unknown},
      {PluginId::GoogleAds, "googleads_mutate_all", kNone, Risk::Blocked},
      {PluginId::Ryze, "billing_portal", kNone, Risk::Blocked},
      {PluginId::Ryze, "google_ads__listCampaigns", kNone, Risk::Unknown},
      {PluginId::Blender, "execute_code_for_cli", kNone, Risk::Blocked},
      {PluginId::Blender, "run_background_blender", kNone, Risk::Blocked},
      {PluginId::Blender, "install_addon_from_file", kNone, Risk::Blocked},
      {PluginId::Blender, "get_scene_info", kNone, Risk::Read},
      {PluginId::Blender, "execute_code", kNone, Risk::Write},
      {PluginId::Blender, "save_file", kNone, Risk::Write},
      {PluginId::Blender, "delete_object", kNone, Risk::Blocked},
      {PluginId::Blender, "get_object_info", kNone, Risk::Read},
      {PluginId::Blender, "inspect_scene", kNone, Risk::Unknown},
      {PluginId::Unreal, "delete_actor", kNone, Risk::Blocked},
      {PluginId::Unreal, "cook_content", kNone, Risk::Blocked},
      {PluginId::Unreal, "spawn_actor", kNone, Risk::Write},
      {PluginId::Unreal, "list_toolsets", kNone, Risk::Read},
      {PluginId::Unreal, "toolsets", kNone, Risk::Unknown},
      {PluginId::Unity, "create_gameobject", kNone, Risk::Write},
      {PluginId::Unity, "read_console", kNone, Risk::Read},
      {PluginId::Unity, "console", kNone, Risk::Read},
      {PluginId::Unity, "hierarchy", kNone, Risk::Unknown},
      {PluginId::Unity, "delete_project", kNone, Risk::Blocked},
  });
  // These plugins are refused whatever the tool looks like. Gmail, MetaAds and QuickBooks are
  // among them although the document has a briefing for each, so having an entry does not open a
  // plugin up.
  for (PluginId plugin : {PluginId::X, PluginId::YouTube, PluginId::Gmail, PluginId::MetaAds, PluginId::QuickBooks,
                          PluginId::PostHog, PluginId::Zernio, PluginId::Paddle}) {
    // The names all look like reads, the mildest kind of call. If a plugin here gained a read
    // rule, one of them would be likely to show it.
    for (const char* tool : {"get_profile", "list_campaigns", "read"}) {
      EXPECT_EQ(classify(plugin, tool, kNone), Risk::Blocked) << plugin.as_str() << " " << tool;
    }
  }
}

// For Stripe the name is not enough: the general API tools can carry any request, so method and
// path from the arguments are weighed too.
TEST(Classify, StripeReadsItsArgumentsSurfaces) {
  // "stripe_api_read" is listed as a read, yet a POST to "/products" makes it Write, a POST to
  // "/refunds" makes it Blocked, and a POST with no path is Unknown. The argument names are
  // matched without regard to case, as "HTTP_METHOD" and "Request_Path" show. Paying an invoice is
  // Blocked even though its path contains "/invoices", a catalogue fragment, so the stricter rule
  // has to come first. "/v1/customers" is Write with POST and Blocked with DELETE.
  expect_rows({
      {PluginId::Stripe, "stripe_api_read", Json{{"method", "GET"}}, Risk::Read},
      {PluginId::Stripe, "stripe_api_read", Json{{"method", "POST"}, {"path", "/products"}}, Risk::Write},
      {PluginId::Stripe, "stripe_api_read", Json{{"method", "POST"}, {"path", "/refunds"}}, Risk::Blocked},
      {PluginId::Stripe, "stripe_api_read", Json{{"method", "POST"}}, Risk::Unknown},
      {PluginId::Stripe, "stripe_api_write", Json{{"method", "POST"}, {"path", "/v1/customers"}}, Risk::Write},
      {PluginId::Stripe, "stripe_api_write", Json{{"method", "DELETE"}, {"path", "/v1/customers/cus_1"}},
       Risk::Blocked},
      {PluginId::Stripe, "stripe_api_write", Json{{"HTTP_METHOD", "Post"}, {"Request_Path", "/v1/invoices/in_1/pay"}},
       Risk::Blocked},
      {PluginId::Stripe, "create_refund", kNone, Risk::Blocked},
      {PluginId::Stripe, "create_product", kNone, Risk::Write},
      {PluginId::Stripe, "list_customers", kNone, Risk::Read},
      {PluginId::Stripe, "retrieve_balance", kNone, Risk::Read},
      {PluginId::Stripe, "update_account_settings", kNone, Risk::Blocked},
      {PluginId::Stripe, "send_reminder", kNone, Risk::Unknown},
      {PluginId::Stripe, "capture_payment", kNone, Risk::Blocked},
      {PluginId::Stripe, "describe_payouts", kNone, Risk::Unknown},
  });
}

// An object `levels` levels below the arguments holding {"method": "POST"}.
Json nested_method(int levels, bool arrays = false) {
  // With levels 0 the method sits in the arguments object itself. Each pass of the loop wraps one
  // more layer around it, so levels 2 gives {"x":{"x":{"method":"POST"}}}.
  Json value = Json{{"method", "POST"}};
  // With arrays set, even passes wrap in an array and odd passes in an object. For 16 levels the
  // last pass is i = 15, which is odd, so the outermost value is still an object, as arguments
  // are.
  for (int i = 0; i < levels; ++i) value = arrays && i % 2 == 0 ? Json::array({value}) : Json{{"x", value}};
  return value;
}

// Fixes how deep the arguments are searched, in what order the finds are reported, and that values
// come back in lower case ("POST" as "post").
TEST(Surfaces, AreReadDownToSixteenLevelsInKeyOrder) {
  std::vector<std::string> found;
  // Sixteen wrappers is the deepest nesting that is still read; the next case, with one more,
  // finds nothing.
  surfaces(nested_method(16), found);
  EXPECT_EQ(found, std::vector<std::string>{"post"});
  // The same vector is used for all the calls, so it is emptied in between. Otherwise the "post"
  // found here would still be in it when the next check expects nothing.
  found.clear();
  surfaces(nested_method(17), found);
  EXPECT_TRUE(found.empty());
  found.clear();
  // The same depth with arrays and objects taking turns: the search goes through arrays as well as
  // objects.
  surfaces(nested_method(16, true), found);
  EXPECT_EQ(found, std::vector<std::string>{"post"});
  // Links the search to a verdict: the POST is found but no path comes with it, which gives
  // Unknown as in the Stripe table above.
  EXPECT_EQ(classify(PluginId::Stripe, "stripe_api_read", nested_method(16)), Risk::Unknown);
  EXPECT_EQ(classify(PluginId::Stripe, "stripe_api_read", nested_method(17)), Risk::Read);
  found.clear();
  // The keys are visited in byte order: "Name", "a", "method", "url", "z". The capital N sorts
  // before the small letters, so "n" comes ahead of the "v" nested under "a". The 7 under "method"
  // is not a string and adds nothing.
  surfaces(Json::parse(R"({"url":"/B","Name":"N","method":7,"z":{"op":"X"},"a":[{"verb":"V"}]})"), found);
  EXPECT_EQ(found, (std::vector<std::string>{"n", "v", "/b", "x"}));
}

// For Resend the number of recipients counts along with the name, and so do members that mark a
// bulk send.
TEST(Classify, ResendCountsRecipientsAndRefusesBulkMail) {
  // Makes n different addresses, so that the count is n whether or not repeated ones would be
  // counted once.
  const auto addresses = [](int n) {
    Json to = Json::array();
    for (int i = 0; i < n; ++i) to.push_back("a" + std::to_string(i) + "@example.com");
    return to;
  };
  // Twenty recipients are still Write and twenty-one are Blocked, which fixes the limit from both
  // sides. A "broadcastId" or an "emails" member blocks the call, the latter even with an empty
  // array. Reading stays possible where changing is refused: "list_webhooks" is Read while
  // "create_webhook" is Blocked, and broadcasts follow the same pattern. A POST method on
  // "list_emails" takes away its Read verdict and leaves Unknown.
  expect_rows({
      {PluginId::Resend, "send_email", Json{{"to", addresses(20)}}, Risk::Write},
      {PluginId::Resend, "send_email", Json{{"to", addresses(21)}}, Risk::Blocked},
      {PluginId::Resend, "send_email", Json{{"emails", Json::array()}}, Risk::Blocked},
      {PluginId::Resend, "send_email", Json{{"Emails", Json::array()}}, Risk::Write},
      {PluginId::Resend, "send_email", Json{{"broadcastId", "b"}}, Risk::Blocked},
      {PluginId::Resend, "list_emails", kNone, Risk::Read},
      {PluginId::Resend, "list_emails", Json{{"method", "POST"}}, Risk::Unknown},
      {PluginId::Resend, "create_api_key", kNone, Risk::Blocked},
      {PluginId::Resend, "create_webhook", kNone, Risk::Blocked},
      {PluginId::Resend, "list_webhooks", kNone, Risk::Read},
      {PluginId::Resend, "verify_domain", kNone, Risk::Blocked},
      {PluginId::Resend, "send_broadcast", kNone, Risk::Blocked},
      {PluginId::Resend, "list_broadcasts", kNone, Risk::Read},
      {PluginId::Resend, "email_send", kNone, Risk::Write},
      {PluginId::Resend, "create_contact", kNone, Risk::Write},
      {PluginId::Resend, "delete_contact", kNone, Risk::Blocked},
      {PluginId::Resend, "contacts", kNone, Risk::Unknown},
  });
}

// A verb counts when it has an underscore or an end of the name on both sides. These cases cover
// the four places it can stand and the near misses.
TEST(Verbs, MatchWholeUnderscoreWords) {
  EXPECT_TRUE(verbs("get", {"get"}));
  EXPECT_TRUE(verbs("get_me", {"get"}));
  EXPECT_TRUE(verbs("me_get", {"get"}));
  EXPECT_TRUE(verbs("a_get_b", {"get"}));
  // The name starts with the verb, but a letter follows it, so the right-hand boundary is missing.
  EXPECT_FALSE(verbs("getter", {"get"}));
  // Here "get" is followed by an underscore but preceded by "r"; checking the right side alone
  // would accept it.
  EXPECT_FALSE(verbs("target_x", {"get"}));
  // A hyphen is no boundary, so names written with hyphens must be converted before they are given
  // to verbs().
  EXPECT_FALSE(verbs("get-me", {"get"}));
  // The first "get", inside "forget", fails on its left side. The search has to go on to the
  // second one and not give up at the first occurrence.
  EXPECT_TRUE(verbs("forget_get", {"get"}));
  // An empty name has no words, so no verb can match it.
  EXPECT_FALSE(verbs("", {"get"}));
}

// Covers both outcomes of the free briefing(): GitHub has an entry in the document and Paddle has
// none, which gives the empty text.
TEST(Briefing, EveryPluginWithAnEntryHasOne) {
  EXPECT_TRUE(briefing(PluginId::GitHub).starts_with("## GitHub\n\n"));
  EXPECT_EQ(briefing(PluginId::Paddle), "");
}

}  // namespace
}  // namespace vz::plugins::policy
