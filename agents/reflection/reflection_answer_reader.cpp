/*
 * Takes one program run event by event and answers whether to go on, that the run failed, or its
 * exit with the answer. An output line goes from take through the engine's parser to apply, which
 * files the parsed events into entries_ and reasoning_ and checks their bounds after each one. The
 * texts are put together only at a clean exit. over_ is the latch: fail and the exit set it,
 * nothing clears it, and take then returns Failed before it touches the parser.
 */
#include "agents/reflection/reflection_answer_reader.hpp"

#include <algorithm>

#include "agents/reflection/native_reflection_provider.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents {

namespace {

using Parser = std::variant<domain::ClaudeStreamParser, domain::CodexStreamParser>;

Parser answer_parser(domain::AgentEngine engine) {
  if (engine == domain::AgentEngine::ClaudeCode) {
    return Parser(std::in_place_type<domain::ClaudeStreamParser>, "reflection");
  }
  return Parser(std::in_place_type<domain::CodexStreamParser>, core::Uuid::v4());
}

}  // namespace

ReflectionAnswerReader::ReflectionAnswerReader(domain::AgentEngine engine) : parser_(answer_parser(engine)) {}

ReflectionAnswerReading ReflectionAnswerReader::take(const ProviderOutputEvent& event, std::int64_t now_unix_ms) {
  if (over_) return {ReflectionAnswerReading::Failed{}};
  if (const auto* line = std::get_if<ProviderOutputEvent::Output>(&event.value)) {
    output_bytes_ += line->text.size();
    if (output_bytes_ > kReflectionOutputMaxBytes) return fail();
    if (line->stream == ProviderStream::Stderr) return {ReflectionAnswerReading::More{}};
    domain::ChatEngineEvents events =
        std::visit([&](auto& parser) { return parser.parse_line(line->text, now_unix_ms); }, parser_);
    if (!apply(events)) return fail();
    return {ReflectionAnswerReading::More{}};
  }
  if (std::holds_alternative<ProviderOutputEvent::StreamFailed>(event.value)) return fail();
  // Output and StreamFailed have returned above, so this must be the exit; std::get would throw
  // std::bad_variant_access on an alternative added later.
  const auto& status = std::get<ProviderOutputEvent::Exited>(event.value).status;
  over_ = true;
  std::optional<std::string> answer;
  // A run ended by a signal can leave no code, and an empty optional never equals 0, so it gives
  // no answer either way.
  if (!status.signal && status.code == 0) answer = joined();
  return {ReflectionAnswerReading::Exited{.code = status.code, .answer = std::move(answer)}};
}

ReflectionAnswerReading ReflectionAnswerReader::closed() { return fail(); }

ReflectionAnswerReading ReflectionAnswerReader::fail() {
  over_ = true;
  return {ReflectionAnswerReading::Failed{}};
}

bool ReflectionAnswerReader::apply(const domain::ChatEngineEvents& events) {
  using domain::ChatEngineEvent;
  using domain::ChatItemKind;
  for (const ChatEngineEvent& event : events) {
    if (const auto* item = std::get_if<ChatEngineEvent::Item>(&event.value)) {
      if (item->item.kind == ChatItemKind::Assistant) {
        // A whole item replaces what its deltas built up, so a text streamed first and completed
        // later is not doubled: deltas "ab" and "c", then the item "abc", leave "abc".
        store(item->item.id, item->item.text, false);
      } else if (item->item.kind == ChatItemKind::Reasoning) {
        // The id is kept, once, so that later deltas carrying it are dropped below and a repeated
        // item takes up no second place in the item bound.
        if (std::ranges::find(reasoning_, item->item.id) == reasoning_.end()) reasoning_.push_back(item->item.id);
      } else if (item->item.kind == ChatItemKind::Tool || item->item.kind == ChatItemKind::Command) {
        return false;
      }
    } else if (const auto* delta = std::get_if<ChatEngineEvent::Delta>(&event.value)) {
      if (std::ranges::find(reasoning_, delta->item_id) == reasoning_.end()) {
        store(delta->item_id, delta->delta_text, true);
      }
    } else if (std::holds_alternative<ChatEngineEvent::ApprovalRequested>(event.value) ||
               std::holds_alternative<ChatEngineEvent::Failed>(event.value)) {
      return false;
    } else if (const auto* completed = std::get_if<ChatEngineEvent::Completed>(&event.value)) {
      if (!completed->success) return false;
    }
    if (!within_bounds()) return false;
  }
  return true;
}

void ReflectionAnswerReader::store(std::string_view id, std::string_view text, bool append) {
  auto found = std::ranges::find_if(entries_, [&](const auto& entry) { return entry.first == id; });
  if (found == entries_.end()) {
    entries_.emplace_back(std::string(id), std::string(text));
  } else if (append) {
    found->second += text;
  } else {
    found->second = std::string(text);
  }
}

bool ReflectionAnswerReader::within_bounds() const {
  // Both lists share the bound: 30 messages and 2 reasoning items pass, and one more of either
  // kind fails.
  if (entries_.size() + reasoning_.size() > kReflectionAnswerMaxItems) return false;
  std::size_t bytes = 0;
  for (const auto& entry : entries_) bytes += entry.second.size();
  return bytes <= kReflectionAnswerMaxBytes;
}

std::string ReflectionAnswerReader::joined() const {
  std::string out;
  for (const auto& entry : entries_) out += entry.second;
  return out;
}

}  // namespace vz::agents
