#include "terminals/manager/hook_relay_notices.hpp"

#include <variant>

#include "libs/pty_host/hook_request.hpp"

namespace vz::terminals {

boost::asio::awaitable<void> HookRelayNotices::handle(core::Bytes request, std::uint16_t port,
                                                      platform::HookReply reply) {
  // Only the head's path is read here; the hook service judges the call.
  std::optional<core::Uuid> session;
  const pty::HookHeadParse parsed = pty::parse_hook_head(request);
  if (const auto* head = std::get_if<pty::HookHead>(&parsed); head != nullptr && !head->status_route) {
    session = head->session_id;
  }
  auto handling = hooks_->handle(std::move(request), port, std::move(reply));
  co_await std::move(handling);
  if (session) manager_.notice_hook_change(*session);
}

}  // namespace vz::terminals
