#include "chat/runs/launch/turn_usage_subject.hpp"

#include <utility>

#include "chat/runs/launch/chat_workspace.hpp"
#include "chat/service/chat_service.hpp"

namespace vz::chat {
namespace {

// Asked once the launch was placed, before the program spawns: a turn that
// stored its prompt is registered by then, and its chat is read from its
// run. A turn whose source stored the chat (TurnBegin::Stored, a routine's)
// is registered only once the program has its input: its chat is read from
// the store, as its source stored it; a routine's chat is never settled by
// that load.
boost::asio::awaitable<std::optional<agents::meter::UsageSubject>> chat_turn_subject(
    std::weak_ptr<ChatService> weak, std::shared_ptr<agents::meter::UsageMeterHub> hub, agents::ProgramStart start) {
  if (start.purpose != agents::ProgramPurpose::ChatTurn || start.chat.is_nil()) co_return std::nullopt;
  const std::shared_ptr<ChatService> service = weak.lock();
  if (!service || !hub) co_return std::nullopt;
  auto resolving = resolve_usage_subject(*service, *hub, start.chat);
  auto subject = co_await std::move(resolving);
  if (!subject || !*subject || !(*subject)->account) co_return std::nullopt;
  co_return std::move(**subject);
}

}  // namespace

agents::meter::ProgramSubjects chat_turn_subjects(std::weak_ptr<ChatService> service,
                                                  std::shared_ptr<agents::meter::UsageMeterHub> hub) {
  return [service = std::move(service), hub = std::move(hub)](agents::ProgramStart start) {
    return chat_turn_subject(service, hub, std::move(start));
  };
}

}  // namespace vz::chat
