/*
 * Attaches a program that is already running and hands back only its life, or the attachments' own
 * refusal; no spawn or deadline is involved.
 */
#include "agents/process/terminal_program.hpp"

namespace vz::agents {

boost::asio::awaitable<std::expected<ProgramLife, ProviderProcessError>> adopt(
    std::shared_ptr<ProgramAttachments> attachments, ProgramStart start) {
  auto attaching = attach_program(std::move(attachments), std::move(start));
  std::expected<AttachedProgram, ProviderProcessError> attached = co_await std::move(attaching);
  if (!attached) co_return std::unexpected(attached.error());
  co_return std::move(attached->life);
}

}  // namespace vz::agents
