#pragma once

// The services of a test whose general chats run `program` as their Codex
// engine: the real provider process backend over the state's child reaper,
// and a chat service whose finished runs leave the sign-in registry.
// Header-only; tests only.

#include <expected>
#include <filesystem>
#include <memory>
#include <utility>

#include "account/account_module.hpp"
#include "account/session/authenticated_resources.hpp"
#include "agents/process/provider_spawn.hpp"
#include "agents/runtime/agent_runtime_module.hpp"
#include "app/app_modules.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/test_services.hpp"
#include "chat/commands/chat_module.hpp"
#include "chat/commands/chat_turn_commands.hpp"
#include "chat/service/chat_service.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/worktrees/worktree_lanes.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::testing {

// A Codex stand-in in `dir`/bin/codex that replays the stream fixture
// codex_stream/turn.jsonl and records its input in `dir`/input.txt.
inline std::filesystem::path write_replaying_codex(const vz::testing::TempDir& dir) {
  const std::string script = "#!/bin/sh\nexec /usr/bin/python3 '" +
                             vz::testing::fixture_path("fake_engines/replay_engine.py").string() + "' '" +
                             (dir / "input.txt").string() + "' replay '" +
                             vz::testing::fixture_path("codex_stream/turn.jsonl").string() + "' 0 -- \"$@\"\n";
  const std::filesystem::path program = dir.write("bin/codex", script);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  return program;
}

// `published` is where the test keeps the services this returns; finished
// runs read the sign-in registry through it.
inline std::shared_ptr<AppModules> publish_chat_engine_services(AppState& state,
                                                                persistence::PersistenceService database,
                                                                const std::filesystem::path& folder,
                                                                const std::filesystem::path& program,
                                                                const std::shared_ptr<AppModules>* published) {
  namespace fs = std::filesystem;
  return publish_test_services(state, std::move(database), folder, [&](AppModules& services) {
    const vz::agents::ProviderExecutable executable{.engine = domain::AgentEngine::Codex,
                                                    .canonical_path = fs::canonical(program),
                                                    .launch_path = std::nullopt,
                                                    .search_path = std::nullopt};
    services.agent_runtime->provider_backend = std::make_shared<vz::agents::NativeProviderProcessBackend>(
        [executable](domain::AgentEngine)
            -> boost::asio::awaitable<std::expected<vz::agents::ProviderExecutable, vz::agents::ProviderProcessError>> {
          co_return executable;
        },
        vz::agents::ProviderProcessContext{state.child_reaper().handle()}, state.blocking_pool());
    services.chat->chat = std::make_shared<vz::chat::ChatService>(vz::chat::ChatService::Options{
        .persistence = services.persistence,
        .clock = state.shared_clock(),
        .attachments = services.chat->chat_attachments,
        .provider_backend = services.agent_runtime->provider_backend,
        .default_working_directory = std::make_shared<const vz::agents::ProviderWorkingDirectory>(
            *vz::agents::ProviderWorkingDirectory::try_from_backend_path(folder / "data" / "chat")),
        .workspace_folder_base = folder / "home",
        .follow_ups = std::make_shared<vz::chat_commands::FinishedRunAccounting>(
            [published]() -> std::shared_ptr<vz::account::AuthenticatedResources> {
              return *published ? (*published)->account->authenticated_resources : nullptr;
            }),
        .grant_fence = services.terminals->manual_worktrees->grant_fence()});
  });
}

}  // namespace vz::app::testing
