/*
 * Turns a stored chat thread into the view that is shown and writes that view as JSON. Projection
 * narrows what leaves the thread: tool and command items shrink to fixed labels, error text passes
 * only when it is curated, and plan markdown is redacted. project_thread also computes the
 * revision, on a helper thread for long transcripts, and a chat whose payload or view does not fit
 * kChatViewByteLimit is refused. The same write functions serve measuring and output, depending on
 * the sink they get: a CountingWriter during projection, a StringSink for the reply.
 */
#include "chat/chat_thread_view.hpp"

#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>

#include "chat/chat_revision.hpp"
#include "chat/json_sink.hpp"
#include "chat/sensitive_markers.hpp"
#include "domain/chat/chat_plan.hpp"
#include "domain/chat/chat_run_mode.hpp"
#include "domain/provider_failure.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/encoding.hpp"
#include "libs/core/try.hpp"

namespace vz::chat {
namespace {

using domain::ChatApplicationError;
using domain::ChatItemKind;

// Matching is exact and case-sensitive: "Bash" is shown as it stands, "bash" becomes "Tool".
constexpr std::array<std::string_view, 12> kShownToolNames = {
    "LS", "Read", "Edit", "Write", "Glob", "Grep", "Task", "Bash", "WebFetch", "MultiEdit", "WebSearch", "NotebookEdit",
};
// The whole command line must equal an entry. "git status" is shown, while "git status -s" becomes
// "Command", so arguments and paths do not reach the view.
constexpr std::array<std::string_view, 5> kShownCommands = {"git status", "git diff", "git log", "npm test",
                                                            "cargo test"};

// Returns the table's own entry or a literal, not a view into the item's string, so the result
// stays valid after the item is gone.
std::string_view tool_label(const std::optional<std::string>& tool_name) {
  if (!tool_name) return "Tool";
  if (*tool_name == "web_search") return "WebSearch";
  for (std::string_view shown : kShownToolNames) {
    if (*tool_name == shown) return shown;
  }
  return "Tool";
}

std::string_view command_label(const std::optional<std::string>& command_line) {
  if (!command_line) return "Command";
  for (std::string_view shown : kShownCommands) {
    if (*command_line == shown) return shown;
  }
  return "Command";
}

// An item without a status is not running (the turn watchdog reads it the
// same way), so it shows as completed.
std::string_view status_word(const std::optional<domain::ChatItemStatus>& status) {
  // An empty optional compares unequal to both values, so a missing status falls through to the
  // last line without a separate test.
  if (status == domain::ChatItemStatus::InProgress) return "In progress";
  if (status == domain::ChatItemStatus::Failed) return "Failed";
  return "Completed";
}

// Builds the text that stands in for the item's own text. A failed Bash call with exit code 1
// gives "Operation: Bash", "Status: Failed" and "Exit code: 1" on three lines; without an exit
// code the third line is left out.
std::string operation_text(std::string_view label, const domain::ChatItem& item) {
  std::string text = "Operation: ";
  text.append(label).append("\nStatus: ").append(status_word(item.status));
  if (item.exit_code) text.append("\nExit code: ").append(std::to_string(*item.exit_code));
  return text;
}

// The position must be below the number of attachments, since it indexes without a check. The path
// only feeds the resource id and is not copied into the view.
ChatAttachmentView attachment_view(const core::Uuid& thread_id, const domain::ChatItem& item, std::size_t position) {
  const domain::LocalFileAttachment& attachment = item.attachments[position];
  ChatAttachmentView view;
  view.resource_id = attachment_resource_id(thread_id, item.id, position, attachment.path);
  view.display_name = attachment.display_name;
  view.is_directory = attachment.is_directory;
  // A negative size leaves byte_size empty, which is later written as null. Cast as it stands, -1
  // would become 2^64 - 1.
  if (attachment.byte_size && *attachment.byte_size >= 0)
    view.byte_size = static_cast<std::uint64_t>(*attachment.byte_size);
  return view;
}

// Copies and narrows the thread without measuring anything; callers apply the byte limit. The
// revision is stored as given, which lets project_thread pass a placeholder. pending_approval is
// not filled from the thread and keeps its default.
ChatThreadView build_view(const domain::ChatThread& thread, std::string revision, ChatProviderView provider) {
  ChatThreadView view;
  view.revision = std::move(revision);
  view.id = thread.id;
  view.profile_id = thread.profile_id;
  view.place_count = thread.places.size();
  view.routine_id = thread.routine_id;
  view.provider = provider;
  view.tab_order = thread.tab_order;
  view.title = thread.title;
  view.title_origin = thread.title_origin;
  view.items.reserve(thread.items.size());
  for (const domain::ChatItem& item : thread.items) view.items.push_back(project_item(thread, item));
  view.mode = thread.mode;
  view.plan = thread.plan;
  view.plans = thread.plans;
  // Redacts the copies just made in the view; the stored thread keeps its markdown.
  for (domain::ChatPlan& plan : view.plans)
    plan.markdown = redact_sensitive_text(plan.markdown, kSensitiveValueOmitted);
  view.active_plan_id = thread.active_plan_id;
  view.model = thread.model;
  view.provider_options = thread.provider_options;
  view.status = thread.status;
  view.usage = thread.usage;
  view.workspace_id = thread.workspace_id;
  view.pinned = thread.pinned;
  view.created_at_unix_ms = thread.created_at_unix_ms;
  view.updated_at_unix_ms = thread.updated_at_unix_ms;
  return view;
}

// Gives up at the first failed write, so a sink that has reached its limit ends the walk early
// instead of visiting the remaining elements. A count of 0 writes "[]".
bool write_array(JsonSink& sink, std::size_t count, const auto& write_one) {
  if (!sink.write("[")) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0 && !sink.write(",")) return false;
    if (!write_one(i)) return false;
  }
  return sink.write("]");
}

