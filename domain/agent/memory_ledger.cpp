#include "domain/agent/memory_ledger.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "libs/core/crypto.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::domain {
namespace {

constexpr std::array<std::pair<MemoryTarget, std::string_view>, 2> kTargets{{
    {MemoryTarget::Memory, "memory"},
    {MemoryTarget::User, "user"},
}};

constexpr std::string_view kSeparatorLine = "\u00a7";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kSectionDash = " \u2014 ";
// The first line the memory files were seeded with; it is not a memory.
constexpr std::string_view kHeaderSentence = "What I know that outlives a single chat. One line each, newest last.";

// White space and byte order marks at both ends. A byte order mark opening
// the first entry would be taken for the file's own and dropped on reading.
std::string trimmed(std::string_view text) {
  while (true) {
    const std::size_t size = text.size();
    text = core::trim_white_space(text);
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    if (text.ends_with(kByteOrderMark)) text.remove_suffix(kByteOrderMark.size());
    if (text.size() == size) return std::string(text);
  }
}

// An entry as reading keeps it: trimmed, and without a separator line that the
// trimming left at either end (a "\u00a7" line with white space around it, as
// in "\u00a7\v", is no separator, but trimmed it would be one, and the entry
// would fall apart when stored).
std::string entry_trimmed(std::string_view text) {
  std::string entry = trimmed(text);
  while (true) {
    std::string_view rest = entry;
    if (rest == kSeparatorLine) return {};
    const std::string_view first = rest.substr(0, rest.find('\n'));
    const std::string_view last = rest.substr(rest.rfind('\n') + 1);
    if (first == kSeparatorLine) {
      rest.remove_prefix(first.size() + 1);
    } else if (last == kSeparatorLine) {
      rest.remove_suffix(last.size() + 1);
    } else {
      return entry;
    }
    entry = trimmed(rest);
  }
}

std::string join_entries(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += kMemoryEntrySeparator;
    out += entries[i];
  }
  return out;
}

// Files saved on Windows or by some editors carry CRLF line ends (now and
// then CR CR LF) and a byte order mark; both are reduced first so that a
// separator line is recognised whatever the editor did to it. A file saved in
// a legacy encoding keeps its text, with U+FFFD for each byte sequence that is
// not UTF-8, so entries are always text that JSON can carry. Reducing twice
// changes nothing more, so what an edit stores reads back the same.
std::string canonical_text(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\n') {
      while (out.ends_with('\r')) out.pop_back();
    }
    // Plain ASCII up to the next line feed is copied as it stands.
    std::size_t plain = i;
    while (plain < text.size() && static_cast<unsigned char>(text[plain]) < 0x80 &&
           (plain == i || text[plain] != '\n')) {
      ++plain;
    }
    if (plain > i) {
      out.append(text.substr(i, plain - i));
      i = plain;
      continue;
    }
    const core::Utf8Step step = core::decode_utf8(text, i);
    if (step.well_formed) {
      out.append(text.substr(i, step.length));
    } else {
      core::append_utf8(out, core::kReplacementCharacter);
    }
    i += step.length;
  }
  return out;
}

std::vector<std::string> read_separated(const std::vector<std::string_view>& lines) {
  std::vector<std::string> entries;
  std::string piece;
  bool first_line = true;
  const auto flush = [&] {
    entries.push_back(trimmed(piece));
    piece.clear();
    first_line = true;
  };
  for (std::string_view line : lines) {
    if (line == kSeparatorLine) {
      flush();
      continue;
    }
    if (!first_line) piece += '\n';
    piece += line;
    first_line = false;
  }
  flush();
  return entries;
}

// Heading level of a Markdown heading line ("## Work"), or 0.
std::size_t heading_level(std::string_view line) {
  std::size_t level = 0;
  while (level < line.size() && line[level] == '#') ++level;
  if (level == 0 || level > 6) return 0;
  if (level < line.size() && line[level] != ' ') return 0;
  return level;
}

std::vector<std::string> read_markdown(const std::vector<std::string_view>& lines) {
  std::vector<std::string> entries;
  std::string section;
  for (std::string_view raw : lines) {
    std::string_view line = core::trim_white_space(raw);
    if (line.empty()) continue;
    if (const std::size_t level = heading_level(line)) {
      if (level >= 2) section = trimmed(line.substr(level));
      continue;
    }
    if (line.size() > 1 && (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("+ "))) {
      line = core::trim_white_space(line.substr(2));
    }
    if (line.empty() || line == kHeaderSentence) continue;
    entries.push_back(section.empty() ? std::string(line) : section + std::string(kSectionDash) + std::string(line));
  }
  return entries;
}

