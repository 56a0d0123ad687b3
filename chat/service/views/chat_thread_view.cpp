#include "chat/service/views/chat_thread_view.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <type_traits>
#include <utility>

#include "chat/service/chat_revision.hpp"
#include "chat/service/views/chat_payload_json.hpp"
#include "chat/service/views/sensitive_markers.hpp"
#include "domain/chat/chat_plan.hpp"
#include "domain/chat/chat_run_mode.hpp"
#include "domain/chat/runs/gateway_call_label.hpp"
#include "domain/provider_failure.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/try.hpp"

namespace vz::chat {
namespace {

using domain::ChatApplicationError;
using domain::ChatItemKind;

constexpr std::array<std::string_view, 12> kShownToolNames = {
    "LS", "Read", "Edit", "Write", "Glob", "Grep", "Task", "Bash", "WebFetch", "MultiEdit", "WebSearch", "NotebookEdit",
};
constexpr std::array<std::string_view, 5> kShownCommands = {"git status", "git diff", "git log", "npm test",
                                                            "cargo test"};

// The fixed names as they are, a call of the plugin gateway by its own name
// (domain/chat/runs/gateway_call_label.hpp), any other tool as "Tool".
std::string tool_label(const domain::ChatItem& item) {
  if (!item.tool_name) return "Tool";
  if (*item.tool_name == "web_search") return "WebSearch";
  for (std::string_view shown : kShownToolNames) {
    if (*item.tool_name == shown) return std::string(shown);
  }
  return domain::gateway_call_label(*item.tool_name, item.title).value_or("Tool");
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
  if (status == domain::ChatItemStatus::InProgress) return "In progress";
  if (status == domain::ChatItemStatus::Failed) return "Failed";
  return "Completed";
}

constexpr std::string_view kOperationOpening = "Operation: ";

std::string operation_text(std::string_view label, std::string_view status, std::optional<std::int32_t> exit_code) {
  std::string text(kOperationOpening);
  text.append(label).append("\nStatus: ").append(status);
  if (exit_code) text.append("\nExit code: ").append(std::to_string(*exit_code));
  return text;
}

std::string operation_text(std::string_view label, const domain::ChatItem& item) {
  return operation_text(label, status_word(item.status), item.exit_code);
}

ChatAttachmentView attachment_view(const core::Uuid& thread_id, const domain::ChatItem& item, std::size_t position) {
  const domain::LocalFileAttachment& attachment = item.attachments[position];
  ChatAttachmentView view;
  view.resource_id = attachment_resource_id(thread_id, item.id, position, attachment.path);
  view.display_name = attachment.display_name;
  view.is_directory = attachment.is_directory;
  if (attachment.byte_size && *attachment.byte_size >= 0)
    view.byte_size = static_cast<std::uint64_t>(*attachment.byte_size);
  return view;
}

std::vector<ChatAttachmentView> attachment_views(const core::Uuid& thread_id, const domain::ChatItem& item) {
  std::vector<ChatAttachmentView> views;
  views.reserve(item.attachments.size());
  for (std::size_t i = 0; i < item.attachments.size(); ++i) views.push_back(attachment_view(thread_id, item, i));
  return views;
}

// The presentation ids of one thread's items, one digest of the joined
// bytes each: a long chat has thousands of items, and setting up a running
// digest costs more than hashing an id. The id given stays valid until the
// next call.
class PresentationIds {
 public:
  explicit PresentationIds(const core::Uuid& thread_id) {
    joined_.assign(reinterpret_cast<const char*>(thread_id.bytes().data()), thread_id.bytes().size());
    id_.assign(kPrefix);
  }

  std::string_view of(std::string_view item_id) {
    joined_.resize(kThreadIdBytes);
    joined_.append(item_id);
    const core::Sha256Digest digest = core::sha256(std::string_view(joined_));
    constexpr std::string_view kHex = "0123456789abcdef";
    id_.resize(kPrefix.size());
    for (std::size_t i = 0; i < kDigestBytesShown; ++i) {
      id_.push_back(kHex[digest[i] >> 4]);
      id_.push_back(kHex[digest[i] & 0x0F]);
    }
    return id_;
  }