// An empty value becomes an explicit null, so the member is still present in the object.
core::Json optional_json(const auto& value) {
  if (!value) return core::Json(nullptr);
  return to_json(*value);
}

// Transcript bytes from which a projection walks the payload for the
// revision on a thread of its own while it builds and measures the view:
// the two are independent and take about as long on a long chat. Below it
// a second thread costs more than it saves.
constexpr std::size_t kParallelProjectionBytes = 256 * 1024;

// A cheap estimate that only chooses between the two ways of projecting. Titles, details, plans
// and attachments are not counted, so it says nothing about whether the chat fits the limit.
std::size_t transcript_bytes(const domain::ChatThread& thread) {
  std::size_t bytes = 0;
  for (const domain::ChatItem& item : thread.items) bytes += item.text.size();
  return bytes;
}

// The view of a thread whose payload is known to stay within the limit.
std::expected<ChatThreadView, ChatApplicationError> project_counted_thread(const domain::ChatThread& thread,
                                                                           std::string revision,
                                                                           ChatProviderView provider) {
  ChatThreadView view = build_view(thread, std::move(revision), provider);
  CountingWriter shown(kChatViewByteLimit);
  if (!write_chat_thread_view(view, shown)) return std::unexpected(chat_read_only());
  return view;
}

}  // namespace

// The thread id is part of the digest, so equal item ids in two threads get different presentation
// ids. Only the first 16 digest bytes are used: "item-" plus 32 hex digits, 37 characters in all.
std::string presentation_item_id(const core::Uuid& thread_id, std::string_view item_id) {
  // One digest of the joined bytes: a long chat has thousands of items, and
  // setting up a running digest costs more than hashing an id.
  std::string joined;
  joined.reserve(thread_id.bytes().size() + item_id.size());
  joined.append(reinterpret_cast<const char*>(thread_id.bytes().data()), thread_id.bytes().size()).append(item_id);
  const core::Sha256Digest digest = core::sha256(std::string_view(joined));
  return "item-" + core::hex_encode(core::ByteView(digest.data(), 16));
}

