#pragma once

// The in-memory owner of the stored record: the record, the checkpoint last
// read from or written to the vault, and whether the stored state may
// still be trusted.
//
// The vault holds two items, always written in this order: the record's
// text ("remote-state-v1") and the SHA-256 of exactly those bytes
// ("remote-checkpoint-v1"). Only this store writes them, so a record that
// was rolled back, replaced, deleted or written by something else no longer
// matches its checkpoint, and an interrupted pair of writes looks the
// same. Such a store is compromised: Remote is off, nothing is written or
// sealed, and only a reset (a fresh record written over whatever the vault
// holds) makes it trusted again. Every failed save compromises the store
// for the rest of the run as well and keeps the caller's change in memory;
// the next start judges the vault afresh.
//
// Every operation runs with the remote service's state lock held, the
// awaited vault calls included; the store has no lock of its own.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "libs/core/text/bytes.hpp"
#include "platform/vault/credential_vault.hpp"
#include "remote/kit/wire/events.hpp"
#include "remote/remote_error.hpp"
#include "remote/storage/remote_record.hpp"

namespace vz::core {
class Clock;
}

namespace vz::remote {

// Whether a save first checks that nobody wrote the vault since this store
// last read or wrote it (every save but a reset's).
enum class Overwrite : bool { No, Yes };

class Store {
 public:
  // Loads the record for this run, or makes and writes a new one when the
  // vault holds none. A vault whose two items disagree loads compromised
  // and is left as it is. StorageUnavailable when the vault fails or the
  // stored text is too long, unreadable or for another origin; a broken
  // rule gives `Record::validate`'s error; a consistent vault is rewritten
  // at once, and that save's failure is the result.
  static boost::asio::awaitable<std::expected<Store, RemoteError>> open(
      std::shared_ptr<platform::CredentialVault> vault, std::string origin);

  // Writes the record after checking it; any failure compromises the store.
  boost::asio::awaitable<std::expected<void, RemoteError>> save_inner(Overwrite overwrite);

  // Seals `event` for the link `link_id` under its current epoch with a
  // sequence number never used on the link before, in any run: numbers are
  // reserved in the record 256 at a time, and the record is saved before a
  // number past the stored ceiling is used. StorageUnavailable for an
  // untrusted store, NotPermitted for an unknown link, Unverified when the
  // numbers run out or the envelope cannot be sealed, a reserving save's
  // error. The envelope's bytes.
  boost::asio::awaitable<std::expected<core::Bytes, RemoteError>> seal(std::string link_id,
                                                                       const kit::wire::RemoteEvent& event,
                                                                       std::optional<std::int64_t> expires_at);
  // `seal` with the expiry of an event sent on the relay socket: an opened
  // approval's own, else five minutes from now.
  boost::asio::awaitable<std::expected<core::Bytes, RemoteError>> frame(std::string link_id,
                                                                        const kit::wire::RemoteEvent& event,
                                                                        const core::Clock& clock);
  boost::asio::awaitable<std::expected<core::Bytes, RemoteError>> frame(std::string link_id,
                                                                        const kit::wire::RemoteEvent& event);

  // Replaces the record with a fresh one for the same origin and writes it
  // whatever the vault holds, which makes a compromised store trusted.
  boost::asio::awaitable<std::expected<void, RemoteError>> reset();

  Record& record() { return record_; }
  const Record& record() const { return record_; }
  // The last sequence number issued to each link in this run.
  std::map<std::string, std::uint64_t>& issued() { return issued_; }
  bool usable() const { return usable_; }
  bool compromised() const { return !usable_; }
  const std::optional<std::string>& checkpoint() const { return checkpoint_; }

 private:
  Store(Record record, std::optional<std::string> checkpoint, std::shared_ptr<platform::CredentialVault> vault,
        bool consistent);

  // The record's bytes, then their digest.
  boost::asio::awaitable<std::expected<void, RemoteError>> write_checkpointed(platform::SecretBytes bytes);
  boost::asio::awaitable<std::expected<void, RemoteError>> checked_save(Overwrite overwrite);
  void compromise();

  Record record_;
  std::optional<std::string> checkpoint_;
  std::shared_ptr<platform::CredentialVault> vault_;
  std::map<std::string, std::uint64_t> issued_;
  CheckedRecord checked_;
  bool usable_ = true;
};

}  // namespace vz::remote
