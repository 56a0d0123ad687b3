#pragma once

// The store that keeps the sign-in session, chosen once at start-up: over
// the desktop's Secret Service vault opened on the application data folder,
// or, when that cannot even be opened, the store that keeps nothing on disk
// (`EphemeralAuthSessionStore`), so that the program starts signed out and
// keeps its session in memory only. That choice is logged once, as
// "credential_vault.unavailable".

#include <filesystem>
#include <memory>

#include "account/vault/auth_session_store.hpp"
#include "platform/vault/secret_service_session.hpp"

namespace vz::core {
class BlockingPool;
class Clock;
}  // namespace vz::core

namespace vz::account {

// `clock` and `pool` outlive the store (the runtime's own); `telemetry` may
// be null.
std::shared_ptr<AuthSessionStore> open_session_store(const std::filesystem::path& app_data,
                                                     std::shared_ptr<const core::Clock> clock,
                                                     core::BlockingPool& pool,
                                                     std::shared_ptr<SessionStoreTelemetry> telemetry,
                                                     platform::SecretServiceEndpoint endpoint = {});

}  // namespace vz::account
