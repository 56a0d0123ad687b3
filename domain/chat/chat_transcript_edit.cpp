// Transcript editing: the user's prompt, items and streamed deltas from the
// engine, titles, the pin, and settling a routine chat cut off by a restart.
//
// Whole-thread operations work on a copy, validate it whole and only then
// replace the thread. Item operations change the transcript in place and check
// only the item they touch: streaming must not copy or revalidate the whole
// thread for every delta. Their caller validates the touched indices.

#include <algorithm>
#include <utility>

#include "domain/chat/chat_thread.hpp"
#include "domain/chat/chat_title.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::domain {
namespace {

AppError edit_time_invalid() { return AppError::invalid_request("The chat mutation timestamp is invalid."); }
AppError index_invalid() { return AppError::invalid_request("The chat transcript item index is invalid."); }
AppError transcript_too_large() { return AppError::invalid_request(StaticSentence::from_table(kChatTranscriptTooLarge)); }

bool valid_item_id(std::string_view id) { return valid_text(id, kChatItemIdMaxChars); }

// An edit may carry the same time as the last update but not an earlier one, so the update time
// never runs backwards.
bool edit_time_ok(const ChatThread& thread, std::int64_t now_unix_ms) {
  return now_unix_ms >= thread.created_at_unix_ms && now_unix_ms >= thread.updated_at_unix_ms;
}

bool has_item(const std::vector<ChatItem>& items, std::string_view id) {
  return std::any_of(items.begin(), items.end(), [&](const ChatItem& item) { return item.id == id; });
}

// The title a placeholder-titled chat takes from its first prompt.
std::string first_prompt_title(const ChatThread& thread, std::string_view prompt) {
  // A chat that is not general keeps its mentions in the title: "@docs/spec.md summarise" is taken
  // as it stands.
  if (!thread.is_general()) return literal_title(prompt);
  // derive_title would turn an empty seed into the agent placeholder, so a prompt of mentions
  // alone is caught here and gets the general one.
  if (title_seed(prompt).empty()) return std::string(kGeneralChatPlaceholderTitle);
  return ChatThread::derive_title(prompt);
}

}  // namespace

// Refuses what it can before touching the thread, then appends, sets title, status and time, and
// validates the result. On success the thread is Running, so a further prompt is refused until the
// status changes. On any error the thread is as it was.
std::expected<void, AppError> ChatThread::append_user_prompt_with_attachments(
    std::string_view item_id, std::string_view prompt, std::int64_t now_unix_ms,
    std::vector<LocalFileAttachment> attachments) {
  // Limits apply to the trimmed text, which is also what gets stored; apply_generated_title later
  // compares against that stored text.
  const std::string_view trimmed = core::trim_white_space(prompt);
  if (trimmed.empty() || trimmed.size() > kChatItemTextMaxBytes || trimmed.find('\0') != std::string_view::npos ||
      !valid_item_id(item_id)) {
    return std::unexpected(AppError::invalid_request("The chat prompt is invalid."));
  }
  if (has_active_turn()) return std::unexpected(AppError::invalid_request("A chat turn is already active."));
  // This search is what allows NewItemId::Indexed below, which skips a second scan of the
  // transcript.
  if (has_item(items, item_id))
    return std::unexpected(AppError::invalid_request("Chat item identifiers must be unique."));
  if (!edit_time_ok(*this, now_unix_ms)) return std::unexpected(edit_time_invalid());
  // Read before title and title_origin change below, as it decides whether the prompt may name the
  // chat.
  const ChatTitleOrigin origin = effective_title_origin();

  // The prompt is appended in place, as streamed items are: a long
  // transcript is neither copied nor checked again for one new item. What
  // the append changes is checked (the new item and the thread's own
  // fields), and a refusal puts the thread back as it was.
  ChatItem item;
  item.id = std::string(item_id);
  item.kind = ChatItemKind::User;
  item.text = std::string(trimmed);
  item.created_at_unix_ms = now_unix_ms;
  item.attachments = std::move(attachments);
  VZ_TRY(upsert_item_at(std::nullopt, std::move(item), NewItemId::Indexed));
  // Saved only after the append succeeded: a refused upsert has changed nothing, so returning
  // early needs no restoring.
  std::string earlier_title = title;
  const std::optional<ChatTitleOrigin> earlier_origin = title_origin;
  const ChatThreadStatus earlier_status = status;
  const std::int64_t earlier_update = updated_at_unix_ms;
  if (origin == ChatTitleOrigin::Placeholder) {
    title = first_prompt_title(*this, trimmed);
    // Set even when the title is the placeholder text again, because apply_generated_title accepts
    // only a Fallback title.
    title_origin = ChatTitleOrigin::Fallback;
  }
  status = ChatThreadStatus::Running;
  updated_at_unix_ms = now_unix_ms;
  const std::size_t appended = items.size() - 1;
  if (auto valid = validate_scoped(std::span<const std::size_t>(&appended, 1)); !valid) {
    // The new item is still the last one, so removing the last item undoes exactly this append.
    items.pop_back();
    title = std::move(earlier_title);
    title_origin = earlier_origin;
    status = earlier_status;
    updated_at_unix_ms = earlier_update;
    return std::unexpected(std::move(valid.error()));
  }
  return {};
}

