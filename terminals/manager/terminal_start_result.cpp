#include "terminals/manager/terminal_start_result.hpp"

#include <array>
#include <string_view>

namespace vz::terminals {
namespace {

constexpr std::array<std::string_view, 5> kKinds = {"reattached", "resumed", "resumedAtRoot", "startedFresh",
                                                    "newShell"};
constexpr std::array<std::string_view, 8> kReasons = {
    "noConversation", "providerNotResumable", "noMessages", "beforeFirstReply", "archived", "ssh", "wsl", "namedAgent"};

core::Json to_json(const TerminalRestoreOutcome& outcome) {
  core::Json json = core::Json::object();
  json["kind"] = kKinds[static_cast<std::size_t>(outcome.kind)];
  if (outcome.kind == TerminalRestoreOutcome::Kind::StartedFresh) {
    json["reason"] = kReasons[static_cast<std::size_t>(outcome.reason)];
  }
  return json;
}

}  // namespace

core::Json to_json(const TerminalStartResult& result) {
  core::Json json = core::Json::object();
  json["sessionId"] = result.session_id.to_string();
  json["attachedToExisting"] = result.attached_to_existing;
  // This system runs on one platform and knows no build numbers.
  json["host"] = core::Json{{"backend", "posix"}, {"buildNumber", nullptr}};
  if (result.restore) json["restore"] = to_json(*result.restore);
  return json;
}

}  // namespace vz::terminals
