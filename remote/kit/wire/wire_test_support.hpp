/*
 * The builders take no arguments and read no clock, so a test that encodes one of their records
 * has constant input to hold against a stored file through expect_golden. They nest: the snapshot
 * takes its agent, thread, approval, routine, pane and workspace from the other builders, and the
 * thread takes its chat item the same way. Ids agree across the records, so "agent-1" or "ws-1"
 * means the same thing wherever it appears. Changing a value here changes the written text of the
 * records that contain it too.
 */
#pragma once

// Sample records of the companion link's wire, every member filled, and the
// golden-file check of their written bytes.

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "remote/kit/wire/core_records.hpp"
#include "remote/kit/wire/events.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::remote::kit::wire::testing {

// The text mixes a newline, quotes, a non-ASCII letter, a tab and the control character 0x01,
// which a JSON writer must each handle correctly. Designated initialisers have to follow the order
// in which the members are declared, here and in the builders below.
inline RemoteChatItem full_item() {
  return {.id = "item-1",
          .kind = RemoteChatItemKind::Command,
          .text = "ls -la\n\"é\"\t\x01",
          .title = "Run ls",
          .detail = "in /tmp",
          .tool_name = "shell",
          .status = ChatItemStatus::Completed,
          .streaming = false,
          .exit_code = -1,
          .created_at = 1'700'000'001};
}

inline RemoteAgent full_agent() {
  return {.id = "agent-1",
          .name = "Ada",
          .role = "Reviewer",
          .provider = "claude-code",
          .model = "opus",
          .avatar = "owl",
          .activity = RemoteSessionActivity::NeedsInput,
          .running_threads = 2,
          .workspace_id = "ws-1",
          .instructions = "Be brief.",
          .enabled = true,
          .skills = std::vector<std::string>{"review", "tests"},
          .memory = "Prefers tabs."};
}

// item_count is 17 while items holds one entry, so writing the list's length in its place would
// show up as 1.
inline RemoteThread full_thread() {
  return {.id = "thread-1",
          .agent_id = "agent-1",
          .workspace_id = "ws-1",
          .source = "routine",
          .provider = "codex",
          .mode = RemoteRunMode::ReadOnly,
          .model = "gpt",
          .title = "Fix the build",
          .status = RemoteThreadStatus::Waiting,
          .usage = {.input_tokens = 1200, .output_tokens = 340, .cost_micro_usd = 0},
          .routine_id = "routine-1",
          .items = {full_item()},
          .item_count = 17,
          .created_at = 1'700'000'000,
          .updated_at = 1'700'000'100};
}

// The expiry lies 1,800 after the opening, half an hour when counted in seconds.
inline RemoteApproval full_approval() {
  return {.id = "approval-1",
          .thread_id = "thread-1",
          .tool_name = "Bash",
          .title = "Run a command",
          .detail = "rm -rf build",
          .risk = RemoteApprovalRisk::Command,
          .impact = "Deletes the build folder.",
          .nonce = "nonce-1",
          .opened_at = 1'700'000'000,
          .expires_at = 1'700'001'800};
}

// Exit code 0 is a real value beside Exited; a writer that took zero for "nothing to write" would
// lose it.
inline RemotePane full_pane() {
  return {.id = "pane-1",
          .ref = 3,
          .workspace_id = "ws-1",
          .tab_id = "tab-1",
          .thread_id = "thread-1",
          .kind = RemotePaneKind::Files,
          .agent = "agent-1",
          .title = "Files",
          .activity = RemoteSessionActivity::Exited,
          .exit_code = 0};
}

// The two run times are 86,400 apart, one day in seconds, in keeping with the daily cadence.
// "thread-0" is deliberately distinct from the id full_thread gives.
inline RemoteRoutine full_routine() {
  return {.id = "routine-1",
          .agent_id = "agent-1",
          .name = "Morning",
          .prompt = "Summarise the night.",
          .cadence = "daily 08:00",
          .enabled = true,
          .next_run_at = 1'700'050'000,
          .last_run_at = 1'699'963'600,
          .last_thread_id = "thread-0"};
}

inline RemoteWorkspace full_workspace() {
  return {.id = "ws-1",
          .name = "velmora",
          .path = "/home/ada/velmora",
          .kind = "local",
          .available = true,
          .is_worktree = false,
          .branch = "main"};
}

// The times are ordered: generated 100 after the thread's last update, approvals armed for 300
// more.
inline Snapshot full_snapshot() {
  return {.mac_name = "Ada's workstation",
          .app_version = "1.4.0",
          .agents = {full_agent()},
          .threads = {full_thread()},
          .approvals = {full_approval()},
          .routines = {full_routine()},
          .panes = {full_pane()},
          .generated_at = 1'700'000'200,
          .workspaces = {full_workspace()},
          .capabilities = {"files", "git"},
          .approvals_armed_until = 1'700'000'500};
}

// `actual` against tests/fixtures/remote/<name>. With VZ_WRITE_GOLDEN set,
// the file is written instead (after a deliberate change of the wire).
inline void expect_golden(std::string_view name, const std::string& actual) {
  const std::string relative = "remote/" + std::string(name);
  // Only the variable's presence counts: set to "0" or to nothing, it still selects writing, and
  // the test then compares nothing.
  if (std::getenv("VZ_WRITE_GOLDEN") != nullptr) {
    // Binary mode keeps the bytes as they are, and the temporary stream closes at the end of this
    // statement.
    std::ofstream(std::string(VZ_SOURCE_FIXTURES) + "/" + relative, std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(actual, vz::testing::read_file(vz::testing::fixture_path(relative))) << name;
}

}  // namespace vz::remote::kit::wire::testing
