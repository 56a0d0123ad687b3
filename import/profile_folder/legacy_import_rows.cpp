/*
 * Turns the text of a source into JSON rows in stages: a size test, a byte scan that counts
 * elements and bounds nesting, then the parse, whose element count must equal the scan's. A
 * refusal records one reason in the caller's ReportBuilder and yields no rows, so an empty result
 * has to be read together with the report. Workspaces may come as a document instead, which leaves
 * out the byte scan and relies on the parser's limits. The sources are also hashed into a
 * fingerprint, from which ids are derived for rows whose own id is absent or taken.
 */
#include "import/profile_folder/legacy_import_rows.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "libs/core/crypto.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/json_in_place.hpp"
#include "libs/core/text/encoding.hpp"

namespace vz::import {

using core::codec::kInPlace;
namespace {

using Skip = LegacySkipReason;

// Shifts fix the byte order whatever the host uses, which keeps digests equal across machines: 258
// in 4 bytes is 02 01 00 00. N must not exceed 8, as a 64-bit value cannot be shifted by 64 or
// more.
template <std::size_t N>
std::array<std::uint8_t, N> little_endian(std::uint64_t value) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

// The length goes first, so "ab" then "c" hashes differently from "a" then "bc".
void update_framed(core::Sha256& hash, std::string_view bytes) {
  hash.update(little_endian<8>(bytes.size()));
  hash.update(bytes);
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t first_non_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && json_space(text[at])) ++at;
  return at;
}

// The byte-level state of the pre-scan.
class RowScan {
 public:
  // One byte after the opening "["; a reason ends the scan.
  std::optional<Skip> feed(char c) {
    if (closed_) return json_space(c) ? std::nullopt : std::optional(Skip::InvalidJson);
    // Inside a string, brackets and commas are plain text, so this test has to come before the
    // switch.
    if (in_string_) return string_byte(c);
    if (json_space(c)) return std::nullopt;
    switch (c) {
      case '"':
        in_string_ = true;
        element_has_content_ = true;
        return std::nullopt;
      case '[':
      case '{':
        return open(c);
      case ']':
      case '}':
        return close(c);
      case ',':
        // With one bracket open the comma ends an element of the outer array; a deeper comma falls
        // through and is mere content.
        if (open_.size() == 1) return next_element();
        [[fallthrough]];
      default:
        element_has_content_ = true;
        return std::nullopt;
    }
  }

  // The count, or why a text that ends here is refused.
  FieldResult<std::size_t> end() const {
    if (!closed_) return std::unexpected(Skip::InvalidJson);
    return count_;
  }

  // Must run before the first feed: the lowest entry of the stack stands for the outer array, and
  // a size of 1 is how feed knows the top level.
  void open_outer() { open_.push_back('['); }

 private:
  std::optional<Skip> string_byte(char c) {
    // The cast keeps bytes from 0x80 up from turning negative where char is signed; without it
    // UTF-8 text would be refused as control bytes.
    if (static_cast<unsigned char>(c) < 0x20) return Skip::InvalidJson;
    // The byte after a backslash is passed over whatever it is, so an escaped backslash does not
    // go on to escape the closing quote.
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
    }
    return std::nullopt;
  }

  std::optional<Skip> open(char c) {
    // The outer array already holds one entry, so 32 open brackets pass and the 33rd is refused
    // before it is pushed.
    if (open_.size() >= kMaxLegacyNesting) return Skip::LimitExceeded;
    element_has_content_ = true;
    open_.push_back(c);
    return std::nullopt;
  }

  std::optional<Skip> close(char c) {
    const char opener = c == ']' ? '[' : '{';
    if (open_.empty() || open_.back() != opener) return Skip::InvalidJson;
    open_.pop_back();
    if (open_.empty()) {
      // Commas count the elements before them, so the last one is counted here. "[]" leaves the
      // flag unset and gives 0; "[1,]" gives 1, as the comma cleared the flag, and is left for the
      // parser to refuse.
      if (element_has_content_) ++count_;
      closed_ = true;
    }
    return std::nullopt;
  }

