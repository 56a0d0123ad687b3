#pragma once

// The points where account-bound work attaches to every engine program
// this application starts (chat turns, protocol sessions, title jobs,
// reflection passes, the runs of a Claude Code sign-in, Codex app-servers
// and agent terminals): a lease on the provider account the program runs
// under, taken before it starts and held until it has ended, and a reading
// of its usage: of the standard output lines its owner hands to the
// program's reader (`ProgramOutputWatch`), and once it has ended. Each
// launch opens a `ProgramLife` through the one `ProgramAttachments` of the
// process and ends it when its program has ended; provider accounts and
// usage meters implement the attachments, each layer over the next;
// `NoProgramAttachments` lets every program start, holds nothing and reads
// nothing.
//
// A chat turn's launch is first placed (`attach_launch`): pointed at the
// program home of the provider account its chat resolves to, and attached
// under that account. Agent terminals ask for their pane's account
// (`terminal_account`) before they build their launch. The owners of a
// program's life attach it in one way only (program_attach.hpp).
//
// Any task of the runtime. A life dropped without `ended` releases what it
// holds and reads nothing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agents/process/provider_process_error.hpp"
#include "domain/agent/agent_engine.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents {

// A sign-in's run attaches to the account it signs in, connected or not.
// A Codex app-server (a Codex sign-in, a reading of a Codex plan's usage)
// runs in the home its launch names and attaches under no account.
enum class ProgramPurpose : std::uint8_t {
  ChatTurn,
  ProtocolSession,
  Title,
  Reflection,
  ClaudeSignIn,
  AgentTerminal,
  CodexAppServer
};

// One program about to start.
struct ProgramStart {
  ProgramPurpose purpose = ProgramPurpose::ChatTurn;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  core::Uuid id;  // the run, session, job, pass or terminal it serves
  // The provider account it runs under; none: its own configuration.
  std::optional<core::Uuid> account = {};
  // The chat a chat turn runs for; nil for any other program.
  core::Uuid chat = {};
};

// What reads a program's standard output as its owner hands the lines out
// to the program's reader, on the reader's task. Lines the owner drops
// itself (what is left once the reader let go) are not shown.
class ProgramOutputWatch {
 public:
  virtual ~ProgramOutputWatch() = default;
  virtual void line(std::string_view text) = 0;
};

// What one program holds while it runs.
class ProgramHold {
 public:
  virtual ~ProgramHold() = default;
  // What reads the program's standard output; none by default. A hold
  // that holds another life shows the lines to that life's watch too.
  // Asked before the program's output is handed out; the watch
  // outlives the hold when the reader still reads after `ended`.
  virtual std::shared_ptr<ProgramOutputWatch> output_watch() { return nullptr; }
  // The program has ended (its exit code when it left one): its usage is
  // read and what it held is released.
  virtual void ended(std::optional<std::int32_t> exit_code) = 0;
};

// A program's hold as a value: `ended` reads it once; a move leaves the
// source empty.
class ProgramLife {
 public:
  ProgramLife() = default;
  explicit ProgramLife(std::unique_ptr<ProgramHold> hold) : hold_(std::move(hold)) {}
  ProgramLife(ProgramLife&&) noexcept = default;
  ProgramLife& operator=(ProgramLife&&) noexcept = default;

  void ended(std::optional<std::int32_t> exit_code) {
    if (auto hold = std::move(hold_)) hold->ended(exit_code);
  }
  // Its hold's watch; none once it has ended, or when it holds nothing.
  std::shared_ptr<ProgramOutputWatch> output_watch() const { return hold_ ? hold_->output_watch() : nullptr; }

 private:
  std::unique_ptr<ProgramHold> hold_;
};

// A provider account and the program home its programs run in.
struct ProgramAccount {
  core::Uuid account;
  std::filesystem::path home;
  friend bool operator==(const ProgramAccount&, const ProgramAccount&) = default;
};

class ProviderProcessLaunch;
// A launch placed under its account (placed_launch.hpp).
struct PlacedLaunch;

class ProgramAttachments {
 public:
  virtual ~ProgramAttachments() = default;
  // The life of the program about to start, or why it may not start.
  virtual boost::asio::awaitable<std::expected<ProgramLife, ProviderProcessError>> attach(ProgramStart start) = 0;
  // The launch placed under the account it resolves to and attached; by
  // default as it is, attached under `start.account`.
  virtual boost::asio::awaitable<std::expected<PlacedLaunch, ProviderProcessError>> attach_launch(
      ProviderProcessLaunch launch, ProgramStart start);
  // The account an agent terminal of `engine` runs under, for the session
  // "terminal:" + `id`; `apply_defaults` for a new start, not for one that
  // reattaches. None by default, and whenever it cannot be resolved.
  virtual boost::asio::awaitable<std::optional<ProgramAccount>> terminal_account(domain::AgentEngine engine,
                                                                                 core::Uuid id, bool apply_defaults);
};

class NoProgramAttachments final : public ProgramAttachments {
 public:
  boost::asio::awaitable<std::expected<ProgramLife, ProviderProcessError>> attach(ProgramStart start) override;
};

// The attachments of a backend or manager that was given none: stateless.
ProgramAttachments& no_program_attachments();

}  // namespace vz::agents
