#pragma once

// Plugin tools return the user's data from outside services (contacts,
// documents, issues, rows). It is shown while a turn runs but never kept in a
// transcript: wherever a transcript is stored or read back, items of plugin
// tools lose their text and detail (ChatThread::redact_plugin_results, in
// chat_redaction.cpp) while keeping their title and status, so the transcript
// still shows what ran and how it ended.
//
// Pure functions; any thread may call them.

#include <string_view>

namespace vz::domain {

// True when a tool name (compared after ASCII lower-casing) belongs to the
// plugin gateway or to one of the plugin services' own tool servers.
bool should_redact_plugin_transcript(std::string_view tool_name);

}  // namespace vz::domain
