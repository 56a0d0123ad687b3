#pragma once

// A signed-in user's library of saved prompts: one document per user in the
// documents table, "saved-prompts:<sha256(user id)>" (row version 1; the raw
// user id is never stored). Prompts keep the order they were added in; the
// listing shows them newest first.
//
// A stored library this build cannot use reads as a fixed read-only library
// with a recovery message (newer: a row version of 2 or more; damaged:
// anything else that fails a check), and every change refuses it, so the
// user's text is never overwritten. Changes are a compare-and-swap on the
// revision inside one immediate transaction on the writer: of two windows
// changing the library from one revision, the second is told to reload.
//
// The connection functions run with the connection the caller holds (the
// caller owns the transaction of `write`); the service functions run on the
// blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/connection.hpp"

namespace vz::persistence {
class PersistenceService;
}

namespace vz::persistence::prompts {

inline constexpr std::string_view kKeyPrefix = "saved-prompts:";
inline constexpr std::size_t kMaxDocumentBytes = 8'388'608;
inline constexpr std::size_t kMaxOwnerBytes = 512;
inline constexpr std::size_t kMaxPrompts = 500;
inline constexpr std::size_t kMaxTitleScalars = 120;
inline constexpr std::size_t kMaxContentScalars = 50'000;
inline constexpr std::size_t kMaxQueryScalars = 200;
inline constexpr std::uint64_t kMaxStoredRevision = 9'007'199'254'740'991;  // 2^53 - 1

inline constexpr std::string_view kNewerMessage =
    "Saved prompts need a newer Velmora build. The original data is preserved.";
inline constexpr std::string_view kDamagedMessage =
    "Saved prompts could not be read. The original data is preserved for recovery.";

struct SavedPrompt {
  core::Uuid id;
  std::string title;
  std::string content;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t updated_at_unix_ms = 0;

  friend bool operator==(const SavedPrompt&, const SavedPrompt&) = default;
};
VZ_DESCRIBED(SavedPrompt);

struct PromptLibrary {
  std::vector<SavedPrompt> prompts;
  std::uint64_t revision = 0;  // 0: nothing stored
  std::uint16_t schema_version = 1;
  bool read_only = false;
  std::optional<std::string> recovery_message;

  static PromptLibrary empty() { return {}; }
  static PromptLibrary newer();
  static PromptLibrary damaged();

  friend bool operator==(const PromptLibrary&, const PromptLibrary&) = default;
};
VZ_DESCRIBED(PromptLibrary);  // the reply form: schemaVersion, revision, prompts, readOnly, recoveryMessage

struct ListPromptsRequest {
  std::uint16_t schema_version = 0;
  std::string query;
};

struct SavePromptRequest {
  std::uint16_t schema_version = 0;
  std::uint64_t expected_revision = 0;
  std::optional<core::Uuid> id;  // none: create
  std::string title;
  std::string content;
};

struct DeletePromptRequest {
  std::uint16_t schema_version = 0;
  std::uint64_t expected_revision = 0;
  core::Uuid id;
};

VZ_DESCRIBED(ListPromptsRequest);
VZ_DESCRIBED(SavePromptRequest);
VZ_DESCRIBED(DeletePromptRequest);

// "Sign in to open saved prompts." for a user id over 512 bytes or blank;
// otherwise the key of the digest of its bytes as received.
DbResult<std::string> owner_key(std::string_view user_id);

// The checks of one prompt's fields, in order: the title (1 to 120 scalars,
// not blank), then the content (1 to 50,000 scalars, not blank).
DbResult<void> check_prompt(std::string_view title, std::string_view content);

// Fails only when the database does.
DbResult<PromptLibrary> load(Connection& connection, std::string_view key);

// Raises `library.revision` and stores it; "The saved prompt library is
// full." over 8 MiB, persisted data invalid at the revision's bound.
DbResult<void> write(Connection& writer, std::string_view key, PromptLibrary& library);

// The library with only the prompts matching the (trimmed, lower-cased)
// query in title or content, newest first, then by id.
PromptLibrary filter_prompts(const PromptLibrary& library, std::string_view query);

// The transactions on the writer, with every check of the request but the
// schema version and the owner.
DbResult<PromptLibrary> save(Connection& writer, std::string_view key, const SavePromptRequest& request);
DbResult<PromptLibrary> remove(Connection& writer, std::string_view key, const core::Uuid& id,
                               std::uint64_t expected_revision);

// What an import of prompts from elsewhere did with each record.
struct PromptImportSummary {
  std::uint32_t imported = 0;
  std::uint32_t duplicate_ids = 0;
  std::uint32_t duplicate_titles = 0;
  std::uint32_t invalid = 0;
  std::uint32_t over_limit = 0;
  friend bool operator==(const PromptImportSummary&, const PromptImportSummary&) = default;
};

// Appends the records in order, each with its trimmed title, its content
// and times unchanged, unless its id is stored (`duplicate_ids`), it breaks
// a prompt's rules or has the nil id (`invalid`), its title is taken
// ignoring case, by a stored prompt or an earlier record even one refused
// for the limit (`duplicate_titles`), or the library holds 500
// (`over_limit`). Writes once when anything was imported. A read-only
// library is an unsupported schema; no revision is compared.
DbResult<PromptImportSummary> import_prompts(Connection& writer, std::string_view key,
                                             const std::vector<SavedPrompt>& records);

// The same for a user id (refused as a listing refuses it).
boost::asio::awaitable<DbResult<PromptImportSummary>> import_legacy_prompts(PersistenceService service,
                                                                            std::string user_id,
                                                                            std::vector<SavedPrompt> records);

boost::asio::awaitable<DbResult<PromptLibrary>> list_prompts(PersistenceService service, std::string user_id,
                                                             ListPromptsRequest request);
boost::asio::awaitable<DbResult<PromptLibrary>> save_prompt(PersistenceService service, std::string user_id,
                                                            SavePromptRequest request);
boost::asio::awaitable<DbResult<PromptLibrary>> delete_prompt(PersistenceService service, std::string key,
                                                              core::Uuid id, std::uint64_t expected_revision);

}  // namespace vz::persistence::prompts
