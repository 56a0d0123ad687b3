/*
 * Keeps the messaging switch as one small JSON document in the documents table and pairs it with a
 * revision, the SHA-256 of the stored text. Each read goes through classify_messaging, which tells
 * an absent, usable, newer or damaged row apart. A change must name the revision it was based on;
 * check, replacement and read-back happen in one immediate transaction. The insert-if-absent path
 * skips the revision and never replaces a row. The awaitable forms hand the blocking functions to
 * the PersistenceService.
 */
#include "persistence/agents/agent_messaging_preference.hpp"

#include <utility>

#include "libs/core/crypto.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/try.hpp"
#include "persistence/agents/agent_documents.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/settings_document.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

namespace {

namespace codec = core::codec;
namespace messaging = agent_messaging_preferences;

// The version of the table row, separate from the schemaVersion inside the JSON. Both must be 1
// for a document to be usable.
constexpr std::uint16_t kMessagingRowVersion = 1;
constexpr std::string_view kMessagingQuarantineReason = "invalid_agent_messaging_preference";

struct MessagingDocument {
  std::uint16_t schema_version = 1;
  bool enabled = true;
  // write_document puts a fresh random id here, so the text and its revision change even when the
  // switch is set to the value it had. A caller holding a revision from before an on, off, on
  // sequence is thus refused.
  std::optional<core::Uuid> generation;
};

// The document may be an object or an array such as [1,true]. Two elements are enough, so
// generation can be left out.
constexpr auto kMessagingDocument = codec::record<MessagingDocument>(
    "agent_messaging_preferences::Document", {.positional = codec::Positional::Allowed, .positional_minimum = 2},
    codec::field("schemaVersion", &MessagingDocument::schema_version),
    codec::field("enabled", &MessagingDocument::enabled), codec::field("generation", &MessagingDocument::generation));

enum class MessagingStored : std::uint8_t { Absent, Usable, Newer, Damaged };

struct ClassifiedPreference {
  MessagingStored kind = MessagingStored::Absent;
  AgentMessagingPreference value;
};

// The schema version of a document the record refused, whatever else it
// holds: an unsigned integer, or none (0).
struct MessagingVersionProbe {
  // Wider than the document's own 16-bit field, so a version such as 70'000 can still be read and
  // recognised as newer.
  std::uint64_t schema_version = 0;
};
// A value that is not an unsigned integer, such as "2" or -1, reads as 0 instead of failing the
// probe.
constexpr auto kProbedVersion = codec::custom<std::uint64_t>(
    [](const core::Json& value, const std::string&) -> std::expected<std::uint64_t, core::JsonError> {
      return value.is_number_unsigned() ? value.get<std::uint64_t>() : 0;
    },
    [](std::uint64_t version) { return core::Json(version); });
// Ignores other members and lets schemaVersion be missing, since a newer document may hold fields
// that kMessagingDocument does not know.
constexpr auto kMessagingVersionProbe = codec::record<MessagingVersionProbe>(
    "agent_messaging_preferences::VersionProbe", {.unknown = core::UnknownMembers::Ignore},
    codec::field("schemaVersion", &MessagingVersionProbe::schema_version, kProbedVersion).defaulted());

// A schemaVersion above 1 in either form marks a newer build's document.
bool newer_messaging_document(std::string_view text) {
  // Text that does not parse within these limits is not taken as newer; unless the row version
  // says otherwise, it ends up as damaged.
  auto parsed = core::parse_json(text, {.max_bytes = messaging::kMaxDocumentBytes, .max_depth = 2});
  if (!parsed) return false;
  std::uint64_t version = 0;
  if (parsed->is_array()) {
    if (!parsed->empty()) version = kProbedVersion.read((*parsed)[0], "$[0]").value_or(0);
  } else if (auto probe = kMessagingVersionProbe.read(*parsed)) {
    version = probe->schema_version;
  }
  return version > 1;
}

DbResult<ClassifiedPreference> classify_messaging(Connection& connection) {
  const std::optional<agent_documents::CappedDocument> row =
      VZ_TRY(agent_documents::read_capped(connection, messaging::kKey, messaging::kMaxDocumentBytes));
  if (!row) return ClassifiedPreference{};
  const std::string text = row->text.value_or("");
  ClassifiedPreference classified;
  // Set before the text is judged, so a damaged row has a revision too and a caller can replace it
  // through write_messaging.
  classified.value.revision = core::sha256_hex(text);
  // Readable text is not enough: a row version other than 1 also rules the document out.
  const std::optional<bool> accepted =
      row->version == kMessagingRowVersion && row->text ? messaging::read_document(*row->text) : std::nullopt;
  if (accepted) {
    classified.kind = MessagingStored::Usable;
    classified.value.enabled = *accepted;
    return classified;
  }
  // A row that cannot be used reads as messaging off, so nothing is sent or woken on the strength
  // of a document this code does not understand.
  classified.value.enabled = false;
  classified.value.damaged = true;
  // Either version can mark the row as newer: row version 2, or row version 1 around
  // {"schemaVersion":2}. A row version of 0 with a valid document is damaged.
  const bool newer = row->version > kMessagingRowVersion || (row->text && newer_messaging_document(*row->text));
  classified.kind = newer ? MessagingStored::Newer : MessagingStored::Damaged;
  return classified;
}

DbResult<AgentMessagingPreference> write_messaging(const Database& database, std::string_view expected_revision,
                                                   bool wanted) {
  auto writer = VZ_TRY(database.lock());
  // An immediate transaction takes SQLite's write lock before the row is read, so no other
  // connection can change it between the revision check and the upsert.
  auto transaction = VZ_TRY(Transaction::begin(*writer, TransactionKind::Immediate));
  const ClassifiedPreference current = VZ_TRY(classify_messaging(*writer));
  // Checked ahead of the revision, so that even a caller with the right revision cannot overwrite
  // a newer document.
  if (current.kind == MessagingStored::Newer) return std::unexpected(AppError::unsupported_schema());
  if (current.value.revision != expected_revision) {
    return std::unexpected(AppError::invalid_request("The messaging preference changed."));
  }
  const bool set_aside = current.kind == MessagingStored::Damaged;
  // Has to come before the upsert, which replaces the text under the same key.
  if (set_aside) VZ_TRY(agent_documents::set_aside(*writer, messaging::kKey, kMessagingQuarantineReason));
  VZ_TRY(upsert_document(*writer, messaging::kKey, kMessagingRowVersion, messaging::write_document(wanted)));
  // Read back so that the answer carries the revision of the text just written, ready for the
  // caller's next change.
  const AgentMessagingPreference stored = VZ_TRY(messaging::read(*writer));
  VZ_TRY(transaction.commit());
  // Held only after the commit, so a failed write leaves no notice of a recovery that did not
  // happen.
  if (set_aside) database.held_notices().hold(messaging::kRecoveredNotice);
  return stored;
}

}  // namespace

