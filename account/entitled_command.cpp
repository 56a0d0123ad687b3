#include "account/entitled_command.hpp"

#include "account/authenticated_resources.hpp"

namespace vz::account {

EntitledCommand EntitledCommand::issue(std::shared_ptr<const SessionLeases> sign_in) {
  std::optional<SessionLease> lease;
  if (sign_in) {
    if (auto issued = sign_in->issue_lease()) lease = std::move(*issued);
  }
  return EntitledCommand(std::move(lease), std::move(sign_in));
}

EntitledCommand::EntitledCommand(EntitledCommand&& other) noexcept
    : lease_(std::move(other.lease_)), sign_in_(std::move(other.sign_in_)) {
  other.lease_.reset();  // the lease moved: the source must not revoke it
}

EntitledCommand& EntitledCommand::operator=(EntitledCommand&& other) noexcept {
  if (this != &other) {
    release();
    lease_ = std::move(other.lease_);
    other.lease_.reset();
    sign_in_ = std::move(other.sign_in_);
  }
  return *this;
}

EntitledCommand::~EntitledCommand() { release(); }

void EntitledCommand::release() {
  if (!lease_) return;
  // The revocation is a table removal under the service's own lock: cheap
  // enough to do here rather than on a task of its own.
  if (sign_in_) sign_in_->revoke_lease(lease_->lease_number);
  lease_.reset();
}

boost::asio::awaitable<std::expected<AuthenticatedEffect, domain::AuthServiceError>> EntitledCommand::begin_effect(
    AuthenticatedResources& resources) {
  if (!lease_ || !sign_in_) co_return std::unexpected(domain::AuthServiceError::AuthenticationRequired);
  AuthenticatedEffect effect = co_await resources.gate().shared();
  const auto issuer = lease_->issuer.lock();
  if (issuer.get() != sign_in_.get() || !sign_in_->revalidate_lease(*lease_)) {
    effect.release();
    co_return std::unexpected(domain::AuthServiceError::LeaseLost);
  }
  co_return effect;
}

}  // namespace vz::account
