/*
 * Carries out one tools/call request, sending it by tool name to the search tool, the call tool, a
 * plugin tool or the authority's agent tools. A plugin call has a fixed order: prepare_call loads
 * and classifies, fresh_credential fetches the credential and reads the spend, approve_call runs
 * for anything but a Read, and send_call makes the call under the loaded plugin's lock. The steps
 * share one PluginCall, so a later one relies on fields an earlier one filled. Authorization is
 * checked again after waits, because the session or the connection can end in the meantime.
 */
#include <algorithm>
#include <array>

#include "libs/core/async/deadline.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/unicode.hpp"
#include "plugins/gateway/gateway_tools.hpp"
#include "plugins/gateway/session.hpp"
#include "plugins/policy/policy.hpp"
#include "plugins/rest/tool_arguments.hpp"

namespace vz::plugins::gateway {
namespace {

namespace asio = boost::asio;
using core::Json;
using policy::Risk;

constexpr std::array<std::string_view, 3> kParamsMembers = {"name", "arguments", "_meta"};
constexpr std::size_t kMaxQueryCharacters = 200;
constexpr std::int64_t kMaxCursor = 250;
constexpr std::int64_t kDefaultLimit = 10;
constexpr std::int64_t kMaxLimit = 20;
constexpr std::size_t kMaxPageBytes = 524'288;
constexpr std::size_t kMaxToolTextBytes = 120;
constexpr std::string_view kSeparator = "__";

// Calls that ask the user in every mode, full access too: spending, and the
// tools that run code the agent wrote on this computer.
bool always_asks(PluginId plugin, std::string_view tool, Risk risk) {
  if (risk == Risk::Credit) return true;
  // The name is lowered first, so a spelling such as Execute_Code still asks.
  const std::string name = policy::lower(tool);
  if (plugin == PluginId::Blender) return name == "execute_blender_code" || name == "execute_code";
  if (plugin == PluginId::Unreal) return name == "call_tool";
  return false;
}

// A member that must be a non-negative integer up to `most` when present.
std::optional<std::int64_t> bounded_member(const Json& arguments, std::string_view key, std::int64_t fallback,
                                           std::int64_t most) {
  const auto found = arguments.find(key);
  if (found == arguments.end()) return fallback;
  if (!found->is_number_integer()) return std::nullopt;
  // An unsigned value above the bound is replaced by most + 1 and so fails the range check without
  // being converted to a signed type. With most at 20, 18446744073709551615 becomes 21 and is
  // refused.
  const std::int64_t value = found->is_number_unsigned() && found->get<std::uint64_t>() > std::uint64_t(most)
                                 ? most + 1
                                 : found->get<std::int64_t>();
  if (value < 0 || value > most) return std::nullopt;
  return value;
}

// A run of white space yields no empty term: "  create  cube " gives "create" and "cube". A blank
// query gives no terms, and matches then accepts every tool.
std::vector<std::string> query_terms(std::string_view lowered) {
  std::vector<std::string> terms;
  std::string current;
  core::for_each_scalar(lowered, [&](char32_t scalar) {
    if (core::is_white_space(scalar)) {
      if (!current.empty()) terms.push_back(std::exchange(current, {}));
    } else {
      core::append_utf8(current, scalar);
    }
  });
  if (!current.empty()) terms.push_back(std::move(current));
  return terms;
}

struct SearchInputs {
  std::vector<std::string> terms;
  std::size_t cursor = 0;
  std::size_t limit = 0;
};

Outcome<SearchInputs> search_inputs(const Json& arguments) {
  SearchInputs inputs;
  if (const auto query = arguments.find("query"); query != arguments.end()) {
    if (!query->is_string()) return std::unexpected(PluginError::InvalidRequest);
    const std::string lowered = core::to_lower_full(query->get_ref<const std::string&>());
    if (core::scalar_count(lowered) > kMaxQueryCharacters) return std::unexpected(PluginError::InvalidRequest);
    inputs.terms = query_terms(lowered);
  }
  const auto cursor = bounded_member(arguments, "cursor", 0, kMaxCursor);
  const auto limit = bounded_member(arguments, "limit", kDefaultLimit, kMaxLimit);
  // A limit of 0 is refused, as such a page would stay empty and hand back the same cursor.
  if (!cursor || !limit || *limit == 0) return std::unexpected(PluginError::InvalidRequest);
  inputs.cursor = static_cast<std::size_t>(*cursor);
  inputs.limit = static_cast<std::size_t>(*limit);
  return inputs;
}

bool matches(PluginId plugin, const Tool& tool, const std::vector<std::string>& terms) {
  if (terms.empty()) return true;
  // Terms are plain substrings and may appear in any order. The plugin's id is part of the text,
  // so a term found in that id matches all of the plugin's tools.
  const std::string text =
      core::to_lower_full(std::string(plugin.as_str()) + "__" + tool.name + " " + tool.description);
  return std::ranges::all_of(terms, [&](const std::string& term) { return text.find(term) != std::string::npos; });
}

// The page of matching tools from the cursor, bounded by count and size.
Outcome<Json> search_page(PluginId plugin, const Loaded& loaded, const SearchInputs& inputs, bool read_only) {
  std::vector<const Tool*> found;
  for (const Tool& tool : loaded.tools) {
    // The arguments are empty because a search has none for the tool. prepare_call classifies
    // again with the real ones, so a tool listed here can still be refused when it is called.
    const bool allowed = !read_only || policy::classify(plugin, tool.name, Json::object()) == Risk::Read;
    if (allowed && matches(plugin, tool, inputs.terms)) found.push_back(&tool);
  }
  // The cursor is a position in this filtered list, so the order has to repeat from one request to
  // the next, and a cursor fits only the query it came from.
  std::ranges::stable_sort(found, {}, [](const Tool* tool) -> const std::string& { return tool->name; });
  // A cursor equal to the size is accepted and gives an empty page with a null next_cursor.
  if (inputs.cursor > found.size()) return std::unexpected(PluginError::InvalidRequest);
  Json page = Json::array();
  std::size_t bytes = 0;
  std::size_t next = inputs.cursor;
  for (; next < found.size() && next - inputs.cursor < inputs.limit; ++next) {
    Json exposed = expose_tool(plugin, *found[next]);
    const std::size_t size = core::write_json(exposed).size();
    // The sum in bytes never exceeds kMaxPageBytes, so the subtraction cannot wrap. Two tools of
    // 300,000 bytes do not share a page: 224,288 bytes are left after the first, the loop stops,
    // and next_cursor names the second.
    if (size > kMaxPageBytes - bytes) break;
    bytes += size;
    page.push_back(std::move(exposed));
  }
  Json answer = Json::object();
  answer["instructions"] = policy::briefing(plugin);
  // With 25 small matches and a limit of 10, cursor 0 gives next_cursor 10, cursor 10 gives 20,
  // and cursor 20 gives the last 5 tools and null.
  answer["next_cursor"] = next < found.size() ? Json(next) : Json(nullptr);
  answer["plugin"] = plugin.as_str();
  answer["tools"] = std::move(page);
  return tool_result(answer);
}

// The match is exact, case included. The pointer leads into loaded.tools, so the caller must keep
// loaded alive while using it.
const Tool* find_tool(const Loaded& loaded, std::string_view name) {
  const auto found = std::ranges::find(loaded.tools, name, &Tool::name);
  return found == loaded.tools.end() ? nullptr : &*found;
}

}  // namespace

// The working values of one plugin tool call.
struct Session::PluginCall {
  PluginId plugin;
  std::string tool;
  Json arguments;
  const Connected* connected = nullptr;
  SharedLoaded loaded;
  Risk risk = Risk::Unknown;
  std::optional<Credential> credential;
  // The budget read for the call; after approve_call it is still the one that was approved, not
  // the later reading.
  std::optional<Json> spend;
};

LoadContext Session::load_context() {
  return LoadContext{
      .authority = authority_, .control = control_, .load_slots = load_slots_, .clock = clock_, .loads = loads_};
}

asio::awaitable<void> Session::stop_loads() {
  auto stopping = loads_.stop();
  co_await std::move(stopping);
}

asio::awaitable<Outcome<Json>> Session::call(Json request, CallBudget* budget) {
  const auto params = request.is_object() ? request.find("params") : request.end();
  if (!request.is_object() || params == request.end() || !params->is_object()) {
    co_return std::unexpected(PluginError::InvalidRequest);
  }
  for (const auto& member : params->items()) {
    // A misspelt member such as "args" fails the call instead of letting it run without its
    // arguments.
    if (std::ranges::find(kParamsMembers, member.key()) == kParamsMembers.end()) {
      co_return std::unexpected(PluginError::InvalidRequest);
    }
  }
  const auto name = params->find("name");
  if (name == params->end() || !name->is_string()) co_return std::unexpected(PluginError::InvalidRequest);
  const std::string& tool = name->get_ref<const std::string&>();
  const auto given = params->find("arguments");
  Json arguments = given != params->end() ? *given : Json::object();
  if (tool == kSearchToolName || tool == kCallToolName) {
    const std::vector<Tool> gateway_tools = catalog_tools();
    // Depends on catalog_tools listing the search tool first and the call tool second.
    const Tool& schema = tool == kSearchToolName ? gateway_tools[0] : gateway_tools[1];
    // search reads "plugin" with get_ref, which throws on another type, so the schema has to be
    // checked before.
    if (auto valid = rest::validate_arguments(schema, arguments); !valid) co_return std::unexpected(valid.error());
    if (tool == kSearchToolName) {
      auto searching = search(arguments);
      co_return co_await std::move(searching);
    }
    auto calling = call_tool(arguments, budget);
    co_return co_await std::move(calling);
  }
  // A name with this prefix but no "__", such as plugin_x, also goes to plugin_call, which blocks
  // it; it never reaches the agent's tools.
  if (tool.starts_with("plugin_") || tool.find(kSeparator) != std::string::npos) {
    auto calling = plugin_call(tool, std::move(arguments), budget);
    co_return co_await std::move(calling);
  }
  auto agent = authority_->agent_call(tool, std::move(arguments), request);
  co_return co_await std::move(agent);
}

asio::awaitable<Outcome<Json>> Session::list_connections() {
  Json entries = Json::array();
  for (const auto& [plugin, connected] : connected_) {
    auto check = authorized(plugin);
    const Outcome<void> allowed = co_await std::move(check);
    if (!allowed) continue;
    entries.push_back(Json{{"id", plugin.as_str()}, {"name", plugin.name()}, {"summary", plugin.summary()}});
  }
  // An ended session fails each authorized check above, which alone would look like an empty list.
  // This check turns it into an error.
  auto check = live();
  const Outcome<void> alive = co_await std::move(check);
  if (!alive) co_return std::unexpected(alive.error());
  co_return tool_result(entries);
}

asio::awaitable<Outcome<Json>> Session::search(Json arguments) {
  auto check = live();
  const Outcome<void> alive = co_await std::move(check);
  if (!alive) co_return std::unexpected(alive.error());
  const auto named = arguments.find("plugin");
  if (named == arguments.end()) {
    auto listing = list_connections();
    co_return co_await std::move(listing);
  }
  const auto plugin = PluginId::from_wire_id(named->get_ref<const std::string&>());
  if (!plugin) co_return std::unexpected(PluginError::PolicyBlocked);
  auto first_check = authorized(*plugin);
  const Outcome<void> first_allowed = co_await std::move(first_check);
  if (!first_allowed) co_return std::unexpected(first_allowed.error());
  // Bad query or paging values are refused here, before a load is started for them.
  const auto inputs = search_inputs(arguments);
  if (!inputs) co_return std::unexpected(inputs.error());
  const auto connected = connected_.find(*plugin);
  if (connected == connected_.end()) co_return std::unexpected(PluginError::PolicyBlocked);
  auto loading = load(connected->second, *plugin, load_context());
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(loaded.error());
  auto second_check = authorized(*plugin);
  const Outcome<void> second_allowed = co_await std::move(second_check);
  if (!second_allowed) co_return std::unexpected(second_allowed.error());
  co_return search_page(*plugin, **loaded, *inputs, read_only_);
}

asio::awaitable<Outcome<Json>> Session::call_tool(Json arguments, CallBudget* budget) {
  auto text = rest::text(arguments, "tool");
  if (!text) co_return std::unexpected(text.error());
  const std::string exposed(core::trim_white_space(*text));
  if (exposed.size() > kMaxToolTextBytes) co_return std::unexpected(PluginError::InvalidRequest);
  const auto inner = arguments.find("arguments");
  // This goes to plugin_call and not back through call, so the call tool reaches neither the
  // agent's tools nor itself.
  auto calling = plugin_call(exposed, inner != arguments.end() ? *inner : Json::object(), budget);
  co_return co_await std::move(calling);
}

// Steps up to the classification: the plugin and tool named, loaded,
// arguments checked and the risk allowed in this session.
asio::awaitable<Outcome<void>> Session::prepare_call(PluginCall& call) {
  auto first_check = authorized(call.plugin);
  const Outcome<void> first_allowed = co_await std::move(first_check);
  if (!first_allowed) co_return first_allowed;
  auto loading = load(*call.connected, call.plugin, load_context());
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(loaded.error());
  call.loaded = std::move(*loaded);
  const Tool* tool = find_tool(*call.loaded, call.tool);
  if (tool == nullptr) co_return std::unexpected(PluginError::PolicyBlocked);
  if (auto valid = rest::validate_arguments(*tool, call.arguments); !valid) co_return std::unexpected(valid.error());
  auto second_check = authorized(call.plugin);
  const Outcome<void> second_allowed = co_await std::move(second_check);
  if (!second_allowed) co_return second_allowed;
  call.risk = policy::classify(call.plugin, call.tool, call.arguments);
  // Blocked is refused in every session. A read-only one admits nothing but Read, so Unknown is
  // refused there too.
  if (call.risk == Risk::Blocked || (call.risk != Risk::Read && read_only_)) {
    core::log_warn("plugins.action_blocked", {{"plugin", call.plugin.as_str()}});
    co_return std::unexpected(PluginError::PolicyBlocked);
  }
  co_return Outcome<void>{};
}

// A fresh credential, and the spend context the call would need with it.
asio::awaitable<Outcome<std::optional<Json>>> Session::fresh_credential(PluginCall& call) {
  // Calls other than Read come here twice: once for the spend to show, and again in approve_call,
  // since the question may take long. The spend is returned and not stored, so that the second
  // reading can be compared with the first.
  auto fetching = authority_->credential(call.plugin, call.connected->record.revision);
  auto credential = co_await std::move(fetching);
  if (!credential) co_return std::unexpected(credential.error());
  call.credential = std::move(*credential);
  auto reading = call.loaded->upstream->spend_context(call.tool, call.arguments, *call.credential);
  co_return co_await std::move(reading);
}

asio::awaitable<Outcome<Json>> Session::plugin_call(std::string exposed, Json arguments, CallBudget* budget) {
  // The first "__" splits the name, so abc__do__it means plugin abc and tool do__it.
  const std::size_t split = exposed.find(kSeparator);
  const auto plugin = split == std::string_view::npos ? std::nullopt : PluginId::from_wire_id(exposed.substr(0, split));
  const auto connected = plugin ? connected_.find(*plugin) : connected_.end();
  // Three cases end here with one error: no separator, an unknown plugin id, and a plugin not
  // connected to the session.
  if (connected == connected_.end()) co_return std::unexpected(PluginError::PolicyBlocked);
  PluginCall call{.plugin = *plugin,
                  .tool = std::string(exposed.substr(split + kSeparator.size())),
                  .arguments = std::move(arguments),
                  .connected = &connected->second};
  auto preparing = prepare_call(call);
  const Outcome<void> prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(prepared.error());
  auto fetching = fresh_credential(call);
  auto spend = co_await std::move(fetching);
  if (!spend) co_return std::unexpected(spend.error());
  call.spend = std::move(*spend);
  // Unknown takes the approval path as well; only a Read goes without it.
  if (call.risk != Risk::Read) {
    auto asking = approve_call(call, budget);
    const Outcome<void> approved = co_await std::move(asking);
    if (!approved) co_return std::unexpected(approved.error());
  }
  auto sending = send_call(call);
  co_return co_await std::move(sending);
}

asio::awaitable<Outcome<void>> Session::ask_user(PluginCall& call, CallBudget* budget) {
  // The pause lasts until this function returns, so the user's thinking time is not charged to
  // kCallLimit. kApprovalLimit bounds the wait instead.
  const BudgetPause pause(budget);
  auto asking = authority_->approve(call.plugin, call.connected->record.account, call.tool, call.arguments, call.risk,
                                    call.spend);
  auto bounded = core::with_timeout(clock_, kApprovalLimit, std::move(asking));
  auto answered = co_await std::move(bounded);
  // No answer in time ends as Cancelled, while a refusal keeps the error the authority gave.
  if (!answered) co_return std::unexpected(PluginError::Cancelled);
  co_return std::move(*answered);
}

asio::awaitable<Outcome<void>> Session::approve_call(PluginCall& call, CallBudget* budget) {
  auto first_check = authorized(call.plugin);
  const Outcome<void> first_allowed = co_await std::move(first_check);
  if (!first_allowed) co_return first_allowed;
  // Full access skips the question except for what always_asks names; without it, each call that
  // gets here asks. The check and the new credential below follow in both cases.
  if (!full_access_ || always_asks(call.plugin, call.tool, call.risk)) {
    auto asking = ask_user(call, budget);
    const Outcome<void> approved = co_await std::move(asking);
    if (!approved) co_return approved;
  }
  auto second_check = authorized(call.plugin);
  const Outcome<void> second_allowed = co_await std::move(second_check);
  if (!second_allowed) co_return second_allowed;
  // The approved budget is set aside before the new reading. With {"credits": 5} approved, a
  // reading of 6, or of no budget at all, blocks the call.
  const std::optional<Json> approved_spend = std::move(call.spend);
  auto fetching = fresh_credential(call);
  auto spend = co_await std::move(fetching);
  if (!spend) co_return std::unexpected(spend.error());
  // The fresh reading serves for the comparison only. send_call derives the approval from
  // call.spend, so the approved budget goes back in.
  call.spend = approved_spend;
  // A budget that changed after the user saw it is not the one approved.
  if (approved_spend && (!*spend || **spend != *approved_spend)) co_return std::unexpected(PluginError::PolicyBlocked);
  co_return Outcome<void>{};
}

asio::awaitable<Outcome<Json>> Session::send_call(PluginCall& call) {
  // Calls on one loaded plugin are sent one at a time. The guard lives until this coroutine ends,
  // so another send_call cannot swap the upstream's credential between refresh_credential and
  // call_authorized.
  auto locking = call.loaded->lock->lock();
  auto guard = co_await std::move(locking);
  auto first_check = authorized(call.plugin);
  const Outcome<void> first_allowed = co_await std::move(first_check);
  if (!first_allowed) co_return std::unexpected(first_allowed.error());
  // This needs fresh_credential to have run and uses the credential up, so one PluginCall can be
  // sent only once.
  call.loaded->upstream->refresh_credential(std::move(*call.credential));
  call.credential.reset();
  core::log_info("plugins.action_started", {{"plugin", call.plugin.as_str()},
                                            {"risk", policy::name(call.risk)},
                                            {"thread", thread_.to_string()}});
  // A Read goes out with no approval. For other calls it is made from the same plugin, tool and
  // arguments that approve_call handled.
  std::optional<ApprovedCall> approved;
  if (call.risk != Risk::Read) approved = ApprovedCall::of(call.plugin, call.tool, call.arguments, call.spend.has_value());
  auto calling = call.loaded->upstream->call_authorized(call.tool, call.arguments, std::move(approved));
  auto result = co_await std::move(calling);
  if (!result) {
    auto recording = authority_->failure(call.plugin, result.error());
    co_await std::move(recording);
    co_return std::unexpected(result.error());
  }
  // The tool has already run by now. If the session or the connection ended meanwhile, the result
  // is withheld, so an error here does not mean that nothing happened.
  auto last_check = authorized(call.plugin);
  const Outcome<void> last_allowed = co_await std::move(last_check);
  if (!last_allowed) co_return std::unexpected(last_allowed.error());
  co_return std::move(*result);
}

}  // namespace vz::plugins::gateway
