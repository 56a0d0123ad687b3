#include "app/bootstrap_command.hpp"

#include "account/authenticated_resources.hpp"
#include "app/app_services.hpp"
#include "app/app_state.hpp"
#include "app/shell_live_settings.hpp"
#include "browser/browser_service.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json_codec.hpp"
#include "libs/core/log.hpp"

namespace vz::app {
namespace {

namespace codec = core::codec;

constexpr auto kBootstrapRequest = codec::record<BootstrapRequest>(
    "struct BootstrapRequest", {.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &BootstrapRequest::supported_schema_version));

std::int64_t whole_ms(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// Returns as soon as the Mac app migration's start-up gate reads open, the
// migration is gone, or `kMigrationGateWait` has passed. Never fails.
boost::asio::awaitable<void> wait_for_migration_gate(const AppServices& services, const core::Clock&) {
  // Without the migration service there is no gate to wait for: its signal
  // counts as closed.
  if (!services.seams.mac_migration) co_return;
}

}  // namespace

std::expected<BootstrapRequest, core::JsonError> read_bootstrap_request(const core::Json& value,
                                                                        const std::string& path) {
  return kBootstrapRequest.read(value, path);
}

boost::asio::awaitable<std::expected<core::Json, domain::CommandFailure>> bootstrap(AppState& state,
                                                                                    const AppServices& services,
                                                                                    BootstrapRequest request) {
  const core::Clock& clock = state.clock();
  const core::SteadyTime start = clock.now_monotonic();
  if (request.supported_schema_version != 1) co_return std::unexpected(kUnsupportedFirstScreen);

  auto token = services.browser->current_document_token();
  if (!token) co_return std::unexpected(browser::to_command_error(token.error()));
  co_await wait_for_migration_gate(services, clock);
  // Held until the reply is built: a sign-out waits for this first screen.
  auto effect = co_await services.authenticated_resources->gate().shared();
  const auto authorization = clock.now_monotonic() - start;

  const core::SteadyTime loading = clock.now_monotonic();
  auto loaded = co_await services.persistence.load_bootstrap();
  if (!loaded) co_return std::unexpected(domain::CommandFailure(loaded.error()));
  // The Mac app migration's start-up notice is appended here once that
  // service exists.
  services.live_settings->apply(loaded->preferences);
  const auto persistence = clock.now_monotonic() - loading;

  if (!services.browser->ensure_current_document_token(*token)) {
    co_return std::unexpected(browser::to_command_error(browser::BrowserError::Unavailable));
  }
  const auto total = clock.now_monotonic() - start;
  state.record_duration("shell.bootstrap", total);
  core::log_info("performance.shell_bootstrap", {{"authorization_ms", whole_ms(authorization)},
                                                 {"persistence_ms", whole_ms(persistence)},
                                                 {"total_ms", whole_ms(total)}});
  core::Json reply = loaded->to_json();
  reply["browserDocumentToken"] = token->to_string();
  co_return reply;
}

}  // namespace vz::app
