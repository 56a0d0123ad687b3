/*
 * Runs the cheap size and character checks on the raw text before parsing it, then judges the
 * parsed scheme, user info and host.
 */
#include "platform/browser/browser_navigation.hpp"

#include <boost/url/parse.hpp>

#include "libs/core/text/unicode.hpp"

namespace vz::platform {

namespace {
constexpr std::size_t kMaxNavigationBytes = 65'536;
}

std::optional<boost::urls::url> validate_browser_navigation(std::string_view text) {
  if (text.size() > kMaxNavigationBytes) return std::nullopt;
  if (!core::is_valid_utf8(text) || core::has_control(text)) return std::nullopt;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& url = *parsed;
  auto scheme = url.scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return std::nullopt;
  if (url.has_userinfo()) return std::nullopt;
  if (!url.has_authority() || url.host().empty()) return std::nullopt;
  // The parse result only views the caller's text, so an owning copy is what leaves the function.
  return boost::urls::url(url);
}

}  // namespace vz::platform
