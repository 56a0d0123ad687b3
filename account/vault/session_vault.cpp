#include "account/vault/session_vault.hpp"

#include "libs/core/log.hpp"
#include "platform/vault/credential_vault_linux.hpp"

namespace vz::account {

std::shared_ptr<AuthSessionStore> open_session_store(const std::filesystem::path& app_data,
                                                     std::shared_ptr<const core::Clock> clock,
                                                     core::BlockingPool& pool,
                                                     std::shared_ptr<SessionStoreTelemetry> telemetry,
                                                     platform::SecretServiceEndpoint endpoint) {
  // The store reports the time its vault waits at prompts for the user.
  if (!endpoint.prompts) endpoint.prompts = std::make_shared<platform::SecretPrompts>(clock);
  auto prompts = endpoint.prompts;
  auto opened = platform::NativeCredentialVault::open(app_data, std::move(clock), pool, std::move(endpoint));
  if (opened) {
    return std::make_shared<NativeAuthSessionStore>(std::move(*opened), std::move(telemetry), std::move(prompts));
  }
  core::log_warn("credential_vault.unavailable",
                 {{"message", "Credential vault unavailable; app will start signed-out without persistence"},
                  {"error", core::code(opened.error())}});
  return std::make_shared<EphemeralAuthSessionStore>();
}

}  // namespace vz::account
