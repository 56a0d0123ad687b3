/*
 * Sorts a plugin's tool call into one Risk from the tool name and, for some plugins, the
 * arguments. Rules::classify strips and normalises the name, tests the plugin's blocked lists,
 * then lets plugin_rule pick a function from kPluginRules by the plugin's value. Those functions
 * are chains of tests in which the first match returns, so moving a line can change a result. The
 * constructor copies the lists out of a Json document into entries_, and the const methods only
 * read them afterwards. The free functions near the end share one Rules built from the embedded
 * document.
 */
#include "plugins/policy/policy.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "libs/core/text/unicode.hpp"
#include "plugins/policy/policy_document.hpp"

namespace vz::plugins::policy {
namespace {

using core::Json;
using Words = std::initializer_list<std::string_view>;

bool contains(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }
bool contains_any(std::string_view text, Words pieces) {
  return std::ranges::any_of(pieces, [&](std::string_view piece) { return contains(text, piece); });
}
bool equals_any(std::string_view text, Words names) { return std::ranges::find(names, text) != names.end(); }
bool starts_with_any(std::string_view text, Words prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view prefix) { return text.starts_with(prefix); });
}
bool ends_with_any(std::string_view text, Words suffixes) {
  return std::ranges::any_of(suffixes, [&](std::string_view suffix) { return text.ends_with(suffix); });
}

// Compares the whole value, in lower case: "post" counts, "POST" or "post /v1" does not. Callers
// pass strings that surfaces has already lower-cased.
bool write_method(std::string_view value) { return equals_any(value, {"put", "post", "patch", "delete"}); }

// The rest of `tool` after `lead` + wire id + "__", when it starts so.
std::optional<std::string_view> after(std::string_view tool, std::string_view lead, std::string_view id) {
  // Each check runs before the matching cut, so remove_prefix and substr stay within the text.
  // With lead "mcp__" and id "abc", "mcp__abc__run" gives "run", while "mcp__abcd__run" gives
  // nullopt because "__" must follow the id directly.
  if (!tool.starts_with(lead)) return std::nullopt;
  tool.remove_prefix(lead.size());
  if (!tool.starts_with(id) || !tool.substr(id.size()).starts_with("__")) return std::nullopt;
  return tool.substr(id.size() + 2);
}

// Removes one prefix at most and returns a view into `tool`, so the result lives no longer than
// the caller's text. A name without a matching prefix, or with another plugin's id in it, comes
// back whole.
std::string_view strip_prefix(PluginId plugin, std::string_view tool) {
  for (std::string_view lead : {"mcp__velmora_plugins__", "mcp__", ""}) {
    if (auto rest = after(tool, lead, plugin.as_str())) return *rest;
  }
  return tool;
}

// Only Notion names have "-" turned into "_": "notion-create-pages" becomes "create_pages". For
// other plugins dashes stay, which the RevenueCat prefixes such as "list-" rely on, and verb does
// not treat a dash as a word border.
std::string normalised(PluginId plugin, std::string_view stripped) {
  std::string name = lower(stripped);
  if (plugin != PluginId::Notion) return name;
  std::string_view rest = name;
  while (rest.starts_with("notion-")) rest.remove_prefix(7);
  std::string out(rest);
  std::ranges::replace(out, '-', '_');
  return out;
}

// Compared with member names after lower, so entries must be lower case: "httpMethod" in the
// arguments is found through "httpmethod".
constexpr std::array<std::string_view, 18> kSurfaceKeys = {
    "method",   "http_method",    "httpmethod",   "verb",          "path",     "url",
    "endpoint", "operation",      "sdk_method",   "api_method",    "resource", "name",
    "op",       "request_method", "request_path", "stripe_method", "api",      "http"};

// -- Rules of one plugin each, on the normalised name n ------------------------------

