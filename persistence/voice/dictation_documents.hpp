#pragma once

// One owner's dictation settings in the documents table, under
// "dictation-settings:<sha256(owner) in lower-case hex>" (the owner text is
// never stored). Row version 2 is the record
//
//   {"settings":{...},"device_identity":[32 bytes] or null}
//
// with exactly those members; row version 1, still read, is the bare
// settings object without an identity. At most 2,048 bytes are ever read.
//
// A stored document that cannot be used (another row version, too long,
// bad JSON or shape, or settings that break the validity rule) reads as
// the defaults with `needs_recovery`, and stays as it is: every update over
// it is refused as an unsupported schema. The validity rule: settings of
// schema 1 with a supported language, a usable custom chord and a device
// id that is a non-nil UUID; an identity only with a device id, and never
// all zero.
//
// The connection functions run inside the caller's transaction; the
// service functions run on the blocking pool.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/voice/dictation_settings.hpp"
#include "persistence/connection.hpp"

namespace vz::persistence {
class PersistenceService;
}

namespace vz::persistence::dictation {

inline constexpr std::string_view kKeyPrefix = "dictation-settings:";
inline constexpr std::size_t kMaxDocumentBytes = 2'048;
inline constexpr std::size_t kMaxOwnerBytes = 512;
inline constexpr std::uint16_t kRowVersion = 2;

using DeviceIdentity = std::array<std::uint8_t, 32>;

struct StoredSettings {
  domain::DictationSettings settings;
  std::optional<DeviceIdentity> device_identity;

  friend bool operator==(const StoredSettings&, const StoredSettings&) = default;
};

struct LoadedSettings {
  StoredSettings stored;
  // A stored document exists but cannot be used; the defaults stand in.
  bool needs_recovery = false;

  friend bool operator==(const LoadedSettings&, const LoadedSettings&) = default;
};

// How an identity and a device id must come together for a write: an
// update takes a device id alone, a carried-over document both or neither.
enum class IdentityPairing : std::uint8_t { IdentityNeedsDevice, BothOrNeither };

// The document key of `owner`; "Invalid dictation owner." for 0 or more
// than 512 bytes.
DbResult<std::string> owner_key(std::string_view owner);
// The validity rule of reading (an identity needs its device id).
bool usable(const StoredSettings& stored);
// The checks before a write, in their order: the settings, then the owner.
DbResult<std::string> checked_key(const StoredSettings& stored, std::string_view owner, IdentityPairing pairing);

// The document of `row_version` read from `text`; none when it cannot be used.
std::optional<StoredSettings> read_document(std::int64_t row_version, std::string_view text);
// The row-version-2 text, compact.
std::string write_document(const StoredSettings& stored);

DbResult<LoadedSettings> load(Connection& connection, std::string_view key);
// Replaces the document unless the stored one needs recovery (then
// UnsupportedSchema, nothing written); an immediate transaction of its own.
DbResult<void> save(Connection& writer, std::string_view key, const StoredSettings& stored);
// One insert that leaves any stored row as it is; true when it wrote.
DbResult<bool> save_if_absent(Connection& writer, std::string_view key, const StoredSettings& stored);

}  // namespace vz::persistence::dictation

namespace vz::persistence {

// "Invalid dictation owner." for an owner of 0 or more than 512 bytes.
boost::asio::awaitable<DbResult<dictation::LoadedSettings>> load_native_dictation_settings(PersistenceService service,
                                                                                           std::string owner);
// "Invalid dictation settings." first, then the owner.
boost::asio::awaitable<DbResult<void>> save_dictation_settings(PersistenceService service, std::string owner,
                                                               dictation::StoredSettings stored);
boost::asio::awaitable<DbResult<bool>> save_dictation_settings_if_absent(PersistenceService service, std::string owner,
                                                                         dictation::StoredSettings stored);

}  // namespace vz::persistence
