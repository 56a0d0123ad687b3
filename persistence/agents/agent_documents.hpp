#pragma once

// What the Agent store's two small documents (the arrangement and the
// resume preference) share: a read under a byte cap that still tells an
// oversized text from a missing row, and setting a damaged row aside. Both
// run on the caller's connection and take no lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/json/json.hpp"
#include "persistence/connection.hpp"

namespace vz::persistence::agent_documents {

struct CappedDocument {
  std::int64_t version = 0;
  std::optional<std::string> text;  // none: longer than the cap, never read
};

// "SELECT schema_version, CASE WHEN length(CAST(document_json AS BLOB)) <=
// cap THEN document_json END FROM documents WHERE key = ?1": the row, or
// none when there is none.
DbResult<std::optional<CappedDocument>> read_capped(Connection& connection, std::string_view key, std::size_t cap);

// Whether `text` is a JSON object whose "schemaVersion" is an integer above
// `current`: a newer build's document, kept whatever else it holds.
bool written_by_newer_build(std::string_view text, std::size_t cap, std::uint64_t current);

// Moves the row, whole and exactly as stored, into `quarantined_documents`
// with `reason`, inside the caller's transaction on the writer. No row left
// to move is not a failure.
DbResult<void> set_aside(Connection& writer, std::string_view key, std::string_view reason);

}  // namespace vz::persistence::agent_documents
