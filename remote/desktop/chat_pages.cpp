/*
 * Turns a chat view into the page a phone receives, in three steps: the thread's own fields, then
 * the items of the asked window, then a measurement of the canonical event that says how many of
 * the oldest items must go. A kept view and one given up run through the same template, which
 * copies the texts of the first and moves those of the second. Nothing is shared between calls,
 * and a failure in any step comes back as Unverified in place of a page.
 */
#include "remote/desktop/chat_pages.hpp"

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "chat/service/views/chat_thread_view.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "remote/desktop/desktop_snapshot.hpp"
#include "remote/desktop/lifted_texts.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/kit/wire/events.hpp"

namespace vz::remote {
namespace {

namespace wire = kit::wire;

// The chat model's enumerations and the wire's share their order.
static_assert(std::size_t(domain::ChatItemKind::Note) == std::size_t(wire::RemoteChatItemKind::Note));
// The projection casts these enumerations by value, so a pair must keep the same order. An
// enumerator added before the named one on one side alone stops the build here.
static_assert(std::size_t(domain::ChatItemStatus::Failed) == std::size_t(wire::ChatItemStatus::Failed));
static_assert(std::size_t(domain::ChatThreadStatus::Error) == std::size_t(wire::RemoteThreadStatus::Error));
static_assert(std::size_t(domain::ChatRunMode::ReadOnly) == std::size_t(wire::RemoteRunMode::ReadOnly));

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// An absent text stays absent, while an empty one stays present and empty.
std::optional<std::string> optional_preview(const std::optional<std::string>& text, std::size_t limit) {
  if (!text) return std::nullopt;
  return preview(*text, limit);
}

// preview of a text the caller gives up: moved when it needs no cut.
std::string preview_of(std::string&& text, std::size_t limit) {
  if (text.size() <= limit) return std::move(text);
  return preview(text, limit);
}

std::optional<std::string> optional_preview_of(std::optional<std::string>&& text, std::size_t limit) {
  if (!text) return std::nullopt;
  return preview_of(std::move(*text), limit);
}

// A plain cast would turn a count above the signed maximum negative.
std::int64_t capped(std::uint64_t count) { return count > std::uint64_t(kInt64Max) ? kInt64Max : std::int64_t(count); }

std::optional<std::string> id_text(const std::optional<core::Uuid>& id) {
  if (!id) return std::nullopt;
  return id->to_string();
}

// The page item of a view's item, its texts copied, or moved out of an
// item the caller gives up.
template <typename Item>
wire::RemoteChatItem page_item(Item&& item) {
  // A forwarding parameter deduces a reference type for an lvalue and a plain type for an rvalue,
  // so this tells a kept item from one given up.
  constexpr bool kMoved = !std::is_lvalue_reference_v<Item>;
  std::optional<wire::ChatItemStatus> status;
  if (item.status) status = wire::ChatItemStatus(*item.status);
  wire::RemoteChatItem page{.id = {},
                            .kind = wire::RemoteChatItemKind(item.kind),
                            .text = {},
                            .title = {},
                            .detail = {},
                            .status = status,
                            .streaming = item.streaming,
                            .exit_code = item.exit_code,
                            .created_at = seconds_of(item.created_at_unix_ms)};
  // The branch must be chosen at compile time: a kept view is const, and its texts cannot bind to
  // the rvalue parameters of the moving helpers.
  if constexpr (kMoved) {
    page.id = std::move(item.id);
    page.text = preview_of(std::move(item.text), kPreviewTextBytes);
    page.title = optional_preview_of(std::move(item.title), kPreviewTitleBytes);
    page.detail = optional_preview_of(std::move(item.detail), kPreviewTextBytes);
  } else {
    page.id = item.id;
    page.text = preview(item.text, kPreviewTextBytes);
    page.title = optional_preview(item.title, kPreviewTitleBytes);
    page.detail = optional_preview(item.detail, kPreviewTextBytes);
  }
  return page;
}

// Fills everything but the items. The count is taken from the whole view, not from the page, and a
// thread with a profile is an agent's while one without is a plain chat. The title is cut but the
// model is not, so a huge model text can fill the budget alone.
wire::RemoteThread page_thread(const chat::ChatThreadView& view) {
  return wire::RemoteThread{.id = view.id.to_string(),
                            .agent_id = id_text(view.profile_id),
                            .workspace_id = id_text(view.workspace_id),
                            .source = std::string(view.profile_id ? "agent" : "chat"),
                            .provider = provider(core::Json(std::string(chat::chat_provider_view_name(view.provider)))),
                            .mode = wire::RemoteRunMode(view.mode),
                            .model = view.model,
                            .title = preview(view.title, kPreviewTitleBytes),
                            .status = wire::RemoteThreadStatus(view.status),
                            .usage = {.input_tokens = capped(view.usage.input_tokens),
                                      .output_tokens = capped(view.usage.output_tokens),
                                      .cost_micro_usd = micro_usd(view.usage.cost_usd)},
                            .routine_id = id_text(view.routine_id),
                            .items = {},
                            .item_count = capped(view.items.size()),
                            .created_at = seconds_of(view.created_at_unix_ms),
                            .updated_at = seconds_of(view.updated_at_unix_ms)};
}

std::expected<std::size_t, RemoteError> canonical_size(const core::Json& value) {
  auto text = kit::canonical_text(value);
  if (!text) return std::unexpected(RemoteError::Unverified);
  return text->size();
}

// The bytes a text adds to its canonical string beyond the two quotes;
// none for a text the canonical writer refuses.
std::expected<std::size_t, RemoteError> text_size(std::string_view text) {
  // Lifted texts are measured here and not with the rest, so a badly encoded one has to be refused
  // here.
  if (!core::is_valid_utf8(text)) return std::unexpected(RemoteError::Unverified);
  // The quotes are counted with the rest of the page. For example, a"b is written in six bytes,
  // quotes and escape included, and adds four.
  return core::json_string_size(text) - 2;
}

// How many of the oldest items leave so that the page fits. Writing the
// long texts of every item would cost more than the whole projection, so
// they are measured apart from the rest.
std::expected<std::size_t, RemoteError> items_to_drop(wire::RemoteThread& thread) {
  // The caller passes the thread on right after this returns, so the texts must be back in its
  // items once this object is gone.
  LiftedTexts texts(thread.items);
  VZ_TRY(texts.lift(text_size));
  // Measures the whole event, since the budget covers its envelope as well as the thread.
  auto rest = VZ_TRY(canonical_size(wire::to_json(wire::RemoteEvent{wire::ThreadUpsert{thread}})));
  std::size_t size = rest + texts.total();
  std::size_t dropped = 0;
  while (size > kPageBudgetBytes) {
    // Checked before the item is read: with no item left to drop, the thread alone is over budget.
    if (dropped == thread.items.size()) return std::unexpected(RemoteError::Unverified);
    auto item = VZ_TRY(canonical_size(wire::to_json(thread.items[dropped])));
    // A dropped item takes along the comma after it, and the last one has none. Of [a,b], dropping
    // a saves its bytes plus one, then dropping b saves its bytes alone.
    const bool followed = dropped + 1 < thread.items.size();
    size -= item + texts.size_of(dropped) + (followed ? 1 : 0);
    ++dropped;
  }
  return dropped;
}

}  // namespace

std::string preview(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The note comes on top of the limit, so a cut title can reach 532 bytes.
  std::string cut(core::clip_bytes_utf8(text, limit));
  cut += kPreviewTruncated;
  return cut;
}

std::int64_t micro_usd(double cost_usd) {
  // NaN fails every comparison, so without its own test it would reach the integer cast below,
  // which is undefined for it.
  if (std::isnan(cost_usd) || cost_usd <= 0) return 0;
  const double micro = std::trunc(cost_usd * 1'000'000.0);
  // 2^63 is exactly representable; anything at or above it saturates.
  if (micro >= 9'223'372'036'854'775'808.0) return kInt64Max;
  return static_cast<std::int64_t>(micro);
}

namespace {

// project_page over a view given as it is or given up.
template <typename View>
std::expected<wire::RemoteThread, RemoteError> paged(View&& view, std::size_t end, std::size_t limit) {
  // An end equal to the number of items is the newest page and is allowed.
  if (end > view.items.size()) return std::unexpected(RemoteError::Unverified);
  wire::RemoteThread thread = page_thread(view);
  // The sizes are unsigned, so a bare subtraction would wrap. An end of 100 with a limit of 40
  // starts at 60; an end of 10 starts at 0.
  const std::size_t start = end > limit ? end - limit : 0;
  thread.items.reserve(end - start);
  for (std::size_t at = start; at < end; ++at) {
    if constexpr (std::is_lvalue_reference_v<View>) {
      thread.items.push_back(page_item(view.items[at]));
    } else {
      // The named view is an lvalue here, so the move has to be spelled out. Items outside the
      // window keep their texts.
      thread.items.push_back(page_item(std::move(view.items[at])));
    }
  }
  auto dropped = VZ_TRY(items_to_drop(thread));
  // Erasing from the front keeps the newest items in order and leaves the thread's item count as
  // it was.
  thread.items.erase(thread.items.begin(), thread.items.begin() + std::ptrdiff_t(dropped));
  return thread;
}

}  // namespace

std::expected<wire::RemoteThread, RemoteError> project_page(const chat::ChatThreadView& view, std::size_t end,
                                                            std::size_t limit) {
  // A named view deduces a const reference, which selects copying; the overload below passes an
  // rvalue and so selects moving.
  return paged(view, end, limit);
}

std::expected<wire::RemoteThread, RemoteError> project_page(chat::ChatThreadView&& view, std::size_t end,
                                                            std::size_t limit) {
  return paged(std::move(view), end, limit);
}

}  // namespace vz::remote
