#pragma once

// One chat thread of the older Mac application, given as its JSON
// document, turned into a validated `ChatThread` of this application. The
// single converter behind every chat source of the migration: archive
// rows, the chat document, threads of layout panes and archived chats.
//
// It reads and writes no store. The thread keeps the older thread's id and
// item ids; its owner, routine and workspace are mapped through copies of
// the journal's maps; texts are bounded, mail items become notes, plans in
// progress become interrupted, and every change or drop is noted in the
// thread's own tally. The result is validated with the domain's rules; a
// thread that fails loses its optional settings and is validated again.
//
// Pure over its arguments; any thread may call it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/chat/chat_thread.hpp"
#include "import/legacy_swift_migration/migration_vocabulary.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::import::legacy_swift_migration::chats {

// Built once per run of a chat item, shared read-only by its conversions.
struct ChatConversionContext {
  std::optional<std::filesystem::path> home;
  std::set<core::Uuid> existing_agents;
  std::map<core::Uuid, core::Uuid> agent_ids;
  std::map<core::Uuid, core::Uuid> routine_ids;
  std::map<std::string, core::Uuid> workspace_ids;
};

// The workspace a thread is placed in from outside (a layout pane): not
// given (the thread's own places decide), given with none, or given.
struct WorkspaceOverride {
  std::optional<core::Uuid> workspace;
};

// A thread to store, nothing worth carrying, or why it cannot be carried
// (`threadSkipped` or `providerUnsupported`).
using ConversionOutcome = std::variant<domain::ChatThread, std::monostate, MigrationReason>;

inline constexpr std::string_view kImportedChatTitle = "Imported chat";
inline constexpr std::size_t kMaxMailNameChars = 200;

ConversionOutcome convert_thread(const core::Json& document, const ChatConversionContext& context,
                                 const std::optional<WorkspaceOverride>& placement, Tally& tally);

// One optional text under a character bound: control characters but the
// line feed left out; a longer text or one with a line feed notes
// `fieldReset` and is cut to one line of `max_chars`.
std::optional<std::string> bounded_optional(const core::Json& record, std::string_view key, std::size_t max_chars,
                                            Tally& tally);

// A sender or recipient name of a mail item: its first 200 characters that
// are not controls, as they stand; none when blank.
std::optional<std::string> mail_name(const core::Json* mail, std::string_view key);

// The thread title: controls as spaces, trimmed, "Imported chat" when
// blank, cut on cluster boundaries to 160 clusters and 4,096 bytes
// (`titleShortened`).
std::string converted_title(const core::Json* title, Tally& tally);

// The transcript: the first 100,000 elements of `items` converted in order,
// each dropped one noting `itemMalformed`; an item without a usable time
// takes `thread_created_ms`.
std::vector<domain::ChatItem> convert_items(const core::Json* items, std::int64_t thread_created_ms, Tally& tally);

// The kept plans of the document and the active one, set on `thread`.
void convert_plans(const core::Json& document, domain::ChatThread& thread, Tally& tally);

}  // namespace vz::import::legacy_swift_migration::chats
