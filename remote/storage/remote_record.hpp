#pragma once

// The one record the computer's end of the companion link keeps between
// runs, stored whole as the vault item "remote-state-v1":
//
//   {"version", "identity", "account", "origin", "enabled", "name", "links",
//    "seen", "completed", "revocations", "approvals_armed_until"?}
//
// and each link as
//
//   {"files_read", "grant", "name", "root", "counter", "pending_epoch"}.
//
// It is written as compact JSON in exactly that key order, `seen` and
// `completed` in ascending byte order of their keys, `null` for an absent
// account or pending epoch, `approvals_armed_until` and a counter's
// `epochSecret` left out when absent. It is read strictly (a repeated key, a
// wrong type or range, a missing required key refuse the whole text) but
// keys it does not know are ignored, and vanish at the next save.
//
// The record holds the computer's private scalars, every link's root key
// and epoch secrets: all of them live in wiping buffers, and every encoded
// copy is wiped before its memory goes. Plain values; not synchronised (the
// remote service's state lock guards the one record of a run).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/json/json.hpp"
#include "libs/core/text/bytes.hpp"
#include "platform/vault/credential_vault.hpp"
#include "remote/kit/identity.hpp"
#include "remote/kit/link_crypto.hpp"
#include "remote/kit/link_grant.hpp"
#include "remote/kit/wire/commands.hpp"
#include "remote/remote_error.hpp"

namespace vz::remote {

inline constexpr std::uint16_t kRecordVersion = 1;
inline constexpr std::size_t kMaxRecordBytes = 65'536;
inline constexpr std::size_t kMaxLinks = 8;
inline constexpr std::size_t kMaxSeen = 256;
inline constexpr std::size_t kMaxCompleted = 256;
inline constexpr std::size_t kMaxRevocations = 8;
inline constexpr std::size_t kMaxNameBytes = 120;
inline constexpr std::size_t kEpochSecretSize = 32;
inline constexpr std::string_view kDefaultComputerName = "Velmora Zenth computer";

// Outgoing sequence numbers are reserved in the record this many at a time.
inline constexpr std::uint64_t kSequenceBlock = 256;

// One paired phone.
struct Link {
  bool files_read = false;
  kit::LinkGrant grant;
  std::string name;
  kit::SecretArray<32> root;  // the link's root key; every epoch key comes from it
  kit::Counter counter;
  std::optional<kit::Counter> pending_epoch;

  // The key of the link's current epoch.
  kit::SecretArray<32> epoch_key() const;
  // The link as it will be once its pending epoch is adopted (the new
  // epoch's number, secret and opening time, the sequence numbers as they
  // are, nothing pending); none without a pending epoch of that number.
  std::optional<Link> opening(std::uint32_t epoch) const;
  // Whether the link's grant holds `scope`.
  bool holds(kit::RemoteScope scope) const { return std::ranges::find(grant.scopes, scope) != grant.scopes.end(); }

  friend bool operator==(const Link&, const Link&) = default;
};

// What earlier checks of one store's record proved: the identity rebuilt
// from the stored one, and the grants whose signatures verified against its
// key. Rebuilding the identity and checking every grant's signature was
// most of a save's time, and neither changes between saves; a new identity
// drops the grants checked against the old one.
struct CheckedRecord {
  std::optional<kit::StoredIdentity> identity = std::nullopt;
  std::string device_id;
  kit::RawPublicKey signing_public{};
  std::vector<kit::LinkGrant> grants;
};

struct Record {
  std::uint16_t version = kRecordVersion;
  kit::StoredIdentity identity;
  std::optional<std::string> account;
  std::string origin;
  bool enabled = false;
  std::string name;
  std::vector<Link> links;
  // Command key -> the Unix second until which it is remembered.
  std::map<std::string, std::int64_t> seen;
  // Command key -> the result replayed when the phone repeats the command.
  std::map<std::string, kit::wire::RemoteCommandResult> completed;
  std::vector<std::string> revocations;
  std::optional<std::int64_t> approvals_armed_until;

  // A new record with a new software identity: Remote off, unbound, no
  // links, named "Velmora Zenth computer". Unverified when the identity
  // cannot be made. Not saved here.
  static std::expected<Record, RemoteError> fresh(std::string origin);

  // True when the record was unbound and is now bound to `account`, false
  // when it already was; OtherAccount (and nothing changed) for another.
  std::expected<bool, RemoteError> bind(std::string_view account);

  // The link whose grant has `link_id`; none when no link has it.
  Link* link(std::string_view link_id) {
    const auto found =
        std::ranges::find(links, link_id, [](const Link& link) { return std::string_view(link.grant.link_id); });
    return found == links.end() ? nullptr : &*found;
  }

  // Enters a command key into the replay memory after dropping every entry
  // that expired before `now` (and the results cached with them): true when
  // it was new, false for a replay, NotPermitted when 256 live keys fill it.
  std::expected<bool, RemoteError> remember(const std::string& key, std::int64_t now, std::int64_t expires_at);

  // The rules every stored record keeps, first broken rule deciding:
  // bounds, every cached result remembered (StorageUnavailable), an identity
  // that rebuilds (Unverified), then per link a unique id, this computer's
  // device id, a grant that verifies, a bounded name and well-formed epoch
  // secrets (StorageUnavailable). With `checked`, the identity and grants
  // it holds are taken as proved, and it is brought up to date when the
  // record holds.
  std::expected<void, RemoteError> validate(CheckedRecord* checked = nullptr) const;

  // The record's text within `budget` bytes, dropping the cached results
  // whose commands expire soonest when it is longer (their `seen` entries
  // stay); none when it does not fit even without them. StorageUnavailable
  // when it cannot be encoded.
  std::expected<std::optional<platform::SecretBytes>, RemoteError> encode_within(std::size_t budget);
};

// The compact text of the record.
std::expected<platform::SecretBytes, RemoteError> encode_record(const Record& record);
// From the stored text; the error names the member that broke the reading.
std::expected<Record, core::JsonError> read_record(std::string_view text);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits: the checkpoint
// item's content.
std::string checkpoint_digest(core::ByteView bytes);

}  // namespace vz::remote
