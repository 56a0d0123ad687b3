#pragma once

// The services the setup step builds, for tests: over a database the test
// opened, with the home and data folders as children of the test's private
// folder, published on the application state. Header-only; tests only.

#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include "app/app_modules.hpp"
#include "app/state/app_state.hpp"

namespace vz::app::testing {

// The published services, or null when they could not be built. `adjust`
// changes them before they are published (their members become the states
// command bodies take, once). Their desktop portal is on a bus that is not
// there, so the notifications' listener fails at once and then waits on
// the test's clock, whatever the session bus of the test run is doing: a
// busy one held its connect until its time limit on that clock, a wait
// that a test moving the clock took for its own.
inline std::shared_ptr<AppModules> publish_test_services(AppState& state, persistence::PersistenceService database,
                                                         const std::filesystem::path& folder,
                                                         const std::function<void(AppModules&)>& adjust = {}) {
  for (const char* name : {"home", "data", "data/chat"}) std::filesystem::create_directories(folder / name);
  ServiceEnvironment environment;
  environment.portal_bus = "unix:path=" + (folder / "no-bus").string();
  auto built = build_app_modules(state, std::move(database),
                                 {.home = std::filesystem::canonical(folder / "home"),
                                  .app_data = std::filesystem::canonical(folder / "data"),
                                  .chat = std::filesystem::canonical(folder / "data" / "chat"),
                                  .browser_profile = {},
                                  .agent_drafts = {}},
                                 std::move(environment));
  if (!built) return nullptr;
  if (adjust) adjust(**built);
  publish_modules(state, *built);
  return *built;
}

}  // namespace vz::app::testing
