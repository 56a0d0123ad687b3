/*
 * Stores session records and the installation fingerprint, either in memory or in the credential
 * vault with memory as the fallback. The native store's loads and stores go through `read` and
 * `write`, the two places that call the vault; these turn its answer into an `Access`, which the
 * caller maps to a value, an empty answer or a `SessionStoreFailure`. The state starts as Unknown
 * and moves at most once, under the state mutex, to Persisted or SessionOnly. Once it is
 * SessionOnly, fingerprints come from the ephemeral store held inside and records are dropped. The
 * vault pointer must not be null.
 */
#include "account/vault/auth_session_store.hpp"

#include <array>
#include <cerrno>
#include <utility>

#include <openssl/crypto.h>
#include <sys/random.h>

namespace vz::account {

using platform::CredentialItem;
using platform::SecretBytes;

namespace {

// 32 bytes straight from the kernel's generator: the fingerprint names this
// installation, so it must not repeat across installations.
bool fill_from_kernel(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // One call may deliver less than was asked for: if 20 of 32 bytes arrive, the next call asks
    // for 12 at offset 20. With flags 0 it waits until the kernel's generator is ready.
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, since a loop that makes no progress would never end.
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

StoreResult<InstallationFingerprint> fingerprint_of(core::SecretText text) {
  auto fingerprint = InstallationFingerprint::create(std::move(text));
  if (!fingerprint) return std::unexpected(SessionStoreFailure::Invalid);
  return std::move(*fingerprint);
}

bool valid_record(const SessionRecord& record) {
  if (const auto* signed_out = std::get_if<SignedOutRecord>(&record)) return signed_out->valid();
  return std::get<ActiveSession>(record).validate().has_value();
}

}  // namespace

StoreResult<core::SecretText> generate_installation_fingerprint() {
  std::array<std::uint8_t, 32> random{};
  const bool filled = fill_from_kernel(random);
  core::SecretText text;
  if (filled) {
    static constexpr std::string_view kDigits = "0123456789abcdef";
    // Room for all 64 digits up front, so that growing the buffer does not spread digits of the
    // secret over further allocations.
    text.buffer().reserve(random.size() * 2);
    for (const std::uint8_t byte : random) {
      // High half first: 0xA7 gives 'a' (index 10), then '7'.
      text.buffer().push_back(kDigits[byte >> 4]);
      text.buffer().push_back(kDigits[byte & 0x0F]);
    }
  }
  // Wiped before the failure check, so that the bytes of a partly filled array do not stay on the
  // stack either. A plain memset could be optimised away here.
  OPENSSL_cleanse(random.data(), random.size());
  if (!filled) return std::unexpected(SessionStoreFailure::Unavailable);
  return text;
}

// --- EphemeralAuthSessionStore ------------------------------------------------

boost::asio::awaitable<StoreResult<std::optional<SessionRecord>>> EphemeralAuthSessionStore::load_record() {
  co_return std::optional<SessionRecord>{};
}

boost::asio::awaitable<StoreResult<void>> EphemeralAuthSessionStore::store_record(SessionRecord record) {
  // Kept nowhere: the record's secrets are wiped as it goes.
  SessionRecord dropped = std::move(record);
  co_return StoreResult<void>{};
}

boost::asio::awaitable<StoreResult<std::optional<InstallationFingerprint>>>
EphemeralAuthSessionStore::load_installation_fingerprint() {
  // The guard holds the mutex to the end of the coroutine, so the copy is taken while no creation
  // is running.
  auto locking = mutex_.lock();
  const auto guard = co_await std::move(locking);
  if (!fingerprint_) co_return std::optional<InstallationFingerprint>{};
  co_return std::optional<InstallationFingerprint>(fingerprint_->clone());
}

boost::asio::awaitable<StoreResult<InstallationFingerprint>>
EphemeralAuthSessionStore::create_or_store_installation_fingerprint() {
  auto locking = mutex_.lock();
  const auto guard = co_await std::move(locking);
  // Checked under the mutex: of two concurrent callers, the later one finds the fingerprint of the
  // earlier one and answers a copy of it.
  if (fingerprint_) co_return fingerprint_->clone();
  auto text = generate_installation_fingerprint();
  if (!text) co_return std::unexpected(text.error());
  auto fingerprint = fingerprint_of(std::move(*text));
  if (!fingerprint) co_return std::unexpected(fingerprint.error());
  // Kept only after generation and the fingerprint rules have both succeeded; a failure leaves the
  // store empty, and the next call tries again.
  fingerprint_ = fingerprint->clone();
  co_return std::move(*fingerprint);
}

// --- NativeAuthSessionStore ---------------------------------------------------

NativeAuthSessionStore::NativeAuthSessionStore(std::shared_ptr<platform::CredentialVault> vault,
                                               std::shared_ptr<SessionStoreTelemetry> telemetry,
                                               std::shared_ptr<const platform::SecretPrompts> prompts)
    : vault_(std::move(vault)), telemetry_(std::move(telemetry)), prompts_(std::move(prompts)) {}

// Without a prompt counter the answer is zero, the same as for a vault that has not prompted.
std::chrono::steady_clock::duration NativeAuthSessionStore::time_at_prompts() const {
  return prompts_ ? prompts_->total() : std::chrono::steady_clock::duration{};
}

bool NativeAuthSessionStore::at_prompt() const { return prompts_ && prompts_->open(); }

void NativeAuthSessionStore::report_failure(PersistenceStage stage) const {
  if (telemetry_) telemetry_->persistence_failure(stage);
}

NativeAuthSessionStore::Access NativeAuthSessionStore::vault_failed(core::PlatformError error,
                                                                    PersistenceStage stage) {
  // Both conditions matter. An OperationFailed while Unknown changes nothing, so an Unavailable
  // after it can still switch to memory. Once Persisted, the vault is known to have held data that
  // a switch to memory would hide, so an Unavailable stays a failure.
  if (error == core::PlatformError::Unavailable && state_ == PersistenceState::Unknown) {
    state_ = PersistenceState::SessionOnly;
    // Set before the answer leaves the store: a caller told "stored" can
    // already see that it is kept in memory only.
    session_only_.store(true, std::memory_order_release);
    if (telemetry_) telemetry_->persistence_session_only(stage);
    return Access::SessionOnly;
  }
  report_failure(stage);
  return Access::Failed;
}

boost::asio::awaitable<NativeAuthSessionStore::Read> NativeAuthSessionStore::read(CredentialItem item,
                                                                                  PersistenceStage stage) {
  // Held across the vault call, so the state checked here cannot change before the answer is
  // recorded. A caller that waited behind the failure which switched to memory then sees
  // SessionOnly and leaves the vault alone.
  auto locking = state_mutex_.lock();
  const auto guard = co_await std::move(locking);
  if (state_ == PersistenceState::SessionOnly) co_return Read{Access::SessionOnly, std::nullopt};
  auto retrieving = vault_->retrieve(item);
  auto retrieved = co_await std::move(retrieving);
  if (!retrieved) co_return Read{vault_failed(retrieved.error(), stage), std::nullopt};
  // An empty answer leaves the state Unknown: a first start that reads nothing and then meets an
  // Unavailable vault on its first write still switches to memory.
  if (!*retrieved) co_return Read{Access::Nothing, std::nullopt};
  state_ = PersistenceState::Persisted;
  co_return Read{Access::Done, std::move(*retrieved)};
}

boost::asio::awaitable<NativeAuthSessionStore::Access> NativeAuthSessionStore::write(CredentialItem item,
                                                                                     PersistenceStage stage,
                                                                                     SecretBytes text) {
  SecretBytes owned = std::move(text);  // wiped on every path, by the vault or here
  auto locking = state_mutex_.lock();
  const auto guard = co_await std::move(locking);
  if (state_ == PersistenceState::SessionOnly) co_return Access::SessionOnly;
  auto storing = vault_->store(item, std::move(owned));
  const auto stored = co_await std::move(storing);
  if (!stored) co_return vault_failed(stored.error(), stage);
  state_ = PersistenceState::Persisted;
  co_return Access::Done;
}

boost::asio::awaitable<StoreResult<std::optional<SessionRecord>>> NativeAuthSessionStore::load_record() {
  auto reading = read(CredentialItem::AuthSession, PersistenceStage::RecordRead);
  Read read = co_await std::move(reading);
  if (read.access == Access::Failed) co_return std::unexpected(SessionStoreFailure::Unavailable);
  // Nothing and SessionOnly look the same to the caller: no record. The ephemeral store need not
  // be asked, as it keeps none.
  if (read.access != Access::Done) co_return std::optional<SessionRecord>{};
  // A vault that hands over more than a record can hold is not decoded,
  // and what it holds is not replaced either.
  if (read.text->size() > kMaxStoredAuthRecordBytes) co_return std::unexpected(SessionStoreFailure::Invalid);
  auto decoded = decode_auth_record(core::as_text(read.text->view()));
  // The text may hold tokens and is not needed after decoding, so it goes before the reset below
  // waits on the vault.
  read.text.reset();
  if (decoded) co_return std::optional<SessionRecord>(std::move(*decoded));
  // Keep ends the load before the reset, so the stored text is not overwritten; other decode
  // errors go on to it.
  if (decoded.error() == UnusableAuthRecord::Keep) co_return std::unexpected(SessionStoreFailure::Invalid);
  auto resetting = reset_damaged_record();
  co_return co_await std::move(resetting);
}

// A damaged record of a known schema gives way to a signed-out record of
// epoch 1; the load that found it still answers Invalid.
boost::asio::awaitable<StoreResult<std::optional<SessionRecord>>> NativeAuthSessionStore::reset_damaged_record() {
  auto text = encode_auth_record(SignedOutRecord{});
  if (!text) co_return std::unexpected(SessionStoreFailure::Invalid);
  auto writing = write(CredentialItem::AuthSession, PersistenceStage::RecordWrite, std::move(*text));
  const Access written = co_await std::move(writing);
  // The damaged text is then still in the vault, so the next load finds it and tries the reset
  // again. `write` has already reported the failure.
  if (written == Access::Failed) co_return std::unexpected(SessionStoreFailure::Unavailable);
  if (written == Access::Done && telemetry_) telemetry_->persistence_recovered(PersistenceStage::RecordDecode);
  co_return std::unexpected(SessionStoreFailure::Invalid);
}

boost::asio::awaitable<StoreResult<void>> NativeAuthSessionStore::store_record(SessionRecord record) {
  // Refused before encoding: a signed-out record of epoch 0, for one, would be taken as damaged by
  // the next load.
  if (!valid_record(record)) {
    report_failure(PersistenceStage::RecordValidate);
    co_return std::unexpected(SessionStoreFailure::Invalid);
  }
  auto text = encode_auth_record(record);
  if (!text) {
    report_failure(PersistenceStage::RecordEncode);
    co_return std::unexpected(SessionStoreFailure::Invalid);
  }
  auto writing = write(CredentialItem::AuthSession, PersistenceStage::RecordWrite, std::move(*text));
  const Access written = co_await std::move(writing);
  if (written == Access::Failed) co_return std::unexpected(SessionStoreFailure::Unavailable);
  // Done and SessionOnly both end here. In the second case the record is gone, and
  // `session_only()` is how a caller learns of it.
  co_return StoreResult<void>{};
}

boost::asio::awaitable<StoreResult<std::optional<InstallationFingerprint>>>
NativeAuthSessionStore::load_installation_fingerprint() {
  auto reading = read(CredentialItem::InstallationFingerprint, PersistenceStage::FingerprintRead);
  Read read = co_await std::move(reading);
  if (read.access == Access::Failed) co_return std::unexpected(SessionStoreFailure::Unavailable);
  if (read.access == Access::SessionOnly) {
    auto loading = ephemeral_.load_installation_fingerprint();
    co_return co_await std::move(loading);
  }
  if (read.access == Access::Nothing) co_return std::optional<InstallationFingerprint>{};
  // A stored fingerprint the rules refuse stays where it is.
  auto fingerprint = fingerprint_of(core::SecretText(core::as_text(read.text->view())));
  if (!fingerprint) co_return std::unexpected(fingerprint.error());
  co_return std::optional<InstallationFingerprint>(std::move(*fingerprint));
}

boost::asio::awaitable<StoreResult<InstallationFingerprint>>
NativeAuthSessionStore::create_or_store_installation_fingerprint() {
  // Makes the load, the generation and the write one step. The state mutex is free between `read`
  // and `write`, so with it alone two callers could both read nothing and each store a fingerprint
  // of its own. `load_installation_fingerprint` does not take this lock, so it can be called from
  // here.
  auto locking = fingerprint_lock_.lock();
  const auto guard = co_await std::move(locking);
  auto loading = load_installation_fingerprint();
  auto loaded = co_await std::move(loading);
  // A vault that cannot be read may still hold a fingerprint, so an error ends the call instead of
  // letting a new one replace it.
  if (!loaded) co_return std::unexpected(loaded.error());
  if (*loaded) co_return std::move(**loaded);
  auto text = generate_installation_fingerprint();
  if (!text) co_return std::unexpected(text.error());
  auto fingerprint = fingerprint_of(std::move(*text));
  if (!fingerprint) co_return std::unexpected(fingerprint.error());
  auto writing = write(CredentialItem::InstallationFingerprint, PersistenceStage::FingerprintWrite,
                       SecretBytes(fingerprint->reveal()));
  const Access written = co_await std::move(writing);
  if (written == Access::Done) co_return std::move(*fingerprint);
  fingerprint = std::unexpected(SessionStoreFailure::Unavailable);  // the new one is wiped
  if (written == Access::Failed) co_return std::unexpected(SessionStoreFailure::Unavailable);
  // Reached with SessionOnly. The ephemeral store answers the fingerprint it already has or makes
  // its own, so memory has a single source for the rest of the run.
  auto creating = ephemeral_.create_or_store_installation_fingerprint();
  co_return co_await std::move(creating);
}

}  // namespace vz::account
