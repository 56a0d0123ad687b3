#include "agents/process/terminal_program.hpp"

namespace vz::agents {

boost::asio::awaitable<std::expected<ProgramLife, ProviderProcessError>> adopt(
    std::shared_ptr<ProgramAttachments> attachments, ProgramStart start) {
  auto attaching = attachments->attach(std::move(start));
  co_return co_await std::move(attaching);
}

}  // namespace vz::agents
