/*
 * Command bodies await the sign-in service and turn its result into a view for the window, with
 * service errors mapped to a CommandFailure. The codec tables fix the JSON names of those views.
 * Small helpers carry the shared steps: then_snapshot follows an operation that returns no state
 * with a fresh read, while snapshot_or_error converts one that already returns a snapshot. Bodies
 * own the shared session by value, which keeps it alive across each await; the helpers only borrow
 * it, so they must be awaited within the body that calls them.
 */
#include "account/sign_in/auth_session_commands.hpp"

#include <array>

#include "account/sign_in/auth_service.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/log.hpp"

namespace vz::account {
namespace {

namespace codec = core::codec;
using domain::AuthServiceError;

// The names stand in the order in which AuthPhaseKind declares its values, since only position
// ties them together: index 1 is SignedOut and "signedOut". Reordering one without the other would
// send wrong phases.
constexpr std::array<std::string_view, 4> kPhaseKinds = {"restoring", "signedOut", "signingIn", "signedIn"};
// These are tied to domain::SignInStep by position too, so a step added or moved there needs the
// same change here.
constexpr std::array<std::string_view, 3> kSignInSteps = {"starting", "waitingForBrowser", "exchanging"};

// An empty step is left out of the JSON, so the key appears just for the signingIn phase.
constexpr auto kPhaseView = codec::record<AuthPhaseView>(
    "AuthPhaseView", {.empty_optional = codec::EmptyOptional::Omit},
    codec::field("kind", &AuthPhaseView::kind, codec::enumeration<AuthPhaseKind>(kPhaseKinds)),
    codec::field("step", &AuthPhaseView::step, codec::enumeration<domain::SignInStep>(kSignInSteps)));
constexpr auto kUserView =
    codec::record<AuthUserView>("AuthUserView", {.empty_optional = codec::EmptyOptional::Omit},
                                codec::field("email", &AuthUserView::email), codec::field("name", &AuthUserView::name));
constexpr auto kProblemView =
    codec::record<AuthProblemView>("AuthProblemView", codec::field("code", &AuthProblemView::code),
                                   codec::field("message", &AuthProblemView::message));
// Omitting empty optionals means a hosted snapshot has no "local" key at all, rather than false or
// null.
constexpr auto kSnapshotView = codec::record<AuthSnapshotView>(
    "AuthSnapshotView", {.empty_optional = codec::EmptyOptional::Omit},
    codec::field("schemaVersion", &AuthSnapshotView::schema_version),
    codec::field("revision", &AuthSnapshotView::revision), codec::field("phase", &AuthSnapshotView::phase, codec::nested(kPhaseView)),
    codec::field("user", &AuthSnapshotView::user, codec::nested(kUserView)),
    codec::field("canReopenBrowser", &AuthSnapshotView::can_reopen_browser),
    codec::field("problem", &AuthSnapshotView::problem, codec::nested(kProblemView)),
    codec::field("local", &AuthSnapshotView::local));
constexpr auto kDiagnosticsView = codec::record<AuthDiagnosticsView>(
    "AuthDiagnosticsView", codec::field("rejections", &AuthDiagnosticsView::rejections));
// There is no Omit setting here, so an absent id is still written, as null, and the key is present
// in either case.
constexpr auto kIdentityView = codec::record<TelemetryIdentityView>(
    "TelemetryIdentityView", codec::field("revision", &TelemetryIdentityView::revision),
    codec::field("ready", &TelemetryIdentityView::ready), codec::field("id", &TelemetryIdentityView::id));

// There is one overload per phase and no catch-all, so a phase added to the variant stops the
// build until it is mapped here.
AuthPhaseView phase_view(const domain::AuthPhase& phase) {
  struct Visit {
    AuthPhaseView operator()(const domain::AuthPhase::Restoring&) const { return {AuthPhaseKind::Restoring, {}}; }
    AuthPhaseView operator()(const domain::AuthPhase::SignedOut&) const { return {AuthPhaseKind::SignedOut, {}}; }
    AuthPhaseView operator()(const domain::AuthPhase::SigningIn& in) const { return {AuthPhaseKind::SigningIn, in.step}; }
    AuthPhaseView operator()(const domain::AuthPhase::SignedIn&) const { return {AuthPhaseKind::SignedIn, {}}; }
  };
  return std::visit(Visit{}, phase.value);
}

// The person at the machine, offline: always signed in, nobody named.
AuthSnapshotView local_snapshot() {
  // The fields not set here keep their defaults: revision 0, no user, no problem and no browser to
  // reopen.
  AuthSnapshotView view;
  view.phase.kind = AuthPhaseKind::SignedIn;
  view.local = true;
  return view;
}

bool signed_in(const AuthSnapshotView& view) { return view.phase.kind == AuthPhaseKind::SignedIn; }

// The local snapshot counts as signed in, so this work starts offline as well. The hook can be
// called again by each later snapshot and must tolerate that.
void start_signed_in_work(const AuthSessionCommands& session, const AuthSnapshotView& view) {
  if (signed_in(view) && session.hooks.start_signed_in_work) session.hooks.start_signed_in_work();
}

boost::asio::awaitable<AuthSnapshotView> current_snapshot(const AuthSessionCommands& session) {
  if (!session.service) co_return local_snapshot();
  auto copying = session.service->snapshot();
  const domain::AuthSnapshot snapshot = co_await std::move(copying);
  co_return AuthSnapshotView::of(snapshot);
}

AuthReply snapshot_or_error(std::expected<domain::AuthSnapshot, AuthServiceError> outcome) {
  if (!outcome) return std::unexpected(domain::auth_command_error(outcome.error()));
  return AuthSnapshotView::of(*outcome);
}

// Runs a sign-in operation that answers nothing and replies with the
// snapshot right after it.
template <typename Operation>
boost::asio::awaitable<AuthReply> then_snapshot(const AuthSessionCommands& session, Operation operation) {
  if (!session.service) co_return std::unexpected(domain::CommandFailure(kHostedServiceNotConfigured));
  // The service is known to be present by now, so the operation can take it by reference without
  // checking again.
  auto running = operation(*session.service);
  const auto outcome = co_await std::move(running);
  if (!outcome) co_return std::unexpected(domain::auth_command_error(outcome.error()));
  // The snapshot is a second await after the operation, so it shows the state at that moment,
  // which other work may already have moved on. A failed operation replies with its error alone.
  auto copying = current_snapshot(session);
  co_return co_await std::move(copying);
}

boost::asio::awaitable<AuthReply> open_page(const AuthSessionCommands& session, AccountPage page) {
  if (!session.service) co_return std::unexpected(domain::CommandFailure(kHostedServiceNotConfigured));
  auto opening = session.service->open_account_page(page);
  auto outcome = co_await std::move(opening);
  co_return snapshot_or_error(std::move(outcome));
}

// A missing hook means there is nothing to cancel. Otherwise the work is awaited to its end, so
// the caller's reply comes after it.
boost::asio::awaitable<void> cancel_account_scoped_work(const AuthSessionCommands& session) {
  if (!session.hooks.cancel_account_scoped_work) co_return;
  auto cancelling = session.hooks.cancel_account_scoped_work();
  co_await std::move(cancelling);
}

// Offline there is nothing to restore, so the local snapshot is returned and this path cannot
// fail.
boost::asio::awaitable<AuthReply> restore_snapshot(const AuthSessionCommands& session) {
  if (!session.service) co_return local_snapshot();
  auto restoring = session.service->restore();
  auto outcome = co_await std::move(restoring);
  co_return snapshot_or_error(std::move(outcome));
}

}  // namespace

VZ_DESCRIBE(kSnapshotView)
VZ_DESCRIBE(kDiagnosticsView)
VZ_DESCRIBE(kIdentityView)

AuthSnapshotView AuthSnapshotView::of(const domain::AuthSnapshot& snapshot) {
  AuthSnapshotView view;
  view.revision = snapshot.revision;
  view.phase = phase_view(snapshot.phase);
  // A user with neither email nor name would still give an empty "user" object, which the window
  // can tell from having no user at all.
  if (snapshot.user) view.user = AuthUserView{.email = snapshot.user->email, .name = snapshot.user->name};
  view.can_reopen_browser = snapshot.can_reopen_browser;
  if (snapshot.problem) {
    // Code and message are copied into strings, so the view owns its text and does not depend on
    // the snapshot it was made from.
    view.problem = AuthProblemView{.code = std::string(domain::code(*snapshot.problem)),
                                   .message = std::string(domain::message(*snapshot.problem))};
  }
  return view;
}

boost::asio::awaitable<AuthReply> auth_bootstrap_body(SessionCommands session) {
  // The steady clock is used because a change of the system time during start-up would distort the
  // measured duration.
  const auto started = std::chrono::steady_clock::now();
  auto restoring = restore_snapshot(*session);
  AuthReply reply = co_await std::move(restoring);
  // A failed restore starts nothing, and neither does one that succeeds but ends signed out.
  if (reply) start_signed_in_work(*session, *reply);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The duration is reported for failures too, with ok false in the log. It includes the start
  // hook above, because the time is taken after that call.
  if (session->hooks.record_duration) session->hooks.record_duration("auth.bootstrap", elapsed);
  core::log_info("performance.auth_bootstrap",
                 {{"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()},
                  {"ok", reply.has_value()}});
  co_return reply;
}

boost::asio::awaitable<AuthReply> auth_snapshot_body(SessionCommands session) {
  auto copying = current_snapshot(*session);
  AuthSnapshotView view = co_await std::move(copying);
  // A session that became signed in after the bootstrap gets its work started here, by the next
  // snapshot the window asks for; the begin command does not do it.
  start_signed_in_work(*session, view);
  co_return view;
}

boost::asio::awaitable<AuthReply> auth_prewarm_sign_in_body(SessionCommands session) {
  // Never a failure: without a listener to prepare it answers the snapshot.
  if (session->service) {
    auto prewarming = session->service->prewarm_sign_in();
    // The result is dropped, and the snapshot is read only after the prewarm has ended, so the
    // reply can reflect what it changed.
    co_await std::move(prewarming);
  }
  auto copying = current_snapshot(*session);
  co_return co_await std::move(copying);
}

boost::asio::awaitable<AuthReply> auth_begin_sign_in_body(SessionCommands session) {
  auto beginning = then_snapshot(*session, [](AuthService& service) { return service.start_sign_in(); });
  AuthReply reply = co_await std::move(beginning);
  // The line is logged only when the start was accepted and the snapshot read; a refused start
  // leaves just the error reply.
  if (reply) core::log_info("auth.sign_in_requested");
  co_return reply;
}

boost::asio::awaitable<AuthReply> auth_cancel_sign_in_body(SessionCommands session) {
  auto cancelling = then_snapshot(*session, [](AuthService& service) { return service.cancel_sign_in(); });
  co_return co_await std::move(cancelling);
}

boost::asio::awaitable<AuthReply> auth_reopen_sign_in_body(SessionCommands session) {
  if (!session->service) co_return std::unexpected(domain::CommandFailure(kHostedServiceNotConfigured));
  // The service answers with a snapshot itself here, so no second read is needed, unlike begin and
  // cancel.
  auto reopening = session->service->reopen_sign_in_browser();
  auto outcome = co_await std::move(reopening);
  co_return snapshot_or_error(std::move(outcome));
}

boost::asio::awaitable<std::expected<AuthDiagnosticsView, domain::CommandFailure>> auth_sign_in_diagnostics_body(
    SessionCommands session) {
  // Without a service there is no listener to refuse requests, so the answer is an empty list and
  // not an error.
  if (!session->service) co_return AuthDiagnosticsView{};
  auto reading = session->service->sign_in_diagnostics();
  SignInRejections rejections = co_await std::move(reading);
  co_return AuthDiagnosticsView{.rejections = std::move(rejections)};
}

boost::asio::awaitable<AuthReply> auth_sign_out_body(SessionCommands session) {
  // This refusal comes before the dictation hook, so a sign-out attempted offline leaves a running
  // take alone.
  if (!session->service) co_return std::unexpected(domain::CommandFailure(kHostedServiceNotConfigured));
  // The take and the preview end even when the sign-out then fails.
  if (session->hooks.cancel_dictation) session->hooks.cancel_dictation();
  auto signing_out = session->service->sign_out();
  auto outcome = co_await std::move(signing_out);
  if (outcome) {
    // The account-bound work is ended before the reply, so the window does not hear of the
    // sign-out while that work is still being cancelled.
    auto cancelling = cancel_account_scoped_work(*session);
    co_await std::move(cancelling);
    core::log_info("auth.signed_out");
    co_return AuthSnapshotView::of(*outcome);
  }
  // A session still signed in was not ended: nothing of it is cancelled.
  auto copying = current_snapshot(*session);
  const AuthSnapshotView now = co_await std::move(copying);
  // A failed sign-out may still have ended the session, so the phase decides and not the error. An
  // error with signedOut cancels the work; an error with signedIn leaves it running. Restoring and
  // signingIn count as not signed in.
  if (!signed_in(now)) {
    auto cancelling = cancel_account_scoped_work(*session);
    co_await std::move(cancelling);
  }
  // The original sign-out error is returned in both cases, even when the session turned out to
  // have ended.
  co_return std::unexpected(domain::auth_command_error(outcome.error()));
}

boost::asio::awaitable<AuthReply> auth_open_signup_body(SessionCommands session) {
  auto opening = open_page(*session, AccountPage::Signup);
  co_return co_await std::move(opening);
}

boost::asio::awaitable<AuthReply> auth_open_terms_body(SessionCommands session) {
  auto opening = open_page(*session, AccountPage::Terms);
  co_return co_await std::move(opening);
}

boost::asio::awaitable<AuthReply> auth_open_privacy_body(SessionCommands session) {
  auto opening = open_page(*session, AccountPage::Privacy);
  co_return co_await std::move(opening);
}

boost::asio::awaitable<std::expected<TelemetryIdentityView, domain::CommandFailure>> telemetry_identity_body(
    SessionCommands session) {
  // This reference points into the shared session, which the coroutine's own parameter keeps alive
  // across the await below.
  const auto& set_user = session->hooks.set_crash_report_user;
  if (!session->service) {
    // The local session is nobody's account.
    if (set_user) set_user(std::nullopt);
    // Ready is true although the id is null: offline, having no id is the settled answer and not
    // one still being loaded.
    co_return TelemetryIdentityView{.revision = 0, .ready = true, .id = std::nullopt};
  }
  // The setter is handed to the service together with the request, and this branch does not call
  // it itself as the offline one does.
  auto reading = session->service->crash_report_identity(set_user);
  const AuthService::CrashReportIdentity identity = co_await std::move(reading);
  co_return TelemetryIdentityView{.revision = identity.revision, .ready = identity.ready, .id = identity.id};
}

}  // namespace vz::account
