#pragma once

// The usage of two whole-document sources. A document that does not parse
// (a wrong type anywhere, a member given twice) counts nothing at all.
//  - Gemini chat sessions: per message, on the message's own day, else the
//    session's (`lastUpdated`, else the file's modification time). Cached
//    tokens lie inside input and are taken out of it.
//  - Droid session settings: the session's totals, all on the day of the
//    file's modification time; a session of zeros counts nothing.
// Pure functions of the text; any thread.

#include <cstdint>
#include <string_view>

#include "agents/usage/usage_day.hpp"
#include "agents/usage/usage_tally.hpp"

namespace vz::agents::agent_usage {

UsageDays gemini_days(std::string_view text, std::int64_t modified_ms, const UsageZone& zone);
UsageDays droid_days(std::string_view text, std::int64_t modified_ms, const UsageZone& zone);

}  // namespace vz::agents::agent_usage