 private:
  static constexpr std::string_view kPrefix = "item-";
  static constexpr std::size_t kThreadIdBytes = 16;
  static constexpr std::size_t kDigestBytesShown = 16;
  std::string joined_;
  std::string id_;
};

// What an item shows of its text, title and detail: its own, or for tool
// and command items a label and the text made in `operation`.
struct ShownParts {
  std::string_view text;
  std::optional<std::string_view> title;
  std::optional<std::string_view> detail;
};

std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Items of every kind but these show their own text, title and detail.
bool shows_own_parts(ChatItemKind kind) {
  return kind != ChatItemKind::Tool && kind != ChatItemKind::Command && kind != ChatItemKind::Error;
}

ShownParts shown_parts(const domain::ChatItem& item, std::string& operation) {
  if (shows_own_parts(item.kind))
    return {.text = item.text, .title = optional_view(item.title), .detail = optional_view(item.detail)};
  switch (item.kind) {
    case ChatItemKind::Tool: {
      const std::string label = tool_label(item);
      operation = operation_text(label, item);
      const std::string_view shown = operation;
      return {.text = shown, .title = shown.substr(kOperationOpening.size(), label.size()), .detail = std::nullopt};
    }
    case ChatItemKind::Command: {
      const std::string_view label = command_label(item.title);
      operation = operation_text(label, item);
      return {.text = operation, .title = label, .detail = std::nullopt};
    }
    default:
      return {.text = domain::is_curated_provider_diagnostic(item.text) ? std::string_view(item.text)
                                                                        : kUncuratedProviderError,
              .title = std::nullopt,
              .detail = std::nullopt};
  }
}

// An item's view as the writer reads it: the members of a ChatItemView, or
// of a thread's item projected where it stands, without copying its text.
struct ItemViewRef {
  std::string_view id;
  ChatItemKind kind = ChatItemKind::Assistant;
  std::string_view text;
  std::optional<std::string_view> title;
  std::optional<std::string_view> detail;
  std::optional<domain::ChatItemStatus> status;
  bool streaming = false;
  std::optional<std::int32_t> exit_code;
  std::int64_t created_at_unix_ms = 0;
  std::span<const ChatAttachmentView> attachments;
  bool waiting_for_approval = false;
};

// Every member of the thread's view but its items.
ChatThreadView view_without_items(const domain::ChatThread& thread, std::string revision, ChatProviderView provider) {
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
  view.mode = thread.mode;
  view.plan = thread.plan;
  view.plans = thread.plans;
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

ChatItemView item_view(const domain::ChatThread& thread, domain::ChatItem&& item);

// The view of a thread given as it is, or given up: its items' texts are
// then moved into the view instead of copied.
template <typename Thread>
ChatThreadView build_view(Thread&& thread, std::string revision, ChatProviderView provider) {
  ChatThreadView view = view_without_items(thread, std::move(revision), provider);
  view.items.reserve(thread.items.size());
  for (auto& item : thread.items) {
    if constexpr (std::is_lvalue_reference_v<Thread>) {
      view.items.push_back(project_item(thread, item));
    } else {
      view.items.push_back(item_view(thread, std::move(item)));
    }
  }
  return view;
}

bool write_array(JsonSink& sink, std::size_t count, const auto& write_one) {
  if (!sink.write("[")) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0 && !sink.write(",")) return false;
    if (!write_one(i)) return false;
  }
  return sink.write("]");
}

core::Json optional_json(const auto& value) {
  if (!value) return core::Json(nullptr);
  return to_json(*value);
}

// Transcript bytes from which a projection walks the payload for the
// revision on a thread of its own while it builds and measures the view:
// the two are independent and take about as long on a long chat. Below it
// a second thread costs more than it saves.
constexpr std::size_t kParallelProjectionBytes = 256 * 1024;

std::size_t transcript_bytes(const domain::ChatThread& thread) {
  std::size_t bytes = 0;
  for (const domain::ChatItem& item : thread.items) bytes += item.text.size();
  return bytes;
}

// The view of a thread whose payload is known to stay within the limit.
template <typename Thread>
std::expected<ChatThreadView, ChatApplicationError> project_counted_thread(Thread&& thread, std::string revision,
                                                                           ChatProviderView provider) {
  ChatThreadView view = build_view(std::forward<Thread>(thread), std::move(revision), provider);
  CountingWriter shown(kChatViewByteLimit);
  if (!write_chat_thread_view(view, shown)) return std::unexpected(chat_read_only());
  return view;
}

// The thread's revision, and its view made and measured by `shown`
// (false: past the limit), then handed to `settle`. On a long transcript
// the two run side by side and `shown` gets a stand-in of the revision's
// length: every revision has the same length and needs no escape, so the
// view measures as it will. Failures in the order of the one after the
// other: the revision's, then read-only for a payload or a view past the
// limit.
template <typename Shown, typename Settle>
std::expected<void, ChatApplicationError> with_revision(const domain::ChatThread& thread, Shown&& shown,
                                                        Settle&& settle) {
  if (transcript_bytes(thread) < kParallelProjectionBytes) {
    // One walk of the payload gives the revision and the payload's size.
    std::optional<std::string> revision = VZ_TRY(bounded_thread_revision(thread, kChatViewByteLimit));
    if (!revision || !shown(std::move(*revision))) return std::unexpected(chat_read_only());
    return {};
  }
  std::expected<std::optional<std::string>, ChatApplicationError> revision = std::optional<std::string>();
  bool shown_fits = false;
  core::run_in_parallel(2, 1, [&](std::size_t part) {
    if (part == 0) {
      revision = bounded_thread_revision(thread, kChatViewByteLimit);
    } else {
      shown_fits = shown(std::string(kChatRevisionChars, '0'));
    }
  });
  std::optional<std::string> known = VZ_TRY(std::move(revision));
  if (!known || !shown_fits) return std::unexpected(chat_read_only());
  settle(std::move(*known));
  return {};
}

// Room for the texts and the members around them, so that a long chat's
// reply is not moved as it grows.
template <typename Item, typename TextSize>
std::size_t view_text_estimate(const std::vector<Item>& items, TextSize text_size) {
  std::size_t estimate = 4096;
  for (const Item& item : items) estimate += text_size(item) + 320;
  return estimate;
}

// Passes on to another sink what a counting writer of `limit` lets through.
class BoundedSink final : public JsonSink {
 public:
  BoundedSink(JsonSink& out, std::uint64_t limit) : out_(out), count_(limit) {}
  bool write(std::string_view bytes) override { return count_.write(bytes) && out_.write(bytes); }

