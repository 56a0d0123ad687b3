/*
 * Answers the window's first call: JSON is read into `BootstrapRequest` by the codecs at the top,
 * and `BootstrapReply` is written back by them. Between the two, `bootstrap` pins the current
 * document token, passes two gates, loads the stored state and checks the same token again before
 * it builds the reply. The order matters, since the waits in between leave time for the page to
 * reload or a sign-out to run. Each failure returns before the durations are recorded and the
 * first screen is marked as answered.
 */
#include "app/window/bootstrap_command.hpp"

#include <utility>

#include "account/session/authenticated_resources.hpp"
#include "app/window/shell_live_settings.hpp"
#include "browser/browser_service.hpp"
#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "import/legacy_swift_migration/migration_status.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/log.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/shell/bootstrap.hpp"

namespace vz::app {
namespace {

namespace codec = core::codec;

// Positional form lets `[1]` read like `{"supportedSchemaVersion":1}`. The member is a 16-bit
// unsigned number, so 65536 already fails here as unreadable, while 2 reads well and is refused
// later by `bootstrap`.
constexpr auto kBootstrapRequest = codec::record<BootstrapRequest>(
    "struct BootstrapRequest", {.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &BootstrapRequest::supported_schema_version));

// A member whose type is described where it is declared.
template <typename T>
constexpr auto first_screen_member() {
  // `std::type_identity<T>` carries no value; it only lets argument-dependent lookup find the
  // `describe` declared beside `T`, in `T`'s own namespace.
  return codec::custom<T>([](const core::Json& value,
                             const std::string& path) { return describe(std::type_identity<T>{}).read(value, path); },
                          [](const T& value) { return describe(std::type_identity<T>{}).write(value); });
}

// The preferences as the domain writes them. Most of their members are
// written by the domain's own functions, which give the window no types, so
// the window reads them with its own check: the contract passes them on
// unchecked.
struct PreferencesCodec {
  using value_type = domain::ShellPreferences;
  std::expected<domain::ShellPreferences, core::JsonError> read(const core::Json& value,
                                                                const std::string& path) const {
    return domain::read_shell_preferences(value, path);
  }
  core::Json write(const domain::ShellPreferences& preferences) const { return domain::to_json(preferences); }
  void typescript(codec::TypeScript& ts) const { ts.append("c.unknown"); }
};

constexpr auto kNotice =
    codec::record<FirstScreenNotice>("RecoveryNotice", codec::field("code", &FirstScreenNotice::code),
                                     codec::field("message", &FirstScreenNotice::message));

// The order of the fields is the order of the members in the written reply, which the tests
// compare name by name.
constexpr auto kBootstrapReply = codec::record<BootstrapReply>(
    "BootstrapReply", codec::field("schemaVersion", &BootstrapReply::schema_version),
    codec::field("preferences", &BootstrapReply::preferences, PreferencesCodec{}),
    codec::field("agents", &BootstrapReply::agents, codec::array_of(first_screen_member<domain::AgentSummary>())),
    codec::field("workspaces", &BootstrapReply::workspaces,
                 codec::array_of(first_screen_member<domain::WorkspaceSummary>())),
    codec::field("recoveryNotices", &BootstrapReply::recovery_notices, codec::array_of(codec::nested(kNotice))),
    codec::field("persistenceReadOnly", &BootstrapReply::persistence_read_only),
    codec::field("browserDocumentToken", &BootstrapReply::browser_document_token));

// `clock` is a reference held across a suspension: it stays valid because `bootstrap` keeps the
// owning pointer in its own frame while it awaits this. `migration` is held by value.
boost::asio::awaitable<void> wait_for_migration_gate(
    const core::Clock& clock, std::shared_ptr<import::legacy_swift_migration::LegacySwiftMigration> migration) {
  // An open gate returns here without putting a wait on the clock.
  if (migration->profile_settled().get()) co_return;
  // After the wait the first screen goes on with whatever is stored.
  auto waiting =
      core::with_timeout(clock, kMigrationGateWait, migration->profile_settled().until([](bool open) { return open; }));
  (void)co_await std::move(waiting);
}

// Cuts towards zero, so 1.9 ms is logged as 1. Logged parts need not add up to the total: 1.6 ms
// and 1.6 ms give 1 and 1, but their sum of 3.2 ms gives 3.
std::int64_t whole_ms(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

}  // namespace

VZ_DESCRIBE(kBootstrapRequest)

VZ_DESCRIBE(kBootstrapReply)

boost::asio::awaitable<std::expected<BootstrapReply, domain::CommandFailure>> bootstrap(
    std::shared_ptr<const core::Clock> clock, std::shared_ptr<ShellDurations> durations,
    std::shared_ptr<browser::BrowserService> browser, std::shared_ptr<account::AuthenticatedResources> resources,
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<ShellLiveSettings> live,
    std::shared_ptr<import::legacy_swift_migration::LegacySwiftMigration> migration, BootstrapRequest request) {
  const core::SteadyTime start = clock->now_monotonic();
  // Only equality passes, so 0, the struct's default, is refused as well as 2. This comes before
  // the token is read, so a wrong version is reported even when there is no document.
  if (request.supported_schema_version != 1) co_return std::unexpected(kUnsupportedFirstScreen);

  // Read before the first wait, so that a reload during any later wait shows up as a mismatch at
  // the second check.
  auto token = browser->current_document_token();
  if (!token) co_return std::unexpected(browser::to_command_error(token.error()));
  auto gate = wait_for_migration_gate(*clock, migration);
  co_await std::move(gate);
  // Held until the reply is built: a sign-out waits for this first screen.
  auto effect = co_await resources->gate().shared();
  // Covers both gates: 3 s spent waiting for the migration count here and not in `persistence_ms`.
  const auto authorization = clock->now_monotonic() - start;

  const core::SteadyTime loading = clock->now_monotonic();
  auto loaded = co_await persistence::load_bootstrap(*persistence);
  if (!loaded) co_return std::unexpected(domain::CommandFailure(loaded.error()));
  const auto migration_notice = migration->bootstrap_notice();
  // Must come before the preferences are moved into the reply below. They are applied even when
  // the token check that follows fails the call.
  live->apply(loaded->preferences);
  const auto persistence_time = clock->now_monotonic() - loading;

  if (!browser->ensure_current_document_token(*token)) {
    co_return std::unexpected(browser::to_command_error(browser::BrowserError::Unavailable));
  }
  const auto total = clock->now_monotonic() - start;
  if (durations->record) durations->record("shell.bootstrap", total);
  core::log_info("performance.shell_bootstrap", {{"authorization_ms", whole_ms(authorization)},
                                                 {"persistence_ms", whole_ms(persistence_time)},
                                                 {"total_ms", whole_ms(total)}});
  // Reached only past the last failure return, so a refused call leaves the flag false; later
  // successful calls find it true and leave it alone.
  if (!durations->first_screen_answered.get()) durations->first_screen_answered.set(true);
  BootstrapReply reply{.schema_version = persistence::BootstrapState::kSchemaVersion,
                       .preferences = std::move(loaded->preferences),
                       .agents = std::move(loaded->agents),
                       .workspaces = std::move(loaded->workspaces),
                       .recovery_notices = {},
                       .persistence_read_only = loaded->persistence_read_only,
                       .browser_document_token = token->to_string()};
  // The moves above emptied other members of `loaded`; its notices are untouched until here. Their
  // texts are copied into strings the reply owns.
  for (const persistence::RecoveryNotice& notice : loaded->recovery_notices) {
    reply.recovery_notices.push_back({.code = std::string(notice.code), .message = std::string(notice.message)});
  }
  if (migration_notice) {
    reply.recovery_notices.push_back(
        {.code = std::string(migration_notice->code), .message = std::string(migration_notice->message)});
  }
  co_return reply;
}

}  // namespace vz::app
