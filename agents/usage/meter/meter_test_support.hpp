#pragma once

// The usage meter tests' fake Codex app-server: tests/fixtures/fake_engines/
// codex_app_server.py found as "codex" on a search path of its own under a
// test's folder, started through the real provider process backend.
// Tests only.

#include <filesystem>
#include <memory>

#include "agents/process/provider_spawn.hpp"
#include "agents/provider_accounts/fake_claude_support.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/process/child_reaper.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents::meter::testing {

// `data` holds the search path; `control` steers the app-server and
// records its starts.
inline std::shared_ptr<NativeProviderProcessBackend> fake_codex_backend(const std::filesystem::path& data,
                                                                       const std::filesystem::path& control,
                                                                       pty::ReaperHandle reaper,
                                                                       core::BlockingPool& blocking) {
  provider_accounts::testing::write_fake_program(
      data / "path", "codex", vz::testing::fixture_path("fake_engines/codex_app_server.py"), control);
  return std::make_shared<NativeProviderProcessBackend>(
      provider_accounts::testing::program_on_path(data / "path", domain::AgentEngine::Codex, "codex"),
      ProviderProcessContext{std::move(reaper)}, blocking);
}

}  // namespace vz::agents::meter::testing
