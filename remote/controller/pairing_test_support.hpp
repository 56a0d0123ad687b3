#pragma once

// The road a phone pairs over in the remote library's tests: a remote
// service over a vault and the fake relay on the fake hosted service (real
// TLS), switched on with its socket ready, the test phone, and the steps
// the link work and the window would take around the ceremony. QR codes
// are read back as a camera would (runtime/qr_test_support.hpp).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "account/hosted_service/hosted_service.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "remote/controller/link_approval.hpp"
#include "remote/controller/pairing.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/runtime/ceremony.hpp"
#include "remote/runtime/qr_test_support.hpp"
#include "remote/runtime/relay_pairings.hpp"
#include "remote/runtime/remote_service.hpp"
#include "remote/storage/remote_test_support.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/fake_relay.hpp"
#include "tests/support/remote_phone.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_authority.hpp"

namespace vz::remote::testing {

inline constexpr std::string_view kBearer = "tok-pairing-bearer-1";

// The requests `service` took of `method` whose path starts with `prefix`.
inline std::size_t requests_to(const vz::testing::FakeHostedService& service, std::string_view method,
                               std::string_view prefix) {
  std::size_t count = 0;
  for (const auto& request : service.requests()) {
    if (request.method == method && request.target.starts_with(prefix)) ++count;
  }
  return count;
}

inline boost::asio::awaitable<void> change_state(RemoteService& service, std::function<void(Inner&)> change) {
  auto locking = service.lock_state();
  RemoteService::StateLock lock = co_await std::move(locking);
  change(*lock.state());
}

// What the remote library's fixtures stand on: the fake hosted service with
// its relay (real TLS, its authority given as the setting's `caFile`), a
// private folder, the blocking pool, the manual clock and the fake vault.
struct FakeRelayGround {
  // A remote service's parts over them.
  RemoteService::Parts remote_parts() {
    const account::HostedServiceSettings settings{.api_origin = hosted_service_.origin(),
                                                  .web_origin = "https://velmora.example/",
                                                  .ca_file = dir_.write("ca.pem", authority_.authority_pem).string()};
    return RemoteService::Parts{.vault = vault_,
                                .hosted = account::open_hosted_service(settings, pool_, "0.3.4"),
                                .clock = std::shared_ptr<const core::Clock>(std::shared_ptr<void>(), &clock_)};
  }
  std::int64_t now() const { return clock_.now_unix_ms() / 1'000; }
  std::size_t requests(std::string_view method, std::string_view prefix) const {
    return requests_to(hosted_service_, method, prefix);
  }

  vz::testing::TestAuthority authority_ = vz::testing::TestAuthority::create();
  vz::testing::FakeHostedService hosted_service_{authority_};
  vz::testing::FakeRelay fake_relay_{hosted_service_};
  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  core::ManualClock clock_{
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()};
  std::shared_ptr<vz::testing::FakeCredentialVault> vault_ = std::make_shared<vz::testing::FakeCredentialVault>();
};

class PairingRoad : public ::testing::Test, protected FakeRelayGround {
 protected:
  PairingRoad() {
    remote_ = std::make_unique<RemoteService>(remote_parts());
    EXPECT_TRUE(run(io_, remote_->initialize()).has_value());
    with_inner([](Inner& inner) {
      inner.store.record().enabled = true;
      inner.store.record().name = "  Studio\u200B Mac ";
      inner.ready = true;
    });
    const RelaySession relay = session();
    const core::Json registration = {{"device_id", relay.identity.device_id()}, {"kind", "mac"}};
    EXPECT_TRUE(run(io_, relay.relay.send(platform::HttpMethod::Post, "/remote/devices", core::SecretText(kBearer),
                                          relay.identity, registration))
                    .has_value());
  }

  void with_inner(std::function<void(Inner&)> change) {
    vz::testing::run_to_completion(io_, change_state(*remote_, std::move(change)));
  }
  RelaySession session() {
    std::optional<RelaySession> made;
    with_inner([&made](Inner& inner) { made.emplace(inner.session().value()); });
    return std::move(*made);
  }
  std::optional<Ceremony> ceremony() {
    std::optional<Ceremony> copy;
    with_inner([&copy](Inner& inner) { copy = inner.ceremony; });
    return copy;
  }
  Record record() {
    std::optional<Record> copy;
    with_inner([&copy](Inner& inner) { copy = inner.store.record(); });
    return std::move(*copy);
  }

  std::expected<void, RemoteError> begin() { return run(io_, begin_pairing(*remote_, core::SecretText(kBearer))); }
  std::expected<void, RemoteError> cancel() { return run(io_, cancel_pairing(*remote_, core::SecretText(kBearer))); }
  std::expected<void, RemoteError> approve_with(std::string pairing_id, std::string code,
                                                PairingPermissions permissions) {
    return run(io_, approve(*remote_, core::SecretText(kBearer), std::move(pairing_id), std::move(code), permissions));
  }
  std::expected<void, RemoteError> reveal() {
    std::expected<void, RemoteError> revealed = std::unexpected(RemoteError::StorageUnavailable);
    const std::int64_t at = now();
    with_inner([&revealed, at](Inner& inner) { revealed = inner.ceremony.value().reveal_code(at); });
    return revealed;
  }

  // The phone's claim of the ceremony's pairing as the relay keeps it.
  void put_claim(const core::Json& claim, std::string name = "Pixel 8") {
    ASSERT_TRUE(fake_relay_.claim(claim["pairing_id"].get<std::string>(), {{"phone_id", claim["phone_id"]},
                                                                           {"phone_name", std::move(name)},
                                                                           {"phone_keys", claim["phone_keys"]},
                                                                           {"tag", claim["tag"]}}));
  }
  // What a pass of the link work does with an open ceremony: fetches the
  // relay's view of it and hands it over to `accept_claim`.
  std::expected<void, RemoteError> poll() {
    const RelaySession relay = session();
    const std::string pairing_id = ceremony().value().pairing_id();
    auto view = run(io_, fetch_pairing(relay, core::SecretText(kBearer), pairing_id));
    if (!view) return std::unexpected(view.error());
    std::expected<void, RemoteError> accepted = std::unexpected(RemoteError::StorageUnavailable);
    const std::int64_t at = now();
    with_inner([&](Inner& inner) { accepted = accept_claim(inner.ceremony.value(), relay.identity, *view, at); });
    return accepted;
  }
  boost::asio::io_context io_;
  std::unique_ptr<RemoteService> remote_;
  vz::testing::RemotePhone phone_{VZ_REMOTE_PHONE_SCRIPT};
};

}  // namespace vz::remote::testing
