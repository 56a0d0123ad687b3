#pragma once

// The memory text of an Agent (MEMORY.md, USER.md) and of the persona: an
// ordered list of short entries, newest last, stored as the entries joined
// by a line holding only "§". People and agents also edit these files by
// hand, so reading takes free Markdown too (one entry per line or bullet,
// under optional headings) and never fails. Every edit is checked against a
// budget of grapheme clusters of the stored text; a refused edit leaves the
// ledger as it was.
//
// Reading and writing the files themselves (revisions, compare-and-swap,
// atomic replacement) belongs to the memory services.
//
// A plain value: not shared between threads while it is being changed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/core/json/json.hpp"

namespace vz::domain {

// Which memory file of an Agent an edit is for. JSON: "memory" or "user".
enum class MemoryTarget : std::uint8_t {
  Memory,  // MEMORY.md
  User,    // USER.md
};

std::string_view memory_target_name(MemoryTarget target);
core::Json to_json(MemoryTarget target);
std::expected<MemoryTarget, core::JsonError> read_memory_target(const core::Json& value, const std::string& path = "$");

// MEMORY.md when the profile sets no budget, and USER.md always.
inline constexpr std::uint64_t kDefaultMemoryBudget = 2'200;
inline constexpr std::uint64_t kUserMemoryBudget = 1'375;

inline constexpr std::string_view kMemoryEntrySeparator = "\n\u00a7\n";

// The revision of a memory file: its SHA-256 as 64 lower-case hex digits.
std::string memory_text_revision(std::string_view text);

// Refusals of an edit.
struct MemoryEmptyText {
  friend bool operator==(const MemoryEmptyText&, const MemoryEmptyText&) = default;
};
struct MemoryNoUniqueMatch {
  std::string needle{};     // trimmed
  std::size_t matches = 0;  // 0, or 2 and more with differing texts
  friend bool operator==(const MemoryNoUniqueMatch&, const MemoryNoUniqueMatch&) = default;
};
struct MemoryOverBudget {
  std::vector<std::string> entries{};  // the ledger as it stands
  std::uint64_t current_count = 0;
  std::uint64_t budget = 0;
  std::uint64_t proposed_count = 0;
  friend bool operator==(const MemoryOverBudget&, const MemoryOverBudget&) = default;
};
// The text holds a line that is only "§" (white space aside): stored, it
// would split the entry in two when the file is read again.
struct MemorySeparatorLine {
  friend bool operator==(const MemorySeparatorLine&, const MemorySeparatorLine&) = default;
};
using MemoryEditRefusal = std::variant<MemoryEmptyText, MemoryNoUniqueMatch, MemoryOverBudget, MemorySeparatorLine>;

class MemoryLedger {
 public:
  MemoryLedger() = default;

  // Never fails: what cannot be read simply yields fewer entries.
  static MemoryLedger from_text(std::string_view text);
  // The stored text: entries joined by the separator, nothing around them,
  // except that a lone entry which would read back as something else (several
  // lines, a heading, a bullet) is followed by one separator.
  // from_text(to_text()) gives the ledger back.
  std::string to_text() const;

  const std::vector<std::string>& entries() const { return entries_; }
  // Grapheme clusters of the stored text; a separator counts three.
  std::uint64_t character_count() const;

  // Entries containing the trimmed needle, compared in full lower case.
  static std::vector<std::size_t> matching_indices(const std::vector<std::string>& entries, std::string_view needle);
  std::vector<std::string> search(std::string_view needle) const;
  // The single matching entry; several byte-identical matches select the first.
  static std::expected<std::size_t, MemoryNoUniqueMatch> unique_hit(const std::vector<std::string>& entries,
                                                                    std::string_view needle);
  static std::expected<void, MemoryOverBudget> ensure_fits(const MemoryLedger& current,
                                                           const std::vector<std::string>& proposed,
                                                           std::uint64_t budget);

  // Appends the trimmed text (CRLF line ends become LF, bytes that are not
  // UTF-8 become U+FFFD, as reading the file would make them); adding an
  // entry that already exists succeeds without change.
  std::expected<void, MemoryEditRefusal> add(std::string_view text, std::uint64_t budget);
  // Returns the stored replacement, prepared as in `add`.
  std::expected<std::string, MemoryEditRefusal> replace_unique(std::string_view needle, std::string_view replacement,
                                                               std::uint64_t budget);
  // Returns the removed entry. Removal is never refused for the budget.
  std::expected<std::string, MemoryEditRefusal> remove_unique(std::string_view needle);

  friend bool operator==(const MemoryLedger&, const MemoryLedger&) = default;

 private:
  // Trimmed (white space and U+FEFF), non-empty entries; no line of one is "§".
  std::vector<std::string> entries_{};
};

}  // namespace vz::domain
