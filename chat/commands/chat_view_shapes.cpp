/*
 * Maps the C++ structs of the chat views to their JSON keys and says how each member is checked.
 * The records are built from the inside out: attachments go into items, items into the thread, and
 * the thread into both turn answers, while summaries go into the history and the history into the
 * removal answer. A record has to be declared above the one that nests it. The published
 * descriptions at the end are the counterparts of the VZ_DESCRIBED lines in the header.
 */
#include "chat/commands/chat_view_shapes.hpp"

#include <string>

#include "libs/core/json/json_codec.hpp"

namespace vz::chat_commands {
namespace {

namespace codec = core::codec;

// A member passed through as it stands, unchecked.
constexpr auto kShapeAnyValue = codec::any_json();

// The domain's reader decides which texts name a run mode, so the list of modes is not repeated
// here. The path is passed on so that a refusal can point at the member that caused it.
constexpr auto kShapeRunMode = codec::via<domain::ChatRunMode>(
    [](const core::Json& value, const std::string& path) { return domain::read_chat_run_mode(value, path); });
// Applied to each element of "providerOptions"; the domain's reader checks the whole selection,
// not only its type.
constexpr auto kShapeOptionSelection =
    codec::via<domain::ChatProviderOptionSelection>([](const core::Json& value, const std::string& path) {
      return domain::read_chat_provider_option_selection(value, path);
    });

// The key text is separate from the member's name: renaming a C++ member leaves the JSON
// unchanged, while changing a string here changes what the front end has to send or expect.
constexpr auto kAttachmentShape = codec::record<ChatAttachmentShape>(
    "ChatAttachmentView", codec::field("resourceId", &ChatAttachmentShape::resource_id),
    codec::field("displayName", &ChatAttachmentShape::display_name),
    codec::field("isDirectory", &ChatAttachmentShape::is_directory),
    codec::field("byteSize", &ChatAttachmentShape::byte_size));

// Only "waitingForApproval" carries its own omission rule, so an item without an open approval
// dialog lacks that key altogether. The other optionals, such as "title" and "exitCode", follow
// the record's default for empty values.
constexpr auto kItemShape = codec::record<ChatItemShape>(
    "ChatItemView", codec::field("id", &ChatItemShape::id), codec::field("kind", &ChatItemShape::kind),
    codec::field("text", &ChatItemShape::text), codec::field("title", &ChatItemShape::title),
    codec::field("detail", &ChatItemShape::detail), codec::field("status", &ChatItemShape::status),
    codec::field("streaming", &ChatItemShape::streaming), codec::field("exitCode", &ChatItemShape::exit_code),
    codec::field("createdAtUnixMs", &ChatItemShape::created_at_unix_ms),
    codec::field("attachments", &ChatItemShape::attachments, codec::array_of(kAttachmentShape)),
    codec::field("waitingForApproval", &ChatItemShape::waiting_for_approval).omit_when_empty());

// Members without a third argument are checked by their C++ type; the third argument replaces that
// check. "plans" must still be an array, though its elements may be any JSON. "usage" and
// "pendingApproval" accept any value, which the latter needs because null stands for no approval.
constexpr auto kThreadShape = codec::record<ChatThreadShape>(
    "ChatThreadView", codec::field("schemaVersion", &ChatThreadShape::schema_version),
    codec::field("revision", &ChatThreadShape::revision), codec::field("id", &ChatThreadShape::id),
    codec::field("profileId", &ChatThreadShape::profile_id), codec::field("placeCount", &ChatThreadShape::place_count),
    codec::field("routineId", &ChatThreadShape::routine_id), codec::field("provider", &ChatThreadShape::provider),
    codec::field("tabOrder", &ChatThreadShape::tab_order), codec::field("title", &ChatThreadShape::title),
    codec::field("titleOrigin", &ChatThreadShape::title_origin),
    codec::field("items", &ChatThreadShape::items, codec::array_of(kItemShape)),
    codec::field("mode", &ChatThreadShape::mode, kShapeRunMode), codec::field("plan", &ChatThreadShape::plan),
    codec::field("plans", &ChatThreadShape::plans, codec::array_of(kShapeAnyValue)),
    codec::field("activePlanId", &ChatThreadShape::active_plan_id), codec::field("model", &ChatThreadShape::model),
    codec::field("providerOptions", &ChatThreadShape::provider_options, codec::array_of(kShapeOptionSelection)),
    codec::field("status", &ChatThreadShape::status), codec::field("usage", &ChatThreadShape::usage, kShapeAnyValue),
    codec::field("workspaceId", &ChatThreadShape::workspace_id), codec::field("pinned", &ChatThreadShape::pinned),
    codec::field("pendingApproval", &ChatThreadShape::pending_approval, kShapeAnyValue),
    codec::field("createdAtUnixMs", &ChatThreadShape::created_at_unix_ms),
    codec::field("updatedAtUnixMs", &ChatThreadShape::updated_at_unix_ms));

// A summary has "hasContent" where a thread has "items", so a list of chats can be shown without
// carrying their messages. Members it shares with the thread are listed twice, and a change to one
// has to be made in both.
constexpr auto kSummaryShape = codec::record<ChatSummaryShape>(
    "ChatSummaryView", codec::field("id", &ChatSummaryShape::id),
    codec::field("profileId", &ChatSummaryShape::profile_id),
    codec::field("placeCount", &ChatSummaryShape::place_count),
    codec::field("routineId", &ChatSummaryShape::routine_id), codec::field("title", &ChatSummaryShape::title),
    codec::field("provider", &ChatSummaryShape::provider), codec::field("status", &ChatSummaryShape::status),
    codec::field("hasContent", &ChatSummaryShape::has_content), codec::field("tabOrder", &ChatSummaryShape::tab_order),
    codec::field("workspaceId", &ChatSummaryShape::workspace_id), codec::field("pinned", &ChatSummaryShape::pinned),
    codec::field("createdAtUnixMs", &ChatSummaryShape::created_at_unix_ms),
    codec::field("updatedAtUnixMs", &ChatSummaryShape::updated_at_unix_ms));

// An empty "recoveryMessage" follows the record's default, unlike the empty optionals of the turn
// updates below, which are left out.
constexpr auto kHistoryShape = codec::record<ChatHistoryShape>(
    "ChatHistoryView", codec::field("schemaVersion", &ChatHistoryShape::schema_version),
    codec::field("summaries", &ChatHistoryShape::summaries, codec::array_of(kSummaryShape)),
    codec::field("lastProvider", &ChatHistoryShape::last_provider),
    codec::field("skippedThreads", &ChatHistoryShape::skipped_threads),
    codec::field("recoveryMessage", &ChatHistoryShape::recovery_message),
    codec::field("readOnly", &ChatHistoryShape::read_only));

// The full history is nested, so the caller can replace its list from this one answer instead of
// asking again.
constexpr auto kRemovalShape =
    codec::record<ChatRemovalShape>("ChatRemovalView", codec::field("deleted", &ChatRemovalShape::deleted),
                                    codec::field("history", &ChatRemovalShape::history, codec::nested(kHistoryShape)));

// Uses the same thread description as an update's snapshot, so a change to kThreadShape alters
// both answers at once.
constexpr auto kTurnStartShape = codec::record<ChatTurnStartShape>(
    "ChatTurnStartView", codec::field("schemaVersion", &ChatTurnStartShape::schema_version),
    codec::field("runId", &ChatTurnStartShape::run_id),
    codec::field("thread", &ChatTurnStartShape::thread, codec::nested(kThreadShape)));

// The Omit policy covers both optionals of this record. For example, an answer that carries only
// newer events has "resyncRequired" false and neither a "snapshot" nor a "partialSnapshot" key,
// not null ones. The policy is given for this record; the nested thread is described without it.
constexpr auto kTurnUpdatesShape = codec::record<ChatTurnUpdatesShape>(
    "ChatTurnUpdatesView", {.empty_optional = codec::EmptyOptional::Omit},
    codec::field("schemaVersion", &ChatTurnUpdatesShape::schema_version),
    codec::field("runId", &ChatTurnUpdatesShape::run_id),
    codec::field("afterSequence", &ChatTurnUpdatesShape::after_sequence),
    codec::field("nextSequence", &ChatTurnUpdatesShape::next_sequence),
    codec::field("revision", &ChatTurnUpdatesShape::revision),
    codec::field("resyncRequired", &ChatTurnUpdatesShape::resync_required),
    codec::field("snapshot", &ChatTurnUpdatesShape::snapshot, codec::nested(kThreadShape)),
    codec::field("partialSnapshot", &ChatTurnUpdatesShape::partial_snapshot),
    codec::field("events", &ChatTurnUpdatesShape::events, codec::array_of(kShapeAnyValue)));

}  // namespace

// Items and summaries are missing from this list because they are reached only through the thread
// and the history. A new VZ_DESCRIBED in the header needs its line here too.
VZ_DESCRIBE(kAttachmentShape)
VZ_DESCRIBE(kThreadShape)
VZ_DESCRIBE(kHistoryShape)
VZ_DESCRIBE(kRemovalShape)

VZ_DESCRIBE(kTurnStartShape)
VZ_DESCRIBE(kTurnUpdatesShape)

}  // namespace vz::chat_commands
