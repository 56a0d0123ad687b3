#include "plugins/gateway/session.hpp"

#include <array>

namespace vz::plugins::gateway {
namespace {

namespace asio = boost::asio;
using core::Json;

constexpr std::array<std::string_view, 3> kParamsMembers = {"name", "arguments", "_meta"};

}  // namespace

asio::awaitable<Outcome<Json>> Session::call(const Json& request) {
  const auto params = request.is_object() ? request.find("params") : request.end();
  if (!request.is_object() || params == request.end() || !params->is_object()) {
    co_return std::unexpected(PluginError::InvalidRequest);
  }
  for (const auto& member : params->items()) {
    if (std::ranges::find(kParamsMembers, member.key()) == kParamsMembers.end()) {
      co_return std::unexpected(PluginError::InvalidRequest);
    }
  }
  const auto name = params->find("name");
  if (name == params->end() || !name->is_string()) co_return std::unexpected(PluginError::InvalidRequest);
  const std::string& tool = name->get_ref<const std::string&>();
  const auto given = params->find("arguments");
  Json arguments = given != params->end() ? *given : Json::object();
  // FIXME: the two gateway tools and plugin tools (a "plugin_" prefix or a
  // "__" in the name) are not dispatched yet; they are refused as blocked.
  if (tool.starts_with("plugin_") || tool.find("__") != std::string::npos) {
    co_return std::unexpected(PluginError::PolicyBlocked);
  }
  auto agent = authority_->agent_call(tool, std::move(arguments), request);
  co_return co_await std::move(agent);
}

}  // namespace vz::plugins::gateway
