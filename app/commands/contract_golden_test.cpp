// Replies kept as files in tests/fixtures/contract/<record>.json, each named
// after the record that describes it, are read by the C++ description here
// and by the front end's generated check in
// web/app/src/bridge/contract_golden.test.ts: the two ends of the contract
// must both take them, unchanged.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents/commands/agent_mind_commands.hpp"
#include "agents/commands/agent_profile_view.hpp"
#include "agents/commands/agent_resume_commands.hpp"
#include "agents/commands/launch_preset_commands.hpp"
#include "agents/discovery/agent_availability.hpp"
#include "agents/usage/meter/usage_meter_commands.hpp"
#include "agents/usage/meter/usage_meter_hub.hpp"
#include "app/telemetry/preferences.hpp"
#include "app/window/bootstrap_command.hpp"
#include "chat/commands/agent_deletion_commands.hpp"
#include "chat/commands/agent_messaging_commands.hpp"
#include "chat/commands/chat_view_shapes.hpp"
#include "chat/commands/provider_model_commands.hpp"
#include "chat/commands/thread_grid_commands.hpp"
#include "chat/commands/usage_meter_chat_commands.hpp"
#include "chat/service/views/chat_history_view.hpp"
#include "chat/service/views/chat_thread_view.hpp"
#include "domain/chat/runs/chat_live_run.hpp"
#include "domain/shell/workspace_summary.hpp"
#include "hosted/autopilot_request.hpp"
#include "hosted/credit_balance.hpp"
#include "libs/core/json/described.hpp"
#include "persistence/agents/agent_order.hpp"
#include "persistence/chat/chat_shelf.hpp"
#include "persistence/history/command_history_service.hpp"
#include "persistence/history/transcript_search.hpp"
#include "routines/routine_service.hpp"
#include "tasks/execution/task_execution_snapshot.hpp"
#include "tasks/tickets/ticket_commands.hpp"
#include "terminals/commands/terminal_command_bodies.hpp"
#include "terminals/commands/terminal_host_commands.hpp"
#include "terminals/commands/terminal_host_sessions.hpp"
#include "terminals/commands/terminal_view_commands.hpp"
#include "terminals/commands/workspace_terminals.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app {
namespace {

namespace fs = std::filesystem;

// The record's description reads the golden text and writes it back as it
// stands.
template <typename T>
std::string round_trip(const core::Json& golden) {
  // The type_identity argument carries only the type, so no T has to be built to choose the
  // overload, and T's own namespace takes part in the lookup.
  const auto& description = describe(std::type_identity<T>{});
  auto read = description.read(golden, "$");
  // Failures come back as text, not as a test assertion. No JSON text starts with "unreadable" or
  // "unwritable", so the caller's comparison is sure to fail and prints the reason and the error.
  if (!read) return "unreadable: " + read.error().to_string();
  auto written = description.write(*read);
  if (!written) return "unwritable: " + written.error().to_string();
  return written->dump();
}

using RoundTrip = std::string (*)(const core::Json&);

// Maps a golden file's name without its extension to the round trip of its record. The map is
// built on the first call and returned by reference, so an iterator from one call may be compared
// with end() from another. A new golden file needs an entry here, and a new entry needs a file.
const std::map<std::string, RoundTrip>& golden_records() {
  static const std::map<std::string, RoundTrip> records = {
      {"TelemetryPreferences", &round_trip<telemetry::TelemetryPreferences>},
      {"HistorySettings", &round_trip<persistence::HistorySettings>},
      {"ClearedHostScrollback", &round_trip<terminals::ClearedHostScrollback>},
      {"HostSessionList", &round_trip<terminals::HostSessionList>},
      {"TerminalProfileList", &round_trip<terminals::TerminalProfileList>},
      {"TerminalReadView", &round_trip<terminals::TerminalReadView>},
      {"WorkspaceSummary", &round_trip<domain::WorkspaceSummary>},
      {"AgentResumePreferences", &round_trip<agent_commands::AgentResumePreferencesView>},
      {"AgentInboxPage", &round_trip<agent_commands::AgentInboxPageView>},
      {"AgentMessagingPreference", &round_trip<agent_commands::AgentMessagingPreferenceView>},
      {"AgentDeletion", &round_trip<agent_commands::AgentDeletionView>},
      {"BootstrapReply", &round_trip<BootstrapReply>},
      {"TerminalHostStatusView", &round_trip<terminals::TerminalHostStatusView>},
      {"LaunchWorkspaceTerminalsReply", &round_trip<terminals::LaunchWorkspaceTerminalsReply>},
      {"WorkspaceLayoutReply", &round_trip<terminals::WorkspaceLayoutReply>},
      {"LiveChatRun", &round_trip<domain::LiveChatRun>},
      {"ArrangedAgentSummary", &round_trip<persistence::ArrangedAgentSummary>},
      {"AgentProfileView", &round_trip<agent_commands::AgentProfileView>},
      {"AgentMindSnapshot", &round_trip<agents::AgentMindSnapshot>},
      {"LaunchPresetsView", &round_trip<agent_commands::LaunchPresetsView>},
      {"TicketClientConfiguration", &round_trip<tasks::tickets::TicketClientConfiguration>},
      {"TaskExecutionSnapshot", &round_trip<tasks::execution::TaskExecutionSnapshot>},
      {"TaskExecution", &round_trip<tasks::execution::TaskExecution>},
      {"TicketBoardView", &round_trip<tasks::tickets::TicketBoardView>},
      {"TicketHistoryView", &round_trip<tasks::tickets::TicketHistoryView>},
      {"ChatThreadView", &round_trip<vz::chat_commands::ChatThreadShape>},
      {"ChatHistoryView", &round_trip<vz::chat_commands::ChatHistoryShape>},
      {"ChatAttachmentView", &round_trip<vz::chat_commands::ChatAttachmentShape>},
      {"ChatRemovalView", &round_trip<vz::chat_commands::ChatRemovalShape>},
      {"ChatTurnStartView", &round_trip<vz::chat_commands::ChatTurnStartShape>},
      {"TranscriptSearchPage", &round_trip<persistence::TranscriptSearchPage>},
      {"AgentRailActivity", &round_trip<domain::AgentRailActivity>},
      {"ArchivedChatEntry", &round_trip<persistence::ArchivedChatEntry>},
      {"ChatProviderModelsView", &round_trip<vz::chat_commands::ChatProviderModelsView>},
      {"ThreadGridReply", &round_trip<vz::chat_commands::ThreadGridReply>},
      {"AgentAvailabilityView", &round_trip<agents::AgentAvailabilityView>},
      {"CreditBalance", &round_trip<hosted::CreditBalance>},
      {"AutopilotDecision", &round_trip<hosted::AutopilotDecision>},
      {"RunRoutineNowView", &round_trip<routines::RunRoutineNowView>},
      {"UsageMeterSnapshot", &round_trip<agents::meter::UsageMeterSnapshotView>},
      {"UsageSubject", &round_trip<agents::meter::UsageSubject>},
      {"UsageMeterRefresh", &round_trip<vz::chat_commands::UsageMeterRefreshView>},
  };
  return records;
}

// Checks the match in both directions: a file without an entry stops the loop, and an entry
// without a file shows in the final count.
TEST(ContractGolden, EveryGoldenReplyReadsAndWritesBackUnchanged) {
  const fs::path folder = vz::testing::fixture_path("contract");
  std::size_t seen = 0;
  for (const auto& file : fs::directory_iterator(folder)) {
    // Files with another extension are neither read nor counted, and the iterator does not descend
    // into subfolders.
    if (file.path().extension() != ".json") continue;
    const std::string name = file.path().stem().string();
    const auto record = golden_records().find(name);
    // ASSERT leaves the test here, before record->second would dereference end().
    ASSERT_NE(record, golden_records().end()) << name << " has no C++ record in golden_records()";
    // Binary mode hands the parser the file's bytes without newline translation.
    std::ifstream in(file.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    auto golden = core::parse_json(text);
    ASSERT_TRUE(golden) << name;
    // Both sides are dumps of parsed values, so the file's indentation does not matter, while a
    // member that the description drops or changes does.
    EXPECT_EQ(record->second(*golden), golden->dump()) << name;
    ++seen;
  }
  // A folder cannot hold two files of the same name, and the loop got here only with names found
  // in the map. Equal counts therefore mean that no entry lacks its file; with one file gone, seen
  // ends one short.
  EXPECT_EQ(seen, golden_records().size()) << "a record of golden_records() has no file";
}

// The chat views are written by bounded writers, not by their shapes; the
// shapes read what the writers write and give it back unchanged, so the
// front end's check fits the reply.
TEST(ContractGolden, TheChatViewWritersOutputReadsBackThroughItsShape) {
  // The literal is a well-formed UUID, so the result is dereferenced unchecked. The full view, the
  // bare view and the summary share this id.
  const core::Uuid thread_id = *core::Uuid::parse("0190c4f2-5a3b-7c1d-8e9f-000000000010");
  chat::ChatItemView item;
  item.id = chat::presentation_item_id(thread_id, "first");
  item.kind = domain::ChatItemKind::User;
  // Quotes, a line break and a non-ASCII letter make the writer's string escaping part of the
  // check.
  item.text = "Look at the \"log\"\n\u00e9";
  item.title = "Prompt";
  item.exit_code = -1;
  item.created_at_unix_ms = 1'718'000'000'000;
  // One attachment has a size and the other has none, so the shape must take both forms.
  item.attachments.push_back({*core::Uuid::parse("0190c4f2-5a3b-5c1d-8e9f-000000000012"), "build.log", false, 2048});
  item.attachments.push_back({*core::Uuid::parse("0190c4f2-5a3b-5c1d-8e9f-000000000013"), "src", true, std::nullopt});
  chat::ChatThreadView full;
  full.revision = "r1";
  full.id = thread_id;
  // A random id is fine here, because the output is compared with its own round trip and not with
  // a fixed text.
  full.profile_id = core::Uuid::v4();
  full.tab_order = 1.5;
  full.title = "Why the build fails";
  full.title_origin = domain::ChatTitleOrigin::Manual;
  // The default item beside the filled one covers the members that were left unset.
  full.items = {item, chat::ChatItemView{}};
  full.model = "gpt-6-sol";
  // One option holds a string and the other a boolean, so both value types pass through the shape.
  full.provider_options = {{"reasoningEffort", std::string("high")}, {"fast", false}};
  // Apart from its id and tab order this view keeps its defaults. JSON has no infinity, so the
  // shape has to read null as a tab order and write null back.
  chat::ChatThreadView bare;
  bare.id = thread_id;
  bare.tab_order = std::numeric_limits<double>::infinity();  // written as null

  chat::ChatSummaryView summary;
  summary.id = thread_id;
  summary.title = "Why";
  summary.tab_order = 2.0;
  chat::ChatHistoryView history;
  history.summaries = {summary, chat::ChatSummaryView{}};
  history.recovery_message = "One chat could not be read.";

  // Pairs a writer's text with the shape that must read it. The last row is a default history,
  // next to the one with two summaries and a recovery message.
  const std::vector<std::pair<std::string, RoundTrip>> cases = {
      {chat::chat_thread_view_json(full), &round_trip<vz::chat_commands::ChatThreadShape>},
      {chat::chat_thread_view_json(bare), &round_trip<vz::chat_commands::ChatThreadShape>},
      {chat::chat_history_view_json(history), &round_trip<vz::chat_commands::ChatHistoryShape>},
      {chat::chat_history_view_json(chat::ChatHistoryView{}), &round_trip<vz::chat_commands::ChatHistoryShape>},
  };
  for (const auto& [written, trip] : cases) {
    auto parsed = core::parse_json(written);
    ASSERT_TRUE(parsed.has_value()) << written;
    // The comparison is with the parsed text's dump and not with the written string, so the
    // writer's own choice of spacing or escapes is not held against it; names and values are.
    EXPECT_EQ(trip(*parsed), parsed->dump());
  }
}

// Runs a newly created profile and a copy with more members set through the list writer, then
// through the description of the same view.
TEST(ContractGolden, TheAgentProfileListWritersOutputReadsBackThroughTheViewsDescription) {
  auto profile = domain::AgentProfile::create(*core::Uuid::parse("0190c4f2-5a3b-7c1d-8e9f-000000000001"), "Scout",
                                              domain::AgentEngine::Codex, "Reads \"the\" logs.\n", 1'718'000'000'000);
  // The result is dereferenced below, so a refused creation must end the test here.
  ASSERT_TRUE(profile.has_value());
  // This is a copy; the original stays as create() returned it and serves as the plain case.
  domain::AgentProfile busy = *profile;
  busy.places = {"/home/ann/work/api"};
  busy.avatar = domain::AgentAvatarChoice{domain::AgentAvatarForm::Hex, 3, domain::AgentAvatarEyes::Dot};
  busy.default_mode = domain::ChatRunMode::ReadOnly;
  // The budget, mode, avatar, places and options are set on this copy alone, so the two passes
  // differ in exactly these members.
  busy.memory_budget = 4'000;
  busy.default_provider_options = {{"reasoningEffort", std::string("low")}};
  // The braced list copies both profiles and lives until the loop ends, so the reference stays
  // valid.
  for (const domain::AgentProfile& each : {*profile, busy}) {
    // The profile first becomes a view and then text; only that text reaches the description,
    // which must give back the same members and values.
    const std::string written = agent_commands::write_agent_profile_view(agent_commands::AgentProfileView::from(each));
    auto parsed = core::parse_json(written);
    ASSERT_TRUE(parsed.has_value()) << written;
    EXPECT_EQ(round_trip<agent_commands::AgentProfileView>(*parsed), parsed->dump());
  }
}

}  // namespace
}  // namespace vz::app
