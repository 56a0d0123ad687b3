#pragma once

// The closed list of plugins the system knows, in catalog order.
//
// Plugin ids compare and sort by that order, not alphabetically, so every
// map keyed by plugin id iterates in catalog order. On the wire and in
// stored documents a plugin id is its wire id, a lower-case JSON string.
// Pure values; any thread.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/core/json/json.hpp"

namespace vz::plugins {

class PluginId {
 public:
  // Declaration order is catalog order.
  enum Value : std::uint8_t {
    X,
    Diruru,
    VidIq,
    Higgsfield,
    Fal,
    YouTube,
    GitHub,
    Linear,
    Stripe,
    RevenueCat,
    Cloudflare,
    Gmail,
    Supabase,
    Vercel,
    Shopify,
    Slack,
    Notion,
    Sentry,
    Resend,
    MetaAds,
    GoogleAds,
    Ryze,
    Blender,
    Unreal,
    Unity,
    QuickBooks,
    PostHog,
    Zernio,
    Paddle,
  };
  static constexpr std::size_t kCount = 29;

  constexpr PluginId(Value value) : value_(value) {}  // NOLINT: a plugin id is its value

  // Every plugin, in catalog order.
  static const std::array<PluginId, kCount> ALL;

  constexpr Value value() const { return value_; }
  constexpr std::size_t index() const { return value_; }

  // The wire id ("googleads"), the display name ("Google Ads") and the
  // one-sentence summary; static text.
  std::string_view as_str() const;
  std::string_view name() const;
  std::string_view summary() const;

  // The plugin whose wire id is exactly `wire_id` (byte for byte).
  static std::optional<PluginId> from_wire_id(std::string_view wire_id);

  constexpr auto operator<=>(const PluginId&) const = default;

 private:
  Value value_;
};

inline constexpr std::array<PluginId, PluginId::kCount> PluginId::ALL =
    []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<PluginId, PluginId::kCount>{PluginId(static_cast<PluginId::Value>(I))...};
    }(std::make_index_sequence<PluginId::kCount>{});

// Reads a plugin id: a JSON string equal to one of the 29 wire ids. Another
// string fails as an unknown variant naming it and listing the wire ids in
// catalog order; another JSON type fails as an invalid type.
std::expected<PluginId, core::JsonError> read_plugin_id(const core::Json& value, const std::string& path = "$");
// The wire id as a JSON string.
core::Json to_json(PluginId plugin);

}  // namespace vz::plugins
