/*
 * Checks the embedded policy document against expectations spelled out in C++: its plugin keys,
 * its rule lists and the opening and length of its briefings. list_table() gives the expected
 * lists; comparing its row count with a count taken from the document makes the check work in both
 * directions, so a list added, dropped or edited on one side alone fails. The last two tests build
 * their own Rules from edited or broken JSON, to show which verdicts rest on the document and
 * which stand without it. The tests change no shared state, so they can run in any order.
 */
#include "plugins/policy/policy_document.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "plugins/policy/policy.hpp"

namespace vz::plugins::policy {
namespace {

using core::Json;

// One expected list. The two views point at string literals in list_table(), which live as long as
// the program; a row built from a temporary string would leave them dangling.
struct ListRow {
  // The plugin's id as the document spells it. It has to be an id that PluginId::from_wire_id
  // knows, because the list test dereferences that result straight away.
  std::string_view plugin;
  // The member name inside the plugin's object. Names such as "blockedTerms" recur under many
  // plugins, so it takes plugin and key together to pick out one list.
  std::string_view key;
  // The expected entries in document order. Whole vectors are compared, so a swapped pair or a
  // repeated entry fails just as a missing one does.
  std::vector<std::string> entries;
};

// Every list of the document, entry by entry.
const std::vector<ListRow>& list_table() {
  // Built on the first call and handed out by reference, so the loops below read the same rows
  // without copying them. Eighteen of the twenty-four plugins in the document have rows here. The
  // other six (quickbooks, metaads, blender, gmail, resend and vidiq) have none, and the count
  // check below then requires that their entries hold no list. An entry may stand in two lists of
  // one plugin, as "delete_workspace" does in both of Notion's blocked lists. When a list in the
  // document changes, its row must change with it, in the same order.
  static const std::vector<ListRow> rows = {
    {"diruru", "blockedTerms", {"purchase", "buy_domain", "buy_email", "domain_purchase", "email_account_purchase", "connect_data_source", "create_data_source", "import_data_source", "datasource", "website_visitor", "domain_tracker"}},
    {"diruru", "creditTerms", {"enrich", "organization_search", "organisations_search", "companies_search", "company_search", "job_post", "news_search", "complete_person", "complete_people", "complete_organization", "complete_company", "conversation_insight", "export_conversation"}},
    {"diruru", "writeTerms", {"create", "update", "delete", "send", "add_", "remove", "enroll", "stop_contact", "complete_task", "skip_task", "write", "apply_label", "manage", "feedback"}},
    {"diruru", "safeReadTools", {"people_search", "search_people", "contact_search", "contacts_search", "search_contacts", "deal_search", "deals_search", "opportunities_list", "opportunity_read", "list_search", "lists_search", "sequences_search", "campaigns_search", "email_accounts_list", "users_list", "tasks_list", "task_read", "analytics", "api_usage", "credit_usage", "user_profile", "read_user_profile", "custom_fields_list", "tags_list", "conversation_transcript", "recording_link", "poll_webhook", "webhook_result_read"}},
    {"higgsfield", "blockedTerms", {"purchase", "billing", "checkout", "subscribe", "subscription", "payment"}},
    {"higgsfield", "writeTerms", {"delete", "remove", "cancel"}},
    {"higgsfield", "creditTerms", {"generate", "create", "render", "imagine", "train", "soul", "video", "image", "animate", "upscale", "speak", "voice", "edit", "inpaint", "outpaint"}},
    {"higgsfield", "safeReadTerms", {"list", "history", "status", "get", "browse", "models", "model_list", "credits", "balance", "account", "profile", "me", "poll"}},
    {"fal", "blockedTerms", {"purchase", "billing", "checkout", "subscribe", "subscription", "payment", "admin", "deploy"}},
    {"fal", "safeExact", {"search_models", "get_model_schema", "get_pricing", "search_docs", "recommend_model", "check_job", "get_job_result"}},
    {"github", "blockedExact", {"delete_repository", "delete_file"}},
    {"github", "blockedTerms", {"billing", "purchase", "checkout", "payment", "personal_access_token", "create_pat", "public_key", "deploy_key", "ssh_key", "gpg_key", "force_push", "force-push", "transfer_repo", "transfer_repository", "transfer", "org_admin", "create_or_update_org"}},
    {"github", "safeExact", {"get_me", "get_team_members", "get_teams", "get_file_contents", "get_file", "search_code", "search_commits", "search_repositories", "search_issues", "search_pull_requests", "search_orgs", "search_users", "list_commits", "get_commit", "issue_read", "get_issue", "list_issues", "pull_request_read", "get_pull_request", "list_pull_requests", "list_notifications", "get_notification_details", "get_gist", "list_gists", "get_discussion", "get_discussion_comments", "list_discussions", "list_discussion_categories", "get_code_scanning_alert", "list_code_scanning_alerts", "get_dependabot_alert", "list_dependabot_alerts", "get_code_quality_finding", "get_secret_scanning_alert", "list_secret_scanning_alerts", "get_global_security_advisory", "list_global_security_advisories", "list_org_repository_security_advisories", "list_repository_security_advisories", "get_label", "list_label", "list_issue_fields", "list_issue_types", "actions_get", "actions_list", "get_job_logs", "get_repository_tree", "get_latest_release", "get_release_by_tag", "get_tag", "list_branches", "list_releases", "list_repository_collaborators", "list_tags", "list_starred_repositories", "projects_get", "projects_list", "github_support_docs_search", "get_copilot_space", "list_copilot_spaces"}},
    {"github", "writeExact", {"issue_write", "create_issue", "update_issue", "add_issue_comment", "add_comment", "create_pull_request", "update_pull_request", "update_pull_request_branch", "merge_pull_request", "pull_request_review_write", "add_comment_to_pending_review", "add_reply_to_pull_request_comment", "request_copilot_review", "assign_copilot_to_issue", "assign_copilot_to_issue_with_intent", "create_pull_request_with_copilot", "create_branch", "push_files", "create_or_update_file", "create_gist", "update_gist", "discussion_comment_write", "label_write", "sub_issue_write", "projects_write", "actions_run_trigger", "dismiss_notification", "manage_notification_subscription", "manage_repository_notification_subscription", "mark_all_notifications_read", "create_repository", "fork_repository", "star_repository", "unstar_repository"}},
    {"linear", "blockedTerms", {"purchase", "billing", "checkout", "subscribe", "subscription", "payment", "admin"}},
    {"linear", "destructiveVerbs", {"delete", "archive", "unarchive", "remove", "trash", "destroy"}},
    {"linear", "writeVerbs", {"create", "update", "save", "add", "set", "assign", "move", "apply", "manage", "post", "edit", "put"}},
    {"linear", "readVerbs", {"list", "get", "search", "find", "lookup", "browse", "read", "describe", "fetch", "show"}},
    {"sentry", "blockedTerms", {"purchase", "billing", "checkout", "subscribe", "subscription", "payment", "create_dsn", "rotate_dsn", "create-dsn", "rotate-dsn", "auth_token", "authtoken", "api_token", "personal_token", "delete_organization", "delete-organization", "delete_project", "delete-project", "delete_team", "delete-team", "remove_organization", "remove_project", "remove_member", "install_integration", "uninstall"}},
    {"sentry", "destructiveVerbs", {"delete", "remove", "destroy", "purge", "transfer"}},
    {"sentry", "writeVerbs", {"update", "create", "assign", "resolve", "ignore", "bookmark", "analyze", "seer", "save", "add", "set", "apply", "post", "edit", "put", "manage", "comment"}},
    {"sentry", "readVerbs", {"list", "get", "search", "find", "lookup", "browse", "read", "describe", "fetch", "show", "whoami", "who_am_i"}},
    {"stripe", "blockedExact", {"create_refund", "create_charge", "create_payout", "create_transfer", "create_payment_intent", "confirm_payment_intent", "capture_payment_intent", "cancel_payment_intent", "capture_charge", "confirm_charge", "create_checkout_session", "expire_checkout_session", "create_payment_link", "create_subscription", "cancel_subscription", "update_subscription", "create_billing_portal_session", "create_portal_session", "delete_customer", "create_issuing_card", "create_card", "pay_invoice", "finalize_invoice", "send_invoice", "void_invoice", "create_topup", "create_application_fee", "create_credit_note", "create_outbound_payment", "create_outbound_transfer", "create_inbound_transfer"}},
    {"stripe", "safeExact", {"stripe_api_search", "stripe_api_details", "stripe_api_read", "get_stripe_account_info", "get_balance_summary", "search_stripe_documentation", "stripe_implementation_planner"}},
    {"stripe", "catalogExact", {"create_customer", "update_customer", "create_product", "update_product", "create_price", "update_price", "create_coupon", "update_coupon", "delete_coupon", "create_promotion_code", "update_promotion_code", "create_invoice", "update_invoice", "create_invoice_item", "update_invoice_item", "create_webhook_endpoint", "update_webhook_endpoint", "create_tax_registration", "update_tax_settings", "mark_invoice_uncollectible"}},
    {"stripe", "moneyFragments", {"/refunds", "create_refund", "/charges", "create_charge", "/payment_intents", "payment_intent", "/payouts", "create_payout", "/transfers", "create_transfer", "checkout/sessions", "checkout_session", "create_checkout", "/payment_links", "payment_link", "/subscriptions", "create_subscription", "cancel_subscription", "billing_portal", "customer_portal", "issuing/cards", "issuing/cardholders", "delete_customer", "/application_fees", "/topups", "/credit_notes", "outbound_payment", "outbound_transfer", "inbound_transfer", "setup_intents", "/setup_intents"}},
    {"stripe", "catalogFragments", {"/products", "/prices", "/coupons", "/promotion_codes", "/invoiceitems", "/invoices", "/webhook_endpoints", "/tax/registrations", "/tax/settings"}},
    {"revenuecat", "blockedExact", {"grant-customer-entitlement", "create-webhook-integration", "update-webhook-integration", "delete-webhook-integration", "submit-products-to-store"}},
    {"revenuecat", "blockedFragments", {"grant-customer-entitlement", "promotional-entitlement", "refund", "revoke", "delete-customer", "delete-subscriber", "create-webhook", "update-webhook", "delete-webhook", "submit-products-to-store"}},
    {"revenuecat", "safeExact", {"list-projects", "list-apps", "get-app", "list-products", "get-product", "get-product-store-state", "get-product-store-state-operation", "list-entitlements", "get-entitlement", "get-products-from-entitlement", "list-offerings", "get-offering", "get-offering-prices", "list-packages", "list-paywalls", "get-paywall", "get-paywall-ai-task", "list-customers", "get-customer", "get-customer-center-config", "list-subscriptions", "get-subscription", "list-purchases", "list-customer-events", "list-virtual-currencies", "get-virtual-currency", "list-virtual-currencies-balances", "get-chart-data", "get-chart-options-schema", "get-overview-metrics", "get-revenue-metric", "get-benchmarks", "list-experiments", "get-experiment", "get-experiment-results", "list-audiences", "get-audience", "get-audience-filter-options", "list-targeting-rules", "get-targeting-rule", "get-project-ui-config", "list-audit-logs", "list-collaborators", "list-sdk-versions", "list-sdk-feature-gates", "list-app-public-api-keys", "get-account-billing", "list-account-billing-invoices", "get-webhook-integration", "list-webhook-integrations", "render-paywall-screenshot"}},
    {"revenuecat", "catalogExact", {"create-app", "update-app", "create-project", "update-project-ui-config", "validate-app-credentials", "create-product", "update-product", "archive-product", "unarchive-product", "create-product-prices", "equalize-subscription-prices", "set-product-store-state", "upload-product-store-state-screenshot", "create-entitlement", "update-entitlement", "archive-entitlement", "unarchive-entitlement", "attach-products-to-entitlement", "detach-products-from-entitlement", "create-offering", "update-offering", "archive-offering", "unarchive-offering", "create-packages", "attach-products-to-package", "detach-products-from-package", "delete-package-from-offering", "create-audience", "update-audience", "duplicate-paywall", "publish-paywall", "unpublish-paywall", "create-paywall-ai", "edit-paywall-ai", "assign-customer-offering", "create-virtual-currency", "update-virtual-currency", "archive-virtual-currency", "unarchive-virtual-currency"}},
    {"cloudflare", "blockedTerms", {"billing", "invoice", "purchase", "payment", "subscribe", "subscription", "registrar", "domain_transfer", "transfer_domain", "create_token", "api_token", "user_tokens", "accounts_tokens", "purge_everything", "purge_all", "drop_table"}},
    {"cloudflare", "accountDestroy", {"delete_account", "delete_accounts", "account_delete", "accounts_delete"}},
    {"cloudflare", "zoneDelete", {"delete_zone", "delete_zones", "zone_delete", "zones_delete"}},
    {"cloudflare", "safeExact", {"docs", "search", "search_docs", "list_workers", "get_worker", "workers_list", "workers_get", "get_workers_scripts", "list_workers_scripts", "list_zones", "get_zone", "zones_list", "get_zones", "dns_records_list", "dns_records_get", "list_dns_records", "get_dns_record", "get_zones_dns_records", "list_zones_dns_records", "kv_list_keys", "list_keys", "list_kv_keys", "observability_logs", "logs_read", "list_logs", "get_logs"}},
    {"supabase", "blockedExact", {"execute_sql", "delete_branch", "reset_branch", "delete_project", "delete_organization"}},
    {"supabase", "externalWriteExact", {"apply_migration", "create_project", "pause_project", "restore_project", "create_branch", "merge_branch", "rebase_branch", "deploy_edge_function", "update_storage_config", "create_bucket"}},
    {"supabase", "safeReadExact", {"list_organizations", "get_organization", "list_projects", "get_project", "get_cost", "confirm_cost", "list_tables", "list_extensions", "list_migrations", "query_logs", "get_logs", "get_advisors", "get_project_url", "get_publishable_keys", "generate_typescript_types", "list_edge_functions", "get_edge_function", "search_docs", "list_branches", "list_storage_buckets", "get_storage_config"}},
    {"vercel", "blockedTerms", {"buy_", "purchase", "billing", "checkout", "payment", "subscribe", "subscription", "delete_project", "delete_team", "create_token", "mint_token", "token_mint", "token_create", "create_access_token"}},
    {"vercel", "safeExact", {"search_vercel_documentation", "list_teams", "list_projects", "get_project", "list_deployments", "get_deployment", "get_deployment_build_logs", "get_runtime_logs", "get_runtime_errors", "get_web_analytics", "list_agent_run_projects", "list_agent_runs", "get_agent_run", "get_agent_run_trace", "check_domain_availability_and_price", "web_fetch_vercel_url", "list_toolbar_threads", "get_toolbar_thread", "list_domains", "get_domain", "list_domain"}},
    {"vercel", "writeExact", {"deploy_to_vercel", "get_access_to_vercel_url", "import-claude-design-from-url", "import_claude_design_from_url", "change_toolbar_thread_resolve_status", "reply_to_toolbar_thread", "edit_toolbar_message", "add_toolbar_reaction", "promote", "promote_deployment", "assign_domain", "add_domain", "create_deployment", "rollback", "rollback_deployment"}},
    {"vercel", "writeTerms", {"deploy", "promote", "rollback", "assign_domain", "add_domain", "create_deployment"}},
    {"shopify", "blockedTerms", {"refund", "capture", "payout", "billing", "application_charge", "app_subscription", "app_purchase", "app_usage", "delete_shop", "shop_delete", "theme_delete", "delete_theme", "staff_delete", "delete_staff"}},
    {"slack", "blockedTerms", {"admin", "billing", "checkout", "payment", "subscribe", "revoke", "deactivate", "enterprise_billing"}},
    {"notion", "blockedTerms", {"purchase", "billing", "checkout", "subscribe", "subscription", "payment", "permanently_delete", "permanent_delete", "delete_workspace", "destroy_workspace", "transfer_workspace", "transfer_ownership"}},
    {"notion", "blockedExact", {"delete_workspace", "destroy_workspace", "permanently_delete", "permanent_delete", "transfer_workspace", "transfer_ownership"}},
    {"notion", "trashExact", {"delete_page", "trash_page", "trash"}},
    {"notion", "writeExact", {"create_pages", "update_page", "create_database", "create_folder", "update_data_source", "create_view", "update_view", "create_comment", "create_file_upload", "create_attachment", "duplicate_page", "convert_page_to_skill", "move_pages", "append_blocks", "append_block"}},
    {"notion", "safeExact", {"search", "fetch", "get_users", "get_user", "list_users", "get_comments", "get_teams", "get_async_task", "query_data_sources", "query_meeting_notes", "download_attachment"}},
    {"googleads", "blockedTerms", {"customer_match", "customermatch", "offline_user_data", "user_data", "conversion_upload", "conversion_action", "purchase", "billing", "payment", "mutate_all", "generic_mutate"}},
    {"ryze", "reads", {"native__get_provider_docs", "google_ads__getAccountSummary", "google_ads__getAccountHierarchy", "google_ads__listAccessibleCustomers", "google_ads__listConversionActions", "google_ads__listRecommendations", "google_ads__generateKeywordIdeas", "google_ads__generateKeywordHistoricalMetrics", "google_ads__runRawGaql", "meta_ads__getAccountSummary", "meta_ads__listAdAccounts", "meta_ads__getCreative", "meta_ads__listCreatives", "meta_ads__listLeadForms", "meta_ads__listLeads", "meta_ads__runRawInsights", "meta_ads__runGraphRead", "meta_ads__searchAdLibrary"}},
    {"ryze", "mutations", {"google_ads__applyRecommendation", "google_ads__dismissRecommendation", "google_ads__runRawMutate", "google_ads__runRawCustomAudienceMutate", "google_ads__uploadImageAsset", "meta_ads__runGraphWrite", "meta_ads__uploadImageFromUrl"}},
    {"ryze", "deletes", {"google_ads__runRawMutateDelete", "meta_ads__runGraphDelete"}},
    {"unreal", "blockedTerms", {"cook", "package", "packaging", "quit_editor", "exit_editor", "delete_map", "delete_project", "destroy_project", "saveall"}},
    {"unity", "blockedTerms", {"delete_project", "delete-project", "package_registry", "upm_registry", "create_token", "api_key", "billing"}},
  };
  return rows;
}

// Fixes the set of plugin entries and their order. A new plugin entry in the document has to be
// added to the expected keys at the place where the document has it.
TEST(PolicyDocument, IsAsciiAndHoldsExactlyTheTwentyFourPluginEntries) {
  // The cast matters where char is signed: a byte such as 0xE2 would then be -30, which is less
  // than 0x80, and would pass as ASCII.
  EXPECT_TRUE(std::ranges::all_of(data::text(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  const Json& document = *data::DATA;
  // A document that fails to parse comes back as JSON null. Stopping here reports that as one
  // plain failure, not as twenty-four missing keys.
  ASSERT_TRUE(document.is_object());
  std::vector<std::string> keys;
  // Keys are gathered in iteration order and not sorted, so the comparison that follows covers
  // order as well as membership.
  for (const auto& member : document.items()) keys.push_back(member.key());
  // The expected order is not alphabetical, so this passes only while core::Json hands members
  // back in the order the text has them. A JSON type that sorts its keys would fail here with the
  // document unchanged.
  EXPECT_EQ(keys, (std::vector<std::string>{"higgsfield", "unity",    "googleads",  "vercel", "linear", "ryze",
                                            "fal",        "cloudflare", "shopify",  "quickbooks", "notion", "supabase",
                                            "github",     "metaads",  "revenuecat", "slack",  "sentry", "blender",
                                            "unreal",     "gmail",    "resend",     "stripe", "diruru", "vidiq"}));
  // These plugins exist as ids but have no key in the document. Asking for their briefing must
  // give the empty text, so a caller needs no check of its own for a missing entry.
  for (PluginId plugin : {PluginId::X, PluginId::YouTube, PluginId::PostHog, PluginId::Zernio, PluginId::Paddle}) {
    EXPECT_EQ(briefing(plugin), "") << plugin.as_str();
  }
}

// Compares table and document both ways. The first loop counts the document's lists and the second
// looks up each row. With equal counts, distinct rows that all match and no empty row, no list of
// the document can go unchecked.
TEST(PolicyDocument, EveryListIsTheTablesEntryByEntry) {
  // Counts lists across all plugins, not per plugin; it is compared with the number of table rows,
  // which is also one per list.
  std::size_t lists_in_document = 0;
  for (const auto& entry : data::DATA->items()) {
    for (const auto& member : entry.value().items()) {
      // The briefing is a text, not a list, and has its own test below. Without this skip the
      // array assertion would fail on the first plugin that has one.
      if (member.key() == "briefing") continue;
      // Each remaining member has to be an array, because Rules treats a list of another type as
      // empty. A bare string in place of an array would switch its rule off without an error, as
      // the last test in this file shows with "writeExact".
      ASSERT_TRUE(member.value().is_array()) << entry.key() << "." << member.key();
      ++lists_in_document;
    }
  }
  // This catches a list that is in the document but not in the table; the loop below looks up
  // table rows only and would not notice it.
  EXPECT_EQ(lists_in_document, list_table().size());
  for (const ListRow& row : list_table()) {
    // Goes from the id text to the PluginId that Rules takes, so the table also exercises the wire
    // ids of the plugins it names.
    const PluginId plugin = *PluginId::from_wire_id(row.plugin);
    // Read through Rules and not from the raw JSON, so that the test covers the lists as
    // classification sees them, after Rules has dropped what is not a string.
    const auto list = Rules::embedded().list(plugin, row.key);
    // The list is copied into a vector of strings so that both sides have one type and a failure
    // prints them whole. The streamed plugin and key tell which row failed.
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), row.entries) << row.plugin << "." << row.key;
    // Matched after lower-casing, except Ryze AI's, matched before it.
    for (const std::string& entry : row.entries) {
      // Ryze's entries keep their capitals: "google_ads__runRawGaql" lower-cases to
      // "google_ads__runrawgaql" and would fail the check below. For the other plugins the tool
      // name is already in lower case when it is compared, so an entry with a capital letter could
      // never match.
      if (row.plugin != "ryze") {
        // An entry that lower() leaves unchanged is already in the form that names are compared
        // in. It uses the same lower() that policy_test.cpp checks against ICU, so non-ASCII
        // capitals count too.
        EXPECT_EQ(lower(entry), entry) << row.plugin << "." << row.key;
      }
    }
  }
}

// Holds the briefings to one frame: a heading with the plugin's display name, an empty line, then
// a sentence that gives the tool prefix. An agent learns from that sentence which tool names
// belong to the plugin.
TEST(PolicyDocument, EveryBriefingOpensWithItsHeadingAndToolPrefix) {
  for (PluginId plugin : PluginId::ALL) {
    const std::string_view text = briefing(plugin);
    // Plugins without an entry have an empty briefing, which would fail the heading check. Asking
    // the document itself, and not whether the text is empty, means that an entry with a missing
    // briefing still fails.
    if (!data::DATA->contains(plugin.as_str())) continue;
    // Built from the wire id, not the display name. For GitHub it is
    // `mcp__velmora_plugins__github__*`, with the backticks and the full stop that ends the
    // sentence included.
    const std::string prefix = "`mcp__velmora_plugins__" + std::string(plugin.as_str()) + "__*`.";
    // The display name and the wire id can differ in case, as with "vidIQ" in the sentence and
    // "vidiq" in the prefix, so both are taken from PluginId.
    std::string lead = std::string(plugin.name()) + " is available through " + prefix;
    // Ryze's sentence has its own verb as well as its own name, so the whole lead is replaced. The
    // heading is still checked against plugin.name().
    if (plugin == PluginId::Ryze) lead = "Ryze AI manages advertising through " + prefix;
    // Here just the name at the start of the sentence is set by hand; the rest matches the common
    // lead.
    if (plugin == PluginId::Unreal) lead = "Unreal is available through " + prefix;
    // Only the opening is compared, so the wording after the prefix can change freely, apart from
    // vidIQ's, which is compared in full below.
    EXPECT_TRUE(text.starts_with("## " + std::string(plugin.name()) + "\n\n" + lead)) << text;
    // The bounds count UTF-8 bytes, not characters. The lower one is exactly the length of vidIQ's
    // briefing, so cutting even one byte from that text fails here too.
    EXPECT_GE(text.size(), 440u) << plugin.as_str();
    // A briefing that grows past this size fails until the bound is raised, which keeps a change
    // in the amount of text given to agents from going unnoticed.
    EXPECT_LE(text.size(), 1347u) << plugin.as_str();
  }
  EXPECT_EQ(briefing(PluginId::VidIq),
            "## vidIQ\n\nvidIQ is available through `mcp__velmora_plugins__vidiq__*`. Check the channel and credit "
            "balance before spending. Keyword, search, and trend tools may use credits; Velmora\u2019s gateway will "
            "pause those calls and ask the builder for approval.\n\nNever purchase credits, change billing, or act on "
            "a channel that is not this builder\u2019s. Do not dump raw vidIQ payloads into memory \u2014 record the "
            "fact you learned, not the API response.");
  // The two apostrophes and the dash take three bytes each, so 440 bytes are 434 characters. This
  // ties the text above to the lower bound in the loop.
  EXPECT_EQ(briefing(PluginId::VidIq).size(), 440u);
}

// Shows that the two blocked lists overlap on this name and that one of them is enough. Either
// list can lose the entry without the verdict changing, so an edit to one does not by itself
// unblock the tool.
TEST(PolicyDocument, NotionBlocksDeleteWorkspaceThroughEitherList) {
  // First establish that both lists really hold the name. Otherwise the loop below could not tell
  // which list it was testing.
  EXPECT_TRUE(exact(PluginId::Notion, "blockedExact", "delete_workspace"));
  EXPECT_TRUE(terms(PluginId::Notion, "blockedTerms", "delete_workspace"));
  for (std::string_view kept : {"blockedExact", "blockedTerms"}) {
    // The embedded document is const and shared by the whole process, so the edit is made on a
    // fresh copy. Each pass starts again from the full document, and the list erased in the first
    // pass is back in the second.
    Json document = *data::DATA;
    Json& notion = document["notion"];
    // Erases the list that is not being kept: with kept equal to "blockedExact", "blockedTerms"
    // goes. The rest of Notion's lists stay in place, so the write and read rules could still give
    // another verdict if the blocked check missed.
    notion.erase(kept == "blockedExact" ? "blockedTerms" : "blockedExact");
    // The name is given as the plugin spells it, with its prefix and hyphens. It has to become
    // "delete_workspace" before either list can match, so this covers the normalising step along
    // with the lists.
    EXPECT_EQ(Rules(document).classify(PluginId::Notion, "notion-delete-workspace", Json::object()), Risk::Blocked)
        << kept;
  }
}

// Separates the rules that live in code from those that live in the document. With no document, a
// verdict that depends on a list falls back to Unknown, while a verdict fixed in code stays as it
// was.
TEST(PolicyDocument, AnUnparsableDocumentLeavesOnlyTheRulesWrittenInCode) {
  // Text that breaks off in the middle of an object gives null, not the part read so far. A
  // half-read document would carry some rules and lose others.
  EXPECT_EQ(data::parse("{\"github\": "), Json(nullptr));
  // A complete value followed by more text is refused as well: the whole text must be one JSON
  // value.
  EXPECT_EQ(data::parse("{} trailing"), Json(nullptr));
  const Rules none(data::parse("not json"));
  // With the real document this name is Read, through GitHub's "safeExact". Without that list
  // nothing recognises it, and the result is Unknown, not Read.
  EXPECT_EQ(none.classify(PluginId::GitHub, "get_me", Json::object()), Risk::Unknown);
  // Gmail's refusal does not come from a list, so losing the document does not loosen it.
  EXPECT_EQ(none.classify(PluginId::Gmail, "get_profile", Json::object()), Risk::Blocked);
  // Google Ads has just its "blockedTerms" in the document. What marks its search tool as Read is
  // written in code and still applies.
  EXPECT_EQ(none.classify(PluginId::GoogleAds, "googleads_search", Json::object()), Risk::Read);
  // Includes the plugins that normally have a briefing, so a caller gets an empty text and no
  // error.
  for (PluginId plugin : PluginId::ALL) EXPECT_EQ(none.briefing(plugin), "");
  // Entries that are not strings, and lists that are not arrays, do not count.
  const Rules odd(Json::parse(R"({"github":{"safeExact":[1,"get_me",null],"writeExact":"create_issue","briefing":3}})"));
  // The valid string is still found between a number and a null; one bad entry does not spoil the
  // rest of the list.
  EXPECT_EQ(odd.classify(PluginId::GitHub, "get_me", Json::object()), Risk::Read);
  // A string where an array belongs is not taken as a list of one, even though its text equals the
  // tool name. The name matches no other rule and stays Unknown.
  EXPECT_EQ(odd.classify(PluginId::GitHub, "create_issue", Json::object()), Risk::Unknown);
  // Of the three entries only "get_me" remains. The number and the null are left out, not turned
  // into text.
  EXPECT_EQ(odd.list(PluginId::GitHub, "safeExact").size(), 1u);
  // A number is not converted to "3"; a briefing that is not a string reads as if there were none.
  EXPECT_EQ(odd.briefing(PluginId::GitHub), "");
}

}  // namespace
}  // namespace vz::plugins::policy
