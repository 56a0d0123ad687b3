/*
 * Turns address text into one normal form and splits form-encoded queries into pairs. Boost.URL
 * does the grammar; parse_web_url then fills a WebUrl field by field, giving up on the first part
 * that breaks a rule, and builds the serialized text last from the fields already normalized. The
 * scheme must be lower-cased before the port is read, since the default port is looked up by exact
 * name. decode_form works alone, on a raw query such as the one WebUrl holds.
 */
#include "libs/core/text/web_url.hpp"

#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "libs/core/text/percent_encoding.hpp"

namespace vz::core {
namespace {

// ASCII only, so the result doesn't depend on the locale and bytes past 0x7F pass through.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

// None for an empty port; a port past 65535 fails the parse.
std::optional<std::optional<std::uint16_t>> read_port(const boost::urls::url_view& url, std::string_view scheme) {
  if (!url.has_port() || url.port().empty()) return std::optional<std::uint16_t>{};
  const std::string_view text = url.port();
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  const auto port = static_cast<std::uint16_t>(value);
  // Compared as numbers, so "0443" under https is 443 and leaves no port.
  if (default_port(scheme) == port) return std::optional<std::uint16_t>{};
  return std::optional<std::uint16_t>{port};
}

// Needs scheme, host, port, path and query set already; userinfo and fragment come from the view
// because WebUrl keeps only flags for them.
void serialize(WebUrl& url, const boost::urls::url_view& view) {
  std::string& out = url.serialized;
  out = url.scheme + "://";
  if (view.has_userinfo()) out.append(view.encoded_userinfo()).push_back('@');
  out += url.host;
  if (url.port) out += ":" + std::to_string(*url.port);
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (view.has_fragment()) out.append("#").append(view.encoded_fragment());
}

std::string decode_form_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_percent_decoded(out, text, PlusSign::Space);
  return out;
}

}  // namespace

std::optional<WebUrl> parse_web_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  const boost::urls::url_view& view = *parsed;
  if (view.host_type() == boost::urls::host_type::none || view.encoded_host().empty()) return std::nullopt;
  WebUrl url;
  url.scheme = lowered(view.scheme());
  url.has_user = view.has_userinfo() && !view.encoded_user().empty();
  url.has_password = view.has_password();
  url.host_is_ipv4 = view.host_type() == boost::urls::host_type::ipv4;
  url.host = view.host_type() == boost::urls::host_type::name ? lowered(view.encoded_host()) : std::string(view.encoded_host());
  auto port = read_port(view, url.scheme);
  if (!port) return std::nullopt;
  url.port = *port;
  url.path = view.encoded_path();
  // After an authority a path is empty or starts with "/"; text a generic
  // parser lets run on from a bad port is no address.
  if (!url.path.empty() && url.path.front() != '/') return std::nullopt;
  // Only http and https have a default port here, so other schemes keep an empty path.
  if (url.path.empty() && default_port(url.scheme)) url.path = "/";
  if (view.has_query()) url.query = std::string(view.encoded_query());
  url.has_fragment = view.has_fragment();
  serialize(url, view);
  return url;
}

FormPairs decode_form(std::string_view query) {
  FormPairs pairs;
  std::size_t start = 0;
  // Using <= gives an empty query or a trailing "&" one last empty piece, which is skipped; start
  // then passes the size and ends the loop.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t equals = piece.find('=');
      const std::string_view name = piece.substr(0, equals);
      const std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
      // Splitting comes before decoding, so an escaped "%26" or "%3D" stays text instead of
      // separating.
      pairs.emplace_back(decode_form_text(name), decode_form_text(value));
    }
    start = end + 1;
  }
  return pairs;
}

}  // namespace vz::core
