/*
 * Reduces a call's arguments to a digest when the record is made and again when a call is
 * compared, so the order of object members makes no difference.
 */
#include "plugins/catalog/approved_call.hpp"

namespace vz::plugins {

core::Sha256Digest json_digest(const core::Json& value) { return core::sha256(core::write_sorted_json(value)); }

ApprovedCall ApprovedCall::of(PluginId plugin, std::string tool, const core::Json& arguments, bool verified_spend) {
  return ApprovedCall{plugin, std::move(tool), json_digest(arguments), verified_spend};
}

bool ApprovedCall::matches(PluginId other_plugin, std::string_view other_tool, const core::Json& arguments) const {
  // The digest comes last, so another plugin or tool is turned down without serializing the
  // arguments.
  return other_plugin == plugin && other_tool == tool && json_digest(arguments) == arguments_digest;
}

}  // namespace vz::plugins
