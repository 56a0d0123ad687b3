#pragma once

// Records for the remote library's tests: a record with real signed links,
// and the vault and store around it.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "remote/kit/identity.hpp"
#include "remote/kit/link_crypto.hpp"
#include "remote/kit/link_grant.hpp"
#include "remote/kit/pairing_values.hpp"
#include "remote/storage/remote_record.hpp"
#include "remote/storage/remote_store.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/platform_fakes.hpp"
#include "tests/support/remote_phone.hpp"

namespace vz::remote::testing {

inline constexpr std::string_view kOrigin = "https://relay.example/";

// A link of the record's computer to a phone with a fresh identity; the
// grant is signed by the computer's key.
inline Link signed_link(const Record& record, std::string link_id, std::string name = "Pixel") {
  auto mac = kit::DeviceIdentity::from_stored(record.identity).value();
  auto phone = kit::new_software_identity().value();
  const kit::DevicePublicKeys keys{.sig_pub = phone.signing_public_key_bytes(),
                                   .ka_pub = phone.key_agreement_public_key_bytes()};
  Link link;
  link.grant = kit::LinkGrant::make(std::move(link_id), mac.device_id(), phone.device_id(), keys,
                                    {kit::RemoteScope::Read, kit::RemoteScope::Control}, mac, 1'700'000'000)
                   .value();
  link.name = std::move(name);
  for (std::size_t i = 0; i < 32; ++i) link.root.data()[i] = static_cast<std::uint8_t>(i);
  link.counter.opened_at = 1'700'000'000;
  return link;
}

inline std::string link_id(int n) {
  std::string id = "0190b3a1-0000-7000-8000-000000000000";
  const std::string digits = std::to_string(n);
  id.replace(id.size() - digits.size(), digits.size(), digits);
  return id;
}

// A link to the test phone with `scopes`, paired by its QR code as the
// computer pairs, under the id `id`: the phone opens what is sealed for it.
inline Link phone_link(const Record& record, vz::testing::RemotePhone& phone, const std::string& id,
                       std::vector<kit::RemoteScope> scopes) {
  const auto mac = kit::DeviceIdentity::from_stored(record.identity).value();
  const kit::PairingPayload payload{
      .pairing_id = "0190b3a1-0000-7000-8000-0000000000ee",
      .mac_id = mac.device_id(),
      .mac_keys = {.sig_pub = mac.signing_public_key_bytes(), .ka_pub = mac.key_agreement_public_key_bytes()},
      .secret = kit::SecretBytes(core::Bytes(32, 7)),
      .name = "Workstation"};
  const core::Json claim = phone.call({{"op", "claim"}, {"uri", kit::encode_qr(payload)}});
  const kit::DevicePublicKeys phone_keys = kit::read_device_public_keys(claim["phone_keys"]).value();
  Link link;
  const auto shared = mac.shared_secret(phone_keys.ka_pub).value();
  link.root = kit::derive_link_keys(core::as_bytes(id), shared.view(), payload.secret.view()).link_key();
  link.grant =
      kit::LinkGrant::make(id, mac.device_id(), claim["phone_id"], phone_keys, std::move(scopes), mac, 1'700'000'000)
          .value();
  link.name = "Pixel";
  phone.call({{"op", "grant"}, {"grant", kit::to_json(link.grant)}, {"pairing_id", payload.pairing_id}});
  return link;
}

// Runs `operation` on `io` to its end, for results without an empty state.
template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> operation) {
  auto wrapped = [](boost::asio::awaitable<T> op) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(op);
  };
  return std::move(*vz::testing::run_to_completion(io, wrapped(std::move(operation))));
}

// A vault and the store opened over it, on a loop the test runs.
struct StoreFixture {
  boost::asio::io_context io;
  std::shared_ptr<vz::testing::FakeCredentialVault> vault = std::make_shared<vz::testing::FakeCredentialVault>();

  std::expected<Store, RemoteError> open(std::string origin = std::string(kOrigin)) {
    return run(io, Store::open(vault, std::move(origin)));
  }
  std::expected<void, RemoteError> save(Store& store, Overwrite overwrite = Overwrite::No) {
    return run(io, store.save_inner(overwrite));
  }
  // A seal of a command result for the first test link.
  std::expected<core::Bytes, RemoteError> run_seal(Store& store) {
    return run(io, store.seal(link_id(1), {kit::wire::CommandResultEvent{.result = {.cmd_id = "c1"}}}, std::nullopt));
  }
  std::string state() const { return vault->peek(platform::CredentialItem::RemoteState).value_or(""); }
  std::optional<std::string> checkpoint() const { return vault->peek(platform::CredentialItem::RemoteCheckpoint); }
  // Stores `text` as the record with its matching checkpoint, as a save would.
  void put_record(std::string_view text) {
    vault->put(platform::CredentialItem::RemoteState, text);
    vault->put(platform::CredentialItem::RemoteCheckpoint, checkpoint_digest(core::as_bytes(text)));
  }
  void put_record(const Record& record) {
    auto bytes = encode_record(record).value();
    put_record(std::string_view(reinterpret_cast<const char*>(bytes.view().data()), bytes.size()));
  }
};

}  // namespace vz::remote::testing
