/*
 * Maps chat providers to their names and engines through fixed tables. Going from a provider is a
 * direct index, going from an engine is a search, and JSON reading matches against a separate list
 * of names. A new provider needs an entry in both tables.
 */
#include "chat/service/views/chat_provider_view.hpp"

#include <array>
#include <utility>

namespace vz::chat {
namespace {

struct ProviderRow {
  ChatProviderView provider;
  std::string_view name;
  domain::AgentEngine engine;
};

// Rows must stand in the order of the enumerators, since provider_row uses the enumerator's number
// as the index: Grok is 3 and must be the fourth row.
constexpr std::array<ProviderRow, 5> kProviderRows = {{
    {ChatProviderView::Claude, "claude", domain::AgentEngine::ClaudeCode},
    {ChatProviderView::Codex, "codex", domain::AgentEngine::Codex},
    {ChatProviderView::Cursor, "cursor", domain::AgentEngine::Cursor},
    {ChatProviderView::Grok, "grok", domain::AgentEngine::Grok},
    {ChatProviderView::OpenCode, "opencode", domain::AgentEngine::OpenCode},
}};

// The same names as above, as the pairs that read_enum is given; a name changed in one table alone
// would be written but not read back.
constexpr std::array<std::pair<ChatProviderView, std::string_view>, 5> kProviderNames = {{
    {ChatProviderView::Claude, "claude"},
    {ChatProviderView::Codex, "codex"},
    {ChatProviderView::Cursor, "cursor"},
    {ChatProviderView::Grok, "grok"},
    {ChatProviderView::OpenCode, "opencode"},
}};

// The index is not checked, so the value must be one of the five enumerators.
const ProviderRow& provider_row(ChatProviderView provider) { return kProviderRows[static_cast<std::size_t>(provider)]; }

}  // namespace

std::string_view chat_provider_view_name(ChatProviderView provider) { return provider_row(provider).name; }

domain::AgentEngine chat_engine_of(ChatProviderView provider) { return provider_row(provider).engine; }

std::optional<ChatProviderView> chat_provider_view_of(domain::AgentEngine engine) {
  for (const ProviderRow& row : kProviderRows) {
    if (row.engine == engine) return row.provider;
  }
  return std::nullopt;
}

core::Json to_json(ChatProviderView provider) { return core::Json(std::string(chat_provider_view_name(provider))); }

std::expected<ChatProviderView, core::JsonError> read_chat_provider_view(const core::Json& value,
                                                                         const std::string& path) {
  return core::read_enum<ChatProviderView>(value, kProviderNames, path);
}

}  // namespace vz::chat
