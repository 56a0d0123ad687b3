#include "domain/notification/notification_event.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "domain/value_json.hpp"

namespace vz::domain {
namespace {

constexpr std::array<std::string_view, 4> kSourceNames = {"agentChat", "task", "codeThread", "codeTerminal"};
constexpr std::array<std::string_view, 3> kOutcomeNames = {"completed", "failed", "cancelled"};
constexpr std::array<std::string_view, 3> kRequestKindNames = {"toolApproval", "question", "unknown"};

}  // namespace

std::string_view name(AgentRunSource source) { return kSourceNames[static_cast<std::size_t>(source)]; }
std::string_view name(AgentRunOutcome outcome) { return kOutcomeNames[static_cast<std::size_t>(outcome)]; }
std::string_view name(InputRequestKind kind) { return kRequestKindNames[static_cast<std::size_t>(kind)]; }

core::Json to_json(AgentRunSource source) { return core::Json(name(source)); }

std::expected<AgentRunSource, core::JsonError> read_agent_run_source(const core::Json& value, const std::string& path) {
  auto index = core::read_enum_index(value, kSourceNames, path);
  if (!index) return std::unexpected(index.error());
  return static_cast<AgentRunSource>(*index);
}

core::Json to_json(const NotificationTarget& target) {
  core::Json out = core::Json::object();
  out["source"] = to_json(target.source);
  out["id"] = uuid_json(target.id);
  return out;
}

std::expected<NotificationTarget, core::JsonError> read_notification_target(const core::Json& value,
                                                                            const std::string& path) {
  static constexpr std::string_view kNames[] = {"source", "id"};
  core::JsonObjectReader reader(value, path, "NotificationTarget", kNames);
  NotificationTarget target;
  if (auto source = reader.nested<AgentRunSource>("source", read_agent_run_source)) target.source = *source;
  target.id = uuid_member(reader, "id");
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return target;
}

}  // namespace vz::domain

std::size_t std::hash<vz::domain::NotificationTarget>::operator()(
    const vz::domain::NotificationTarget& target) const noexcept {
  const std::size_t id = std::hash<vz::core::Uuid>{}(target.id);
  return id ^ (static_cast<std::size_t>(target.source) * 0x9e3779b97f4a7c15ULL);
}