// For callers that hold no index: scans for the id, then replaces the item found or appends a new
// one.
std::expected<void, AppError> ChatThread::upsert_item(ChatItem item) {
  auto found =
      std::find_if(items.begin(), items.end(), [&](const ChatItem& existing) { return existing.id == item.id; });
  std::optional<std::size_t> index;
  if (found != items.end()) index = static_cast<std::size_t>(found - items.begin());
  VZ_TRY(upsert_item_at(index, std::move(item)));
  return {};
}

// Without an index the item is appended; with one it replaces the item there. Returns the index
// where the item now stands, and leaves the thread's status and update time alone.
std::expected<std::size_t, AppError> ChatThread::upsert_item_at(std::optional<std::size_t> existing_index,
                                                                ChatItem item, NewItemId new_id) {
  // Validated before either path, so a bad item is refused while the transcript is still
  // untouched.
  VZ_TRY(item.validate());
  if (!existing_index) {
    // Searched scans for a duplicate id; Indexed takes the caller's word that the id is new. A
    // duplicate is reported before a full transcript is.
    if (new_id == NewItemId::Searched && has_item(items, item.id)) return std::unexpected(index_invalid());
    if (items.size() >= kChatMaxItems) return std::unexpected(transcript_too_large());
    items.push_back(std::move(item));
    return items.size() - 1;
  }
  const std::size_t index = *existing_index;
  // The id must match too, so an index that has gone stale is refused and cannot overwrite another
  // item.
  if (index >= items.size() || items[index].id != item.id) return std::unexpected(index_invalid());
  ChatItem& old = items[index];
  // An empty text means "keep what was streamed": after deltas "Hel" and "lo", a closing item
  // without text still reads "Hello". Moving out of old is fine because old is overwritten below.
  if (item.text.empty()) item.text = std::move(old.text);
  // The item keeps the time it first appeared, whatever time the replacement carries.
  item.created_at_unix_ms = old.created_at_unix_ms;
  old = std::move(item);
  return index;
}

// The first delta of an item creates it as a streaming Assistant item; later ones extend its text.
// now_unix_ms stamps only a new item.
std::expected<std::size_t, AppError> ChatThread::append_delta_at(std::optional<std::size_t> existing_index,
                                                                 std::string_view item_id, std::string_view delta,
                                                                 std::int64_t now_unix_ms, NewItemId new_id) {
  if (!valid_item_id(item_id) || delta.size() > kChatItemTextMaxBytes) {
    return std::unexpected(AppError::invalid_request("The chat stream delta is invalid."));
  }
  if (!existing_index) {
    ChatItem item;
    item.id = std::string(item_id);
    item.kind = ChatItemKind::Assistant;
    item.text = std::string(delta);
    item.streaming = true;
    item.created_at_unix_ms = now_unix_ms;
    // Going through upsert_item_at gives a new streamed item the same validation, duplicate and
    // count checks as any other.
    return upsert_item_at(std::nullopt, std::move(item), new_id);
  }
  const std::size_t index = *existing_index;
  if (index >= items.size() || items[index].id != item_id) return std::unexpected(index_invalid());
  std::string& text = items[index].text;
  // Comparing with the room left avoids adding the two sizes. It relies on the stored text being
  // within the limit, or the unsigned subtraction would wrap. One byte below the limit, a two-byte
  // delta is refused and a one-byte delta fits.
  if (delta.size() > kChatItemTextMaxBytes - text.size()) return std::unexpected(transcript_too_large());
  text.append(delta);
  return index;
}

