#pragma once

// `ApprovedCall` records one plugin call the user approved, so that the
// call performed is exactly the one the user saw: the plugin gateway makes
// it at approval, and the adapter that runs the call checks it. A plain
// value; any thread.

#include <string>
#include <string_view>

#include "libs/core/crypto.hpp"
#include "libs/core/json/json.hpp"
#include "plugins/catalog/plugin_id.hpp"

namespace vz::plugins {

struct ApprovedCall {
  PluginId plugin;
  std::string tool;                     // the tool name as called
  core::Sha256Digest arguments_digest;  // of the arguments' sorted compact JSON
  bool verified_spend = false;          // approved with a verified spend context

  static ApprovedCall of(PluginId plugin, std::string tool, const core::Json& arguments, bool verified_spend);
  // The same plugin, the same tool text byte for byte, and arguments whose
  // sorted compact JSON has the same digest. The spend flag is not compared.
  bool matches(PluginId plugin, std::string_view tool, const core::Json& arguments) const;
};

// SHA-256 of the compact JSON text with object members sorted by name.
core::Sha256Digest json_digest(const core::Json& value);

}  // namespace vz::plugins
