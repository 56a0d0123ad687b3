#pragma once

// The usage meter module: the one plan-usage meter hub of the process, with
// its providers, built after the provider accounts and before the agent
// runtime, whose hook service feeds it. Once built, the hub seeds itself
// from its cache in the background; its tasks end at the last quit stage.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "agents/usage/meter/usage_meter_hub.hpp"
#include "platform/app_module.hpp"

namespace vz::platform {
struct ModuleContext;
}
namespace vz::agents::provider_accounts {
class CodexAccounts;
class ClaudeAccounts;
}  // namespace vz::agents::provider_accounts

namespace vz::agents::meter {

struct UsageMeterModule final : platform::AppModule {
  std::shared_ptr<UsageMeterHub> hub;

  struct Options {
    std::optional<persistence::PersistenceService> persistence;
    std::filesystem::path claude_home;
    std::filesystem::path codex_home;
    std::shared_ptr<provider_accounts::CodexAccounts> codex_accounts;
    std::shared_ptr<provider_accounts::ClaudeAccounts> claude_accounts;
    std::shared_ptr<const domain::UsageMeterDisplay> display;
  };

  // The provider process backend pulls start their app-servers through,
  // once the agent runtime has built it; pulls fail until then.
  void set_pull_backend(std::weak_ptr<ProviderProcessBackend> backend) const;

  void register_states(platform::ModuleStates& states) const override { states.add(hub); }
  boost::asio::awaitable<void> quit_stage(platform::QuitStage stage, core::BlockingPool& blocking) const override;

  static std::shared_ptr<UsageMeterModule> build(const platform::ModuleContext& context, Options options);

 private:
  struct BackendSlot {
    std::mutex mutex;
    std::weak_ptr<ProviderProcessBackend> backend;
  };
  std::shared_ptr<core::TaskSet> rpc_ends_;
  std::shared_ptr<BackendSlot> backend_ = std::make_shared<BackendSlot>();
};

}  // namespace vz::agents::meter
