/*
 * Turns a link text into a normalised https address, or nothing, and hands an accepted one to the
 * desktop's browser. Both command bodies share one path: external_link_target decides, open_target
 * opens, and a fixed error says which half failed. One body takes the address from its request,
 * the other looks it up in the engine catalog, so a catalog address has to pass the same check.
 */
#include "browser/external_links.hpp"

#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "domain/agent/engine_catalog.hpp"
#include "domain/record_codecs.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "platform/browser/system_browser.hpp"

namespace vz::browser {
namespace {

namespace codec = core::codec;

// Answers every refusal of a requested link, so an overlong or malformed text gets the same words
// as an http address.
constexpr domain::CommandError kInsecureLink{"invalid_request", "Only secure https links can be opened."};
constexpr domain::CommandError kBrowserUnavailable{"external_link_unavailable",
                                                   "Velmora could not open your browser. Try again."};
constexpr domain::CommandError kNoDocsPage{"invalid_request", "This agent has no docs page."};

constexpr auto kOpenLinkRequest =
    codec::record<OpenExternalLinkRequest>("OpenExternalLinkRequest", codec::field("url", &OpenExternalLinkRequest::url));

// Controls (C0, DEL and C1), the space and every other white space scalar.
bool link_character_refused(char32_t scalar) {
  return scalar <= 0x20 || (scalar >= 0x7F && scalar <= 0x9F) || core::is_white_space(scalar);
}

constexpr auto kAgentDocsLinkRequest = codec::record<AgentDocsLinkRequest>(
    "AgentDocsLinkRequest", {.positional = codec::Positional::Allowed},
    codec::field("engine", &AgentDocsLinkRequest::engine, domain::codecs::kAgentEngine));

}  // namespace

std::optional<std::string> external_link_target(std::string_view text) {
  if (text.empty() || text.size() > kMaxExternalLinkBytes) return std::nullopt;
  // Comes before the walk over the scalars, so that what is tested there is what the bytes encode.
  if (!core::is_valid_utf8(text)) return std::nullopt;
  bool refused = false;
  core::for_each_scalar(text, [&refused](char32_t scalar) { refused = refused || link_character_refused(scalar); });
  if (refused) return std::nullopt;
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  // The parse result is a view into `text`; this copy owns its characters, so it can be rewritten.
  boost::urls::url url(*parsed);
  url.normalize();
  if (url.scheme_id() != boost::urls::scheme::https) return std::nullopt;
  if (!url.has_authority() || url.encoded_host().empty()) return std::nullopt;
  if (url.has_userinfo()) return std::nullopt;
  // As a browser writes it: no default port, a root path at least.
  if (url.has_port() && url.port() == "443") url.remove_port();
  if (url.encoded_path().empty()) url.set_path_absolute(true);
  std::string normalised(url.buffer());
  if (normalised.size() > kMaxExternalLinkBytes) return std::nullopt;
  return normalised;
}

VZ_DESCRIBE(kOpenLinkRequest)
VZ_DESCRIBE(kAgentDocsLinkRequest)

namespace {

// Hands a checked address to the desktop; answers null.
boost::asio::awaitable<std::expected<void, domain::CommandFailure>> open_target(
    std::shared_ptr<platform::SystemBrowser> browser, std::string target) {
  auto opening = browser->open_system_browser(std::move(target));
  auto opened = co_await std::move(opening);
  // The desktop's own reason is dropped; the caller sees one error for each kind of failure.
  if (!opened) co_return std::unexpected(domain::CommandFailure(kBrowserUnavailable));
  co_return std::expected<void, domain::CommandFailure>();
}

}  // namespace

boost::asio::awaitable<std::expected<void, domain::CommandFailure>> open_external_link_body(
    std::shared_ptr<platform::SystemBrowser> browser, OpenExternalLinkRequest request) {
  std::optional<std::string> target = external_link_target(request.url);
  if (!target) co_return std::unexpected(domain::CommandFailure(kInsecureLink));
  auto opening = open_target(std::move(browser), std::move(*target));
  co_return co_await std::move(opening);
}

boost::asio::awaitable<std::expected<void, domain::CommandFailure>> agent_install_open_docs_body(
    std::shared_ptr<platform::SystemBrowser> browser, AgentDocsLinkRequest request) {
  const domain::EngineCatalogRecord* record = domain::engine_record(request.engine);
  std::optional<std::string> target;
  // No record, no install part and an address that fails the check all leave `target` empty and
  // end in kNoDocsPage.
  if (record != nullptr && record->install) target = external_link_target(record->install->docs_url);
  if (!target) co_return std::unexpected(domain::CommandFailure(kNoDocsPage));
  auto opening = open_target(std::move(browser), std::move(*target));
  co_return co_await std::move(opening);
}

}  // namespace vz::browser
