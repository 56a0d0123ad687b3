/*
 * Carries out one Slack tool call as a JSON POST to the Web API method that belongs to the tool.
 * Preparation and judgement are plain functions around a single network step: slack_request checks
 * the token and edits the arguments in place, the coroutine at the end sends them, and
 * slack_answer sorts the reply into a result or a PluginError. The editing has to come before the
 * body is written, since the defaults and the cleaned reaction name exist only in the edited
 * arguments. Slack reports refusals inside successful HTTP replies, so both the status and the
 * body are examined. The tables are constant and no state is kept between calls.
 */
#include "plugins/rest/slack.hpp"

#include <algorithm>
#include <array>

#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "plugins/catalog/tool.hpp"
#include "plugins/http/answer_codecs.hpp"
#include "plugins/http/event_stream.hpp"
#include "plugins/http/plugin_headers.hpp"
#include "plugins/rest/adapter_settings.hpp"
#include "plugins/rest/tool_arguments.hpp"

namespace vz::plugins::rest {
namespace {

// One row ties a tool to its Web API method and to the largest page it may ask for. The views
// refer to string literals and stay valid for the whole run.
struct SlackMethod {
  std::string_view tool;
  std::string_view method;
  std::int64_t page_cap;  // 0: no `limit`
};

// The tools with a method; `slack_search_messages` has none.
constexpr std::array<SlackMethod, 11> kSlackMethods = {{
    {"slack_auth_test", "auth.test", 0},
    {"slack_users_info", "users.info", 0},
    {"slack_users_list", "users.list", 100},
    {"slack_conversations_list", "conversations.list", 100},
    {"slack_conversations_history", "conversations.history", 50},
    {"slack_post_message", "chat.postMessage", 0},
    {"slack_update_message", "chat.update", 0},
    {"slack_add_reaction", "reactions.add", 0},
    {"slack_create_channel", "conversations.create", 0},
    {"slack_invite", "conversations.invite", 0},
    {"slack_delete_message", "chat.delete", 0},
}};

// Refusal codes that concern the credential itself. They become AccountRejected, while other codes
// are returned as a failed tool result.
constexpr std::array<std::string_view, 4> kAccountErrors = {"not_authed", "invalid_auth", "token_revoked",
                                                            "account_inactive"};

// The arguments read here besides the texts of rest::text; the arguments
// themselves are sent as given. A channel name of another type than a text
// is taken as absent; the members kept as given are seen whatever their
// value, null included.
struct SlackArguments {
  Lenient<std::string> name;
  std::optional<core::Json> limit;
  std::optional<core::Json> types;
  std::optional<core::Json> exclude_archived;
  std::optional<core::Json> text;
};

constexpr auto kSlackArguments = core::codec::record<SlackArguments>(
    "SlackArguments", {.unknown = core::UnknownMembers::Ignore},
    core::codec::field("name", &SlackArguments::name, lenient(core::codec::Text{})).defaulted(),
    core::codec::field("limit", &SlackArguments::limit, any_value()).defaulted(),
    core::codec::field("types", &SlackArguments::types, any_value()).defaulted(),
    core::codec::field("exclude_archived", &SlackArguments::exclude_archived, any_value()).defaulted(),
    core::codec::field("text", &SlackArguments::text, any_value()).defaulted());

// Takes a snapshot: later edits of the arguments do not show in it, so a function that needs the
// current state reads again.
SlackArguments slack_arguments_of(const core::Json& arguments) { return lenient_read(kSlackArguments, arguments); }

// A Web API answer as far as its outcome: `ok` true, or the `error` code
// of a refusal. A member of another type reads as absent.
struct SlackAnswer {
  Lenient<bool> ok;
  Lenient<std::string> error;
};

constexpr auto kSlackAnswer = core::codec::record<SlackAnswer>(
    "SlackAnswer", {.unknown = core::UnknownMembers::Ignore},
    core::codec::field("ok", &SlackAnswer::ok, lenient(core::codec::Boolean{})).defaulted(),
    core::codec::field("error", &SlackAnswer::error, lenient(core::codec::Text{})).defaulted());

// The pointer leads into the constant table, so it needs no owner. Null means that the tool has no
// method.
const SlackMethod* method_of(std::string_view tool) {
  const auto found = std::find_if(kSlackMethods.begin(), kSlackMethods.end(),
                                  [tool](const SlackMethod& entry) { return entry.tool == tool; });
  return found == kSlackMethods.end() ? nullptr : &*found;
}

bool channel_name_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// An absent name and one that is no text both end as InvalidRequest. The length is counted in
// bytes, which equals characters here because only ASCII letters, digits, "_" and "-" pass.
std::expected<void, PluginError> check_channel_name(const core::Json& arguments) {
  const Lenient<std::string> name = slack_arguments_of(arguments).name;
  if (!name) return std::unexpected(PluginError::InvalidRequest);
  const std::string_view trimmed = core::trim_white_space(*name);
  if (trimmed.empty() || trimmed.size() > kSlackChannelNameLimit ||
      !std::all_of(trimmed.begin(), trimmed.end(), channel_name_byte)) {
    return std::unexpected(PluginError::InvalidRequest);
  }
  return {};
}

// Users often write a reaction as ":thumbsup:", whereas reactions.add expects "thumbsup", so
// colons are stripped from both ends. Colons inside the name stay.
std::expected<void, PluginError> bare_reaction_name(core::Json& arguments) {
  auto name = VZ_TRY(text(arguments, "name"));
  std::string_view bare = name;
  while (bare.starts_with(':')) bare.remove_prefix(1);
  while (bare.ends_with(':')) bare.remove_suffix(1);
  // The new string is complete before the member is replaced, so a view into the old value is not
  // read afterwards.
  arguments["name"] = std::string(bare);
  return {};
}

void fill_defaults(const SlackMethod& method, core::Json& arguments) {
  const SlackArguments given = slack_arguments_of(arguments);
  // Methods without pages have a cap of 0 and get no `limit`. For the others it is always written:
  // 500 becomes 100 for users.list and 50 for conversations.history, 0 becomes 1, and an absent or
  // unusable value becomes the default.
  if (method.page_cap > 0) {
    const auto clamped = given.limit ? clamped_integer(*given.limit, 1, method.page_cap) : std::nullopt;
    arguments["limit"] = clamped.value_or(kSlackDefaultLimit);
  }
  // Only absent members are filled in. An explicit false for `exclude_archived` is kept, and so is
  // a null, since it counts as given.
  if (method.method == "conversations.list") {
    if (!given.types) arguments["types"] = "public_channel,private_channel";
    if (!given.exclude_archived) arguments["exclude_archived"] = true;
  }
}

}  // namespace

std::optional<std::string_view> slack_method(std::string_view tool) {
  const SlackMethod* method = method_of(tool);
  if (method == nullptr) return std::nullopt;
  return method->method;
}

// Checks run in a fixed order, so a token with the wrong prefix gives InvalidRequest even for an
// unknown tool. `arguments` is changed in place and may already be partly edited when an error is
// returned, so it should not be used after a failure.
std::expected<std::string_view, PluginError> slack_request(std::string_view tool, core::Json& arguments,
                                                           std::string_view token) {
  if (!token.starts_with(kAdapterSettings.slack_bot_token_prefix)) return std::unexpected(PluginError::InvalidRequest);
  const SlackMethod* method = method_of(tool);
  if (method == nullptr) return std::unexpected(PluginError::PolicyBlocked);
  // Must come before fill_defaults, which writes members by name and therefore needs an object.
  if (!arguments.is_object()) return std::unexpected(PluginError::InvalidRequest);
  fill_defaults(*method, arguments);
  if (method->method == "conversations.create") {
    VZ_TRY(check_channel_name(arguments));
  }
  if (method->method == "reactions.add") {
    VZ_TRY(bare_reaction_name(arguments));
  }
  // `text` is checked only when present, since most methods take none. A null counts as present
  // and goes through the check as well.
  if (slack_arguments_of(arguments).text) {
    VZ_TRY(text(arguments, "text"));
  }
  return method->method;
}

std::expected<core::Json, PluginError> slack_answer(std::string_view method, const HttpResponse& response) {
  if (response.status == 401 || response.status == 403) return std::unexpected(PluginError::AccountRejected);
  if (response.status < 200 || response.status > 299) return std::unexpected(PluginError::Unreachable);
  auto answer = parse_plugin_json(response.body.reveal());
  if (!answer) return std::unexpected(PluginError::InvalidResponse);
  const SlackAnswer outcome = lenient_read(kSlackAnswer, *answer);
  // Only a real boolean true is success. A missing `ok` or one of another type falls through to
  // the refusals below.
  if (outcome.ok == true) return tool_result(*answer);
  // auth.test does nothing but test the token, so a refusal there means a rejected account,
  // whatever the code says.
  if (method == "auth.test") return std::unexpected(PluginError::AccountRejected);
  if (outcome.error &&
      std::find(kAccountErrors.begin(), kAccountErrors.end(), *outcome.error) != kAccountErrors.end()) {
    return std::unexpected(PluginError::AccountRejected);
  }
  // Other refusals, for example an unknown channel, become a result flagged with isError. It
  // carries the fixed kSlackRefusal text instead of the code Slack sent.
  core::Json refused = tool_result(core::Json{{"error", std::string(kSlackRefusal)}});
  refused["isError"] = true;
  return refused;
}

// The arguments are the coroutine's own copy, so slack_request can edit them without the caller
// noticing. The context is a reference and has to outlive the call.
boost::asio::awaitable<std::expected<core::Json, PluginError>> slack(const RestContext& context, std::string tool,
                                                                     core::Json arguments, core::SecretText token) {
  auto method = slack_request(tool, arguments, token.reveal());
  if (!method) co_return std::unexpected(method.error());
  auto url =
      parse_plugin_url("https://" + std::string(kAdapterSettings.slack_api_host) + "/api/" + std::string(*method));
  if (!url) co_return std::unexpected(PluginError::InvalidRequest);
  auto headers = bearer_headers(token.reveal());
  if (!headers) co_return std::unexpected(headers.error());
  // Written only now, after slack_request has finished its edits. The named local keeps the text
  // in the frame while the request is under way.
  const core::SecretText body(core::write_json(arguments));
  auto posting = context.http.request(platform::HttpMethod::Post, *url, *headers, body.reveal(), Local::Refused);
  auto response = co_await std::move(posting);
  // A transport error is passed on unchanged; only a reply that actually arrived is judged by
  // slack_answer.
  if (!response) co_return std::unexpected(response.error());
  co_return slack_answer(*method, *response);
}

}  // namespace vz::plugins::rest
