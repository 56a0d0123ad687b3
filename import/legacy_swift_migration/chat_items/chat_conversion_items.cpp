// The transcript and plans of one converted chat thread, and the bounded
// readers of its optional texts.

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include "import/legacy_swift_migration/chat_items/chat_conversion.hpp"
#include "import/legacy_swift_migration/profile_readers.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::import::legacy_swift_migration::chats {
namespace {

using Reason = MigrationReason;
using domain::ChatItemKind;
using domain::ChatItemStatus;

// The pointer refers into `object` and is good only while that document lives unchanged. A missing
// key and a value of another type both give null, so callers cannot tell them apart.
const std::string* string_member(const core::Json& object, std::string_view key) {
  const core::Json* value = core::find_member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool blank(std::string_view text) { return core::trim_white_space(text).empty(); }

// Names match exactly, case included. "mail" has no entry because `convert_item` handles it before
// asking here.
std::optional<ChatItemKind> item_kind(std::string_view name) {
  static constexpr std::pair<std::string_view, ChatItemKind> kKinds[] = {
      {"user", ChatItemKind::User},   {"assistant", ChatItemKind::Assistant}, {"reasoning", ChatItemKind::Reasoning},
      {"tool", ChatItemKind::Tool},   {"command", ChatItemKind::Command},     {"error", ChatItemKind::Error},
      {"note", ChatItemKind::Note},
  };
  for (const auto& [text, kind] : kKinds) {
    if (text == name) return kind;
  }
  return std::nullopt;
}

// Only "sent" selects the recipient's wording; any other direction, a missing one, or a `mail`
// that is no object reads as received. `mail_name` accepts the null left for a non-object.
std::string mail_title(const core::Json& element) {
  const core::Json* mail = core::find_member(element, "mail");
  if (mail != nullptr && !mail->is_object()) mail = nullptr;
  const std::string* direction = mail != nullptr ? string_member(*mail, "direction") : nullptr;
  if (direction != nullptr && *direction == "sent") {
    const auto name = mail_name(mail, "recipientName");
    return name ? "Message to " + *name : std::string("Message sent");
  }
  const auto name = mail_name(mail, "senderName");
  return name ? "Message from " + *name : std::string("Message received");
}

// An item still in progress becomes failed, so none is carried over as running. Only an unknown
// string notes `FieldReset`; a missing or non-string status gives none silently.
std::optional<ChatItemStatus> item_status(const core::Json& element, Tally& tally) {
  const std::string* status = string_member(element, "status");
  if (status == nullptr) return std::nullopt;
  if (*status == "completed") return ChatItemStatus::Completed;
  if (*status == "inProgress" || *status == "failed") return ChatItemStatus::Failed;
  tally.note(Reason::FieldReset);
  return std::nullopt;
}

std::optional<std::int32_t> exit_code(const core::Json& element) {
  const core::Json* code = core::find_member(element, "exitCode");
  if (code == nullptr || !code->is_number_integer()) return std::nullopt;
  // Non-negative numbers parse as unsigned, so each range test runs in the number's own type
  // before the cast. 2147483648, one above the 32-bit maximum, gives none instead of wrapping to a
  // negative code.
  if (code->is_number_unsigned()) {
    const auto value = code->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(value);
  }
  const auto value = code->get<std::int64_t>();
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// The length is counted in scalars, not bytes. An id with a control is refused rather than
// stripped, so a kept id is exactly the older one.
bool usable_item_id(const std::string* id) {
  return id != nullptr && !id->empty() && core::scalar_count(*id) <= domain::kChatItemIdMaxChars &&
         !core::has_control(*id);
}

// Steps 1 to 10 of one element; none when it is dropped.
std::optional<domain::ChatItem> convert_item(const core::Json& element, std::int64_t thread_created_ms,
                                             Tally& tally) {
  const std::string* id = string_member(element, "id");
  if (!usable_item_id(id)) return std::nullopt;
  domain::ChatItem item;
  item.id = *id;
  if (const core::Json* text = core::find_member(element, "text"); text != nullptr && text->is_string()) {
    // An oversized text drops the whole item; unlike the title and detail it is never cut.
    if (text->get_ref<const std::string&>().size() > domain::kChatItemTextMaxBytes) return std::nullopt;
    item.text = text->get_ref<const std::string&>();
  }
  // Read before the kind is known, so an item dropped below for its kind may already have noted
  // `FieldReset`. For mail the value is then replaced by `mail_title`.
  item.title = bounded_optional(element, "title", domain::kChatItemTitleMaxChars, tally);
  const std::string* kind = string_member(element, "kind");
  if (kind == nullptr) return std::nullopt;
  if (*kind == "mail") {
    item.kind = ChatItemKind::Note;
    tally.note(Reason::MailAsNote);
    item.title = mail_title(element);
  } else if (const auto named = item_kind(*kind)) {
    item.kind = *named;
  } else {
    return std::nullopt;
  }
  // One note per item, however many attachments it lists.
  if (const core::Json* files = core::find_member(element, "attachments");
      files != nullptr && files->is_array() && !files->empty()) {
    tally.note(Reason::AttachmentsOmitted);
  }
  item.status = item_status(element, tally);
  item.detail = bounded_optional(element, "detail", domain::kChatItemDetailMaxChars, tally);
  item.tool_name = bounded_optional(element, "toolName", domain::kChatItemToolNameMaxChars, tally);
  item.exit_code = exit_code(element);
  const auto created = profile::swift_timestamp(element, "createdAt");
  // A time before 1970 is negative and counts as unusable, like a missing one.
  item.created_at_unix_ms = created && *created >= 0 ? *created : thread_created_ms;
  if (!item.validate()) return std::nullopt;
  return item;
}

// Copies exactly five members into a fresh record, spelling `sourceTurnID` as the domain reader's
// `sourceTurnId`. Further members never reach the reader, and one missing member refuses the plan.
std::optional<domain::ChatPlan> convert_plan(const core::Json& element) {
  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
      {"id", "id"}, {"revision", "revision"}, {"sourceTurnID", "sourceTurnId"}, {"markdown", "markdown"},
      {"status", "status"}};
  if (!element.is_object()) return std::nullopt;
  core::Json record = core::Json::object();
  for (const auto& [from, to] : kKeys) {
    const core::Json* value = core::find_member(element, from);
    if (value == nullptr) return std::nullopt;
    record[std::string(to)] = *value;
  }
  auto plan = domain::read_chat_plan(record);
  // These refusals come on top of the reader's own: nil ids, revision 0 and markdown of white
  // space only.
  if (!plan || plan->id.is_nil() || plan->source_turn_id.is_nil() || plan->revision == 0 || blank(plan->markdown)) {
    return std::nullopt;
  }
  return std::move(*plan);
}

}  // namespace

std::optional<std::string> bounded_optional(const core::Json& record, std::string_view key, std::size_t max_chars,
                                            Tally& tally) {
  const std::string* text = string_member(record, key);
  if (text == nullptr) return std::nullopt;
  std::string copy;
  copy.reserve(text->size());
  std::size_t chars = 0;
  bool line_feed = false;
  core::for_each_scalar(*text, [&](char32_t scalar) {
    if (scalar == U'\n') line_feed = true;
    if (core::is_control(scalar) && scalar != U'\n') return;
    core::append_utf8(copy, scalar);
    ++chars;
  });
  if (chars <= max_chars && !line_feed) return copy;
  tally.note(Reason::FieldReset);
  // Line feeds go before the cut, so they take no room: "ab\ncd" with a bound of 3 becomes "abc",
  // where cutting first would leave "ab".
  std::erase(copy, '\n');
  // The clipped prefix supplies a byte length, so the cut falls between scalars and never inside a
  // UTF-8 sequence.
  copy.resize(core::clip_scalars(copy, max_chars).size());
  if (copy.empty()) return std::nullopt;
  return copy;
}

std::optional<std::string> mail_name(const core::Json* mail, std::string_view key) {
  if (mail == nullptr) return std::nullopt;
  const std::string* text = string_member(*mail, key);
  if (text == nullptr) return std::nullopt;
  std::string copy;
  std::size_t kept = 0;
  core::for_each_scalar(*text, [&](char32_t scalar) {
    // Only kept characters count towards the 200. There is no tally here, so a cut name leaves no
    // note.
    if (kept == kMaxMailNameChars || core::is_control(scalar)) return;
    core::append_utf8(copy, scalar);
    ++kept;
  });
  // Tested after the controls are gone, so a name of spaces around a control is blank too.
  if (blank(copy)) return std::nullopt;
  return copy;
}

std::vector<domain::ChatItem> convert_items(const core::Json* items, std::int64_t thread_created_ms, Tally& tally) {
  std::vector<domain::ChatItem> kept;
  if (items == nullptr || !items->is_array()) return kept;
  std::size_t considered = items->size();
  // Noted once for the whole thread; elements past the limit are not looked at and add no
  // `ItemMalformed`.
  if (considered > domain::kChatMaxItems) {
    tally.note(Reason::ItemsTruncated);
    considered = domain::kChatMaxItems;
  }
  kept.reserve(considered);
  // Views of the ids in the document, which outlives this call.
  std::unordered_set<std::string_view> ids;
  ids.reserve(considered);
  for (std::size_t index = 0; index < considered; ++index) {
    const core::Json& element = (*items)[index];
    auto item = convert_item(element, thread_created_ms, tally);
    // The id is inserted only after the item converted, so a malformed element does not claim its
    // id and a later good one may use it. Of two good items the first wins. Success also proves
    // that "id" is a string member, which the constant `element["id"]` relies on.
    if (!item || !ids.insert(element["id"].get_ref<const std::string&>()).second) {
      tally.note(Reason::ItemMalformed);
      continue;
    }
    kept.push_back(std::move(*item));
  }
  return kept;
}

void convert_plans(const core::Json& document, domain::ChatThread& thread, Tally& tally) {
  const core::Json* plans = core::find_member(document, "plans");
  if (plans == nullptr || !plans->is_array()) return;
  std::unordered_set<core::Uuid> ids;
  for (const core::Json& element : *plans) {
    auto plan = convert_plan(element);
    // As with items, a refused plan does not claim its id, and the first usable plan of an id is
    // kept.
    if (!plan || !ids.insert(plan->id).second) {
      tally.note(Reason::PlansOmitted);
      continue;
    }
    if (plan->status == domain::ChatPlanStatus::Revising || plan->status == domain::ChatPlanStatus::Implementing) {
      plan->status = domain::ChatPlanStatus::Interrupted;
    }
    thread.plans.push_back(std::move(*plan));
  }
  const std::string* active = string_member(document, "activePlanID");
  const auto active_id = active != nullptr ? core::Uuid::parse(*active) : std::nullopt;
  // Set only when that plan was kept, so the thread never points at a plan it lacks; otherwise the
  // id is left out without a note.
  if (active_id && ids.contains(*active_id)) thread.active_plan_id = *active_id;
}

}  // namespace vz::import::legacy_swift_migration::chats
