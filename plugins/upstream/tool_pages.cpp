/*
 * Adds one tools/list result at a time to a listing that keeps the tools, names and cursors seen
 * so far, so limits and repeats are judged over all pages together.
 */
#include "plugins/upstream/tool_pages.hpp"

#include <utility>

namespace vz::plugins {

// The sentence of a listing past its most tools names the number.
static_assert(kMaxListedTools == 250);

std::expected<std::optional<std::string>, FailureDetail> ToolListing::read_page(const core::Json& page) {
  const auto unreadable = std::unexpected(FailureDetail::Unreadable);
  const auto listed = page.is_object() ? page.find("tools") : page.end();
  if (!page.is_object() || listed == page.end() || !listed->is_array()) return unreadable;
  for (const core::Json& element : *listed) {
    // Checked before the element is read, so a 251st entry is TooManyTools even when it is
    // malformed.
    if (tools.size() == kMaxListedTools) return std::unexpected(FailureDetail::TooManyTools);
    auto tool = read_tool(element);
    if (!tool || !tool->validate() || !names.insert(tool->name).second) return unreadable;
    tools.push_back(std::move(*tool));
  }
  const auto next = page.find("nextCursor");
  if (next == page.end() || next->is_null()) return std::nullopt;
  if (!next->is_string()) return unreadable;
  const std::string& cursor = next->get_ref<const std::string&>();
  // A cursor given twice would send the caller round the same pages again.
  if (cursor.empty() || cursor.size() > kMaxCursorBytes || !cursors.insert(cursor).second) return unreadable;
  return cursor;
}

}  // namespace vz::plugins
