/*
 * Builds one fixed set of wire messages, so that tests which encode, decode or compare them start
 * from the same values. Small builders make the ids, launch, create arguments and snapshot, and
 * the two list functions wrap these into named client and host messages. Nothing is shared between
 * calls: each call returns fresh objects, which a test may change freely. A changed value in a
 * small builder reaches every list entry built on it, and so the text expected under each of those
 * names.
 */
#pragma once

// Sample protocol values shared by the terminal host tests: one of every
// message, each under the name of its golden fixture line.

#include <string>
#include <utility>
#include <vector>

#include "libs/pty_host/protocol/host_messages.hpp"

namespace vz::pty::testing {

// The parse result is dereferenced unchecked, so the literal has to stay a valid UUID. Lower case
// with hyphens is also the one form that read_write_request accepts.
inline core::Uuid sample_id() { return *core::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"); }
inline core::Uuid other_id() { return *core::Uuid::parse("0190c4f2-5a3b-7c1d-8e9f-000000000001"); }

inline TerminalLaunch sample_launch() {
  TerminalLaunch launch;
  launch.executable = "/bin/sh";
  // The empty second argument shows whether an empty string survives as an element instead of
  // being dropped; the variable with an empty value below does the same for the environment.
  launch.arguments = {"-l", ""};
  launch.working_directory = "/home/ada/project";
  launch.environment = {{"TERM", "xterm-256color"}, {"EMPTY", ""}};
  launch.columns = 120;
  launch.rows = 40;
  return launch;
}

inline CreateArgs sample_create() {
  CreateArgs args;
  args.session_id = sample_id();
  args.owner_tag = "{\"v\":1}";
  args.launch = sample_launch();
  return args;
}

inline Snapshot sample_snapshot() {
  Snapshot snapshot;
  snapshot.session_id = sample_id();
  snapshot.seq = 42;
  snapshot.cols = 120;
  snapshot.rows = 40;
  snapshot.cwd = "/home/ada";
  snapshot.alive = false;
  // A negative exit code with no signal name; the exited event in host_samples has the reverse, a
  // signal and no code.
  snapshot.exit = TerminalExitStatus{-1, std::nullopt};
  snapshot.owner_tag = "tag";
  snapshot.handed_back = true;
  // Six bytes: escape, "[2J" and "hi". The hex escape ends at the bracket because that is no hex
  // digit.
  snapshot.screen = core::to_bytes("\x1b[2Jhi");
  snapshot.raw = core::to_bytes("raw!");
  return snapshot;
}

inline std::vector<std::pair<std::string, ClientMessage>> client_samples() {
  CreateArgs with_fallback = sample_create();
  // The fallback has to be assigned before its executable is changed through the arrow. Only the
  // executable then differs from the main launch.
  with_fallback.fallback = sample_launch();
  with_fallback.fallback->executable = "/bin/bash";
  // 64 digits, the length of 32 random bytes in hex and within the limits of 32 to 128.
  with_fallback.hook_secret = std::string(64, 'a');
  const auto request = [](std::uint64_t id, Call call) { return ClientMessage{Request{id, std::move(call)}}; };
  // Every call op appears at least once; create, write and detach appear twice to cover their
  // optional parts. Ids run from 1 to 16, except that hook_reply takes the largest 64-bit value,
  // whose 20 digits exactly fill the buffer in append_id. In request_write the three bytes "ls\r"
  // become "bHMN" in base64, while request_write_startup carries empty data.
  return {
      {"hello_control",
       ClientMessage{Hello{1, 1, std::string(64, 'f'), Role::Control, std::nullopt, {"handback_exit"}}}},
      {"hello_stream", ClientMessage{Hello{1, 1, "00ff", Role::Stream, 7, {"handback_exit", "hook_relay"}}}},
      {"request_create", request(1, Call{CreateCall{sample_create()}})},
      {"request_create_fallback", request(2, Call{CreateCall{with_fallback}})},
      {"request_attach", request(3, Call{AttachCall{AttachArgs{sample_id(), true}}})},
      {"request_write", request(4, Call{WriteCall{WriteArgs{sample_id(), core::to_bytes("ls\r"), false}}})},
      {"request_write_startup", request(5, Call{WriteCall{WriteArgs{sample_id(), {}, true}}})},
      {"request_resize", request(6, Call{ResizeCall{ResizeArgs{sample_id(), 65535, 1}}})},
      {"request_kill", request(7, Call{KillCall{SessionRef{sample_id()}}})},
      {"request_kill_all", request(8, Call{KillAllCall{}})},
      {"request_list", request(9, Call{ListCall{}})},
      {"request_get_snapshot", request(10, Call{GetSnapshotCall{SnapshotArgs{sample_id(), false}}})},
      {"request_status", request(11, Call{StatusCall{}})},
      {"request_detach_one", request(12, Call{DetachCall{DetachArgs{sample_id()}}})},
      {"request_detach_all", request(13, Call{DetachCall{DetachArgs{}}})},
      {"request_shutdown_if_idle", request(14, Call{ShutdownIfIdleCall{}})},
      {"request_set_persistence", request(15, Call{SetPersistenceCall{PersistenceArgs{false}}})},
      {"request_hook_reply",
       request(18446744073709551615ull,
               Call{HookReplyCall{HookReplyArgs{3, core::to_bytes("HTTP/1.1 204 No Content\r\n\r\n")}}})},
      {"request_take_retained_hooks", request(16, Call{TakeRetainedHooksCall{SessionRef{sample_id()}}})},
  };
}

inline std::vector<std::pair<std::string, HostMessage>> host_samples() {
  const auto response = [](std::uint64_t id, Outcome outcome) { return HostMessage{Response{id, std::move(outcome)}}; };
  // Copies the full snapshot and then clears its optional members, so both the present and the
  // absent form are covered. Alive turns true because the exit status is gone.
  Snapshot without_raw = sample_snapshot();
  without_raw.raw.reset();
  without_raw.cwd.reset();
  without_raw.exit.reset();
  without_raw.alive = true;
  SessionInfo info{sample_id(), "tag", true, std::nullopt, 80, 24, "/srv", 9, false, 4294967295u};
  // Exit code 0 is a present status, unlike the missing one in the entry above.
  SessionInfo ended{other_id(), "", false, TerminalExitStatus{0, std::nullopt}, 1, 1, std::nullopt, 0, true, 0};
  HostStatus status{4242, 1718000000000, "0.1.0", 1, 1, 3, 2, 1, 40123, true, "5f0c0a1e-6b2d-4c1e-9d3a-7e8f9a0b1c2d"};
  HostStatus no_relay = status;
  no_relay.hook_port.reset();
  no_relay.persistence = false;
  // Covers every reply kind and every event name. Both a Reply and a std::unexpected convert to
  // the Outcome that the lambda takes, so successes and errors share one helper.
  return {
      {"hello_ok", HostMessage{HelloOk{1, 1, 7, 4242, 40123, {"handback_exit", "hook_relay"}}}},
      {"hello_ok_no_relay", HostMessage{HelloOk{1, 1, 8, 1, std::nullopt, {"handback_exit"}}}},
      {"response_ack", response(1, Reply{AckReply{}})},
      {"response_created", response(2, Reply{CreatedReply{Created{sample_id(), 0, 120, 40}}})},
      {"response_attached", response(3, Reply{AttachedReply{sample_snapshot()}})},
      {"response_snapshot", response(4, Reply{SnapshotReply{without_raw}})},
      {"response_sessions", response(5, Reply{SessionsReply{{info, ended}}})},
      {"response_sessions_empty", response(6, Reply{SessionsReply{}})},
      {"response_status", response(7, Reply{StatusReply{status}})},
      {"response_status_no_relay", response(8, Reply{StatusReply{no_relay}})},
      {"response_shutting_down", response(9, Reply{ShuttingDownReply{true}})},
      {"response_retained_hooks",
       response(10, Reply{RetainedHooksReply{{RetainedHook{RetainedHookKind::StatusLine, 17, core::to_bytes("POST /s")},
                                              RetainedHook{RetainedHookKind::Stop, 0, {}}}}})},
      {"response_err", response(11, std::unexpected(HostError::no_such_session()))},
      {"response_err_limit", response(12, std::unexpected(HostError::reply_exceeds_frame_limit()))},
      {"event_exited", HostMessage{Event{ExitedEvent{sample_id(), 0, TerminalExitStatus{std::nullopt, "SIGKILL"}}}}},
      {"event_resync", HostMessage{Event{ResyncEvent{sample_id()}}}},
      {"event_handed_back", HostMessage{Event{HandedBackEvent{sample_id(), TerminalExitStatus{2, std::nullopt}}}}},
      {"event_handed_back_unknown", HostMessage{Event{HandedBackEvent{sample_id(), std::nullopt}}}},
      {"event_hook_request", HostMessage{Event{HookRequestEvent{5, core::to_bytes("POST /t/x HTTP/1.1\r\n\r\n{}")}}}},
  };
}

}  // namespace vz::pty::testing