// The id is derived, not stored: the same four inputs give the same id each time. Position and
// path both count, so one file attached twice to an item gets two ids, and an attachment that
// moves to another position gets a new one. Changing the order of the updates below would change
// every id.
core::Uuid attachment_resource_id(const core::Uuid& thread_id, std::string_view item_id, std::uint64_t position,
                                  std::string_view path) {
  // Fixes the byte order independently of the machine: position 258 (0x0102) becomes 02 01
  // followed by six zero bytes.
  std::array<std::uint8_t, 8> little_endian{};
  for (std::size_t i = 0; i < little_endian.size(); ++i)
    little_endian[i] = static_cast<std::uint8_t>(position >> (8 * i));
  core::Sha256 hasher;
  hasher.update(core::ByteView(thread_id.bytes().data(), thread_id.bytes().size()));
  hasher.update(item_id);
  hasher.update(core::ByteView(little_endian.data(), little_endian.size()));
  hasher.update(path);
  const core::Sha256Digest digest = hasher.finish();
  // A UUID holds 16 bytes, so the second half of the 32-byte digest is dropped.
  core::Uuid::ByteArray bytes{};
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  // Sets the UUID version nibble to 5, and the next line sets the variant bits to binary 10. The
  // other bits stay from the digest: 0xAB becomes 0x5B here, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return core::Uuid(bytes);
}

// Decides per kind what may be shown. Id, status, times and attachments are filled for every kind;
// text, title and detail depend on the switch. The thread is needed only for its id, which goes
// into the derived ids.
ChatItemView project_item(const domain::ChatThread& thread, const domain::ChatItem& item) {
  ChatItemView view;
  view.id = presentation_item_id(thread.id, item.id);
  view.kind = item.kind;
  view.status = item.status;
  view.streaming = item.streaming;
  view.exit_code = item.exit_code;
  view.created_at_unix_ms = item.created_at_unix_ms;
  view.attachments.reserve(item.attachments.size());
  for (std::size_t i = 0; i < item.attachments.size(); ++i)
    view.attachments.push_back(attachment_view(thread.id, item, i));
  switch (item.kind) {
    case ChatItemKind::Tool: {
      const std::string_view label = tool_label(item.tool_name);
      view.text = operation_text(label, item);
      view.title = std::string(label);
      break;
    }
    case ChatItemKind::Command: {
      // A command item keeps its command line in the title, so the title is matched against the
      // shown commands and then replaced by the label.
      const std::string_view label = command_label(item.title);
      view.text = operation_text(label, item);
      view.title = std::string(label);
      break;
    }
    // Title and detail are left unset here, and text that is not a curated diagnostic is replaced
    // by one fixed message.
    case ChatItemKind::Error:
      view.text = domain::is_curated_provider_diagnostic(item.text) ? item.text : std::string(kUncuratedProviderError);
      break;
    // Passes text, title and detail through unchanged. A new kind lands here unless it gets its
    // own case, so one whose content must be withheld needs a case above.
    default:
      view.text = item.text;
      view.title = item.title;
      view.detail = item.detail;
      break;
  }
  return view;
}

