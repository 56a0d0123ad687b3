#include "agents/runtime/wsl_agent_source.hpp"

#include "agents/launch/wsl_placement.hpp"
#include "platform/terminals/wsl_backend.hpp"

namespace vz::agents {
namespace {

class WslCatalogAgents final : public WslAgentSource {
 public:
  explicit WslCatalogAgents(std::shared_ptr<WslAgentCatalog> catalog) : catalog_(std::move(catalog)) {}

  boost::asio::awaitable<std::optional<std::vector<std::string>>> distributions() override {
    auto listing = catalog_->distributions();
    auto listed = co_await std::move(listing);
    if (!listed || !*listed) co_return std::nullopt;
    co_return **listed;
  }
  boost::asio::awaitable<std::optional<std::vector<domain::AgentEngine>>> agents_in(std::string distribution) override {
    auto reporting = catalog_->report(std::move(distribution));
    auto report = co_await std::move(reporting);
    if (!report || !*report) co_return std::nullopt;
    std::vector<domain::AgentEngine> engines;
    for (const auto& [engine, path] : (*report)->agents) engines.push_back(engine);
    co_return engines;
  }
  boost::asio::awaitable<void> invalidate() override {
    auto forgetting = catalog_->invalidate();
    co_await std::move(forgetting);
  }

 private:
  std::shared_ptr<WslAgentCatalog> catalog_;
};

}  // namespace

std::shared_ptr<WslAgentSource> native_wsl_agent_source() {
  return std::make_shared<WslCatalogAgents>(
      std::make_shared<WslAgentCatalog>(std::make_shared<platform::NativeWslBackend>()));
}

}  // namespace vz::agents
