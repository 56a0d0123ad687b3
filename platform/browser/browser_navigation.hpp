#pragma once

#include <optional>
#include <string_view>

#include <boost/url/url.hpp>

namespace vz::platform {

// The single gate for addresses a browser surface may open. Accepts only an
// absolute http or https URL of at most 65,536 bytes, with a host, without a
// user name or password, without control characters. Refusal is only the
// absence of a URL; the reason is never told. Pure; any thread.
//
// The URL grammar is RFC 3986's: characters outside it (spaces, non-ASCII
// text) must arrive percent-encoded, and a host must be in its ASCII form.
std::optional<boost::urls::url> validate_browser_navigation(std::string_view text);

}  // namespace vz::platform
