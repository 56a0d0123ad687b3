#pragma once

// The two readers behind read_agent_message_snapshot: a quick one for the
// exact form the snapshot writer gives, and the strict reader of any JSON
// form of the snapshot. The quick one answers nothing for text in any other
// form, so the strict one decides; where the quick one answers, the strict
// one reads the same ledger. Tests hold them to each other.

#include <optional>
#include <string_view>

#include "agents/mail/agent_message_router.hpp"

namespace vz::agents::snapshot_readers {

std::optional<AgentMessageLedger> read_written_form(std::string_view text);
std::optional<AgentMessageLedger> read_any_form(std::string_view text);

}  // namespace vz::agents::snapshot_readers
