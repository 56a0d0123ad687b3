/*
 * Turns the configured endpoint text into the key, project id and store URL that the transport
 * posts with, and decides where plain HTTP is acceptable. parse_endpoint and allows_plain_http
 * share one loopback test, so a URL is judged by the same rule when it is parsed and again before
 * each post.
 */
#include "app/telemetry/transport/endpoint.hpp"

#include <algorithm>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "libs/core/text/encoding.hpp"

namespace vz::app::telemetry {
namespace {

constexpr std::size_t kMaxProjectIdDigits = 20;

bool is_project_id(std::string_view text) {
  return !text.empty() && text.size() <= kMaxProjectIdDigits &&
         std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_loopback(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return url.encoded_host() == "localhost";
    default:
      return false;
  }
}

}  // namespace

bool allows_plain_http(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  return parsed && parsed->scheme_id() == boost::urls::scheme::http && is_loopback(*parsed);
}

std::string Endpoint::auth_header(std::string_view client_name) const {
  return "Sentry sentry_version=7, sentry_key=" + public_key + ", sentry_client=" + std::string(client_name);
}

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& url = *parsed;
  auto scheme = url.scheme_id();
  const bool plain_allowed = scheme == boost::urls::scheme::http && is_loopback(url);
  if (scheme != boost::urls::scheme::https && !plain_allowed) return std::nullopt;
  if (!url.has_authority() || url.host().empty() || url.has_password() || url.has_query()) return std::nullopt;
  std::string key = url.user();
  if (!core::is_lower_hex(key, 32)) return std::nullopt;

  std::vector<std::string> segments;
  for (auto segment : url.encoded_segments()) segments.emplace_back(segment);
  // Only one trailing slash is forgiven: "/42//" still ends in an empty segment and is refused.
  if (!segments.empty() && segments.back().empty()) segments.pop_back();  // trailing slash
  if (segments.empty() || !is_project_id(segments.back())) return std::nullopt;
  std::string project = segments.back();
  segments.pop_back();

  // Built from host and port alone, so the key never becomes part of the URL; it travels in the
  // auth header.
  std::string store = std::string(url.scheme()) + "://" + std::string(url.encoded_host_and_port()) + "/";
  for (const auto& segment : segments) {
    // An empty segment inside the prefix, as in "/a//42", is refused.
    if (segment.empty()) return std::nullopt;
    store += segment + "/";
  }
  store += "api/" + project + "/envelope/";
  return Endpoint{std::move(key), std::move(project), std::move(store)};
}

}  // namespace vz::app::telemetry
