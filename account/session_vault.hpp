#pragma once

// The credential vault that keeps the sign-in session, chosen once at
// start-up: the desktop's Secret Service vault opened on the application
// data folder, or, when that cannot even be opened, the stand-in that keeps
// nothing (`FallbackCredentialVault`), so that the program starts signed out
// and keeps its session in memory only. The fallback is logged once, as
// "credential_vault.unavailable".

#include <filesystem>
#include <memory>

#include "platform/credential_vault.hpp"
#include "platform/secret_service_session.hpp"

namespace vz::core {
class BlockingPool;
class Clock;
}  // namespace vz::core

namespace vz::account {

// `clock` and `pool` outlive the vault (the runtime's own).
std::shared_ptr<platform::CredentialVault> open_session_vault(const std::filesystem::path& app_data,
                                                              std::shared_ptr<const core::Clock> clock,
                                                              core::BlockingPool& pool,
                                                              platform::SecretServiceEndpoint endpoint = {});

}  // namespace vz::account
