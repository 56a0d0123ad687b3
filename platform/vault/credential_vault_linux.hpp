#pragma once

// The credential vault on the desktop Secret Service (`NativeCredentialVault`).
//
// Each item is one Secret Service item in the default collection, found by
// exactly three attributes: "application" (the vault's namespace),
// "xdg:schema" ("com.velmora.zenth.Credential") and "credential-key" (the
// item's name, "auth-session-v1" and so on), with a label of its own. A
// secret is UTF-8 text of 1 to 65,536 bytes.
//
// The namespace comes from the canonical data folder: the application
// identifier when the folder's last component is that identifier (the
// normal installation), otherwise the identifier, ".instance." and the
// SHA-256 of the canonical path in hex. So two data folders never share
// items, and one folder reached through other spellings or links always
// finds its own.
//
// Every operation takes the vault's own lock (waiting at most 15 s), opens a
// new connection and transfer session, finds the collection under the alias
// "default" and makes sure it is unlocked, then does its requests
// (secret_service_session.hpp has their bounds and failure mapping). The
// lock is held across every request and prompt, so the operations of one
// vault never interleave; separate vaults never wait for each other.
// Nothing is kept between operations, and after any failure the vault stays
// usable. The vault logs nothing; its callers log its failures.
//
// Operations may be called from any task on any executor. Destroying the
// vault while an operation runs is not allowed (the operation holds it by
// reference); owners share it.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "libs/core/platform_error.hpp"
#include "platform/vault/credential_vault.hpp"
#include "platform/vault/secret_service_session.hpp"

namespace vz::core {
class BlockingPool;
class Clock;
}  // namespace vz::core

namespace vz::platform {

// How long an operation waits for another operation of the same vault.
inline constexpr std::chrono::seconds kVaultLockLimit{15};

// The namespace of a canonical data folder (see above).
std::string credential_namespace(const std::filesystem::path& canonical_folder);
// "Velmora authentication session" and the other items' labels.
std::string_view item_label(CredentialItem item);

class NativeCredentialVault final : public CredentialVault {
 public:
  // Takes the data folder's path: absolute, without NUL or ".." components
  // (else InvalidRequest), naming a folder that exists (else Unavailable).
  // Touches only the file system, never the bus. `clock` times every bound;
  // `pool` runs the blocking part of connecting and outlives the vault.
  static std::expected<std::shared_ptr<NativeCredentialVault>, core::PlatformError> open(
      const std::filesystem::path& data_folder, std::shared_ptr<const core::Clock> clock, core::BlockingPool& pool,
      SecretServiceEndpoint endpoint = {});
  ~NativeCredentialVault() override;

  const std::string& name_space() const;

  boost::asio::awaitable<VaultResult> store(CredentialItem item, SecretBytes secret) override;
  boost::asio::awaitable<std::expected<std::optional<SecretBytes>, core::PlatformError>> retrieve(
      CredentialItem item) override;
  // Removes every item under the key, at most 4 of them.
  boost::asio::awaitable<VaultResult> remove(CredentialItem item) override;

 private:
  struct State;
  explicit NativeCredentialVault(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vz::platform
