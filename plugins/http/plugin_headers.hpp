#pragma once

// The request headers of a plugin request: lower-case names, each at most
// once (a later insertion replaces an earlier one of the same name, in its
// place), values kept as secrets so that a bearer credential is wiped with
// the map and never printed. Plain values; not synchronised.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/secret_text.hpp"
#include "plugins/catalog/plugin_error.hpp"

namespace vz::plugins {

struct PluginHeader {
  std::string name;
  core::SecretText value;
};

class PluginHeaders {
 public:
  // `name` is lower-cased.
  void insert(std::string_view name, core::SecretText value);
  void insert(std::string_view name, std::string_view value) { insert(name, core::SecretText(value)); }
  // Drops `name` (any letter case), wiping its value.
  void erase(std::string_view name);
  // The value of `name` (any letter case), or none.
  const core::SecretText* find(std::string_view name) const;
  const std::vector<PluginHeader>& entries() const { return entries_; }

 private:
  std::vector<PluginHeader> entries_;
};

// False when `value` holds a byte below 0x20 other than tab, or 0x7F: no
// header may carry it.
bool valid_header_value(std::string_view value);

// "authorization" = "Bearer " + token and "content-type" =
// "application/json"; `PluginError::InvalidRequest` for a token that is no
// valid header value (a line feed would start a header of its own).
std::expected<PluginHeaders, PluginError> bearer_headers(std::string_view token);

}  // namespace vz::plugins
