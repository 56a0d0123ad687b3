#pragma once

// The reply of every terminal start or attach: which session the window
// reads and writes from now on, whether it joined a running terminal, and
// what the start did about the pane's previous session.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::terminals {

enum class FreshStartReason : std::uint8_t {
  NoConversation,
  ProviderNotResumable,
  NoMessages,
  BeforeFirstReply,
  Archived,
  Ssh,
  Wsl,
  NamedAgent,
};

struct TerminalRestoreOutcome {
  enum class Kind : std::uint8_t { Reattached, Resumed, ResumedAtRoot, StartedFresh, NewShell };
  Kind kind = Kind::NewShell;
  FreshStartReason reason = FreshStartReason::NoConversation;  // read for StartedFresh only

  bool operator==(const TerminalRestoreOutcome&) const = default;
};

// The program that runs the terminal: {"backend": "posix", "buildNumber"}.
// This system runs on one platform and knows no build numbers.
struct TerminalBackendInfo {
  std::optional<std::uint32_t> build_number;

  bool operator==(const TerminalBackendInfo&) const = default;
};

struct TerminalStartResult {
  core::Uuid session_id;
  bool attached_to_existing = false;
  std::optional<TerminalRestoreOutcome> restore;
  TerminalBackendInfo host;
  // The name of the shell the pane runs, or hands back to when its agent
  // ends ("bash"), when the start knows it.
  std::optional<std::string> shell = std::nullopt;

  bool operator==(const TerminalStartResult&) const = default;
};

// {"sessionId", "attachedToExisting", "host": {"backend": "posix",
// "buildNumber": null}, "restore"?, "shell"?}; `restore` only when recorded,
// with its `reason` only for a fresh start; `shell` only when known.
VZ_DESCRIBED(TerminalStartResult);
core::Json to_json(const TerminalStartResult& result);

}  // namespace vz::terminals
