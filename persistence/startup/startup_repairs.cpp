#include "persistence/database.hpp"

#include "persistence/agents/agent_reflection_receipts.hpp"
#include "persistence/agents/agent_tool_receipts.hpp"
#include "persistence/chat/chat_summary_projection.hpp"
#include "persistence/files/files_drafts.hpp"
#include "persistence/routines/routine_run_receipts.hpp"

namespace vz::persistence {

// The table the feature stores register their repairs in, above every
// store so that the database core names none of them. In the order they
// have always run: the chat summaries are whole before anything reads them,
// then the routine runs a previous process left, the stale Files drafts and
// the Agents' stale tool and reflection receipts.
StartupRepairs default_startup_repairs() {
  return {chat_summary_projection_repair(), claimed_routine_runs_repair(), files_drafts::stale_drafts_repair(),
          stale_agent_tool_receipts_repair(), stale_agent_reflection_receipts_repair()};
}

}  // namespace vz::persistence
