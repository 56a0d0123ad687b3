#pragma once

// Secret storage by item: the `CredentialVault` contract. The Linux adapter
// keeps the items in the desktop Secret Service.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "libs/core/platform_error.hpp"
#include "libs/core/text/bytes.hpp"

namespace vz::platform {

// The five items the vault holds. The values are stored data.
enum class CredentialItem : std::uint8_t {
  AuthSession = 0,
  InstallationFingerprint = 1,
  RemoteState = 2,
  RemoteCheckpoint = 3,
  PluginConnections = 4,
};

// "auth-session-v1", "installation-fingerprint-v1", "remote-state-v1",
// "remote-checkpoint-v1", "plugin-connections-v1".
std::string_view item_name(CredentialItem item);

// Owned secret bytes, overwritten with zeros whenever they are released
// (destruction, assignment, clear). Move-only so that no stray copy survives.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(core::Bytes bytes) : bytes_(std::move(bytes)) {}
  explicit SecretBytes(std::string_view text) : bytes_(core::to_bytes(text)) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { clear(); }

  core::ByteView view() const { return bytes_; }
  // For filling the buffer in place (a decryption writes straight into it).
  std::span<std::uint8_t> writable() { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  void clear();
  // Keeps the first `size` bytes; the rest are wiped.
  void truncate(std::size_t size);

 private:
  core::Bytes bytes_;
};

using VaultResult = std::expected<void, core::PlatformError>;

// Shared between threads; operations run on the task runtime.
class CredentialVault {
 public:
  virtual ~CredentialVault() = default;

  // Makes `secret` the whole content of the item. The secret is taken over,
  // so it is wiped whether or not storing succeeds.
  virtual boost::asio::awaitable<VaultResult> store(CredentialItem item, SecretBytes secret) = 0;
  // The stored bytes; nullopt when the item does not exist.
  virtual boost::asio::awaitable<std::expected<std::optional<SecretBytes>, core::PlatformError>> retrieve(
      CredentialItem item) = 0;
  virtual boost::asio::awaitable<VaultResult> remove(CredentialItem item) = 0;
};

// Stands in for the desktop vault when that cannot be opened: nothing can be
// stored (the secret is still wiped) or removed, and every item reads as
// absent.
class FallbackCredentialVault final : public CredentialVault {
 public:
  boost::asio::awaitable<VaultResult> store(CredentialItem item, SecretBytes secret) override;
  boost::asio::awaitable<std::expected<std::optional<SecretBytes>, core::PlatformError>> retrieve(
      CredentialItem item) override;
  boost::asio::awaitable<VaultResult> remove(CredentialItem item) override;
};

}  // namespace vz::platform