 private:
  JsonSink& out_;
  CountingWriter count_;
};

// Where a view's revision begins: its first member after the schema
// version.
constexpr std::string_view kRevisionMember = "\"revision\":\"";

}  // namespace

std::string presentation_item_id(const core::Uuid& thread_id, std::string_view item_id) {
  PresentationIds ids(thread_id);
  return std::string(ids.of(item_id));
}

core::Uuid attachment_resource_id(const core::Uuid& thread_id, std::string_view item_id, std::uint64_t position,
                                  std::string_view path) {
  std::array<std::uint8_t, 8> little_endian{};
  for (std::size_t i = 0; i < little_endian.size(); ++i)
    little_endian[i] = static_cast<std::uint8_t>(position >> (8 * i));
  core::Sha256 hasher;
  hasher.update(core::ByteView(thread_id.bytes().data(), thread_id.bytes().size()));
  hasher.update(item_id);
  hasher.update(core::ByteView(little_endian.data(), little_endian.size()));
  hasher.update(path);
  const core::Sha256Digest digest = hasher.finish();
  core::Uuid::ByteArray bytes{};
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return core::Uuid(bytes);
}

namespace {

// Every member of an item's view but its text, title and detail.
ChatItemView view_without_parts(const domain::ChatThread& thread, const domain::ChatItem& item) {
  ChatItemView view;
  view.id = presentation_item_id(thread.id, item.id);
  view.kind = item.kind;
  view.status = item.status;
  view.streaming = item.streaming;
  view.exit_code = item.exit_code;
  view.created_at_unix_ms = item.created_at_unix_ms;
  view.attachments = attachment_views(thread.id, item);
  return view;
}

// project_item of an item the caller gives up.
ChatItemView item_view(const domain::ChatThread& thread, domain::ChatItem&& item) {
  if (!shows_own_parts(item.kind)) return project_item(thread, item);
  ChatItemView view = view_without_parts(thread, item);
  view.text = std::move(item.text);
  view.title = std::move(item.title);
  view.detail = std::move(item.detail);
  return view;
}

}  // namespace

ChatItemView project_item(const domain::ChatThread& thread, const domain::ChatItem& item) {
  ChatItemView view = view_without_parts(thread, item);
  std::string operation;
  const ShownParts parts = shown_parts(item, operation);
  view.text = std::string(parts.text);
  if (parts.title) view.title = std::string(*parts.title);
  if (parts.detail) view.detail = std::string(*parts.detail);
  return view;
}

void show_waiting_for_approval(ChatItemView& view) {
  if (view.kind != ChatItemKind::Tool || view.status != domain::ChatItemStatus::InProgress || !view.title) return;
  view.text = operation_text(*view.title, kWaitingForApproval, view.exit_code);
  view.waiting_for_approval = true;
}

