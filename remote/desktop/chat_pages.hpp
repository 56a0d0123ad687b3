#pragma once

// What a phone receives of one chat: a page of the chat service's view of
// the thread as the `RemoteThread` wire record. A page holds at most
// `limit` items that end at position `end` of the transcript, oldest first;
// `itemCount` stays the whole thread's, so a phone can tell that older
// items exist. Texts are cut to previews, times become seconds, the cost
// becomes micro-dollars, attachments stay behind, and the canonical
// "thread.upsert" event carrying the page is kept within 262,144 bytes by
// dropping its oldest items.
//
// Pure functions over values the caller owns; any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "remote/kit/wire/core_records.hpp"
#include "remote/remote_error.hpp"

namespace vz::chat {
struct ChatThreadView;
}

namespace vz::remote {

inline constexpr std::size_t kPageBudgetBytes = 262'144;
inline constexpr std::size_t kPreviewTextBytes = 4'096;
inline constexpr std::size_t kPreviewTitleBytes = 512;
inline constexpr std::string_view kPreviewTruncated = "\n[Preview truncated]";

// A text of at most `limit` bytes unchanged; a longer one as its longest
// prefix within `limit` bytes that ends on a character boundary, followed
// by the truncation note.
std::string preview(std::string_view text, std::size_t limit);
// Whole seconds, truncating towards zero (-1,500 ms is -1 s).
constexpr std::int64_t seconds_of(std::int64_t unix_ms) { return unix_ms / 1'000; }
// Dollars as whole micro-dollars, the fraction cut off; a negative cost or
// one that is not a number is 0, one past the 64-bit range its largest value.
std::int64_t micro_usd(double cost_usd);

// The page of the items at [max(0, end - limit), end) of the view.
// Unverified when `end` passes the view's items, when the page cannot be
// encoded, or when it is still over budget with every item dropped.
std::expected<kit::wire::RemoteThread, RemoteError> project_page(const chat::ChatThreadView& view, std::size_t end,
                                                                 std::size_t limit);
// The same page of a view the caller gives up: the texts that need no cut
// are moved into the page instead of copied, and the view's items are left
// in a valid but unspecified state.
std::expected<kit::wire::RemoteThread, RemoteError> project_page(chat::ChatThreadView&& view, std::size_t end,
                                                                 std::size_t limit);

}  // namespace vz::remote
