#include "agents/process/program_attachments.hpp"

namespace vz::agents {

boost::asio::awaitable<std::expected<ProgramLife, ProviderProcessError>> NoProgramAttachments::attach(ProgramStart) {
  co_return ProgramLife();
}

ProgramAttachments& no_program_attachments() {
  static NoProgramAttachments none;
  return none;
}

}  // namespace vz::agents
