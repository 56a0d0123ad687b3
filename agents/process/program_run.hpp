#pragma once

// The one owner of a piped agent program's life. A `ProgramPlan` says what
// the program is for (purpose, engine, the run it serves, its account) and
// how it starts (its launch description, its start deadline); `run_program`
// attaches it through the backend's attachments (program_attach.hpp: the
// account's lease, the reading of its usage), placing a chat turn's launch
// under its chat's account first, spawns it within the start deadline,
// binds the life to the program (life_bound_process.hpp) and takes its
// output. The `ProgramRun` it answers hands out the output and the input:
// every standard output line the run's receiver hands out is shown to the
// life's watch first (`ProgramHold::output_watch`), while the rest that
// `hold_until_exited` drops is not. The life ends with the program's exit
// (its reader says so) or with an end of its tree that succeeded, and a
// run dropped early ends the program (its process handle ends a program
// still running) and releases the life. A program that runs in a terminal
// has its owner in terminal_program.hpp.
//
// Any task of the runtime.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agents/process/life_bound_process.hpp"
#include "agents/process/program_attachments.hpp"
#include "agents/process/provider_launch.hpp"
#include "agents/process/provider_process.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents {

struct ProgramPlan {
  ProgramStart start;
  ProviderProcessLaunch launch;
  // A chat turn's launch is placed under the account its chat resolves to;
  // any other is attached under `start.account`.
  bool placed = false;
  // Bounds the spawn; none: the spawn takes as long as it takes.
  std::optional<std::chrono::steady_clock::duration> start_deadline = std::nullopt;
  // Shown the program once it has spawned, before its output is taken (a
  // chat turn puts it where a stop or an abandoned start finds it).
  std::function<boost::asio::awaitable<void>(std::shared_ptr<ProviderProcess> program)> on_spawned = {};
  // Where its standard output is read (`take_output_on`), when its reader
  // runs there; none: where the process reads it.
  std::optional<boost::asio::any_io_executor> output_on = std::nullopt;
};

// Why a program did not start: its attachments refused it, its spawn failed
// (with the backend's error), the start deadline passed, or its output
// could not be taken.
struct ProgramStartFailure {
  enum class Stage : std::uint8_t { Attach, Spawn, Deadline, Output };
  Stage stage = Stage::Spawn;
  ProviderProcessError error = ProviderProcessError::OperationFailed;
};

struct ProgramRun {
  std::shared_ptr<LifeBoundProcess> process;
  ProviderOutputReceiver output;
  // The account the program runs under (none: its own configuration).
  std::optional<core::Uuid> account;

  // Its exit was read off the output (its code when it left one).
  void exited(std::optional<std::int32_t> exit_code) const { process->exited(exit_code); }
};

boost::asio::awaitable<std::expected<ProgramRun, ProgramStartFailure>> run_program(
    std::shared_ptr<ProviderProcessBackend> backend, ProgramPlan plan, const core::Clock& clock);

}  // namespace vz::agents
