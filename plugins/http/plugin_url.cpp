#include "plugins/http/plugin_url.hpp"

#include <string>

#include "plugins/http/public_ip.hpp"

namespace vz::plugins {
namespace {

bool local_name(std::string_view host) {
  return host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local");
}

}  // namespace

std::expected<PluginUrl, PluginError> parse_plugin_url(std::string_view text) {
  auto url = core::parse_web_url(text);
  if (!url) return std::unexpected(PluginError::InvalidRequest);
  return std::move(*url);
}

std::optional<platform::IpAddress> literal_address(const PluginUrl& url) {
  const std::string_view host = url.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto address = platform::IpAddress::parse(host.substr(1, host.size() - 2));
    if (address && address->family == platform::IpAddress::Family::V6) return address;
    return std::nullopt;
  }
  if (url.host_is_ipv4) return platform::IpAddress::parse(host);
  return std::nullopt;
}

std::expected<PluginUrl, PluginError> secure_url(std::string_view text) {
  auto parsed = parse_plugin_url(text);
  if (!parsed) return parsed;
  const PluginUrl& url = *parsed;
  const bool refused = url.scheme != "https" || (url.port && *url.port != 443) || url.has_user ||
                       url.has_password || url.has_fragment || url.host.empty() || local_name(url.host);
  if (refused) return std::unexpected(PluginError::InvalidRequest);
  if (const auto address = literal_address(url); address && !public_ip(*address)) {
    return std::unexpected(PluginError::InvalidRequest);
  }
  // Brackets around text that is no IPv6 address are no host at all.
  if (url.host.front() == '[' && !literal_address(url)) return std::unexpected(PluginError::InvalidRequest);
  return parsed;
}

}  // namespace vz::plugins
