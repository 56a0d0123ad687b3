#pragma once

// The lifecycle module, near the end of the composition root's table: the
// restore summary of how the last run ended (restore_summary.hpp), loaded
// once in the background at start-up and handed to the resume prompt of the
// terminals module as the reason it shows; and keep-alive (keep_alive.hpp),
// whose lane starts with the module and which the quit's teardown and the
// exit path shut down; the memory the core gives back once the window
// goes quiet (memory_return.hpp); and the ticket board, read shortly after
// the start and after each change that another program makes to it, so
// that a visit of the board finds it read.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/lifecycle/keep_alive.hpp"
#include "app/lifecycle/restore_summary.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/async/watch.hpp"
#include "libs/core/clock.hpp"
#include "persistence/persistence_service.hpp"
#include "platform/app_module.hpp"

namespace vz::platform {
struct ModuleContext;
}
namespace vz::terminals {
class ResumePromptState;
}
namespace vz::tasks::tickets {
class TicketState;
}

namespace vz::app {

// Long enough for a run's changes to the board to come to an end, and the
// longest the first read waits for the first screen's answer.
inline constexpr std::chrono::seconds kBoardReadAheadDelay{2};

struct LifecycleModule final : platform::AppModule {
  LifecycleModule(boost::asio::any_io_executor executor, persistence::PersistenceService persistence,
                  std::shared_ptr<const core::Clock> clock)
      : tasks(std::make_shared<core::TaskSet>(std::move(executor))),
        persistence(std::move(persistence)),
        clock(std::move(clock)) {}

  std::shared_ptr<const RestoreSummarySource> restore_summary;
  std::shared_ptr<KeepAliveService> keep_alive;
  // Holds "restore.load", "memory.return" and "tickets.read_ahead"; stopped
  // at the last quit stage.
  std::shared_ptr<core::TaskSet> tasks;
  // What the memory's give-back reads and waits on.
  persistence::PersistenceService persistence;
  std::shared_ptr<const core::Clock> clock;

  void register_states(platform::ModuleStates& states) const override {
    states.add(restore_summary);
    states.add(keep_alive);
  }
  boost::asio::awaitable<void> quit_stage(platform::QuitStage stage, core::BlockingPool& blocking) const override;
  // Keep-alive shuts down: its lease is released.
  void quit_last_job() const override {
    if (keep_alive) keep_alive->shutdown();
  }

  // Starts the summary's load and returns at once; logs "restore.reason".
  void load_at_startup();
  // Starts giving memory back whenever the count of the page's calls stands
  // still for a tick (memory_return.hpp).
  void return_memory_when_quiet(std::function<std::uint64_t()> calls);
  // Reads the board on `pool` once the first screen has its answer
  // (`answered`), so as to take no core from it, or kBoardReadAheadDelay
  // from now if that comes first; and again once a new text of its file has
  // stood unchanged as long.
  void read_board_ahead(std::shared_ptr<tasks::tickets::TicketState> tickets, std::shared_ptr<core::BlockingPool> pool,
                        std::shared_ptr<core::Watch<bool>> answered);

  // `resume_prompt` (none: no prompt in this build) takes its reason from
  // the summary.
  static std::shared_ptr<LifecycleModule> build(const platform::ModuleContext& context,
                                                persistence::PersistenceService persistence, std::string app_version,
                                                const std::shared_ptr<terminals::ResumePromptState>& resume_prompt);
};

}  // namespace vz::app
