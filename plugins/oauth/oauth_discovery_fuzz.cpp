// libFuzzer target for what a plugin's servers answer while a sign-in is
// set up (cmake --preset fuzz; scripts/fuzz runs it): the probe's Bearer
// challenge, the protected-resource and authorization-server metadata, the
// client registration answer and the query of the redirect back to the
// callback. The first byte picks the plugin; the rest holds the five
// texts, separated by NUL bytes. Besides not crashing, the promises
// checked are: a discovery holds only URLs the transport accepts, a
// resource of the probed server and bounded scopes; a registration holds
// a bounded id and, for a secret method, its secret; and a redirect gives a
// code only with the sign-in's own state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/form_encoding.hpp"
#include "libs/core/json/json.hpp"
#include "plugins/mcp/plugin_endpoints.hpp"
#include "plugins/oauth/connect.hpp"
#include "plugins/oauth/discovery.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;
namespace oauth = vz::plugins::oauth;
using vz::plugins::PluginId;

namespace {

constexpr std::string_view kState = "fuzz-state-0123456789abcdefghijklmnopqrstu";
constexpr std::string_view kIssuer = "https://auth.example.com";

std::vector<std::string_view> pieces(std::string_view text, std::size_t count) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    const std::size_t cut = text.find('\0');
    if (cut == std::string_view::npos) break;
    out.push_back(text.substr(0, cut));
    text.remove_prefix(cut + 1);
  }
  out.push_back(text);
  out.resize(count);
  return out;
}

std::optional<vz::core::Json> document(std::string_view text) {
  auto parsed = vz::core::parse_json(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

void check_discovery(PluginId plugin, std::string_view challenge, std::string_view resource, std::string_view server) {
  const auto endpoint = vz::plugins::plugin_endpoint(plugin);
  if (!endpoint) return;
  auto url = vz::plugins::secure_url(endpoint->url);
  if (!url) return;
  const oauth::Probe probe{*url, oauth::challenge_parameter(challenge, "resource_metadata"),
                           oauth::challenge_parameter(challenge, "scope")};
  const std::optional<vz::core::Json> resource_document = document(resource);
  const std::optional<vz::core::Json> server_document = document(server);
  if (!server_document) return;
  auto found = oauth::read_discovery(plugin, probe, resource_document, *server_document);
  if (!found) return;
  const oauth::Metadata& metadata = found->metadata;
  fuzz_check(vz::plugins::secure_url(metadata.authorization_endpoint.serialized).has_value());
  fuzz_check(vz::plugins::secure_url(metadata.token_endpoint.serialized).has_value());
  if (metadata.registration_endpoint) {
    fuzz_check(vz::plugins::secure_url(metadata.registration_endpoint->serialized).has_value());
  }
  auto resource_url = vz::plugins::secure_url(found->resource);
  fuzz_check(resource_url && oauth::origin_of(*resource_url) == oauth::origin_of(*url));
  fuzz_check(metadata.scopes.size() <= oauth::kMaxScopes);
  for (const std::string& scope : metadata.scopes) fuzz_check(scope.size() <= oauth::kMaxScopeBytes);
}

void check_registration(std::string_view answer) {
  const auto parsed = document(answer);
  if (!parsed) return;
  auto registration = oauth::read_registration(*parsed);
  if (!registration) return;
  fuzz_check(!registration->client_id.empty() && registration->client_id.size() <= oauth::kMaxClientIdBytes);
  const std::string& method = registration->auth_method;
  fuzz_check(method == "none" || method == "client_secret_basic" || method == "client_secret_post");
  if (method != "none") fuzz_check(registration->client_secret.has_value());
}

void check_redirect(std::string_view query) {
  const std::vector<vz::core::FormField> pairs = vz::core::decode_form_fields(query);
  const oauth::RedirectReading reading = oauth::read_redirect(pairs, kState, kIssuer);
  if (reading.verdict != oauth::RedirectVerdict::Code) return;
  fuzz_check(reading.code != nullptr && !reading.code->empty() && reading.code->size() <= oauth::kMaxCodeBytes);
  std::size_t states = 0;
  for (const vz::core::FormField& pair : pairs) {
    if (pair.name == "state") {
      ++states;
      fuzz_check(pair.value.reveal() == kState);
    }
  }
  fuzz_check(states == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const PluginId plugins[] = {PluginId::Linear, PluginId::Diruru, PluginId::Ryze,  PluginId::Notion,
                              PluginId::Sentry, PluginId::Vercel, PluginId::Supabase, PluginId::Higgsfield};
  const PluginId plugin = plugins[data[0] % 8];
  const auto texts = pieces(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), 5);
  check_discovery(plugin, texts[0], texts[1], texts[2]);
  check_registration(texts[3]);
  check_redirect(texts[4]);
  return 0;
}