std::expected<ChatThreadView, ChatApplicationError> project_thread(const domain::ChatThread& thread) {
  const auto provider = chat_provider_view_of(thread.provider);
  if (!provider) return std::unexpected(chat_not_found());
  ChatThreadView view;
  VZ_TRY(with_revision(
      thread,
      [&](std::string revision) {
        view = build_view(thread, std::move(revision), *provider);
        CountingWriter shown(kChatViewByteLimit);
        return write_chat_thread_view(view, shown);
      },
      [&](std::string revision) { view.revision = std::move(revision); }));
  return view;
}

std::expected<ChatThreadView, ChatApplicationError> project_thread_with_revision(const domain::ChatThread& thread,
                                                                                 std::string revision) {
  const auto provider = chat_provider_view_of(thread.provider);
  if (!provider) return std::unexpected(chat_not_found());
  CountingWriter payload(kChatViewByteLimit);
  if (!write_chat_thread_payload(thread, payload)) return std::unexpected(chat_read_only());
  return project_counted_thread(thread, std::move(revision), *provider);
}

std::expected<ChatThreadView, ChatApplicationError> project_thread_with_revision(domain::ChatThread&& thread,
                                                                                 std::string revision) {
  const auto provider = chat_provider_view_of(thread.provider);
  if (!provider) return std::unexpected(chat_not_found());
  CountingWriter payload(kChatViewByteLimit);
  if (!write_chat_thread_payload(thread, payload)) return std::unexpected(chat_read_only());
  return project_counted_thread(std::move(thread), std::move(revision), *provider);
}

bool write_chat_attachment_view(const ChatAttachmentView& view, JsonSink& sink) {
  JsonObjectWriter out(sink);
  out.uuid("resourceId", view.resource_id)
      .text("displayName", view.display_name)
      .boolean("isDirectory", view.is_directory);
  // Sizes of 2^63 bytes and more are beyond what the window can read.
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (view.byte_size && *view.byte_size <= kLargest) {
    out.unsigned_integer("byteSize", *view.byte_size);
  } else {
    out.null("byteSize");
  }
  return out.close();
}

