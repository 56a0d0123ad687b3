#pragma once

// The stream parser of one command-line chat run: Claude Code's stream-JSON
// or Codex's exec JSON lines, chosen by the thread's engine. The other chat
// engines speak the Agent Client Protocol and have no line parser.
//
// One parser per run, owned by the run's driver; not synchronised.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "domain/agent/agent_engine.hpp"
#include "domain/chat_engine_event.hpp"
#include "domain/claude_stream.hpp"
#include "domain/codex_stream.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat {

class ProviderEventParser {
 public:
  // Claude Code: item ids prefixed with the run id; Codex: a fresh random
  // turn id. Nothing for any other engine.
  static std::optional<ProviderEventParser> create(domain::AgentEngine engine, const core::Uuid& run_id);

  // Claude Code only: the permission mode the engine must confirm; a
  // different one is reported as an access-mode mismatch.
  void expect_permission_mode(std::string_view mode);
  domain::ChatEngineEvents parse_line(std::string_view line, std::int64_t now_unix_ms);
  // The end of the stream: the exit code when the program left one that
  // fits 32 bits, else -1.
  domain::ChatEngineEvents finish(std::optional<std::int64_t> exit_code, std::string_view stderr_tail);

 private:
  using Parser = std::variant<domain::ClaudeStreamParser, domain::CodexStreamParser>;
  explicit ProviderEventParser(Parser parser) : parser_(std::move(parser)) {}
  Parser parser_;
};

}  // namespace vz::chat