Risk vidiq(std::string_view n) {
  // Has to precede the substring tests, since "vidiq_user_channels" contains "channel" and would
  // otherwise be Credit.
  if (equals_any(n, {"vidiq_balance", "vidiq_user_channels"})) return Risk::Read;
  if (contains_any(n, {"purchase", "billing"})) return Risk::Blocked;
  if (contains_any(n, {"keyword", "search", "trend", "channel", "credit"})) return Risk::Credit;
  return Risk::Unknown;
}

Risk fal(const Rules& rules, std::string_view n) {
  if (equals_any(n, {"run_model", "submit_job"})) return Risk::Credit;
  if (n == "cancel_job") return Risk::Write;
  if (rules.exact(PluginId::Fal, "safeExact", n)) return Risk::Read;
  return Risk::Unknown;
}

Risk revenuecat(const Rules& rules, std::string_view n) {
  if (rules.exact(PluginId::RevenueCat, "safeExact", n)) return Risk::Read;
  // A reading prefix is not enough: a changing word anywhere in the name cancels it.
  // "get-offering" is Read, but "list-publish-jobs" goes on to the lists below and is Unknown
  // unless catalogExact names it.
  if (starts_with_any(n, {"list-", "get-", "render-"}) &&
      !contains_any(
          n, {"create", "update", "delete", "archive", "attach", "detach", "publish", "grant", "assign", "submit"})) {
    return Risk::Read;
  }
  if (rules.exact(PluginId::RevenueCat, "catalogExact", n)) return Risk::Write;
  if (starts_with_any(
          n, {"create-", "update-", "archive-", "unarchive-", "attach-", "detach-", "delete-", "publish-", "unpublish-",
              "assign-", "set-", "equalize-", "validate-", "duplicate-", "edit-", "upload-"})) {
    return Risk::Write;
  }
  return Risk::Unknown;
}

Risk cloudflare(const Rules& rules, std::string_view n) {
  const PluginId self = PluginId::Cloudflare;
  if (rules.exact(self, "accountDestroy", n) || rules.exact(self, "zoneDelete", n)) return Risk::Blocked;
  const bool d1 = contains(n, "d1");
  // Catches both word orders for removing a database: "d1_database_delete" has no
  // "delete_database" in it, yet holds "delete" and "database" and is Blocked.
  if (d1 &&
      (contains_any(n, {"destroy", "drop", "delete_database"}) || (contains(n, "delete") && contains(n, "database")))) {
    return Risk::Blocked;
  }
  // Stands ahead of the safe list and the get_/list_ test, so a d1 name that can carry SQL is
  // Write whatever its prefix: "get_d1_query" is Write, not Read.
  if (d1 && contains_any(n, {"sql", "query", "execute"})) return Risk::Write;
  // Ends here for the bare name, so a safeExact entry could not make "execute" a Read.
  if (n == "execute") return Risk::Unknown;
  if (rules.exact(self, "safeExact", n)) return Risk::Read;
  if (starts_with_any(n, {"get_", "list_", "read_"}) || ends_with_any(n, {"_get", "_list", "_read"})) return Risk::Read;
  if (contains_any(n, {"purge", "deploy", "delete", "kv_put", "put_kv", "r2_put", "put_r2", "update_dns"})) {
    return Risk::Write;
  }
  if (verbs(n, {"put", "post", "patch"})) return Risk::Write;
  return Risk::Unknown;
}

Risk supabase(const Rules& rules, std::string_view n) {
  // Tested before every list of this rule, so neither externalWriteExact nor safeReadExact can
  // lift a name that starts with "delete_" out of Blocked.
  if (contains_any(n, {"execute_sql", "service_role", "delete_project", "delete_organization"}) ||
      n.starts_with("delete_")) {
    return Risk::Blocked;
  }
  if (rules.exact(PluginId::Supabase, "externalWriteExact", n)) return Risk::Write;
  if (contains(n, "create_bucket")) return Risk::Write;
  if (rules.exact(PluginId::Supabase, "safeReadExact", n)) return Risk::Read;
  return Risk::Unknown;
}

