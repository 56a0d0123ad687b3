#pragma once

// The services of a test whose routine chats run `program` as their Codex
// engine: the modules the setup step builds, with the chat service built
// again over the real provider process backend (on the state's child
// reaper), the module's own follow-ups and the Agents' minds, and the
// routine service over that chat service in UTC, with its scheduler built
// stopped (the test starts it when it wants passes). Header-only; tests
// only.

#include <expected>
#include <filesystem>
#include <memory>
#include <utility>

#include "agents/process/provider_spawn.hpp"
#include "agents/runtime/agent_runtime_module.hpp"
#include "app/app_modules.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/test_services.hpp"
#include "chat/commands/chat_module.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/routine/cadence_schedule.hpp"
#include "routines/commands/routines_module.hpp"
#include "routines/routine_scheduler.hpp"
#include "routines/routine_service.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/worktrees/worktree_lanes.hpp"

namespace vz::app::testing {

inline std::shared_ptr<AppModules> publish_routine_chat_services(AppState& state,
                                                                 persistence::PersistenceService database,
                                                                 const std::filesystem::path& folder,
                                                                 const std::filesystem::path& program) {
  namespace fs = std::filesystem;
  return publish_test_services(state, std::move(database), folder, [&](AppModules& built) {
    const vz::agents::ProviderExecutable executable{.engine = domain::AgentEngine::Codex,
                                                    .canonical_path = fs::canonical(program),
                                                    .launch_path = std::nullopt,
                                                    .search_path = std::nullopt};
    auto backend = std::make_shared<vz::agents::NativeProviderProcessBackend>(
        [executable](domain::AgentEngine)
            -> boost::asio::awaitable<std::expected<vz::agents::ProviderExecutable, vz::agents::ProviderProcessError>> {
          co_return executable;
        },
        vz::agents::ProviderProcessContext{state.child_reaper().handle()}, state.blocking_pool());
    built.chat->chat = std::make_shared<vz::chat::ChatService>(
        vz::chat::ChatService::Options{.persistence = built.persistence,
                                       .clock = state.shared_clock(),
                                       .provider_backend = std::move(backend),
                                       .follow_ups = built.chat->turn_follow_ups,
                                       .grant_fence = built.terminals->manual_worktrees->grant_fence()});
    built.chat->chat->with_agent_minds(built.agent_runtime->agent_minds);
    auto routine_clock = std::make_shared<domain::CoreRoutineClock>(*state.shared_clock());
    built.routines->routines = std::make_shared<vz::routines::RoutineService>(vz::routines::RoutineServiceParts{
        .persistence = built.persistence,
        .calendar = std::make_shared<domain::ZonedRoutineCalendar>(domain::ZonedRoutineCalendar::for_zone("UTC")),
        .clock = routine_clock,
        .home_folder = built.folders.home,
        .chat_runtime = built.chat->chat,
        .app_data = built.folders.app_data,
        .grant_fence = built.terminals->manual_worktrees->grant_fence(),
    });
    built.routines->scheduler = std::make_shared<vz::routines::RoutineScheduler>(
        vz::routines::RoutineScheduler::Parts{.service = built.routines->routines,
                                              .routine_clock = std::move(routine_clock),
                                              .clock = state.shared_clock(),
                                              .executor = state.runtime().executor()});
  });
}

}  // namespace vz::app::testing
