#pragma once

// The addresses a plugin request may name. A URL is read as a browser
// reads it (libs/core/text/web_url.hpp: the scheme and a domain lower-cased, the
// default port dropped), then the policy below holds, each failed test a
// refusal (`PluginError::InvalidRequest`):
//   1. the scheme is "https";
//   2. no port remains, or it is 443;
//   3. no user name, no password and no fragment (a bare "#" counts);
//   4. a host is present;
//   5. the host is not "localhost" and ends neither in ".localhost" nor in
//      ".local";
//   6. a host written as an address (IPv4, or IPv6 in brackets) is public
//      (public_ip.hpp). A name is checked after resolution.
// Path and query are free. Pure; any thread.

#include <expected>
#include <optional>
#include <string_view>

#include "libs/core/text/web_url.hpp"
#include "platform/network/name_resolver.hpp"
#include "plugins/catalog/plugin_error.hpp"

namespace vz::plugins {

using PluginUrl = core::WebUrl;

// Any absolute URL with a host, unchecked: `PluginError::InvalidRequest`
// when it does not parse.
std::expected<PluginUrl, PluginError> parse_plugin_url(std::string_view text);

// The URL if the policy above lets a plugin request reach it.
std::expected<PluginUrl, PluginError> secure_url(std::string_view text);

// The address a host is written as: IPv4 dotted decimal, or IPv6 inside
// brackets; none for a name.
std::optional<platform::IpAddress> literal_address(const PluginUrl& url);

}  // namespace vz::plugins
