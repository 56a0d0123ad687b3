#pragma once

// The Slack adapter: each tool is one Web API method, posted as JSON with
// the bot token as bearer credential. Before anything is sent, in order:
//   1. the token must begin with the bot-token prefix (InvalidRequest);
//   2. the tool must have a method (PolicyBlocked);
//   3. the three listing methods always send a `limit`: an integer clamped
//      to 1..cap (users.list 100, conversations.list 100,
//      conversations.history 50), 20 when missing;
//   4. conversations.list sends `types` "public_channel,private_channel"
//      and `exclude_archived` true unless the agent gave them;
//   5. a channel name to create is, trimmed, 1 to 80 bytes of a-z, 0-9,
//      "_" and "-" (sent as given);
//   6. a reaction name is a text argument, sent trimmed and without the
//      colons at its ends;
//   7. a message `text` must be a text argument (sent as given).
// The answer: 401 or 403 AccountRejected, another status outside 2xx
// Unreachable, a body that is not JSON InvalidResponse; "ok" true is the
// result, whole; otherwise auth.test and the four account error codes are
// AccountRejected and anything else one fixed sentence with "isError" set,
// Slack's own code left out.
//
// Called only by `call` (rest_call.hpp), with validated arguments.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "libs/core/json/json.hpp"
#include "libs/core/secret_text.hpp"
#include "plugins/catalog/plugin_error.hpp"
#include "plugins/http/plugin_http.hpp"
#include "plugins/rest/rest_context.hpp"

namespace vz::plugins::rest {

inline constexpr std::string_view kSlackRefusal =
    "Slack could not perform this action. Check the bot permissions and target.";
inline constexpr std::int64_t kSlackDefaultLimit = 20;
inline constexpr std::size_t kSlackChannelNameLimit = 80;

// The Web API method of a tool, or none.
std::optional<std::string_view> slack_method(std::string_view tool);

// Steps 1 to 7 above: the method, with `arguments` changed in place into
// the request body.
std::expected<std::string_view, PluginError> slack_request(std::string_view tool, core::Json& arguments,
                                                           std::string_view token);

// The answer of `method` judged as above.
std::expected<core::Json, PluginError> slack_answer(std::string_view method, const HttpResponse& response);

boost::asio::awaitable<std::expected<core::Json, PluginError>> slack(const RestContext& context, std::string tool,
                                                                     core::Json arguments, core::SecretText token);

}  // namespace vz::plugins::rest
