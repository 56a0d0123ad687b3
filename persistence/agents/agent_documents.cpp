/*
 * Reads a settings document under a byte cap, recognises one with a higher schema version, and
 * moves a damaged one aside on the caller's connection.
 */
#include "persistence/agents/agent_documents.hpp"

#include "libs/core/try.hpp"
#include "persistence/settings_document.hpp"

namespace vz::persistence::agent_documents {

namespace {

// The cast makes length count bytes instead of characters: "é" is 1 as text but 2 as a blob. A
// longer text comes back as null, so the row is still seen.
constexpr std::string_view kReadCapped =
    "SELECT schema_version, CASE WHEN length(CAST(document_json AS BLOB)) <= ?2 THEN document_json END "
    "FROM documents WHERE key = ?1";

}  // namespace

DbResult<std::optional<CappedDocument>> read_capped(Connection& connection, std::string_view key, std::size_t cap) {
  Statement query = VZ_TRY(connection.prepare(kReadCapped));
  VZ_TRY(query.bind(1, key));
  VZ_TRY(query.bind(2, static_cast<std::int64_t>(cap)));
  if (!VZ_TRY(query.step())) return std::nullopt;
  CappedDocument row;
  row.version = VZ_TRY(query.column_int64(0));
  row.text = VZ_TRY(query.column_optional_text(1));
  return row;
}

bool written_by_newer_build(std::string_view text, std::size_t cap, std::uint64_t current) {
  // Text over the cap, or not JSON, answers false. With `current` 1, a version of 2 answers true;
  // 1, -2 and "2" in quotes do not.
  auto parsed = core::parse_json(text, {.max_bytes = cap});
  if (!parsed || !parsed->is_object()) return false;
  const auto version = parsed->find("schemaVersion");
  return version != parsed->end() && version->is_number_unsigned() && version->get<std::uint64_t>() > current;
}

DbResult<void> set_aside(Connection& writer, std::string_view key, std::string_view reason) {
  const std::optional<StoredDocument> row = VZ_TRY(read_document(writer, key));
  if (!row) return {};
  return set_document_aside(writer, key, *row, reason);
}

}  // namespace vz::persistence::agent_documents
