#pragma once

// The hosted service this run talks to, chosen once at start-up from the
// hosted service setting (hosted_service_settings.hpp): its two checked
// origins and the one shared client of its adapters. Without the setting,
// or when the setting cannot be used, there is none and the program runs
// on the local session; nothing here contacts the service.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/hosted_service/auth_api.hpp"
#include "account/hosted_service/hosted_service_settings.hpp"
#include "account/sign_in/sign_in_values.hpp"

namespace vz::core {
class BlockingPool;
}

namespace vz::account {

struct HostedService {
  HostedClient client;
  core::WebUrl api_origin;
  core::WebUrl web_origin;
  HostedServiceSettings settings;
  // The certificates of the setting's `caFile` as the client read them
  // (PEM, empty without one), for the service's sockets that are not the
  // client's.
  std::string extra_trust_pem = {};

  // Where browser sign-in pages must be: the web origin's host and port.
  WebSiteHost web_site() const { return {web_origin.host, web_origin.port}; }
};

// What start-up found: the service, or none, and the notice of a setting
// that was damaged or is a newer build's (the window is told of it once).
struct HostedServiceStart {
  std::shared_ptr<const HostedService> service;
  std::optional<persistence::RecoveryNotice> notice;
};

// Reads the setting and builds the service from it: none when nothing is
// set, and none with one "auth.hosted_service_refused" line (the reason's
// code) when the setting was damaged, is a newer build's, or its
// certificate file or client cannot be used. Blocks (the database and the
// certificate file).
HostedServiceStart open_hosted_service(const persistence::Database& database, core::BlockingPool& pool,
                                       std::string_view app_version);

// The same from a setting already read.
std::shared_ptr<const HostedService> open_hosted_service(const HostedServiceSettings& settings,
                                                         core::BlockingPool& pool, std::string_view app_version);

}  // namespace vz::account
