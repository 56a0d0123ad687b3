#pragma once

// One run of the desktop side for tests that need the real terminal host:
// the program's state, its services as start-up builds them and its
// dispatcher, over folders of a test (home, data, shell, and bin with the
// terminal host program beside a pretend executable) that outlive it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/pty_host/pty_test_support.hpp"
#include "terminals/commands/terminal_host_module.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/terminal_host/host_gate.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::testing {

// One run of the desktop side: its state, services and dispatcher, over a
// database file and a terminal host folder that outlive it.
struct DesktopSide {
  explicit DesktopSide(const std::filesystem::path& dir) {
    auto database = persistence::PersistenceService::open(dir / "data" / "main.sqlite3", state.blocking_pool());
    EXPECT_TRUE(database.has_value());
    auto built = build_app_modules(state, std::move(*database),
                                   {.home = std::filesystem::canonical(dir / "home"),
                                    .app_data = std::filesystem::canonical(dir / "data"),
                                    .chat = std::filesystem::canonical(dir / "data"),
                                    .browser_profile = {},
                                    .agent_drafts = {}},
                                   {.codex_home = std::nullopt,
                                    .claude_config_dir = std::nullopt,
                                    .shell_app_data = std::filesystem::canonical(dir / "shell"),
                                    .executable = dir / "bin" / "velmora-zenth-desktop",
                                    .app_version = "1.2.3",
                                    .terminal_host_unavailable = {}});
    EXPECT_TRUE(built.has_value());
    services = *built;
    publish_modules(state, services);
    // The start-up task marks the gate ready from the stored preferences.
    pty::testing::block_on(state.runtime().executor(), services->terminal_host->host_gate->enabled());
  }

  shell::CommandReply call(std::string command, core::Json request, std::string label = "main") {
    auto answer = std::make_shared<std::promise<shell::CommandReply>>();
    auto future = answer->get_future();
    EXPECT_TRUE(dispatcher.handle(
        {std::move(command), core::Json{{"request", std::move(request)}}.dump(), std::move(label), nullptr},
        [answer](shell::CommandReply reply) { answer->set_value(std::move(reply)); }));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  }

  // A shell the terminal manager starts for a workspace pane, held by the
  // terminal host when the gate lets it.
  core::Uuid start_shell(const domain::TerminalOwner& owner, std::string script, bool& persistent) {
    auto manager = *services->terminals->terminal_manager;
    auto started =
        pty::testing::block_on(state.runtime().executor(),
                               [](terminals::TerminalManager m, domain::TerminalOwner o,
                                  std::string s) -> boost::asio::awaitable<std::optional<std::pair<core::Uuid, bool>>> {
                                 const core::Uuid id = core::Uuid::v4();
                                 // Named first: g++ 12 may destroy temporaries of a co_await twice.
                                 auto spawning = m.spawn_shell(pty::testing::shell_launch(std::move(s)), o, id);
                                 auto spawned = co_await std::move(spawning);
                                 if (!spawned) co_return std::nullopt;
                                 terminals::AdmitArguments arguments{.session = spawned->session,
                                                                     .session_id = id,
                                                                     .owner = o,
                                                                     .wsl_distribution = std::nullopt,
                                                                     .startup_input = std::nullopt,
                                                                     .replay = std::nullopt,
                                                                     .size = {80, 24},
                                                                     .persistent = spawned->persistent};
                                 auto admitting = m.admit(std::move(arguments));
                                 auto admitted = co_await std::move(admitting);
                                 if (!admitted) co_return std::nullopt;
                                 co_return std::pair{id, spawned->persistent};
                               }(manager, owner, std::move(script)));
    EXPECT_TRUE(started.has_value());
    persistent = started ? started->second : false;
    return started ? started->first : core::Uuid{};
  }

  // Reads the terminal's output as the page does until `done` holds;
  // `replayed` gets the bytes the answers marked as a replay.
  std::string read_until(core::Uuid session, const domain::TerminalOwner& owner,
                         const std::function<bool(std::string_view)>& done, std::string* replayed = nullptr) {
    std::string text;
    for (int i = 0; i < 200 && !done(text); ++i) {
      auto reply = call("read_terminal_output",
                        core::Json{{"sessionId", session.to_string()}, {"owner", domain::to_json(owner)}});
      EXPECT_TRUE(reply.has_value());
      if (!reply || (*reply)["kind"] == "exited") break;
      if ((*reply)["kind"] != "output") continue;
      const std::string bytes = core::to_string(*core::base64_decode((*reply)["bytesBase64"].get<std::string>()));
      if (replayed != nullptr && reply->contains("replay") && (*reply)["replay"] == true) {
        *replayed += bytes;
      } else {
        text += bytes;
      }
    }
    return text;
  }

  AppState state;
  commands::Dispatcher dispatcher{state};
  std::shared_ptr<AppModules> services;
};

}  // namespace vz::app::testing
