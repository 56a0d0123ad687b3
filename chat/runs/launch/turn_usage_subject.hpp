#pragma once

// Which chat turns feed the plan-usage meter, as the meter's attachments
// ask (agents/usage/meter/usage_meter_attachments.hpp): a chat turn's program
// (`ProgramStart::chat`) has the usage subject its chat resolves to
// (`resolve_usage_subject`), looked up once its launch was placed under
// the chat's account, when that subject names an account. Any other
// program, a turn whose chat's engine has no meter or does not run on this
// machine, a lookup that fails and a service that is gone give none.

#include <memory>

#include "agents/usage/meter/usage_meter_attachments.hpp"
#include "agents/usage/meter/usage_meter_hub.hpp"

namespace vz::chat {

class ChatService;

agents::meter::ProgramSubjects chat_turn_subjects(std::weak_ptr<ChatService> service,
                                                  std::shared_ptr<agents::meter::UsageMeterHub> hub);

}  // namespace vz::chat
