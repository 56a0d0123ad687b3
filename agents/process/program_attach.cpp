#include "agents/process/program_attach.hpp"

#include <utility>

#include "agents/process/placed_launch.hpp"

namespace vz::agents {

boost::asio::awaitable<std::expected<AttachedProgram, ProviderProcessError>> attach_program(
    std::shared_ptr<ProgramAttachments> attachments, ProgramStart start, std::optional<ProviderProcessLaunch> placing) {
  if (placing) {
    auto placing_launch = attachments->attach_launch(std::move(*placing), std::move(start));
    std::expected<PlacedLaunch, ProviderProcessError> placed = co_await std::move(placing_launch);
    if (!placed) co_return std::unexpected(placed.error());
    co_return AttachedProgram{
        .life = std::move(placed->life), .account = placed->account, .launch = std::move(placed->launch)};
  }
  const std::optional<core::Uuid> account = start.account;
  auto attaching = attachments->attach(std::move(start));
  std::expected<ProgramLife, ProviderProcessError> life = co_await std::move(attaching);
  if (!life) co_return std::unexpected(life.error());
  co_return AttachedProgram{.life = std::move(*life), .account = account, .launch = std::nullopt};
}

}  // namespace vz::agents