// Both paths give the same view and the same refusals. An unknown provider answers chat_not_found,
// a payload or view beyond the limit answers chat_read_only, and an error from
// bounded_thread_revision is handed on as it is.
std::expected<ChatThreadView, ChatApplicationError> project_thread(const domain::ChatThread& thread) {
  const auto provider = chat_provider_view_of(thread.provider);
  if (!provider) return std::unexpected(chat_not_found());
  // 256 * 1024 is 262144: a transcript of 262143 bytes is handled on this thread alone, one of
  // 262144 bytes takes the helper.
  if (transcript_bytes(thread) < kParallelProjectionBytes) {
    // One walk of the payload gives the revision and the payload's size.
    std::optional<std::string> revision = VZ_TRY(bounded_thread_revision(thread, kChatViewByteLimit));
    // An empty revision means the payload passed the limit. A real error has already been returned
    // by VZ_TRY.
    if (!revision) return std::unexpected(chat_read_only());
    return project_counted_thread(thread, std::move(*revision), *provider);
  }
  // These are declared outside the block because both threads fill them: the helper writes
  // revision and revision_failure, this thread writes view and shown_fits. Nothing is read across
  // threads until the jthread's destructor has joined at the closing brace, so no lock is needed.
  std::expected<std::optional<std::string>, ChatApplicationError> revision = std::optional<std::string>();
  std::exception_ptr revision_failure;
  ChatThreadView view;
  bool shown_fits = false;
  {
    // The exception is caught because one that leaves a thread's function ends the process. If
    // build_view throws on this side, the jthread still joins during unwinding, before the
    // captured locals go away.
    std::jthread helper([&] {
      try {
        revision = bounded_thread_revision(thread, kChatViewByteLimit);
      } catch (...) {
        revision_failure = std::current_exception();
      }
    });
    // Every revision has the same length and needs no escape, so a stand-in
    // measures the view as the revision will.
    view = build_view(thread, std::string(kChatRevisionChars, '0'), *provider);
    CountingWriter shown(kChatViewByteLimit);
    shown_fits = write_chat_thread_view(view, shown);
  }
  // Raised again on the calling thread after the join, so a caller sees the same exception as on
  // the short path.
  if (revision_failure) std::rethrow_exception(revision_failure);
  // Failures in the order of the walk one after the other: the revision's.
  std::optional<std::string> known = VZ_TRY(std::move(revision));
  if (!known || !shown_fits) return std::unexpected(chat_read_only());
  // Until here the view carries the placeholder zeros; none of the earlier exits hands it out.
  view.revision = std::move(*known);
  return view;
}

// For a caller that already has the revision. It is neither recomputed nor compared, so it must
// belong to the thread in its present state.
std::expected<ChatThreadView, ChatApplicationError> project_thread_with_revision(const domain::ChatThread& thread,
                                                                                 std::string revision) {
  const auto provider = chat_provider_view_of(thread.provider);
  if (!provider) return std::unexpected(chat_not_found());
  // No revision walk has measured the payload on this path, so it is counted here to keep the
  // precondition of project_counted_thread.
  CountingWriter payload(kChatViewByteLimit);
  if (!write_chat_thread_payload(thread, payload)) return std::unexpected(chat_read_only());
  return project_counted_thread(thread, std::move(revision), *provider);
}

bool write_chat_attachment_view(const ChatAttachmentView& view, JsonSink& sink) {
  JsonObjectWriter out(sink);
  out.uuid("resourceId", view.resource_id)
      .text("displayName", view.display_name)
      .boolean("isDirectory", view.is_directory);
  // Sizes of 2^63 bytes and more are beyond what the window can read.
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // 9223372036854775807 is the largest size written as a number. One byte more is written as null,
  // the same as an unknown size.
  if (view.byte_size && *view.byte_size <= kLargest) {
    out.unsigned_integer("byteSize", *view.byte_size);
  } else {
    out.null("byteSize");
  }
  return out.close();
}

bool write_chat_item_view(const ChatItemView& view, JsonSink& sink) {
  JsonObjectWriter out(sink);
  // The enumerations by their names: the text their JSON form writes.
  out.text("id", view.id)
      .text("kind", domain::chat_item_kind_name(view.kind))
      .text("text", view.text)
      .optional_text("title", view.title)
      .optional_text("detail", view.detail);
  // A missing status stays null here, although operation_text words it as "Completed".
  if (view.status) {
    out.text("status", domain::chat_item_status_name(*view.status));
  } else {
    out.null("status");
  }
  out.boolean("streaming", view.streaming);
  if (view.exit_code) {
    out.integer("exitCode", *view.exit_code);
  } else {
    out.null("exitCode");
  }
  out.integer("createdAtUnixMs", view.created_at_unix_ms).value("attachments", [&](JsonSink& s) {
    return write_array(s, view.attachments.size(),
                       [&](std::size_t i) { return write_chat_attachment_view(view.attachments[i], s); });
  });
  return out.close();
}