  std::optional<Skip> next_element() {
    if (!element_has_content_) return Skip::InvalidJson;
    ++count_;
    // 4,096 elements have 4,095 commas and pass; one more comma announces a further element or a
    // trailing comma, and the scan stops without reading on.
    if (count_ >= kMaxLegacyRows) return Skip::LimitExceeded;
    element_has_content_ = false;
    return std::nullopt;
  }

  std::vector<char> open_;
  std::size_t count_ = 0;
  bool element_has_content_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
  bool closed_ = false;
};

// finish() adds up the skips, so a rejected source shows one skipped row even when no row was
// read.
void reject(ReportBuilder& report, Skip reason) {
  report.set_state(LegacySourceOutcome::Rejected);
  report.skip(reason);
}

core::JsonLimits row_limits(std::size_t max_bytes) {
  return {.max_bytes = max_bytes, .max_depth = kMaxLegacyNesting, .duplicates = core::DuplicateMembers::KeepLast};
}

// Leaves moved-from elements in the array, so the caller must own it and not read its rows again.
std::vector<core::Json> take_elements(core::Json& array) {
  std::vector<core::Json> rows;
  rows.reserve(array.size());
  for (core::Json& element : array) rows.push_back(std::move(element));
  return rows;
}

// The head of a workspaces.json in document form: a version of 1 or 2 and
// the rows, whatever else it holds.
struct WorkspaceDocument {
  std::int64_t schema_version = 0;
  // Leads into the parsed value and is valid only while that lives; null when the key is absent.
  const core::Json* workspaces = nullptr;
};
constexpr auto kWorkspaceDocument = core::codec::record<WorkspaceDocument>(
    "WorkspaceDocument", {.unknown = core::UnknownMembers::Ignore},
    core::codec::field("schemaVersion", &WorkspaceDocument::schema_version, core::codec::integer<std::int64_t>(1, 2)),
    core::codec::field("workspaces", &WorkspaceDocument::workspaces, kInPlace).defaulted());

bool too_large(std::string_view text, std::size_t max_bytes, TooLargeTogether together) {
  return together == TooLargeTogether::Yes || text.size() > max_bytes;
}

}  // namespace

std::string legacy_import_fingerprint(const LegacyImportSources& sources) {
  core::Sha256 hash;
  hash.update(kLegacyIdDomainTag);
  // The order of this table is part of the digest: moving an entry changes the fingerprint and the
  // ids derived from it.
  const std::pair<std::string_view, const std::optional<std::string_view>*> named[] = {
      {"agents", &sources.agents},
      {"workspaces", &sources.workspaces},
      {"routines", &sources.routines},
      {"chats", &sources.chats}};
  for (const auto& [name, text] : named) {
    update_framed(hash, name);
    // An absent and an empty source are alike: 8 zero bytes, a length of 0.
    update_framed(hash, text->value_or(std::string_view()));
  }
  return core::hex_encode(hash.finish());
}

LegacySourceReport ReportBuilder::finish() const {
  LegacySourceReport out;
  out.source_bytes = source_bytes;
  out.rows_seen = rows_seen;
  out.rows_imported = rows_imported;
  for (const auto& [reason, count] : reason_counts_) {
    out.reasons.push_back({reason, count});
    out.rows_skipped += count;
  }
  out.outcome = state_.value_or(LegacySourceOutcome::Missing);
  // Callers set Loaded and a single skip turns it into Salvaged; Rejected keeps its state although
  // it has a skip too.
  if (out.outcome == LegacySourceOutcome::Loaded && out.rows_skipped > 0) out.outcome = LegacySourceOutcome::Salvaged;
  return out;
}

FieldResult<core::Uuid> allocate_id(std::string_view kind, std::string_view name,
                                    const std::optional<core::Uuid>& preferred, std::string_view fingerprint,
                                    std::set<core::Uuid>& taken) {
  // The insert both tests and claims the id, so a second row with the same preferred id goes on to
  // the derivation.
  if (preferred && taken.insert(*preferred).second) return *preferred;
  core::Sha256 prefix;
  prefix.update(kLegacyIdDomainTag);
  update_framed(prefix, kind);
  update_framed(prefix, name);
  prefix.update(fingerprint);
  for (std::uint32_t attempt = 0; attempt < kLegacyIdAttempts; ++attempt) {
    core::Sha256 hash = prefix.clone();
    hash.update(little_endian<4>(attempt));
    const core::Sha256Digest digest = hash.finish();
    core::Uuid::ByteArray bytes{};
    std::copy_n(digest.begin(), bytes.size(), bytes.begin());
    // The high half of the byte becomes 5, the version: 0xA7 turns into 0x57. Below, the top two
    // bits become 10, so 0xFF turns into 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    const core::Uuid candidate(bytes);
    // A second row of the same kind and name finds attempt 0 taken and gets attempt 1, so ids
    // depend on the order of the calls.
    if (taken.insert(candidate).second) return candidate;
  }
  return std::unexpected(Skip::IdCollision);
}