// The Manual origin set here shuts out later title runs. Blank or invalid titles are refused
// before the time is looked at.
std::expected<void, AppError> ChatThread::rename_title(std::string_view new_title, std::int64_t now_unix_ms) {
  const std::string_view trimmed = core::trim_white_space(new_title);
  if (!valid_title(trimmed)) return std::unexpected(AppError::invalid_request("The chat title is invalid."));
  if (!edit_time_ok(*this, now_unix_ms)) return std::unexpected(edit_time_invalid());
  ChatThread copy = *this;
  copy.title = std::string(trimmed);
  copy.title_origin = ChatTitleOrigin::Manual;
  copy.updated_at_unix_ms = now_unix_ms;
  VZ_TRY(copy.validate_scoped());
  *this = std::move(copy);
  return {};
}

// An empty seed gives the agent placeholder, since literal_title knows no other;
// first_prompt_title handles that case for general chats.
std::string ChatThread::derive_title(std::string_view prompt) { return literal_title(title_seed(prompt)); }

bool ChatThread::apply_generated_title(std::string_view generated, std::string_view prompt) {
  // This reads the stored origin, so a thread with none set is refused along with Placeholder,
  // Generated and Manual ones.
  if (title_origin != ChatTitleOrigin::Fallback) return false;
  auto first_user =
      std::find_if(items.begin(), items.end(), [](const ChatItem& item) { return item.kind == ChatItemKind::User; });
  // The prompt must equal the first user item's stored text, mentions included, so an answer made
  // for another prompt is dropped.
  if (first_user == items.end() || first_user->text != prompt) return false;
  if (!valid_generated_title(generated)) return false;
  // Changed in place without touching updated_at_unix_ms: a title arriving in the background does
  // not count as an edit.
  title = std::string(generated);
  title_origin = ChatTitleOrigin::Generated;
  return true;
}

std::expected<bool, AppError> ChatThread::set_pinned(bool wanted) {
  if (!is_general()) return std::unexpected(AppError::invalid_request("Only a general chat can be pinned."));
  // Returns before any copy or validation; false tells the caller that nothing changed, true that
  // the pin moved.
  if (pinned == wanted) return false;
  ChatThread copy = *this;
  copy.pinned = wanted;
  VZ_TRY(copy.validate_scoped());
  *this = std::move(copy);
  return true;
}

std::expected<void, AppError> ChatThread::settle_interrupted_routine_after_hydration(std::int64_t now_unix_ms) {
  // Both identifiers must be present and not nil; a chat with only a profile is an agent chat and
  // is refused.
  const bool routine = profile_id && !profile_id->is_nil() && routine_id && !routine_id->is_nil();
  if (!routine || now_unix_ms < 0) {
    return std::unexpected(AppError::invalid_request("Only a routine Chat can be settled as interrupted."));
  }
  ChatThread copy = *this;
  copy.status = ChatThreadStatus::Error;
  // Nothing will continue these items after the restart, so none may stay marked as streaming.
  for (auto& item : copy.items) item.streaming = false;
  // Taking the later time copes with a clock behind the stored one: with 5000 stored and 3000
  // given, 5000 stays.
  copy.updated_at_unix_ms = std::max(copy.updated_at_unix_ms, now_unix_ms);
  VZ_TRY(copy.validate_scoped());
  *this = std::move(copy);
  return {};
}

}  // namespace vz::domain
