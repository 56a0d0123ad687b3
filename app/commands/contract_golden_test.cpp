// Replies kept as files in tests/fixtures/contract/<record>.json, each named
// after the record that describes it, are read by the C++ description here
// and by the front end's generated check in
// web/app/src/bridge/contract_golden.test.ts: the two ends of the contract
// must both take them, unchanged.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "agents/commands/agent_deletion_commands.hpp"
#include "agents/commands/agent_resume_commands.hpp"
#include "app/bootstrap_command.hpp"
#include "app/telemetry/preferences.hpp"
#include "domain/chat/chat_live_run.hpp"
#include "domain/shell/workspace_summary.hpp"
#include "libs/core/described.hpp"
#include "persistence/command_history_service.hpp"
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
  const auto& description = describe(std::type_identity<T>{});
  auto read = description.read(golden, "$");
  if (!read) return "unreadable: " + read.error().to_string();
  auto written = description.write(*read);
  if (!written) return "unwritable: " + written.error().to_string();
  return written->dump();
}

using RoundTrip = std::string (*)(const core::Json&);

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
      {"AgentDeletion", &round_trip<agent_commands::AgentDeletionView>},
      {"BootstrapReply", &round_trip<BootstrapReply>},
      {"TerminalHostStatusView", &round_trip<terminals::TerminalHostStatusView>},
      {"LaunchWorkspaceTerminalsReply", &round_trip<terminals::LaunchWorkspaceTerminalsReply>},
      {"WorkspaceLayoutReply", &round_trip<terminals::WorkspaceLayoutReply>},
      {"LiveChatRun", &round_trip<domain::LiveChatRun>},
  };
  return records;
}

TEST(ContractGolden, EveryGoldenReplyReadsAndWritesBackUnchanged) {
  const fs::path folder = vz::testing::fixture_path("contract");
  std::size_t seen = 0;
  for (const auto& file : fs::directory_iterator(folder)) {
    if (file.path().extension() != ".json") continue;
    const std::string name = file.path().stem().string();
    const auto record = golden_records().find(name);
    ASSERT_NE(record, golden_records().end()) << name << " has no C++ record in golden_records()";
    std::ifstream in(file.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    auto golden = core::parse_json(text);
    ASSERT_TRUE(golden) << name;
    EXPECT_EQ(record->second(*golden), golden->dump()) << name;
    ++seen;
  }
  EXPECT_EQ(seen, golden_records().size()) << "a record of golden_records() has no file";
}

}  // namespace
}  // namespace vz::app
