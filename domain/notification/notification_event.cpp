/*
 * Gives the enums of run events their written names, reads and writes notification targets as
 * JSON, and hashes targets so that they can be kept in unordered sets. For a source, name() and
 * the codec share one table, so the two cannot drift apart.
 */
#include "domain/notification/notification_event.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "libs/core/json/json_codec.hpp"

namespace vz::domain {
namespace {

// The name functions below index these tables with the enumerator's value and no range check:
// CodeThread is 2 and gives "codeThread". A new enumerator needs its name at the same position.
constexpr std::array<std::string_view, 4> kSourceNames = {"agentChat", "task", "codeThread", "codeTerminal"};
constexpr std::array<std::string_view, 3> kOutcomeNames = {"completed", "failed", "cancelled"};
constexpr std::array<std::string_view, 3> kRequestKindNames = {"toolApproval", "question", "unknown"};

constexpr auto kSource = core::codec::enumeration<AgentRunSource>(kSourceNames);

// The field order is also the order of the array form [source, id].
constexpr auto kTarget =
    core::codec::record<NotificationTarget>("NotificationTarget", {.positional = core::codec::Positional::Allowed},
                                            core::codec::field("source", &NotificationTarget::source, kSource),
                                            core::codec::field("id", &NotificationTarget::id));

}  // namespace

std::string_view name(AgentRunSource source) { return kSourceNames[static_cast<std::size_t>(source)]; }
std::string_view name(AgentRunOutcome outcome) { return kOutcomeNames[static_cast<std::size_t>(outcome)]; }
std::string_view name(InputRequestKind kind) { return kRequestKindNames[static_cast<std::size_t>(kind)]; }

core::Json to_json(AgentRunSource source) { return kSource.write(source); }

std::expected<AgentRunSource, core::JsonError> read_agent_run_source(const core::Json& value, const std::string& path) {
  return kSource.read(value, path);
}

core::Json to_json(const NotificationTarget& target) { return kTarget.write(target); }

std::expected<NotificationTarget, core::JsonError> read_notification_target(const core::Json& value,
                                                                            const std::string& path) {
  return kTarget.read(value, path);
}

}  // namespace vz::domain

std::size_t std::hash<vz::domain::NotificationTarget>::operator()(
    const vz::domain::NotificationTarget& target) const noexcept {
  const std::size_t id = std::hash<vz::core::Uuid>{}(target.id);
  // Both members that equality compares go into the hash. AgentChat is 0 and leaves the id's hash
  // as it is; the multiplier makes the other sources differ from it for the same id.
  return id ^ (static_cast<std::size_t>(target.source) * 0x9e3779b97f4a7c15ULL);
}
