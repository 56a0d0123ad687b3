/*
 * Keeps the remote record in step with the credential vault, where a digest of the record's exact
 * bytes is stored beside it. Opening reads both items, compares them and builds the store; saving
 * compares digests, validates and encodes the record, then writes the bytes before the digest. A
 * failure anywhere in a save passes through save_inner, which clears usable_. While that flag is
 * false checked_save refuses at once, and reset is the way to set it again.
 */
#include "remote/storage/remote_store.hpp"

#include <string_view>
#include <utility>

#include "libs/core/try.hpp"
#include "remote/kit/secret_bytes.hpp"

namespace vz::remote {
namespace {

using platform::CredentialItem;
using Saved = std::expected<void, RemoteError>;

void wipe_checkpoint(std::string& text) { kit::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()}); }

// The view borrows the secret's memory, so it must be used or copied before those bytes are moved
// or released.
std::string_view text_of(const platform::SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.view().data()), bytes.size()};
}

// Present with its bytes, absent, or the vault failed.
using Item = std::expected<std::optional<platform::SecretBytes>, RemoteError>;

// The vault is a plain reference held across the await, so the caller's coroutine must keep its
// owner alive until this returns.
boost::asio::awaitable<Item> read_item(platform::CredentialVault& vault, CredentialItem item) {
  auto reading = vault.retrieve(item);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(RemoteError::StorageUnavailable);
  co_return std::move(*read);
}

// The stored record, checked as a load checks it.
std::expected<Record, RemoteError> stored_record(const platform::SecretBytes& state, std::string_view origin) {
  if (state.size() > kMaxRecordBytes) return std::unexpected(RemoteError::StorageUnavailable);
  auto record = read_record(text_of(state));
  if (!record) return std::unexpected(RemoteError::StorageUnavailable);
  VZ_TRY(record->validate());
  if (record->origin != origin) return std::unexpected(RemoteError::StorageUnavailable);
  return std::move(*record);
}

}  // namespace

Store::Store(Record record, std::optional<std::string> checkpoint, std::shared_ptr<platform::CredentialVault> vault,
             bool consistent)
    : record_(std::move(record)), checkpoint_(std::move(checkpoint)), vault_(std::move(vault)), usable_(consistent) {
  if (!usable_) record_.enabled = false;
}

boost::asio::awaitable<std::expected<Store, RemoteError>> Store::open(std::shared_ptr<platform::CredentialVault> vault,
                                                                      std::string origin) {
  auto reading_state = read_item(*vault, CredentialItem::RemoteState);
  Item state = co_await std::move(reading_state);
  if (!state) co_return std::unexpected(state.error());
  auto reading_checkpoint = read_item(*vault, CredentialItem::RemoteCheckpoint);
  Item checkpoint_item = co_await std::move(reading_checkpoint);
  if (!checkpoint_item) co_return std::unexpected(checkpoint_item.error());

  std::optional<std::string> checkpoint;
  if (*checkpoint_item) checkpoint.emplace(text_of(**checkpoint_item));
  // Both absent counts as agreement, as on a first run; one without the other, or a digest that
  // differs, does not. This needs the state's bytes, so it comes before they are released.
  const bool consistent =
      *state ? checkpoint && *checkpoint == checkpoint_digest((*state)->view()) : !checkpoint.has_value();

  // Even a vault that disagrees has its record read and checked, so a bad one still fails the
  // open. A checkpoint alone yields a fresh record in a compromised store.
  std::expected<Record, RemoteError> record =
      *state ? stored_record(**state, origin) : Record::fresh(std::move(origin));
  state->reset();
  if (!record) {
    if (checkpoint) wipe_checkpoint(*checkpoint);
    co_return std::unexpected(record.error());
  }
  Store store(std::move(*record), std::move(checkpoint), std::move(vault), consistent);
  if (consistent) {
    auto saving = store.save_inner(Overwrite::No);
    auto saved = co_await std::move(saving);
    if (!saved) co_return std::unexpected(saved.error());
  }
  co_return std::move(store);
}

boost::asio::awaitable<Saved> Store::save_inner(Overwrite overwrite) {
  auto saving = checked_save(overwrite);
  auto saved = co_await std::move(saving);
  if (!saved) compromise();
  co_return saved;
}

boost::asio::awaitable<Saved> Store::checked_save(Overwrite overwrite) {
  if (!usable_) co_return std::unexpected(RemoteError::StorageUnavailable);
  // Only the checkpoint is read back and compared with the copy in memory, before anything is
  // encoded or written.
  if (overwrite == Overwrite::No) {
    auto reading = read_item(*vault_, CredentialItem::RemoteCheckpoint);
    Item current = co_await std::move(reading);
    if (!current) co_return std::unexpected(current.error());
    const bool unchanged = *current ? checkpoint_ && text_of(**current) == *checkpoint_ : !checkpoint_.has_value();
    if (!unchanged) co_return std::unexpected(RemoteError::StorageUnavailable);
  }
  if (auto valid = record_.validate(&checked_); !valid) co_return std::unexpected(valid.error());
  auto encoded = record_.encode_within(kMaxRecordBytes);
  if (!encoded) co_return std::unexpected(encoded.error());
  if (!*encoded) co_return std::unexpected(RemoteError::StorageUnavailable);
  auto writing = write_checkpointed(std::move(**encoded));
  co_return co_await std::move(writing);
}

boost::asio::awaitable<Saved> Store::write_checkpointed(platform::SecretBytes bytes) {
  // Taken first, because the store call below moves the bytes away.
  std::string digest = checkpoint_digest(bytes.view());
  // The vault takes the bytes over and wipes them either way.
  auto storing_state = vault_->store(CredentialItem::RemoteState, std::move(bytes));
  auto stored_state = co_await std::move(storing_state);
  if (!stored_state) co_return std::unexpected(RemoteError::StorageUnavailable);
  // If this second write fails, the vault can be left with new bytes beside the old digest, which
  // the next open finds to disagree.
  auto storing_checkpoint =
      vault_->store(CredentialItem::RemoteCheckpoint, platform::SecretBytes(std::string_view(digest)));
  auto stored_checkpoint = co_await std::move(storing_checkpoint);
  if (!stored_checkpoint) co_return std::unexpected(RemoteError::StorageUnavailable);
  // The copy in memory changes only after both writes succeed, so the next save compares against
  // what was really written.
  if (checkpoint_) wipe_checkpoint(*checkpoint_);
  checkpoint_ = std::move(digest);
  co_return Saved{};
}

boost::asio::awaitable<Saved> Store::reset() {
  // Built before anything is changed: on an error the store keeps its old record and its usable_
  // flag.
  auto fresh = Record::fresh(record_.origin);
  if (!fresh) co_return std::unexpected(fresh.error());
  record_ = std::move(*fresh);
  issued_.clear();
  // Must be set before the save, which would otherwise be refused; a failed save clears it again.
  usable_ = true;
  auto saving = save_inner(Overwrite::Yes);
  co_return co_await std::move(saving);
}

void Store::compromise() {
  usable_ = false;
  record_.enabled = false;
}

}  // namespace vz::remote
