#include "account/session/entitled_command.hpp"

#include <algorithm>

#include "account/session/authenticated_resources.hpp"
#include "libs/core/crypto.hpp"

namespace vz::account {

namespace {

// Names the product, the purpose and the version; exactly 33 bytes.
constexpr std::string_view kSessionBindingLabel = "velmora-zenth.session-binding.v01";
static_assert(kSessionBindingLabel.size() == 33);

void append_big_endian(core::Bytes& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

core::Bytes session_binding_input(std::string_view user_id, std::uint64_t session_epoch,
                                  std::uint64_t session_generation) {
  core::Bytes input;
  input.reserve(kSessionBindingLabel.size() + 8 + user_id.size() + 16);
  input.insert(input.end(), kSessionBindingLabel.begin(), kSessionBindingLabel.end());
  append_big_endian(input, user_id.size());
  input.insert(input.end(), user_id.begin(), user_id.end());
  append_big_endian(input, session_epoch);
  append_big_endian(input, session_generation);
  return input;
}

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

std::expected<std::string, domain::AuthServiceError> EntitledCommand::session_binding() const {
  if (!lease_) return std::unexpected(domain::AuthServiceError::AuthenticationRequired);
  return core::sha256_hex(
      session_binding_input(lease_->user_id, lease_->session_epoch, lease_->session_generation));
}

bool EntitledCommand::lease_holds() const {
  if (!lease_ || !sign_in_) return false;
  const auto issuer = lease_->issuer.lock();
  return issuer.get() == sign_in_.get() && sign_in_->revalidate_lease(*lease_);
}

boost::asio::awaitable<bool> EntitledCommand::valid() { co_return lease_holds(); }

bool EntitledCommand::follow_refresh() {
  if (lease_holds()) return true;
  if (!lease_ || !sign_in_) return false;
  auto renewed = sign_in_->issue_lease();
  if (!renewed) return false;
  const bool same_session = renewed->user_id == lease_->user_id && renewed->session_epoch == lease_->session_epoch &&
                            renewed->session_generation > lease_->session_generation &&
                            std::ranges::equal(renewed->installation_fingerprint.view(),
                                               lease_->installation_fingerprint.view());
  if (!same_session) {
    sign_in_->revoke_lease(renewed->lease_number);
    return false;
  }
  release();
  lease_ = std::move(*renewed);
  return true;
}

boost::asio::awaitable<std::expected<AuthenticatedEffect, domain::AuthServiceError>> EntitledCommand::begin_effect(
    AuthenticatedResources& resources) {
  if (!lease_ || !sign_in_) co_return std::unexpected(domain::AuthServiceError::AuthenticationRequired);
  AuthenticatedEffect effect = co_await resources.gate().shared();
  if (!lease_holds()) {
    effect.release();
    co_return std::unexpected(domain::AuthServiceError::LeaseLost);
  }
  resources.effect_begun();
  co_return effect;
}

}  // namespace vz::account