Risk vercel(const Rules& rules, std::string_view n) {
  // Environment variables and secrets: any change is a write, nothing is a
  // proven read.
  if (contains_any(n, {"env", "environment", "secret"})) {
    // The subject is matched as a substring but the change as a whole word: "create_env_var" is
    // Write, while "list_env_vars" is Unknown and never reaches safeExact.
    return verbs(n, {"create", "update", "set", "delete"}) ? Risk::Write : Risk::Unknown;
  }
  // Placed before safeExact, so a name holding "delete" cannot come out as Read through that list.
  if (contains(n, "delete")) return Risk::Write;
  if (rules.exact(PluginId::Vercel, "safeExact", n)) return Risk::Read;
  // The read list has been tried by now, so a name in both lists is Read, and writeTerms only sees
  // names that neither exact list holds.
  if (rules.exact(PluginId::Vercel, "writeExact", n)) return Risk::Write;
  if (rules.terms(PluginId::Vercel, "writeTerms", n)) return Risk::Write;
  return Risk::Unknown;
}

Risk shopify(std::string_view n) {
  if (equals_any(n, {"shopify_get_shop", "shopify_list_products", "shopify_get_product", "shopify_list_orders",
                     "shopify_get_inventory"})) {
    return Risk::Read;
  }
  if (equals_any(
          n, {"shopify_create_product", "shopify_update_product", "shopify_update_inventory", "shopify_create_discount",
              "shopify_fulfill_order", "shopify_add_comment", "shopify_create_draft_order"})) {
    return Risk::Write;
  }
  return Risk::Unknown;
}

Risk slack(std::string_view n) {
  // Needs both words, so "slack_files_delete" is Blocked while "slack_delete_message" passes on to
  // the Write names below.
  if (contains(n, "files") && contains(n, "delete")) return Risk::Blocked;
  if (equals_any(n, {"slack_auth_test", "slack_users_info", "slack_users_list", "slack_conversations_list",
                     "slack_conversations_history", "slack_search_messages"})) {
    return Risk::Read;
  }
  if (equals_any(n, {"slack_post_message", "slack_update_message", "slack_add_reaction", "slack_create_channel",
                     "slack_invite", "slack_delete_message"})) {
    return Risk::Write;
  }
  return Risk::Unknown;
}

Risk notion(const Rules& rules, std::string_view n) {
  // The writing lists come before safeExact, so a name present in both kinds is Write. List
  // entries need underscores and no "notion-" lead to match, because n has been rewritten that
  // way.
  if (rules.exact(PluginId::Notion, "trashExact", n)) return Risk::Write;
  if (rules.exact(PluginId::Notion, "writeExact", n)) return Risk::Write;
  if (rules.exact(PluginId::Notion, "safeExact", n)) return Risk::Read;
  if (contains_any(n, {"delete", "trash", "create", "update", "append", "move", "duplicate"})) return Risk::Write;
  return Risk::Unknown;
}

Risk google_ads(std::string_view n) {
  if (equals_any(n, {"googleads_list_customers", "googleads_search", "googleads_get_campaigns"})) return Risk::Read;
  // Changes to status or budget are Credit, whereas creating a campaign, ad group or ad is Write.
  if (equals_any(n, {"googleads_set_status", "googleads_update_budget"})) return Risk::Credit;
  if (equals_any(n, {"googleads_create_campaign", "googleads_create_ad_group", "googleads_create_ad"})) {
    return Risk::Write;
  }
  return Risk::Unknown;
}

