/*
 * Turns an owner into a hashed key and dictation settings into a versioned JSON document, and
 * reads both stored forms back under one validity rule. The awaitable functions check their input
 * and build the key first, then pass a callable that owns its data to the service's read or write.
 * Loading separates a missing row from an unusable one, and `save` relies on that to avoid
 * replacing what it cannot read. `save_if_absent` needs no such look, because any existing row
 * stops it.
 */
#include "persistence/voice/dictation_documents.hpp"

#include <algorithm>

#include "domain/app_error.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/try.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/settings_document.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence::dictation {

namespace {

constexpr domain::StaticSentence kInvalidSettings = "Invalid dictation settings.";
constexpr domain::StaticSentence kInvalidOwner = "Invalid dictation owner.";

// A text over the cap arrives as the empty text, which reads as damaged.
constexpr std::string_view kLoad =
    "SELECT schema_version, CASE WHEN length(CAST(document_json AS BLOB)) <= ?2 THEN document_json ELSE '' END "
    "FROM documents WHERE key = ?1";

// The owner check of every operation.
bool owner_fits(std::string_view owner) { return !owner.empty() && owner.size() <= kMaxOwnerBytes; }

bool all_zero(const DeviceIdentity& identity) {
  return std::ranges::all_of(identity, [](std::uint8_t byte) { return byte == 0; });
}

// Leaves out how identity and device id must pair up, since reading, updating and inserting do not
// all ask the same; the callers add that test.
bool settings_valid(const StoredSettings& stored) {
  return stored.settings.valid() && !(stored.device_identity && all_zero(*stored.device_identity));
}

// A missing member and a null both mean no identity. Anything else has to be an array of exactly
// 32 numbers, so 31 or 33 is an error and not a shorter or cut identity.
std::expected<std::optional<DeviceIdentity>, core::JsonError> read_identity(const core::Json* value,
                                                                            const std::string& path) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_array() || value->size() != 32) return std::unexpected(core::JsonError{path, "not 32 bytes"});
  DeviceIdentity identity{};
  for (std::size_t i = 0; i < identity.size(); ++i) {
    // The limit of 255 is applied before the narrowing cast, which would otherwise turn 256 into
    // 0.
    auto byte = VZ_TRY(core::read_unsigned((*value)[i], core::element_path(path, i), 255));
    identity[i] = static_cast<std::uint8_t>(byte);
  }
  return identity;
}

// Reads the shape only; whether the values may be used is decided by `usable` in `read_document`.
std::optional<StoredSettings> read_wrapped(std::string_view text) {
  auto parsed = core::parse_json(text, {.max_bytes = kMaxDocumentBytes, .max_depth = 8});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  core::JsonObjectReader reader(*parsed);
  auto settings = reader.nested<domain::DictationSettings>(
      "settings", [](const core::Json& value, const std::string& path) { return domain::read_dictation_settings(value, path); });
  auto identity = read_identity(reader.member("device_identity"), reader.member_path("device_identity"));
  // `finish` comes after both members were asked for and makes any further member fail the whole
  // record.
  if (!reader.finish(core::UnknownMembers::Refuse) || !settings || !identity) return std::nullopt;
  return StoredSettings{.settings = std::move(*settings), .device_identity = *identity};
}

}  // namespace

// The owner's bytes are hashed as given, with no case folding, so "Alice" and "alice" get
// different keys.
DbResult<std::string> owner_key(std::string_view owner) {
  if (!owner_fits(owner)) return std::unexpected(AppError::invalid_request(kInvalidOwner));
  return std::string(kKeyPrefix) + core::sha256_hex(owner);
}

// A device id without an identity is usable; an identity without a device id is not.
bool usable(const StoredSettings& stored) {
  return settings_valid(stored) && !(stored.device_identity && !stored.settings.device_id);
}

// With a device id and no identity, `IdentityNeedsDevice` passes and `BothOrNeither` refuses. An
// identity without a device id fails under both. The settings are tested first, so when settings
// and owner are both bad the settings error is returned.
DbResult<std::string> checked_key(const StoredSettings& stored, std::string_view owner, IdentityPairing pairing) {
  const bool paired = pairing == IdentityPairing::BothOrNeither
                          ? stored.device_identity.has_value() == stored.settings.device_id.has_value()
                          : !(stored.device_identity && !stored.settings.device_id);
  if (!settings_valid(stored) || !paired) return std::unexpected(AppError::invalid_request(kInvalidSettings));
  return owner_key(owner);
}

