#include "terminals/programs/agent_install_records.hpp"

#include "domain/record_codecs.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::terminals {
namespace {

namespace codec = core::codec;
using domain::codecs::kAgentEngine;
using domain::codecs::kAgentInstallAction;

constexpr auto kAvailability = codec::custom<agents::AgentAvailabilityView>(
    [](const core::Json& value, const std::string& path) {
      return describe(std::type_identity<agents::AgentAvailabilityView>{}).read(value, path);
    },
    [](const agents::AgentAvailabilityView& view) {
      return describe(std::type_identity<agents::AgentAvailabilityView>{}).write(view).value_or(core::Json());
    });

constexpr auto kReprobeRequest = codec::record<ReprobeAgentAvailabilityRequest>(
    "ReprobeAgentAvailabilityRequest",
    codec::field("supportedSchemaVersion", &ReprobeAgentAvailabilityRequest::supported_schema_version));

constexpr auto kPlanRequest = codec::record<PlanAgentInstallRequest>(
    "PlanAgentInstallRequest",
    codec::field("supportedSchemaVersion", &PlanAgentInstallRequest::supported_schema_version),
    codec::field("engine", &PlanAgentInstallRequest::engine, kAgentEngine), codec::field("action", &PlanAgentInstallRequest::action, kAgentInstallAction));

constexpr auto kPlanView = codec::record<AgentInstallPlanView>(
    "AgentInstallPlanView", codec::field("schemaVersion", &AgentInstallPlanView::schema_version),
    codec::field("engine", &AgentInstallPlanView::engine, kAgentEngine), codec::field("action", &AgentInstallPlanView::action, kAgentInstallAction),
    codec::field("displayLine", &AgentInstallPlanView::display_line),
    codec::field("methodKind", &AgentInstallPlanView::method_kind),
    codec::field("docsUrl", &AgentInstallPlanView::docs_url));

constexpr auto kStartRequest = codec::record<StartAgentInstallRequest>(
    "StartAgentInstallRequest",
    codec::field("supportedSchemaVersion", &StartAgentInstallRequest::supported_schema_version),
    codec::field("engine", &StartAgentInstallRequest::engine, kAgentEngine), codec::field("action", &StartAgentInstallRequest::action, kAgentInstallAction),
    codec::field("sessionId", &StartAgentInstallRequest::session_id),
    codec::field("columns", &StartAgentInstallRequest::columns), codec::field("rows", &StartAgentInstallRequest::rows),
    codec::field("confirmedByBuilder", &StartAgentInstallRequest::confirmed_by_builder));

constexpr auto kStartView = codec::record<AgentInstallStartView>(
    "AgentInstallStartView", codec::field("schemaVersion", &AgentInstallStartView::schema_version),
    codec::field("installId", &AgentInstallStartView::install_id),
    codec::field("sessionId", &AgentInstallStartView::session_id),
    codec::field("engine", &AgentInstallStartView::engine, kAgentEngine), codec::field("action", &AgentInstallStartView::action, kAgentInstallAction),
    codec::field("displayLine", &AgentInstallStartView::display_line));

constexpr auto kCompleteRequest = codec::record<CompleteAgentInstallRequest>(
    "CompleteAgentInstallRequest",
    codec::field("supportedSchemaVersion", &CompleteAgentInstallRequest::supported_schema_version),
    codec::field("engine", &CompleteAgentInstallRequest::engine, kAgentEngine),
    codec::field("installId", &CompleteAgentInstallRequest::install_id),
    codec::field("exitCode", &CompleteAgentInstallRequest::exit_code));

constexpr auto kCompleteView = codec::record<AgentInstallCompleteView>(
    "AgentInstallCompleteView", codec::field("schemaVersion", &AgentInstallCompleteView::schema_version),
    codec::field("engine", &AgentInstallCompleteView::engine, kAgentEngine), codec::field("action", &AgentInstallCompleteView::action, kAgentInstallAction),
    codec::field("detected", &AgentInstallCompleteView::detected),
    codec::field("availability", &AgentInstallCompleteView::availability, kAvailability));

}  // namespace

VZ_DESCRIBE(kReprobeRequest)
VZ_DESCRIBE(kPlanRequest)
VZ_DESCRIBE(kPlanView)
VZ_DESCRIBE(kStartRequest)
VZ_DESCRIBE(kStartView)
VZ_DESCRIBE(kCompleteRequest)
VZ_DESCRIBE(kCompleteView)

}  // namespace vz::terminals
