/*
 * Turns the output events of one title program into a verdict: read on, give up, or exited with or
 * without a title. Stdout lines pass through the engine's parser into text_, stderr is only
 * counted against a budget, and the title is parsed once, at the exit. After an end, over_ makes
 * later events give up.
 */
#include "chat/runs/titles/title_reader.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "domain/chat/chat_title.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat {

namespace {

using Parser = std::variant<domain::ClaudeStreamParser, domain::CodexStreamParser>;

Parser title_parser(domain::AgentEngine engine) {
  // Any engine but ClaudeCode gets the Codex parser, so the choice of engines must be made before
  // this point.
  if (engine == domain::AgentEngine::ClaudeCode) return Parser(std::in_place_type<domain::ClaudeStreamParser>, "title");
  return Parser(std::in_place_type<domain::CodexStreamParser>, core::Uuid::v4());
}

}  // namespace

TitleReader::TitleReader(domain::AgentEngine engine) : parser_(title_parser(engine)) {}

TitleReading TitleReader::take(const agents::ProviderOutputEvent& event, std::int64_t now_unix_ms) {
  if (over_) return {TitleReading::GiveUp{}};
  if (const auto* line = std::get_if<agents::ProviderOutputEvent::Output>(&event.value)) {
    if (line->stream == agents::ProviderStream::Stdout) return stdout_line(line->text, now_unix_ms);
    // The sum stops at the type's maximum, since a wrapped count would fall back under the budget.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - stderr_bytes_;
    stderr_bytes_ += std::min<std::uint64_t>(line->text.size(), room);
    if (stderr_bytes_ > kTitleStderrBudget) return give_up();
    return {TitleReading::More{}};
  }
  if (std::holds_alternative<agents::ProviderOutputEvent::StreamFailed>(event.value)) return give_up();
  const auto& exited = std::get<agents::ProviderOutputEvent::Exited>(event.value);
  over_ = true;
  std::optional<std::string> title;
  // A complete answer counts only with exit code 0; the caller gets the code either way.
  if (exited.status.code == 0) title = domain::parse_generated_title(text_.joined());
  return {TitleReading::Exited{.code = exited.status.code, .title = std::move(title)}};
}

TitleReading TitleReader::closed() { return give_up(); }

TitleReading TitleReader::give_up() {
  over_ = true;
  return {TitleReading::GiveUp{}};
}

TitleReading TitleReader::stdout_line(std::string_view line, std::int64_t now_unix_ms) {
  domain::ChatEngineEvents events =
      std::visit([&](auto& parser) { return parser.parse_line(line, now_unix_ms); }, parser_);
  if (!text_.apply(events)) return give_up();
  return {TitleReading::More{}};
}

}  // namespace vz::chat