FieldResult<std::size_t> prescan_legacy_rows(std::string_view text) {
  std::size_t at = first_non_space(text);
  if (at == text.size()) return std::unexpected(Skip::InvalidJson);
  if (text[at] != '[') return std::unexpected(Skip::InvalidShape);
  RowScan scan;
  scan.open_outer();
  for (++at; at < text.size(); ++at) {
    if (auto refused = scan.feed(text[at])) return std::unexpected(*refused);
  }
  return scan.end();
}

std::vector<core::Json> load_rows(std::optional<std::string_view> text, std::size_t max_bytes,
                                  TooLargeTogether together, ReportBuilder& report) {
  if (!text || text->empty()) {
    report.set_state(LegacySourceOutcome::Missing);
    return {};
  }
  report.source_bytes = text->size();
  if (too_large(*text, max_bytes, together)) {
    reject(report, Skip::LimitExceeded);
    return {};
  }
  const auto count = prescan_legacy_rows(*text);
  if (!count) {
    reject(report, count.error());
    return {};
  }
  // Set before the parse, so a source that only the parser refuses still reports the rows the scan
  // counted.
  report.rows_seen = *count;
  auto parsed = core::parse_json(*text, row_limits(max_bytes));
  if (!parsed || !parsed->is_array() || parsed->size() != *count) {
    reject(report, Skip::InvalidJson);
    return {};
  }
  report.set_state(LegacySourceOutcome::Loaded);
  return take_elements(*parsed);
}

FieldResult<std::vector<core::Json>> legacy_workspace_document_rows(std::string_view text) {
  auto parsed = core::parse_json(text, row_limits(kMaxLegacySourceBytes));
  if (!parsed) {
    // The strict reader stops at the nesting bound; a text that is JSON all
    // the same was refused for its depth alone.
    const bool well_formed = nlohmann::json::accept(text.begin(), text.end());
    return std::unexpected(well_formed ? Skip::LimitExceeded : Skip::InvalidJson);
  }
  // The document borrows its rows from the parsed value, which therefore has to stay in place
  // until they are taken.
  const auto document = kWorkspaceDocument.read(*parsed);
  if (!document || document->workspaces == nullptr || !document->workspaces->is_array()) {
    return std::unexpected(Skip::InvalidShape);
  }
  // The scan's row bound does not apply on this path, so it is checked here; exactly 4,096 rows
  // pass.
  if (document->workspaces->size() > kMaxLegacyRows) return std::unexpected(Skip::LimitExceeded);
  // The document is ours: its rows are moved out, not copied.
  return take_elements((*parsed)["workspaces"]);
}

std::vector<core::Json> load_workspace_rows(std::optional<std::string_view> text, TooLargeTogether together,
                                            ReportBuilder& report) {
  // Absent, empty and blank texts go to load_rows too, which reports the first two as missing and
  // a blank one as invalid JSON. The order of the tests matters: the index is used only once a
  // byte other than white space is known to exist.
  if (!text || text->empty() || first_non_space(*text) == text->size() || (*text)[first_non_space(*text)] != '{') {
    return load_rows(text, kMaxLegacySourceBytes, together, report);
  }
  report.source_bytes = text->size();
  if (too_large(*text, kMaxLegacySourceBytes, together)) {
    reject(report, Skip::LimitExceeded);
    return {};
  }
  auto rows = legacy_workspace_document_rows(*text);
  if (!rows) {
    reject(report, rows.error());
    return {};
  }
  report.rows_seen = rows->size();
  report.set_state(LegacySourceOutcome::Loaded);
  return std::move(*rows);
}

}  // namespace vz::import