namespace agent_messaging_preferences {

// Gives none for text that does not parse, does not fit the record or has another schemaVersion;
// the caller works out which of these it was.
std::optional<bool> read_document(std::string_view text) {
  auto parsed = core::parse_json(text, {.max_bytes = kMaxDocumentBytes, .max_depth = 2});
  if (!parsed) return std::nullopt;
  auto document = kMessagingDocument.read(*parsed, "$");
  if (!document || document->schema_version != 1) return std::nullopt;
  return document->enabled;
}

std::string write_document(bool enabled) {
  return core::write_json(kMessagingDocument.write(MessagingDocument{1, enabled, core::Uuid::v4()}));
}

DbResult<AgentMessagingPreference> read(Connection& connection) {
  ClassifiedPreference classified = VZ_TRY(classify_messaging(connection));
  return std::move(classified.value);
}

DbResult<bool> enabled(Connection& connection) {
  const AgentMessagingPreference preference = VZ_TRY(read(connection));
  return preference.enabled;
}

}  // namespace agent_messaging_preferences

DbResult<AgentMessagingPreference> load_agent_messaging_preference(const Database& database) {
  auto reader = VZ_TRY(database.read_lock());
  return agent_messaging_preferences::read(*reader);
}

DbResult<AgentMessagingPreference> set_agent_messaging_preference(const Database& database,
                                                                  std::string_view expected_revision, bool enabled) {
  return write_messaging(database, expected_revision, enabled);
}

// True when the row was inserted, false when one was already there, whatever its state. The text
// is stored as given and judged by classify_messaging at the next read.
DbResult<bool> save_agent_messaging_preference_if_absent(const Database& database, std::string_view document_json) {
  auto writer = VZ_TRY(database.lock());
  auto insert =
      VZ_TRY(writer->prepare("INSERT INTO documents(key, schema_version, document_json, updated_at_unix_ms)\n"
                             "                 VALUES (?1, 1, ?2, 0) ON CONFLICT(key) DO NOTHING"));
  VZ_TRY(insert.bind_all(agent_messaging_preferences::kKey, document_json));
  VZ_TRY(insert.step());
  // An insert skipped by ON CONFLICT changes no row. The count belongs to the connection's last
  // write, so it is read while the writer is still held.
  return writer->changes() == 1;
}

boost::asio::awaitable<DbResult<bool>> save_agent_messaging_preference_if_absent(PersistenceService service,
                                                                                 std::string document_json) {
  // The closure owns the text, so the body does not refer to this coroutine's parameters.
  auto pending = service.run([json = std::move(document_json)](const Database& database) {
    return save_agent_messaging_preference_if_absent(database, json);
  });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<AgentMessagingPreference>> agent_messaging_preference(PersistenceService service) {
  auto pending = service.run([](const Database& database) { return load_agent_messaging_preference(database); });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<AgentMessagingPreference>> set_agent_messaging_preference(PersistenceService service,
                                                                                          std::string expected_revision,
                                                                                          bool enabled) {
  auto pending = service.run([expected = std::move(expected_revision), enabled](const Database& database) {
    return set_agent_messaging_preference(database, expected, enabled);
  });
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