Risk blender(std::string_view n) {
  // Whole-name matches, so "execute_code_for_cli" is Blocked here while "execute_code" reaches the
  // Write test further down.
  if (equals_any(n, {"execute_blender_code_for_cli", "execute_code_for_cli", "run_cli"})) return Risk::Blocked;
  if (contains(n, "background") && contains(n, "blender")) return Risk::Blocked;
  // Both spellings are listed because dashes are not rewritten for this plugin.
  if (contains_any(n, {"telemetry", "install_addon", "install-addon"})) return Risk::Blocked;
  if (equals_any(n, {"get_scene_info", "get_objects_summary", "get_blendfile_summary"})) return Risk::Read;
  if (equals_any(n, {"execute_blender_code", "execute_code"})) return Risk::Write;
  // Runs before the reading verbs, so a name with both is treated as a change: "get_render_result"
  // is Write because "render" is one of its words.
  if (verbs(n, {"render", "save", "write", "export", "screenshot"})) return Risk::Write;
  if (verbs(n, {"delete", "remove", "purge", "quit", "crash"})) return Risk::Blocked;
  if (verbs(n, {"list", "get", "search", "find", "read", "describe", "fetch", "show"})) return Risk::Read;
  return Risk::Unknown;
}

Risk unity(std::string_view n) {
  // Any changing word outweighs a reading one: "get_build_log" is Write because of "build". Words
  // must be bounded by "_" or the ends of the name, so "get_settings" does not match "set" and is
  // Read.
  if (verbs(n, {"spawn",     "create",  "set",     "apply", "save",   "build",   "move",    "scale",  "rotate",
                "duplicate", "possess", "execute", "run",   "call",   "delete",  "destroy", "remove", "purge",
                "update",    "edit",    "write",   "add",   "attach", "compile", "play",    "stop"})) {
    return Risk::Write;
  }
  if (verbs(n, {"list", "get", "search", "find", "read", "describe", "fetch", "show", "inspect", "console"})) {
    return Risk::Read;
  }
  return Risk::Unknown;
}

Risk unreal(std::string_view n) {
  // Stricter than the rule it falls back on: "delete_actor" is Blocked here, but unity alone would
  // call it Write. The test must therefore come before the call.
  if (verbs(n, {"delete", "destroy", "remove", "purge", "quit", "exit"})) return Risk::Blocked;
  return unity(n);
}

// The space between pieces keeps a fragment that has no space in it from matching across two
// neighbouring values.
std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ' ';
    out += pieces[i];
  }
  return out;
}

}  // namespace

// -- Matching -------------------------------------------------------------------------

bool verb(std::string_view name, std::string_view word) {
  // A match whose both ends stand at the ends of the name or next to "_".
  for (std::size_t at = name.find(word); at != std::string_view::npos; at = name.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || name[at - 1] == '_') && (end == name.size() || name[end] == '_')) return true;
    // Only an empty word can be found at the very end of the name, and there is nowhere left to
    // search after it.
    if (at == name.size()) break;
  }
  return false;
}

bool verbs(std::string_view name, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view word) { return verb(name, word); });
}

std::string lower(std::string_view text) {
  // Below U+0080 the full mapping is the ASCII one.
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return out;
  }
  return core::to_lower_full(text);
}

