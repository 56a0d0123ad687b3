#pragma once

// The single-use page on which the user hands over a pasted credential:
// which form a plugin gets, the page's exact text and the rules a
// submission must meet. setup.hpp serves it. Pure; any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/secret_text.hpp"
#include "plugins/catalog/plugin_id.hpp"
#include "plugins/loopback/request_reader.hpp"

namespace vz::plugins::setup {

enum class SetupForm : std::uint8_t { ApiKey, GoogleAds };

// Field name to its trimmed value; never holds "state".
using SetupFields = std::map<std::string, core::SecretText, std::less<>>;

inline constexpr std::size_t kMaxSubmissionBytes = 32'768;
inline constexpr std::size_t kMaxFieldBytes = 16'384;

// The form of a plugin that connects here; none for every other plugin.
std::optional<SetupForm> setup_form(PluginId plugin);

// The hint under the page's heading; empty for a plugin without a form.
std::string_view setup_hint(PluginId plugin);

// "/connect/" followed by the page token.
std::string page_path(std::string_view token);

// The whole page: heading, hint, the form posting to `path` with the token
// as its hidden state, and the form's fields.
std::string page_text(PluginId plugin, SetupForm form, std::string_view path, std::string_view token);

// The page's address is a browser argument that every local user can read
// in the process list, so it opens the page once: the first GET trades it
// for this cookie, which every later request must carry.
inline constexpr std::string_view kSetupCookie = "velmora_setup";

// The "Set-Cookie" header line (CRLF included) that gives the browser
// `value` for `path` alone, HttpOnly and SameSite=Strict.
std::string setup_cookie_line(std::string_view path, std::string_view value);

// Whether the request's "Cookie" header carries kSetupCookie with exactly
// `value` (compared in constant time); false without one or with two.
bool carries_setup_cookie(const loopback::Request& request, std::string_view value);

// The fields of a POST to the page when every rule holds: the origin is
// this listener under 127.0.0.1, the body is form-encoded and at most
// kMaxSubmissionBytes, no name repeats, the state equals `token` (compared
// in constant time), every name belongs to the form and every value is at
// most kMaxFieldBytes without NUL, line feed or carriage return. None for
// any refusal.
std::optional<SetupFields> accept_submission(const loopback::Request& request, SetupForm form,
                                             std::string_view token, std::uint16_t port);

}  // namespace vz::plugins::setup
