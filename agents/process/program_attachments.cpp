#include "agents/process/program_attachments.hpp"

#include "agents/process/placed_launch.hpp"

namespace vz::agents {

boost::asio::awaitable<std::expected<ProgramLife, ProviderProcessError>> NoProgramAttachments::attach(ProgramStart) {
  co_return ProgramLife();
}

boost::asio::awaitable<std::expected<PlacedLaunch, ProviderProcessError>> ProgramAttachments::attach_launch(
    ProviderProcessLaunch launch, ProgramStart start) {
  const std::optional<core::Uuid> account = start.account;
  auto attaching = attach(std::move(start));
  auto attached = co_await std::move(attaching);
  if (!attached) co_return std::unexpected(attached.error());
  co_return PlacedLaunch{.launch = std::move(launch), .life = std::move(*attached), .account = account};
}

boost::asio::awaitable<std::optional<ProgramAccount>> ProgramAttachments::terminal_account(domain::AgentEngine, core::Uuid,
                                                                                           bool) {
  co_return std::nullopt;
}

ProgramAttachments& no_program_attachments() {
  static NoProgramAttachments none;
  return none;
}

}  // namespace vz::agents