std::vector<std::string> cleaned(std::vector<std::string> entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (std::string& entry : entries) {
    std::string t = entry_trimmed(entry);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

bool has_separator_line(std::string_view entry) {
  const std::vector<std::string_view> lines = core::split_lines(entry);
  return std::any_of(lines.begin(), lines.end(), [](std::string_view line) { return trimmed(line) == kSeparatorLine; });
}

// A text as an edit stores it: in the form reading the file gives it back.
std::expected<std::string, MemoryEditRefusal> entry_text(std::string_view text) {
  std::string entry = trimmed(canonical_text(text));
  if (entry.empty()) return std::unexpected(MemoryEmptyText{});
  if (has_separator_line(entry)) return std::unexpected(MemorySeparatorLine{});
  return entry;
}

}  // namespace

std::string_view memory_target_name(MemoryTarget target) {
  return core::enum_name(target, core::EnumNames<MemoryTarget>(kTargets));
}

core::Json to_json(MemoryTarget target) { return core::Json(std::string(memory_target_name(target))); }

std::expected<MemoryTarget, core::JsonError> read_memory_target(const core::Json& value, const std::string& path) {
  return core::read_enum<MemoryTarget>(value, kTargets, path);
}

std::string memory_text_revision(std::string_view text) { return core::sha256_hex(text); }

MemoryLedger MemoryLedger::from_text(std::string_view raw) {
  MemoryLedger ledger;
  const std::string text = canonical_text(raw);
  if (core::trim_white_space(text).empty()) return ledger;
  const std::vector<std::string_view> lines = core::split_lines(text);
  // A separator is a line holding only "§", also as the first or last line.
  const bool separated = std::find(lines.begin(), lines.end(), kSeparatorLine) != lines.end();
  ledger.entries_ = cleaned(separated ? read_separated(lines) : read_markdown(lines));
  return ledger;
}

std::string MemoryLedger::to_text() const {
  std::string text = join_entries(entries_);
  // Without a separator the file is read line by line, as Markdown.
  if (entries_.size() == 1 && cleaned(read_markdown(core::split_lines(text))) != entries_) {
    text += kMemoryEntrySeparator;
  }
  return text;
}

// Counted on the entries as joined, so that the budget does not depend on how
// a lone entry is written.
std::uint64_t MemoryLedger::character_count() const { return core::grapheme_count(join_entries(entries_)); }

std::vector<std::size_t> MemoryLedger::matching_indices(const std::vector<std::string>& entries,
                                                        std::string_view needle) {
  std::vector<std::size_t> out;
  const std::string_view t = core::trim_white_space(needle);
  if (t.empty()) return out;
  const std::string lowered = core::to_lower_full(t);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (core::to_lower_full(entries[i]).find(lowered) != std::string::npos) out.push_back(i);
  }
  return out;
}

std::vector<std::string> MemoryLedger::search(std::string_view needle) const {
  std::vector<std::string> out;
  for (std::size_t index : matching_indices(entries_, needle)) out.push_back(entries_[index]);
  return out;
}

std::expected<std::size_t, MemoryNoUniqueMatch> MemoryLedger::unique_hit(const std::vector<std::string>& entries,
                                                                         std::string_view needle) {
  const std::vector<std::size_t> hits = matching_indices(entries, needle);
  const bool all_same = !hits.empty() && std::all_of(hits.begin(), hits.end(), [&](std::size_t index) {
    return entries[index] == entries[hits.front()];
  });
  if (all_same) return hits.front();
  return std::unexpected(MemoryNoUniqueMatch{trimmed(needle), hits.size()});
}

std::expected<void, MemoryOverBudget> MemoryLedger::ensure_fits(const MemoryLedger& current,
                                                                const std::vector<std::string>& proposed,
                                                                std::uint64_t budget) {
  const std::uint64_t proposed_count = core::grapheme_count(join_entries(cleaned(proposed)));
  if (proposed_count <= budget) return {};
  return std::unexpected(MemoryOverBudget{current.entries_, current.character_count(), budget, proposed_count});
}

std::expected<void, MemoryEditRefusal> MemoryLedger::add(std::string_view text, std::uint64_t budget) {
  auto prepared = VZ_TRY(entry_text(text));
  std::string entry = std::move(prepared);
  if (std::find(entries_.begin(), entries_.end(), entry) != entries_.end()) return {};
  std::vector<std::string> proposal = entries_;
  proposal.push_back(std::move(entry));
  VZ_TRY(ensure_fits(*this, proposal, budget));
  entries_ = cleaned(std::move(proposal));
  return {};
}

std::expected<std::string, MemoryEditRefusal> MemoryLedger::replace_unique(std::string_view needle,
                                                                           std::string_view replacement,
                                                                           std::uint64_t budget) {
  const std::string t_needle = trimmed(needle);
  if (t_needle.empty()) return std::unexpected(MemoryEmptyText{});
  auto prepared = VZ_TRY(entry_text(replacement));
  std::string t_replacement = std::move(prepared);
  auto hit = VZ_TRY(unique_hit(entries_, t_needle));
  std::vector<std::string> proposal = entries_;
  proposal[hit] = t_replacement;
  VZ_TRY(ensure_fits(*this, proposal, budget));
  entries_ = cleaned(std::move(proposal));
  return t_replacement;
}

std::expected<std::string, MemoryEditRefusal> MemoryLedger::remove_unique(std::string_view needle) {
  const std::string t_needle = trimmed(needle);
  if (t_needle.empty()) return std::unexpected(MemoryEmptyText{});
  auto hit = VZ_TRY(unique_hit(entries_, t_needle));
  std::string removed = std::move(entries_[hit]);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(hit));
  return removed;
}

}  // namespace vz::domain
