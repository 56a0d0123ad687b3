/*
 * Turns the stored setting into the shared service object, or into none. The database overload
 * loads the setting and passes a usable one to the other overload, which validates it, reads the
 * certificate file, builds the client and only then assembles the service. Each refusal goes
 * through one helper that logs the reason and returns null.
 */
#include "account/hosted_service/hosted_service.hpp"

#include "libs/core/log.hpp"

namespace vz::account {
namespace {

std::shared_ptr<const HostedService> refused(std::string_view reason) {
  core::log_warn("auth.hosted_service_refused", {{"reason", reason}, {"mode", "local"}});
  return nullptr;
}

}  // namespace

std::shared_ptr<const HostedService> open_hosted_service(const HostedServiceSettings& settings,
                                                         core::BlockingPool& pool, std::string_view app_version) {
  if (auto valid = validate(settings); !valid) return refused(code(valid.error()));
  std::string extra_trust;
  if (settings.ca_file) {
    auto text = read_ca_file(*settings.ca_file);
    if (!text) return refused(code(text.error()));
    extra_trust = std::move(*text);
  }
  // The certificates are copied here because the service keeps its own copy, moved in below.
  auto client = build_client({.app_version = std::string(app_version), .extra_trust_pem = extra_trust}, pool);
  if (!client) return refused("hosted_client_unavailable");
  // Dereferencing both origins unchecked relies on validate having refused settings whose origins
  // do not parse.
  auto service = std::make_shared<HostedService>(HostedService{.client = std::move(*client),
                                                               .api_origin = *parse_origin(settings.api_origin),
                                                               .web_origin = *parse_origin(settings.web_origin),
                                                               .settings = settings,
                                                               .extra_trust_pem = std::move(extra_trust)});
  core::log_info("auth.hosted_service_configured",
                 {{"apiOrigin", service->api_origin.serialized}, {"webOrigin", service->web_origin.serialized}});
  return service;
}

HostedServiceStart open_hosted_service(const persistence::Database& database, core::BlockingPool& pool,
                                       std::string_view app_version) {
  auto loaded = load_hosted_service_settings(database);
  if (!loaded) return {refused("setting_unreadable"), std::nullopt};
  // Only the first notice is used, for the logged reason and for the caller.
  if (!loaded->notices.empty()) return {refused(loaded->notices[0].code), loaded->notices[0]};
  // Nothing is set, which is no refusal: neither service nor notice.
  if (!loaded->value) return {};  // the module logs the local session
  return {open_hosted_service(*loaded->value, pool, app_version), std::nullopt};
}

}  // namespace vz::account