namespace {

bool write_integer_text(std::int64_t value, JsonSink& sink) {
  std::array<char, 24> digits{};
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  (void)error;  // 24 digits hold every 64-bit value
  return sink.write(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

// Each member's name goes out with its punctuation in one piece, as
// JsonObjectWriter writes a plain name: a long chat has thousands of items.
bool write_item_view(const ItemViewRef& view, JsonSink& sink) {
  const auto text_or_null = [&](std::string_view opening, const std::optional<std::string_view>& value) {
    return sink.write(opening) && (value ? write_json_string(*value, sink) : sink.write("null"));
  };
  // The enumerations by their names: the text their JSON form writes.
  const std::optional<std::string_view> status =
      view.status ? std::optional<std::string_view>(domain::chat_item_status_name(*view.status)) : std::nullopt;
  return sink.write("{\"id\":") && write_json_string(view.id, sink) && sink.write(",\"kind\":") &&
         write_json_string(domain::chat_item_kind_name(view.kind), sink) && sink.write(",\"text\":") &&
         write_json_string(view.text, sink) && text_or_null(",\"title\":", view.title) &&
         text_or_null(",\"detail\":", view.detail) && text_or_null(",\"status\":", status) &&
         (!view.waiting_for_approval || sink.write(",\"waitingForApproval\":true")) &&
         sink.write(view.streaming ? ",\"streaming\":true" : ",\"streaming\":false") && sink.write(",\"exitCode\":") &&
         (view.exit_code ? write_integer_text(*view.exit_code, sink) : sink.write("null")) &&
         sink.write(",\"createdAtUnixMs\":") && write_integer_text(view.created_at_unix_ms, sink) &&
         sink.write(",\"attachments\":") &&
         write_array(sink, view.attachments.size(),
                     [&](std::size_t i) { return write_chat_attachment_view(view.attachments[i], sink); }) &&
         sink.write("}");
}

// The members of a thread's view in order, the items written by `items`
// (the whole array).
template <typename Items>
bool write_thread_view(const ChatThreadView& view, JsonSink& sink, const Items& items) {
  JsonObjectWriter out(sink);
  out.unsigned_integer("schemaVersion", kChatViewSchemaVersion)
      .text("revision", view.revision)
      .uuid("id", view.id)
      .optional_uuid("profileId", view.profile_id)
      .unsigned_integer("placeCount", view.place_count)
      .optional_uuid("routineId", view.routine_id)
      .json("provider", to_json(view.provider));
  if (view.tab_order && std::isfinite(*view.tab_order)) {
    out.json("tabOrder", core::Json(*view.tab_order));
  } else {
    out.null("tabOrder");
  }
  out.text("title", view.title)
      .json("titleOrigin", optional_json(view.title_origin))
      .value("items", [&](JsonSink& s) { return items(s); })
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

// write_chat_thread_view of build_view(thread, ...), with `shell` the view
// without its items: each item is projected as it is written, its text
// read where the thread holds it.
bool write_projected_thread(const domain::ChatThread& thread, const ChatThreadView& shell, JsonSink& sink) {
  return write_thread_view(shell, sink, [&](JsonSink& s) {
    PresentationIds ids(thread.id);
    std::string operation;
    return write_array(s, thread.items.size(), [&](std::size_t i) {
      const domain::ChatItem& item = thread.items[i];
      const std::vector<ChatAttachmentView> attachments = attachment_views(thread.id, item);
      const ShownParts parts = shown_parts(item, operation);
      return write_item_view({.id = ids.of(item.id),
                              .kind = item.kind,
                              .text = parts.text,
                              .title = parts.title,
                              .detail = parts.detail,
                              .status = item.status,
                              .streaming = item.streaming,
                              .exit_code = item.exit_code,
                              .created_at_unix_ms = item.created_at_unix_ms,
                              .attachments = attachments},
                             s);
    });
  });
}

}  // namespace

bool write_chat_item_view(const ChatItemView& view, JsonSink& sink) {
  return write_item_view({.id = view.id,
                          .kind = view.kind,
                          .text = view.text,
                          .title = optional_view(view.title),
                          .detail = optional_view(view.detail),
                          .status = view.status,
                          .streaming = view.streaming,
                          .exit_code = view.exit_code,
                          .created_at_unix_ms = view.created_at_unix_ms,
                          .attachments = view.attachments,
                          .waiting_for_approval = view.waiting_for_approval},
                         sink);
}

bool write_chat_thread_view(const ChatThreadView& view, JsonSink& sink) {
  return write_thread_view(view, sink, [&](JsonSink& s) {
    return write_array(s, view.items.size(), [&](std::size_t i) { return write_chat_item_view(view.items[i], s); });
  });
}

std::expected<std::string, ChatApplicationError> project_thread_json(const domain::ChatThread& thread) {
  const auto provider = chat_provider_view_of(thread.provider);
  if (!provider) return std::unexpected(chat_not_found());
  std::string out;
  std::size_t revision_at = 0;
  VZ_TRY(with_revision(
      thread,
      [&](std::string revision) {
        out.reserve(thread_view_estimate(thread));
        StringSink text(out);
        BoundedSink sink(text, kChatViewByteLimit);
        const bool fits =
            write_projected_thread(thread, view_without_items(thread, std::move(revision), *provider), sink);
        revision_at = out.find(kRevisionMember) + kRevisionMember.size();
        return fits;
      },
      [&](const std::string& revision) { out.replace(revision_at, revision.size(), revision); }));
  return out;
}

std::size_t thread_view_estimate(const domain::ChatThread& thread) {
  return view_text_estimate(thread.items, [](const domain::ChatItem& item) { return item.text.size(); });
}

std::expected<void, ChatApplicationError> write_thread_with_revision(const domain::ChatThread& thread,
                                                                     std::string revision,
                                                                     std::optional<std::uint64_t> payload_bytes,
                                                                     JsonSink& sink) {
  const auto provider = chat_provider_view_of(thread.provider);
  if (!provider) return std::unexpected(chat_not_found());
  if (payload_bytes) {
    if (*payload_bytes > kChatViewByteLimit) return std::unexpected(chat_read_only());
  } else {
    CountingWriter payload(kChatViewByteLimit);
    if (!write_chat_thread_payload(thread, payload)) return std::unexpected(chat_read_only());
  }
  BoundedSink shown(sink, kChatViewByteLimit);
  if (!write_projected_thread(thread, view_without_items(thread, std::move(revision), *provider), shown)) {
    return std::unexpected(chat_read_only());
  }
  return {};
}

std::string chat_thread_view_json(const ChatThreadView& view) {
  std::string out;
  out.reserve(view_text_estimate(view.items, [](const ChatItemView& item) { return item.text.size(); }));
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
  if (cursor < text.size()) out.append(text.substr(cursor));
  return out;
}

}  // namespace vz::chat
