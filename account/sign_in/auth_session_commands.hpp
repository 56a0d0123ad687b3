#pragma once

// The window's commands on the signed-in session: the start-up bootstrap,
// the snapshot, the browser sign-in (prewarm, begin, cancel, reopen and the
// listener's refused requests), sign-out, the three pages of the service
// web site and the account id of crash reports. The dispatcher refuses
// every caller but the main window before a body runs.
//
// Without a hosted service the person at the machine works offline with
// the local session: the snapshot is signed in with no user and
// `"local": true`, the sign-in, sign-out and page commands answer
// "hosted_service_not_configured", and crash reports carry no account id.
//
// A signed-in bootstrap or snapshot starts the routine scheduler and the
// agent-mail wakes (each does nothing while it runs). Bodies run as tasks
// of the shared runtime.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "domain/shell/auth_command_error.hpp"
#include "domain/shell/auth_user.hpp"
#include "libs/core/json/described.hpp"

namespace vz::account {

class AuthService;

// What the session commands reach beyond the sign-in service. Set once at
// start-up, before the commands are registered; an empty member is a
// service this build does not have.
struct SessionCommandHooks {
  // Starts the routine scheduler and the agent-mail wakes; never waits.
  std::function<void()> start_signed_in_work;
  // Ends the dictation take and drops the Vocalyn import preview.
  std::function<void()> cancel_dictation;
  // The account-bound work that the sign-out teardown does not cover.
  std::function<boost::asio::awaitable<void>()> cancel_account_scoped_work;
  std::function<void(std::string_view id, std::chrono::nanoseconds elapsed)> record_duration;
  // Sets (an id) or clears (none) the crash reports' user; does nothing
  // while crash reporting is off.
  std::function<void(const std::optional<std::string>& id)> set_crash_report_user;
};

struct AuthSessionCommands {
  // None: no hosted service, the local session.
  std::shared_ptr<AuthService> service;
  SessionCommandHooks hooks;
};

enum class AuthPhaseKind : std::uint8_t { Restoring, SignedOut, SigningIn, SignedIn };

struct AuthPhaseView {
  AuthPhaseKind kind = AuthPhaseKind::Restoring;
  std::optional<domain::SignInStep> step;

  friend bool operator==(const AuthPhaseView&, const AuthPhaseView&) = default;
};
struct AuthUserView {
  std::optional<std::string> email;
  std::optional<std::string> name;
};
struct AuthProblemView {
  std::string code;
  std::string message;
};
// {"schemaVersion":2,"revision","phase":{"kind","step"?},"user"?,
//  "canReopenBrowser","problem"?,"local"?}
struct AuthSnapshotView {
  std::uint16_t schema_version = domain::AuthSnapshot::kSchemaVersion;
  std::uint64_t revision = 0;
  AuthPhaseView phase;
  std::optional<AuthUserView> user;
  bool can_reopen_browser = false;
  std::optional<AuthProblemView> problem;
  std::optional<bool> local;

  static AuthSnapshotView of(const domain::AuthSnapshot& snapshot);
};
// {"rejections":[...]}
struct AuthDiagnosticsView {
  std::vector<std::string> rejections;
};
// {"revision","ready","id":hex|null}
struct TelemetryIdentityView {
  std::uint64_t revision = 0;
  bool ready = false;
  std::optional<std::string> id;
};

VZ_DESCRIBED(AuthSnapshotView);
VZ_DESCRIBED(AuthDiagnosticsView);
VZ_DESCRIBED(TelemetryIdentityView);

using domain::kHostedServiceNotConfigured;

using AuthReply = std::expected<AuthSnapshotView, domain::CommandFailure>;
using SessionCommands = std::shared_ptr<AuthSessionCommands>;

boost::asio::awaitable<AuthReply> auth_bootstrap_body(SessionCommands session);
boost::asio::awaitable<AuthReply> auth_snapshot_body(SessionCommands session);
boost::asio::awaitable<AuthReply> auth_prewarm_sign_in_body(SessionCommands session);
boost::asio::awaitable<AuthReply> auth_begin_sign_in_body(SessionCommands session);
boost::asio::awaitable<AuthReply> auth_cancel_sign_in_body(SessionCommands session);
boost::asio::awaitable<AuthReply> auth_reopen_sign_in_body(SessionCommands session);
boost::asio::awaitable<std::expected<AuthDiagnosticsView, domain::CommandFailure>> auth_sign_in_diagnostics_body(
    SessionCommands session);
boost::asio::awaitable<AuthReply> auth_sign_out_body(SessionCommands session);
boost::asio::awaitable<AuthReply> auth_open_signup_body(SessionCommands session);
boost::asio::awaitable<AuthReply> auth_open_terms_body(SessionCommands session);
boost::asio::awaitable<AuthReply> auth_open_privacy_body(SessionCommands session);
boost::asio::awaitable<std::expected<TelemetryIdentityView, domain::CommandFailure>> telemetry_identity_body(
    SessionCommands session);

}  // namespace vz::account