// The row version alone picks the parser, with no fallback: a wrapped record under version 1 or a
// bare object under version 2 gives none. Both forms then have to pass `usable`.
std::optional<StoredSettings> read_document(std::int64_t row_version, std::string_view text) {
  std::optional<StoredSettings> stored;
  if (row_version == 1) {
    auto settings = domain::parse_dictation_settings(text);
    if (settings) stored = StoredSettings{.settings = std::move(*settings), .device_identity = std::nullopt};
  } else if (row_version == kRowVersion) {
    stored = read_wrapped(text);
  }
  if (!stored || !usable(*stored)) return std::nullopt;
  return stored;
}

// The identity member is always written, as null when there is none, though `read_wrapped` also
// takes a record without it.
std::string write_document(const StoredSettings& stored) {
  core::Json document = core::Json::object();
  document["settings"] = domain::to_json(stored.settings);
  if (stored.device_identity) {
    core::Json bytes = core::Json::array();
    for (std::uint8_t byte : *stored.device_identity) bytes.push_back(byte);
    document["device_identity"] = std::move(bytes);
  } else {
    document["device_identity"] = nullptr;
  }
  return core::write_json(document);
}

DbResult<LoadedSettings> load(Connection& connection, std::string_view key) {
  Statement query = VZ_TRY(connection.prepare(kLoad));
  VZ_TRY(query.bind(1, key));
  // The query compares this with the length of the text cast to a blob, which counts bytes and not
  // characters.
  VZ_TRY(query.bind(2, static_cast<std::int64_t>(kMaxDocumentBytes)));
  // No row is the normal first use: defaults, and no recovery flag, so a later `save` may write.
  if (!VZ_TRY(query.step())) return LoadedSettings{};
  const std::int64_t row_version = VZ_TRY(query.column_int64(0));
  const std::optional<std::string> text = VZ_TRY(query.column_optional_text(1));
  auto stored = read_document(row_version, text.value_or(""));
  // The defaults go out with the flag set; the row itself is not touched.
  if (!stored) return LoadedSettings{.stored = {}, .needs_recovery = true};
  return LoadedSettings{.stored = std::move(*stored), .needs_recovery = false};
}

DbResult<void> save(Connection& writer, std::string_view key, const StoredSettings& stored) {
  // Immediate, because the write below depends on the read: the write lock is held from the start,
  // so no other connection can change the row in between. Each early return drops the transaction
  // and rolls it back.
  Transaction transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Immediate));
  const LoadedSettings current = VZ_TRY(load(writer, key));
  // Only the flag matters here; the settings just read are replaced whole, not merged.
  if (current.needs_recovery) return std::unexpected(AppError::unsupported_schema());
  VZ_TRY(upsert_document(writer, key, kRowVersion, write_document(stored)));
  return transaction.commit();
}

// Needs no transaction of its own, being a single insert. False means a row was there already,
// usable or not.
DbResult<bool> save_if_absent(Connection& writer, std::string_view key, const StoredSettings& stored) {
  return insert_document_if_absent(writer, key, kRowVersion, write_document(stored));
}

}  // namespace vz::persistence::dictation

namespace vz::persistence {

boost::asio::awaitable<DbResult<dictation::LoadedSettings>> load_native_dictation_settings(PersistenceService service,
                                                                                           std::string owner) {
  auto key = dictation::owner_key(owner);
  if (!key) co_return std::unexpected(std::move(key.error()));
  // The key is moved into the callable, which may run after this function's own locals would be
  // out of reach of a plain reference.
  auto loading = service.read([key = std::move(*key)](Connection& reader) { return dictation::load(reader, key); });
  co_return co_await std::move(loading);
}

boost::asio::awaitable<DbResult<void>> save_dictation_settings(PersistenceService service, std::string owner,
                                                               dictation::StoredSettings stored) {
  // An update may set a device id whose identity is not known.
  auto key = dictation::checked_key(stored, owner, dictation::IdentityPairing::IdentityNeedsDevice);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto saving = service.write([key = std::move(*key), stored = std::move(stored)](Connection& writer) {
    return dictation::save(writer, key, stored);
  });
  co_return co_await std::move(saving);
}

boost::asio::awaitable<DbResult<bool>> save_dictation_settings_if_absent(PersistenceService service, std::string owner,
                                                                         dictation::StoredSettings stored) {
  // Stricter than an update: a device id without its identity is refused here.
  auto key = dictation::checked_key(stored, owner, dictation::IdentityPairing::BothOrNeither);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto saving = service.write([key = std::move(*key), stored = std::move(stored)](Connection& writer) {
    return dictation::save_if_absent(writer, key, stored);
  });
  co_return co_await std::move(saving);
}

}  // namespace vz::persistence
