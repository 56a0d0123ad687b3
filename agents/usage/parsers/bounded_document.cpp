/*
 * Loads a whole file into memory under the smaller of two byte limits, and reports why when it
 * gives no text. The size is checked before anything is read and again while reading, since the
 * file may grow in between.
 */
#include "agents/usage/parsers/bounded_document.hpp"

#include <algorithm>

#include "agents/usage/usage_file.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::agents::agent_usage {

BoundedDocument bounded_document(const std::filesystem::path& path, std::uint64_t budget) {
  auto file = open_usage_file(path);
  if (!file) return BoundedDocument{.incomplete = true, .unreadable = true};
  const std::uint64_t cap = std::min(budget, kDocumentCapBytes);
  if (file->size > cap) return BoundedDocument{.incomplete = true, .partial = file->size <= kDocumentCapBytes};

  // One byte past the cap tells a file that grew from one that ended.
  std::string text(static_cast<std::size_t>(std::min(file->size, cap)) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == text.size()) {
      // A file that keeps its size never fills the buffer: 10 bytes get room for 11, and the next
      // read returns 0. A full buffer therefore means growth, and it doubles up to one byte past
      // the cap.
      if (filled > cap) break;
      text.resize(static_cast<std::size_t>(std::min<std::uint64_t>(2 * text.size(), cap + 1)));
    }
    const auto got = read_some(file->fd, std::span(text.data() + filled, text.size() - filled));
    if (!got) return BoundedDocument{.bytes_read = filled, .incomplete = true, .unreadable = true};
    if (*got == 0) break;
    filled += *got;
  }
  if (filled > cap)
    return BoundedDocument{.bytes_read = cap, .incomplete = true, .partial = budget < kDocumentCapBytes};
  text.resize(filled);
  if (!core::is_valid_utf8(text)) return BoundedDocument{};
  return BoundedDocument{.text = std::move(text), .bytes_read = filled};
}

}  // namespace vz::agents::agent_usage
