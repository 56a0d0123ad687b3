/*
 * Builds the setup page and judges what comes back from it. `setup_form` picks the form,
 * `page_text` joins the constant HTML pieces around the plugin's name and hint, and the token goes
 * in as the hidden `state` field. On the way back `carries_setup_cookie` ties a request to the
 * browser that opened the page, and `accept_submission` checks headers, size, names, state and
 * values before it returns any field. The input names in the HTML and the name lists below must
 * agree, since one unlisted name refuses the whole submission.
 */
#include "plugins/setup/setup_page.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "libs/core/crypto.hpp"
#include "libs/core/form_encoding.hpp"
#include "plugins/loopback/loopback.hpp"
#include "plugins/setup/setup_settings.hpp"

namespace vz::plugins::setup {
namespace {

constexpr std::string_view kHead =
    "<!doctype html><meta charset='utf-8'><meta name='viewport' content='width=device-width'><title>Connect ";
// Closes the title that `kHead` leaves open and ends inside the heading, which is why `page_text`
// appends the name after each of the two.
constexpr std::string_view kStyle =
    "</title><style>body{background:#0a0a0b;color:#fafafa;font:17px system-ui;max-width:520px;margin:12vh "
    "auto;padding:24px}label{display:block;margin:24px 0}input{display:block;box-sizing:border-box;width:100%;"
    "margin-top:8px;padding:12px;background:#18181b;color:#fafafa;border:1px solid #52525b;border-radius:8px}"
    "button{padding:12px 24px;background:#3b82f6;border:0;border-radius:8px;color:white;font:inherit}</style>"
    "<h1>Connect ";
constexpr std::string_view kKeyFields =
    "<label>API key<input required name='key' type='password' autocomplete='off' autofocus></label>";
constexpr std::string_view kGoogleAdsFields =
    "<label>Desktop OAuth client ID<input required name='client_id' autocomplete='off'></label><label>Desktop "
    "client secret (if required)<input name='client_secret' type='password' autocomplete='off'></label><label>"
    "Google Ads developer token<input required name='developer_token' type='password' autocomplete='off'>"
    "</label>";
// Closes the form element that `page_text` opens, so the field blocks must not close it
// themselves.
constexpr std::string_view kTail =
    "<button>Connect account</button></form><p>Your credential is saved in this computer's credential vault "
    "after the account is verified.</p>";

constexpr std::array<std::string_view, 1> kKeyNames = {"key"};
constexpr std::array<std::string_view, 3> kGoogleAdsNames = {"client_id", "client_secret", "developer_token"};

bool allowed_name(SetupForm form, std::string_view name) {
  if (form == SetupForm::ApiKey) return std::ranges::find(kKeyNames, name) != kKeyNames.end();
  return std::ranges::find(kGoogleAdsNames, name) != kGoogleAdsNames.end();
}

// The explicit length 3 matters: without it the view would end at the leading NUL and forbid no
// character at all.
bool allowed_value(std::string_view value) {
  return value.size() <= kMaxFieldBytes && value.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Strips both ends and keeps inner spaces: "  sk live! " becomes "sk live!". A value of spaces
// alone becomes empty.
core::SecretText trimmed(const core::SecretText& value) {
  std::string_view text = value.reveal();
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return core::SecretText(text);
}

// The origin must match in full, scheme and port included. The content type is matched by its
// start, so a suffix such as ";charset=UTF-8" is accepted.
bool headers_allowed(const loopback::Request& request, std::uint16_t port) {
  const core::SecretText* origin = request.header("origin");
  if (origin == nullptr || origin->reveal() != "http://127.0.0.1:" + std::to_string(port)) return false;
  const core::SecretText* type = request.header("content-type");
  return type != nullptr && type->reveal().starts_with("application/x-www-form-urlencoded");
}

}  // namespace

// Google Ads is decided first; for the rest, having an entry in `kSetupHints` is what gives a
// plugin the key form.
std::optional<SetupForm> setup_form(PluginId plugin) {
  if (plugin == PluginId::GoogleAds) return SetupForm::GoogleAds;
  if (setup_hint(plugin).empty()) return std::nullopt;
  return SetupForm::ApiKey;
}

std::string_view setup_hint(PluginId plugin) {
  for (const auto& [id, hint] : kSetupHints) {
    if (id == plugin.value()) return hint;
  }
  return {};
}

std::string page_path(std::string_view token) { return "/connect/" + std::string(token); }

// Name and hint are escaped, but `path` and `token` go into quoted attributes as they are, so they
// must hold no quotes or markup. The reserved size is a starting capacity and no limit.
std::string page_text(PluginId plugin, SetupForm form, std::string_view path, std::string_view token) {
  const std::string name = loopback::escape(plugin.name());
  std::string page;
  page.reserve(2'048);
  page.append(kHead).append(name).append(kStyle).append(name).append("</h1><p>");
  page.append(loopback::escape(setup_hint(plugin))).append("</p><form method='post' action='").append(path);
  page.append("'><input type='hidden' name='state' value='").append(token).append("'>");
  page.append(form == SetupForm::ApiKey ? kKeyFields : kGoogleAdsFields).append(kTail);
  return page;
}

std::string setup_cookie_line(std::string_view path, std::string_view value) {
  std::string line = "Set-Cookie: ";
  line.append(kSetupCookie).append("=").append(value).append("; Path=").append(path);
  line.append("; HttpOnly; SameSite=Strict\r\n");
  return line;
}

bool carries_setup_cookie(const loopback::Request& request, std::string_view value) {
  const core::SecretText* header = request.header("cookie");
  // An empty expected value never matches; otherwise a bare "velmora_setup=" would pass.
  if (header == nullptr || value.empty()) return false;
  std::optional<std::string_view> found;
  std::string_view rest = header->reveal();
  while (!rest.empty()) {
    const std::size_t end = rest.find(';');
    // For "a=1;  velmora_setup=V ; b=2" the second pair is trimmed to "velmora_setup=V" and V is
    // kept. Without a further semicolon, `end` is npos and the pair is all that remains.
    std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos || pair.substr(0, equals) != kSetupCookie) continue;
    // Two cookies of this name are refused even when one is right, so their order never decides.
    if (found) return false;
    found = pair.substr(equals + 1);
  }
  return found && core::constant_time_equal(*found, value);
}

std::optional<SetupFields> accept_submission(const loopback::Request& request, SetupForm form,
                                             std::string_view token, std::uint16_t port) {
  // This limit counts the body still encoded; `kMaxFieldBytes` applies to each value after
  // decoding.
  if (!headers_allowed(request, port) || request.body.size() > kMaxSubmissionBytes) return std::nullopt;
  std::vector<core::FormField> pairs = core::decode_form_fields(request.body.reveal());
  // Holds views of the names in `pairs`, so `pairs` must not change while this set is in use.
  std::set<std::string_view> seen;
  bool state_matches = false;
  for (const core::FormField& pair : pairs) {
    if (!seen.insert(pair.name).second) return std::nullopt;
    if (pair.name == "state") state_matches = core::constant_time_equal(pair.value.reveal(), token);
  }
  // The state is settled in a first pass, so it may stand anywhere in the body and no field is
  // collected without it.
  if (!state_matches) return std::nullopt;
  SetupFields fields;
  for (const core::FormField& pair : pairs) {
    if (pair.name == "state") continue;
    // Checked before trimming: surrounding spaces count towards the limit, and a value ending in
    // an encoded line feed is refused, not trimmed.
    if (!allowed_name(form, pair.name) || !allowed_value(pair.value.reveal())) return std::nullopt;
    fields.emplace(pair.name, trimmed(pair.value));
  }
  return fields;
}

}  // namespace vz::plugins::setup
