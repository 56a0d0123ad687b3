#pragma once

// The main window's two commands on the hosted service setting
// (hosted_service_settings.hpp): `hosted_service_settings` reads it and
// `save_hosted_service_settings` stores it, or removes it with
// `settings: null`. Both answer the same view: the stored setting, whether
// the running program uses a hosted service, and whether a restart is needed
// before the stored setting applies (it is read once, at start-up). Nothing
// here contacts the service. Bodies run as tasks of the shared runtime; the
// store runs on the blocking pool.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "account/hosted_service/hosted_service_settings.hpp"
#include "domain/app_error.hpp"
#include "domain/command_caller.hpp"
#include "libs/core/json/described.hpp"

namespace vz::persistence {
class PersistenceService;
}

namespace vz::account {

// The setting this run started with (none: the local session), and the
// notice of a setting start-up set aside or left unused, which the window's
// reads show until a save replaces the setting.
struct HostedServiceInUse {
  std::optional<HostedServiceSettings> settings;
  std::optional<std::string> start_notice;
};

struct HostedServiceSettingsRequest {
  std::uint16_t schema_version = 1;
};
struct SaveHostedServiceSettingsRequest {
  std::uint16_t schema_version = 1;
  std::optional<HostedServiceSettings> settings;
};

// {"schemaVersion":1,"settings":{...}|null,"inUse":bool,"restartRequired":bool,
//  "readOnly":bool,"notice":text|null}
struct HostedServiceSettingsView {
  std::uint16_t schema_version = 1;
  std::optional<HostedServiceSettings> settings;
  bool in_use = false;
  bool restart_required = false;
  bool read_only = false;
  std::optional<std::string> notice;
};

VZ_DESCRIBED(HostedServiceSettingsRequest);
VZ_DESCRIBED(SaveHostedServiceSettingsRequest);
VZ_DESCRIBED(HostedServiceSettingsView);

using HostedServiceReply = std::expected<HostedServiceSettingsView, domain::CommandFailure>;

boost::asio::awaitable<HostedServiceReply> hosted_service_settings_body(
    domain::CommandCaller caller, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<const HostedServiceInUse> in_use, HostedServiceSettingsRequest request);

// Checks the setting (both origins, and the certificate file when named)
// before anything is stored.
boost::asio::awaitable<HostedServiceReply> save_hosted_service_settings_body(
    domain::CommandCaller caller, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<const HostedServiceInUse> in_use, SaveHostedServiceSettingsRequest request);

}  // namespace vz::account