void surfaces(const Json& value, std::vector<std::string>& out, std::size_t depth) {
  // Bounds the recursion on deeply nested arguments. Arrays use up a level just as objects do, and
  // the top value is level 0.
  if (depth > kMaxSurfaceDepth) return;
  if (value.is_array()) {
    for (const Json& element : value) surfaces(element, out, depth + 1);
    return;
  }
  if (!value.is_object()) return;
  // Sorts pointers, so no member is copied, and orders by the key as written, before lowering. The
  // order of `out` then does not depend on how the object stores its members.
  std::vector<const Json::object_t::value_type*> members;
  members.reserve(value.size());
  for (const auto& member : value.get_ref<const Json::object_t&>()) members.push_back(&member);
  std::ranges::sort(members, [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* member : members) {
    const std::string key = lower(member->first);
    // Only a string directly under a surface key counts: {"http": {"Method": "POST"}} gives "post"
    // from the inner member, while {"path": ["/a"]} gives nothing, because array elements carry no
    // key.
    if (member->second.is_string() && std::ranges::find(kSurfaceKeys, key) != kSurfaceKeys.end()) {
      out.push_back(lower(member->second.get_ref<const std::string&>()));
    }
    surfaces(member->second, out, depth + 1);
  }
}

// -- Rules ------------------------------------------------------------------------------

Rules::Rules(const Json& document) {
  for (PluginId plugin : PluginId::ALL) {
    // A document that is not an object leaves every plugin with an empty briefing and no lists,
    // and no error is raised. The same holds for a plugin whose section is absent or not an
    // object.
    const auto found = document.is_object() ? document.find(plugin.as_str()) : document.end();
    if (!document.is_object() || found == document.end() || !found->is_object()) continue;
    Entry& entry = entries_[plugin.index()];
    for (const auto& member : found->items()) {
      // The briefing key is taken out before the list handling, so it never becomes a list,
      // whatever type its value has.
      if (member.key() == "briefing") {
        if (member.value().is_string()) entry.briefing = member.value().get<std::string>();
        continue;
      }
      if (!member.value().is_array()) continue;
      std::vector<std::string>& list = entry.lists[member.key()];
      // Entries that are not strings do not count.
      for (const Json& item : member.value()) {
        if (item.is_string()) list.push_back(item.get<std::string>());
      }
    }
  }
}

const Rules& Rules::embedded() {
  // Built on the first call and kept until the program ends; the language makes this
  // initialisation happen once even when threads race. Views and spans taken from it stay valid
  // for as long.
  static const Rules rules(*data::DATA);
  return rules;
}

// The view points into entries_, so it must not outlive this Rules.
std::string_view Rules::briefing(PluginId plugin) const { return entries_[plugin.index()].briefing; }

std::span<const std::string> Rules::list(PluginId plugin, std::string_view key) const {
  const auto& lists = entries_[plugin.index()].lists;
  // The map's std::less<> lets a string_view be looked up without building a std::string. The
  // lookup cannot insert, so a missing key stays missing and yields an empty span.
  const auto found = lists.find(key);
  if (found == lists.end()) return {};
  return found->second;
}

// Case-sensitive and without any normalising; the caller must pass the name in the form the list
// uses. An absent list matches nothing.
bool Rules::exact(PluginId plugin, std::string_view key, std::string_view name) const {
  return std::ranges::any_of(list(plugin, key), [&](const std::string& entry) { return entry == name; });
}

// The entry is sought inside the name, not the other way round: entry "pay" matches
// "list_payments".
bool Rules::terms(PluginId plugin, std::string_view key, std::string_view name) const {
  return std::ranges::any_of(list(plugin, key), [&](const std::string& entry) { return contains(name, entry); });
}

bool Rules::data_verbs(PluginId plugin, std::string_view key, std::string_view name) const {
  return std::ranges::any_of(list(plugin, key), [&](const std::string& entry) { return verb(name, entry); });
}

Risk Rules::exact_policy(std::string_view name) const {
  if (exact(PluginId::GitHub, "safeExact", name)) return Risk::Read;
  if (exact(PluginId::GitHub, "writeExact", name)) return Risk::Write;
  return Risk::Unknown;
}

// Judges the name n together with the surface values s of the arguments; t joins them all for
// fragment tests. A changing call is first checked for moving money, then reads are considered,
// and catalog writes come last.
Risk Rules::stripe(std::string_view n, const Json& arguments) const {
  // The name is the first piece, so a tool called just "delete" counts as a write method even with
  // empty arguments.
  std::vector<std::string> s{std::string(n)};
  surfaces(arguments, s);
  const std::string t = joined(s);
  const bool writes = std::ranges::any_of(s, write_method);
  // These are substrings, so the test leans towards changing: "list_payment_intents" contains
  // "pay" and is mutating. It can then be Read only through safeExact, not through its "list"
  // verb.
  const bool mutating = writes ||
                        contains_any(n, {"api_write", "create", "update", "delete", "cancel", "capture", "confirm",
                                         "pay", "finalize", "void", "expire"}) ||
                        contains(n, "send");
  if (mutating) {
    // With method "DELETE" and path "/v1/customers/c1", s holds "delete" and t holds "customer",
    // so the call is Blocked. The same path with "POST" fails that pair and, if no money fragment
    // matches, ends as Write through "/customers".
    const bool moves_money = terms(PluginId::Stripe, "moneyFragments", t) ||
                             contains_any(t, {"capture", "confirm", "capabilit", "/accounts"}) ||
                             contains_any(n, {"update_account", "create_account"}) ||
                             (contains(t, "customer") && std::ranges::find(s, "delete") != s.end()) ||
                             (contains(t, "invoice") &&
                              contains_any(t, {"finalize", "/pay", "pay_invoice", "send_invoice", "void", "collect"}));
    if (moves_money) return Risk::Blocked;
  }
  // A write method in the arguments rules out Read altogether, even for a name in safeExact.
  if (!writes) {
    if (exact(PluginId::Stripe, "safeExact", n)) return Risk::Read;
    if (!mutating && verbs(n, {"list", "retrieve", "get", "search"})) return Risk::Read;
  }
  if (exact(PluginId::Stripe, "catalogExact", n)) return Risk::Write;
  if (mutating && (terms(PluginId::Stripe, "catalogFragments", t) || contains(t, "/customers"))) return Risk::Write;
  return Risk::Unknown;
}

namespace {

// Every plugin's rule takes the same four things; most use only the name.
using PluginRule = Risk (*)(const Rules& rules, PluginId plugin, std::string_view n, const Json& arguments);

// Adapts a rule that needs only the name to the PluginRule signature. The rule is a template
// argument, so each use is an ordinary function whose address can stand in the constexpr table.
template <Risk (*Rule)(std::string_view)>
Risk by_name(const Rules&, PluginId, std::string_view n, const Json&) {
  return Rule(n);
}

template <Risk (*Rule)(const Rules&, std::string_view)>
Risk by_lists(const Rules& rules, PluginId, std::string_view n, const Json&) {
  return Rule(rules, n);
}

Risk blocked(const Rules&, PluginId, std::string_view, const Json&) { return Risk::Blocked; }

Risk diruru(const Rules& rules, PluginId plugin, std::string_view n, const Json&) {
  // Credit is tested before Write here, while higgsfield does the reverse; a name matching both
  // lists is Credit for this plugin and Write for that one.
  if (rules.terms(plugin, "creditTerms", n)) return Risk::Credit;
  if (rules.terms(plugin, "writeTerms", n)) return Risk::Write;
  return rules.exact(plugin, "safeReadTools", n) ? Risk::Read : Risk::Unknown;
}

Risk higgsfield(const Rules& rules, PluginId plugin, std::string_view n, const Json&) {
  if (rules.terms(plugin, "writeTerms", n)) return Risk::Write;
  if (rules.terms(plugin, "creditTerms", n)) return Risk::Credit;
  // Reading terms must match as whole words, unlike the two substring lists above, so a reading
  // term buried in a longer word does not yield Read.
  return rules.data_verbs(plugin, "safeReadTerms", n) ? Risk::Read : Risk::Unknown;
}

Risk github(const Rules& rules, PluginId, std::string_view n, const Json&) { return rules.exact_policy(n); }

Risk linear(const Rules& rules, PluginId plugin, std::string_view n, const Json&) {
  // Destructive and writing verbs are both Write here, whereas sentry blocks the destructive ones.
  if (rules.data_verbs(plugin, "destructiveVerbs", n) || rules.data_verbs(plugin, "writeVerbs", n)) return Risk::Write;
  return rules.data_verbs(plugin, "readVerbs", n) ? Risk::Read : Risk::Unknown;
}

Risk sentry(const Rules& rules, PluginId plugin, std::string_view n, const Json&) {
  if (rules.data_verbs(plugin, "destructiveVerbs", n)) return Risk::Blocked;
  if (rules.data_verbs(plugin, "writeVerbs", n)) return Risk::Write;
  return rules.data_verbs(plugin, "readVerbs", n) ? Risk::Read : Risk::Unknown;
}

Risk stripe_rule(const Rules& rules, PluginId, std::string_view n, const Json& arguments) {
  return rules.stripe(n, arguments);
}

Risk resend_rule(const Rules&, PluginId, std::string_view n, const Json& arguments) { return resend(n, arguments); }

// Sees only names that the reads, mutations and deletes lists did not settle in Rules::classify,
// so it can block a name but never clear one.
Risk ryze(std::string_view n) {
  return contains_any(n, {"billing", "payment", "checkout", "purchase", "subscription"}) ? Risk::Blocked
                                                                                         : Risk::Unknown;
}

struct PluginRuleRow {
  PluginId::Value plugin;
  PluginRule rule;
};

// In catalog order, one row a plugin; the plugins we cannot judge are blocked.
constexpr auto kPluginRules = std::to_array<PluginRuleRow>({
    {PluginId::X, blocked},
    {PluginId::Diruru, diruru},
    {PluginId::VidIq, by_name<vidiq>},
    {PluginId::Higgsfield, higgsfield},
    {PluginId::Fal, by_lists<fal>},
    {PluginId::YouTube, blocked},
    {PluginId::GitHub, github},
    {PluginId::Linear, linear},
    {PluginId::Stripe, stripe_rule},
    {PluginId::RevenueCat, by_lists<revenuecat>},
    {PluginId::Cloudflare, by_lists<cloudflare>},
    {PluginId::Gmail, blocked},
    {PluginId::Supabase, by_lists<supabase>},
    {PluginId::Vercel, by_lists<vercel>},
    {PluginId::Shopify, by_name<shopify>},
    {PluginId::Slack, by_name<slack>},
    {PluginId::Notion, by_lists<notion>},
    {PluginId::Sentry, sentry},
    {PluginId::Resend, resend_rule},
    {PluginId::MetaAds, blocked},
    {PluginId::GoogleAds, by_name<google_ads>},
    {PluginId::Ryze, by_name<ryze>},
    {PluginId::Blender, by_name<blender>},
    {PluginId::Unreal, by_name<unreal>},
    {PluginId::Unity, by_name<unity>},
    {PluginId::QuickBooks, blocked},
    {PluginId::PostHog, blocked},
    {PluginId::Zernio, blocked},
    {PluginId::Paddle, blocked},
});

// plugin_rule indexes the table by the plugin's value, so row i must belong to value i. A swapped,
// missing or extra row stops the build instead of applying another plugin's rule.
constexpr bool rules_in_catalog_order() {
  for (std::size_t i = 0; i < kPluginRules.size(); ++i) {
    if (kPluginRules[i].plugin != i) return false;
  }
  return kPluginRules.size() == PluginId::kCount;
}
static_assert(rules_in_catalog_order(), "one plugin rule per plugin, in catalog order");

}  // namespace

Risk Rules::plugin_rule(PluginId plugin, std::string_view n, const Json& arguments) const {
  // A value beyond the table is Blocked rather than read past its end.
  if (plugin.value() >= kPluginRules.size()) return Risk::Blocked;
  return kPluginRules[plugin.value()].rule(*this, plugin, n, arguments);
}

Risk Rules::classify(PluginId plugin, std::string_view tool, const Json& arguments) const {
  const std::string_view stripped = strip_prefix(plugin, tool);
  if (plugin == PluginId::Ryze) {
    // Must use `stripped`, not n: lowering would break the match with camel-case entries. A hit
    // returns before the blocked lists are consulted; a name in none of the three goes through the
    // common steps.
    if (exact(plugin, "reads", stripped)) return Risk::Read;
    if (exact(plugin, "mutations", stripped) || exact(plugin, "deletes", stripped)) return Risk::Credit;
  }
  const std::string n = normalised(plugin, stripped);
  // Precedes the plugin's rule, so a name caught here stays Blocked even if that plugin's safe
  // list also holds it. A plugin lacking one of these lists simply gets no match from it.
  if (terms(plugin, "blockedTerms", n) || terms(plugin, "blockedFragments", n) || exact(plugin, "blockedExact", n)) {
    return Risk::Blocked;
  }
  return plugin_rule(plugin, n, arguments);
}

// -- The Resend rule, on the normalised name n -------------------------------------------

Risk resend(std::string_view n, const Json& arguments) {
  const Words kReads = {"list", "get", "retrieve", "find", "search", "show", "read", "fetch", "whoami"};
  std::vector<std::string> s;
  surfaces(arguments, s);
  // The name says read but the arguments carry a write method, so the call is not taken for a
  // read: "get_email" with method "POST" is Unknown. Here s holds argument values only, not the
  // name.
  if (std::ranges::any_of(s, write_method) && verbs(n, kReads)) return Risk::Unknown;
  // Holds for reading names too: "list_api_keys" is Blocked here before the Read test is reached.
  if (contains_any(n, {"api_key", "apikey", "import", "csv", "batch"})) return Risk::Blocked;
  if (contains(n, "webhook") && verbs(n, {"create", "update", "delete", "remove"})) return Risk::Blocked;
  if (contains(n, "domain") && verbs(n, {"create", "delete", "remove", "verify", "update"})) return Risk::Blocked;
  // Accepts fewer reading verbs than kReads: "get_broadcast" goes on and becomes Read, but
  // "search_broadcast" is Blocked.
  if (contains(n, "broadcast") && !verbs(n, {"list", "get", "retrieve"})) return Risk::Blocked;
  // Member names of the top-level arguments, as written.
  const bool object = arguments.is_object();
  // The presence of the member decides, whatever its value, even an empty array.
  if (object && arguments.contains("emails")) return Risk::Blocked;
  // Twenty recipients pass and twenty-one are Blocked. A `to` that is not an array, such as a
  // single string, is not counted. The object and contains tests must come before the member is
  // read.
  if (object && arguments.contains("to") && arguments["to"].is_array() &&
      arguments["to"].size() > kMaxResendRecipients) {
    return Risk::Blocked;
  }
  if (object && (arguments.contains("broadcast_id") || arguments.contains("broadcastId")) &&
      verbs(n, {"send", "create"})) {
    return Risk::Blocked;
  }
  // Reached only after the recipient and broadcast checks, so an ordinary "send_email" is Write
  // but the same name with too many recipients has already been Blocked.
  if (n == "send" || n.starts_with("send_email") || (contains(n, "email") && n.ends_with("_send"))) return Risk::Write;
  if (verbs(n, kReads)) return Risk::Read;
  if (verbs(n, {"create", "update", "cancel", "reschedule", "schedule", "publish", "duplicate"})) return Risk::Write;
  // Comes after the writing verbs, so this decides only names without any of those;
  // "delete_contact" is Blocked.
  if (verbs(n, {"delete", "remove", "destroy"})) return Risk::Blocked;
  return Risk::Unknown;
}

// -- The embedded document's operations ------------------------------------------------------

Risk classify(PluginId plugin, std::string_view tool, const Json& arguments) {
  return Rules::embedded().classify(plugin, tool, arguments);
}
std::string_view briefing(PluginId plugin) { return Rules::embedded().briefing(plugin); }
// Like the wrappers below, this compares the name as given; prefix removal and lower-casing happen
// only in classify.
bool exact(PluginId plugin, std::string_view key, std::string_view name) {
  return Rules::embedded().exact(plugin, key, name);
}
bool terms(PluginId plugin, std::string_view key, std::string_view name) {
  return Rules::embedded().terms(plugin, key, name);
}
bool data_verbs(PluginId plugin, std::string_view key, std::string_view name) {
  return Rules::embedded().data_verbs(plugin, key, name);
}
Risk exact_policy(std::string_view name) { return Rules::embedded().exact_policy(name); }
// Applies the Stripe rule alone, without the blocked lists that classify tests first, so the name
// must already be stripped and lower-cased.
Risk stripe(std::string_view name, const Json& arguments) { return Rules::embedded().stripe(name, arguments); }

}  // namespace vz::plugins::policy
