#include "updates/update_rules.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "libs/core/log.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::updates {
namespace {

constexpr std::string_view kTimestampPrefix = "timestamp:";
constexpr std::string_view kFilePrefix = "file:";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool version_part(std::string_view part) {
  if (part.empty() || !all_digits(part)) return false;
  return part == "0" || part.front() != '0';
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<std::uint64_t> decimal(std::string_view digits) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::unexpected<UpdateError> url_refused() {
  core::log_warn("app_update.download_url_refused");
  return std::unexpected(UpdateError::Failed);
}

std::unexpected<UpdateError> comment_refused(std::string_view reason) {
  core::log_warn("app_update.signature_comment_rejected", {{"reason", reason}});
  return std::unexpected(UpdateError::Failed);
}

}  // namespace

std::string update_target_string(const platform::UpdateTarget& target) {
  const std::string_view os = target.os == "macos" ? std::string_view("darwin") : target.os;
  return std::string(os) + "-" + std::string(target.arch) + "-" + std::string(target.installer);
}

std::string feed_address(std::string_view release_host, const platform::UpdateTarget& target) {
  return "https://" + std::string(release_host) + "/velmora-zenth/latest/" + std::string(target.os) + "/latest.json";
}

std::string manual_download_address(std::string_view release_host, const platform::UpdateTarget& target) {
  return "https://" + std::string(release_host) + "/velmora-zenth/latest/" + std::string(target.os) + "/" +
         platform::UpdateTarget::manual_file(target);
}

std::string update_user_agent(std::string_view app_version) { return "VelmoraZenth/" + std::string(app_version); }

std::optional<std::string> bounded_version(std::string_view text) {
  const std::string_view version = trimmed(text);
  if (version.empty() || version.size() > kMaxVersionBytes) return std::nullopt;
  const std::vector<std::string_view> parts = split(version, '.');
  if (parts.size() != 3) return std::nullopt;
  if (!std::all_of(parts.begin(), parts.end(), version_part)) return std::nullopt;
  return std::string(version);
}

std::expected<void, UpdateError> validate_download_url(std::string_view url, std::string_view version,
                                                       const platform::UpdateTarget& target,
                                                       std::string_view release_host) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return url_refused();
  boost::urls::url address(*parsed);
  // The WHATWG parser a browser uses drops the scheme's default port and
  // lower-cases a host name; so do we, before the byte-for-byte checks.
  if (address.has_port() && address.port() == "443") address.remove_port();
  if (address.scheme() != "https") return url_refused();
  if (!address.has_authority() || address.encoded_host().empty()) return url_refused();
  std::string host = address.host();
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host != release_host) return url_refused();
  if (address.has_port()) return url_refused();
  if (address.has_userinfo()) return url_refused();
  if (address.has_query() || address.has_fragment()) return url_refused();
  const std::string expected_path = "/velmora-zenth/v" + std::string(version) + "/" + std::string(target.os) + "/" +
                                    platform::UpdateTarget::file(target, version);
  if (address.encoded_path() != expected_path) return url_refused();
  return {};
}

std::expected<MinisignSignature, UpdateError> decode_signature(std::string_view text) {
  if (text.empty() || text.size() > kMaxSignatureCharacters) return std::unexpected(UpdateError::Failed);
  auto bytes = core::base64_decode(text);
  if (!bytes) return std::unexpected(UpdateError::Failed);
  const std::string_view decoded(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!core::is_valid_utf8(decoded)) return std::unexpected(UpdateError::Failed);
  auto signature = parse_minisign_signature(decoded);
  if (!signature) return std::unexpected(UpdateError::Failed);
  return std::move(*signature);
}

std::expected<MinisignPublicKey, UpdateError> update_public_key(std::string_view base64_text) {
  auto key = parse_minisign_public_key(base64_text);
  if (!key) return std::unexpected(UpdateError::Failed);
  return *key;
}

std::expected<void, UpdateError> validate_trusted_comment(std::string_view comment, std::string_view build_timestamp,
                                                          const platform::UpdateTarget& target,
                                                          std::string_view version) {
  std::string_view build_digits = build_timestamp;
  if (build_digits.starts_with('+')) build_digits.remove_prefix(1);
  const std::optional<std::uint64_t> built = all_digits(build_digits) ? decimal(build_digits) : std::nullopt;
  if (!built) return std::unexpected(UpdateError::Failed);

  const std::vector<std::string_view> fields = split(comment, '\t');
  if (fields.size() != 2) return comment_refused("malformed");
  const std::string_view stamp = fields[0];
  const std::string_view file = fields[1];
  if (!stamp.starts_with(kTimestampPrefix) || !file.starts_with(kFilePrefix)) return comment_refused("malformed");
  const std::string_view digits = stamp.substr(kTimestampPrefix.size());
  if (digits.empty() || digits.size() > 20 || !all_digits(digits)) return comment_refused("malformed");
  const std::string_view name = file.substr(kFilePrefix.size());
  if (name.empty()) return comment_refused("malformed");
  const std::optional<std::uint64_t> signed_at = decimal(digits);
  if (!signed_at) return comment_refused("malformed");

  if (name != platform::UpdateTarget::file(target, version)) return comment_refused("file_name");
  if (*signed_at <= *built) {
    core::log_warn("app_update.signature_comment_rejected",
                   {{"reason", "not_newer_than_build"}, {"signed_at", *signed_at}, {"build_unix_secs", *built}});
    return std::unexpected(UpdateError::Failed);
  }
  return {};
}

}  // namespace vz::updates
