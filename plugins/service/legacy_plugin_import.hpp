#pragma once

// The plugin service's side of the Mac app migration: one connection of
// the older application taken as a new connection record of the signed-in
// account. The old credential must meet the rules of a new connection to
// the plugin (an API key by `validate_key`); an OAuth grant is completed
// with a fresh discovery of the plugin's authorization server, whose issuer
// must be the one the older application recorded; the record is stored by
// compare-and-swap against no record, so a connection the user has is never
// replaced. The old credential is never tried against the plugin's service:
// only the discovery makes requests. Nothing is kept between imports.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/plugins/legacy_plugin_target.hpp"
#include "plugins/catalog/plugin_error.hpp"
#include "plugins/catalog/plugin_id.hpp"

namespace vz::plugins {

class PluginHttp;
class PluginService;

// Where a plugin's OAuth grants are refreshed now.
struct LegacyEndpoints {
  std::string token_url;
  std::string issuer;  // exactly as the server's metadata gives it
  std::string resource;
};

class LegacyOAuthDiscovery {
 public:
  virtual ~LegacyOAuthDiscovery() = default;
  virtual boost::asio::awaitable<std::expected<LegacyEndpoints, PluginError>> endpoints(PluginId plugin) const = 0;
};

// The application's discovery: `oauth::discover` over the guarded plugin
// transport (SetupUnavailable without one), its errors as they are.
class NativeDiscovery final : public LegacyOAuthDiscovery {
 public:
  explicit NativeDiscovery(const PluginHttp* http) : http_(http) {}
  boost::asio::awaitable<std::expected<LegacyEndpoints, PluginError>> endpoints(PluginId plugin) const override;

 private:
  const PluginHttp* http_;
};

inline constexpr std::size_t kMaxLegacyLabelBytes = 256;
inline constexpr std::size_t kMaxLegacySecretBytes = 16'384;
inline constexpr std::size_t kMaxLegacyClientIdBytes = 2'048;

// The label trimmed of white space when that is 1 to 256 bytes without
// control characters; otherwise the plugin's display name.
std::string bounded_label(const std::optional<std::string>& label, PluginId plugin);
// 1 to 16,384 bytes without NUL, line feed or carriage return.
bool bounded_secret(std::string_view secret);
// Equal byte for byte once every trailing "/" is removed from each.
bool same_issuer(std::string_view a, std::string_view b);

// Steps after the owner check: the plugin, the owner's records, the
// credential's rules and the store. `Imported` has revoked nothing yet.
boost::asio::awaitable<platform::LegacyPluginOutcome> import_into_store(
    std::shared_ptr<PluginService> service, std::string owner, platform::LegacyPluginGrant grant,
    std::shared_ptr<const LegacyOAuthDiscovery> discovery);

}  // namespace vz::plugins
