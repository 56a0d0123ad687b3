/*
 * Provides the key names of the vault items, the wiping behind SecretBytes and the vault that
 * keeps nothing. The move constructor, move assignment and destructor all wipe through clear(), so
 * a change there reaches each of them, while truncate() wipes only the tail it cuts off.
 */
#include "platform/vault/credential_vault.hpp"

#include <utility>

#include <openssl/crypto.h>

namespace vz::platform {

std::string_view item_name(CredentialItem item) {
  switch (item) {
    case CredentialItem::AuthSession:
      return "auth-session-v1";
    case CredentialItem::InstallationFingerprint:
      return "installation-fingerprint-v1";
    case CredentialItem::RemoteState:
      return "remote-state-v1";
    case CredentialItem::RemoteCheckpoint:
      return "remote-checkpoint-v1";
    case CredentialItem::PluginConnections:
      return "plugin-connections-v1";
  }
  return "auth-session-v1";
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // Wiped before the move, which may release the old buffer with its bytes still readable.
    clear();
    bytes_ = std::move(other.bytes_);
    other.clear();
  }
  return *this;
}

void SecretBytes::clear() {
  // OPENSSL_cleanse is not optimised away, unlike a plain memset before free.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
  bytes_.shrink_to_fit();
}

void SecretBytes::truncate(std::size_t size) {
  if (size >= bytes_.size()) return;
  // Must come before the resize, while the tail is still part of the buffer: truncate(4) on 10
  // bytes wipes the last 6.
  OPENSSL_cleanse(bytes_.data() + size, bytes_.size() - size);
  bytes_.resize(size);
}

boost::asio::awaitable<VaultResult> FallbackCredentialVault::store(CredentialItem, SecretBytes secret) {
  secret.clear();
  co_return std::unexpected(core::PlatformError::Unavailable);
}

boost::asio::awaitable<std::expected<std::optional<SecretBytes>, core::PlatformError>>
FallbackCredentialVault::retrieve(CredentialItem) {
  co_return std::optional<SecretBytes>{};
}

boost::asio::awaitable<VaultResult> FallbackCredentialVault::remove(CredentialItem) {
  co_return std::unexpected(core::PlatformError::Unavailable);
}

}  // namespace vz::platform