// Members are written straight to the sink in this order. Measuring and output share this
// function, so a member added here is counted against the limit as well.
bool write_chat_thread_view(const ChatThreadView& view, JsonSink& sink) {
  JsonObjectWriter out(sink);
  out.unsigned_integer("schemaVersion", kChatViewSchemaVersion)
      .text("revision", view.revision)
      .uuid("id", view.id)
      .optional_uuid("profileId", view.profile_id)
      .unsigned_integer("placeCount", view.place_count)
      .optional_uuid("routineId", view.routine_id)
      .json("provider", to_json(view.provider));
  // JSON has no form for NaN or infinity, so such a tab order is written as null.
  if (view.tab_order && std::isfinite(*view.tab_order)) {
    out.json("tabOrder", core::Json(*view.tab_order));
  } else {
    out.null("tabOrder");
  }
  out.text("title", view.title)
      .json("titleOrigin", optional_json(view.title_origin))
      .value("items",
             [&](JsonSink& s) {
               // Items go out one at a time instead of as one JSON tree, so a long chat needs no
               // second copy of its texts.
               return write_array(s, view.items.size(),
                                  [&](std::size_t i) { return write_chat_item_view(view.items[i], s); });
             })
      .json("mode", to_json(view.mode))
      .boolean("plan", view.plan)
      .value("plans",
             [&](JsonSink& s) {
               return write_array(s, view.plans.size(),
                                  [&](std::size_t i) { return write_compact_json(to_json(view.plans[i]), s); });
             })
      .optional_uuid("activePlanId", view.active_plan_id)
      .optional_text("model", view.model)
      .value("providerOptions",
             [&](JsonSink& s) {
               return write_array(s, view.provider_options.size(), [&](std::size_t i) {
                 return write_compact_json(to_json(view.provider_options[i]), s);
               });
             })
      .json("status", to_json(view.status))
      .json("usage", to_json(view.usage))
      .optional_uuid("workspaceId", view.workspace_id)
      .boolean("pinned", view.pinned)
      .json("pendingApproval", optional_json(view.pending_approval))
      .integer("createdAtUnixMs", view.created_at_unix_ms)
      .integer("updatedAtUnixMs", view.updated_at_unix_ms);
  return out.close();
}

std::string chat_thread_view_json(const ChatThreadView& view) {
  // Room for the texts and the members around them, so that a long chat's
  // reply is not moved as it grows.
  std::size_t estimate = 4096;
  // Two items with texts of 1000 and 200 bytes reserve 4096 + 1320 + 520 = 5936 bytes. A low
  // estimate costs a reallocation, not correctness.
  for (const ChatItemView& item : view.items) estimate += item.text.size() + 320;
  std::string out;
  out.reserve(estimate);
  StringSink sink(out);
  write_chat_thread_view(view, sink);
  return out;
}

std::string chat_item_view_json(const ChatItemView& view) {
  std::string out;
  StringSink sink(out);
  write_chat_item_view(view, sink);
  return out;
}

// Ranges are half-open and expected in ascending order without overlap. With "*" as replacement,
// "abcdefgh" and the ranges [1,3) and [6,7) give "a*def*h": the cursor goes from 0 to 3 to 7, and
// the text between ranges is copied each time.
std::string without_ranges(std::string_view text, std::span<const TextRange> ranges, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  for (const TextRange& range : ranges) {
    if (range.start < cursor) continue;
    out.append(text.substr(cursor, range.start - cursor));
    out.append(replacement);
    cursor = range.end;
  }
  // The test also guards substr, which throws when its start lies beyond the end of the text.
  if (cursor < text.size()) out.append(text.substr(cursor));
  return out;
}

}  // namespace vz::chat
