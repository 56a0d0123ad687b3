// The reads of the signed-in account: "/auth/me" (profile and account)
// and the runtime configuration, both with the session's bearer token.

#include "account/hosted_service/hosted_json.hpp"
#include "account/hosted_service/velmora_auth_api.hpp"

namespace vz::account {
namespace {

constexpr std::string_view kAuthMePath = "/auth/me";
constexpr std::string_view kRuntimeConfigPath = "/zenth/runtime-config";
// The one schemaVersion that switches_of accepts; any other makes runtime_config fail with
// InvalidResponse.
constexpr std::int64_t kRuntimeConfigSchema = 1;

// Turns a refusing status into a definite failure. Where status_failure has no class for the
// status, the result is InvalidResponse, so a refused read never ends without an error.
AuthApiFailure failure_by_status(std::uint16_t status) {
  return status_failure(status).value_or(AuthApiFailure::InvalidResponse);
}

// How a read that gave no usable answer fails, and what telemetry learns
// of it (none: nothing is reported).
struct ReadOutcome {
  AuthApiFailure failure;
  std::optional<AuthReadFailure> report;
};

// Sorts a fetch that failed by how far it got. Without a status no answer had begun, so the stage
// is Transport and the closing flag is true. With a status the answer broke off while being read,
// and the flag is true only when the failure counts as Unavailable.
ReadOutcome unfinished_read(const ResponseFailure& failure, AuthReadOperation operation) {
  if (!failure.status) {
    return {request_failure(failure), AuthReadFailure{operation, AuthReadStage::Transport, {}, true}};
  }
  const std::uint16_t status = *failure.status;
  // A 401 decides the outcome even when its body could not be read, and telemetry hears nothing of
  // it.
  if (status == 401) return {AuthApiFailure::Unauthorized, std::nullopt};
  const AuthApiFailure kind = request_failure(failure);
  return {kind, AuthReadFailure{operation, AuthReadStage::ResponseRead, status, kind == AuthApiFailure::Unavailable}};
}

// Handles an answer that arrived whole but with a status outside success. A 404, for example, is
// reported at stage HttpStatus with 404 attached, while a 401 becomes Unauthorized without a
// report.
ReadOutcome refused_read(std::uint16_t status, AuthReadOperation operation) {
  if (status == 401) return {AuthApiFailure::Unauthorized, std::nullopt};
  const AuthApiFailure kind = failure_by_status(status);
  return {kind, AuthReadFailure{operation, AuthReadStage::HttpStatus, status, kind == AuthApiFailure::Unavailable}};
}

// The failure of a bearer read that gave no usable 2xx answer, as the
// runtime configuration classifies it (it reports nothing).
std::optional<AuthApiFailure> bearer_failure(const std::expected<FinishedResponse, ResponseFailure>& fetched) {
  if (!fetched) return request_failure(fetched.error());
  return status_failure(fetched->status);
}

// Unwraps the answer in three layers: the envelope, its data, then terminalHost. A layer that
// fails its check gives nullopt, so the caller gets all three switches or none.
std::optional<persistence::TerminalHostSwitches> switches_of(const core::Json& answer) {
  core::JsonObjectReader reader(answer);
  const bool success = reader.boolean("success");
  const core::Json* data = reader.object("data");
  // The check of finish must come before data is dereferenced, since the pointer is usable only if
  // the reader found the object. The same order holds for host below.
  if (!reader.finish(core::UnknownMembers::Ignore) || !success) return std::nullopt;
  core::JsonObjectReader data_reader(*data);
  const std::int64_t schema = data_reader.integer("schemaVersion", 0, 65'535);
  const core::Json* host = data_reader.object("terminalHost");
  // The range check and the version check are separate: a schemaVersion of 2 is within 0 to 65535
  // and reads well, yet is refused here because it is not 1.
  if (!data_reader.finish(core::UnknownMembers::Ignore) || schema != kRuntimeConfigSchema) return std::nullopt;
  core::JsonObjectReader host_reader(*host);
  persistence::TerminalHostSwitches switches{.macos = host_reader.boolean("macos"),
                                             .windows = host_reader.boolean("windows"),
                                             .linux = host_reader.boolean("linux")};
  if (!host_reader.finish(core::UnknownMembers::Ignore)) return std::nullopt;
  return switches;
}

}  // namespace

// The reporter is optional; without one the failure is dropped and the read's result stays the
// same.
void VelmoraAuthApi::report(const AuthReadFailure& failure) const {
  if (reporter_) reporter_(failure);
}

// The shared read behind profile and account; operation only labels the reports. The token is held
// by value for the whole coroutine, but fingerprint is a reference, so the caller must keep it
// alive until the read has been awaited.
boost::asio::awaitable<std::expected<ProfileUserWire, AuthApiFailure>> VelmoraAuthApi::auth_me(
    core::SecretText access_token, const InstallationFingerprint& fingerprint, AuthReadOperation operation) const {
  // Refused inputs are the caller's fault, not the service's: not reported.
  if (!sendable_fingerprint(fingerprint.reveal()) ||
      !valid_secret_text(access_token.reveal(), SessionTokens::kMaxAccessBytes)) {
    co_return std::unexpected(AuthApiFailure::InvalidResponse);
  }
  auto fetching = client_.fetch(
      client_.request(platform::HttpMethod::Get, api_origin_, kAuthMePath, {bearer_header(access_token.reveal())}));
  auto fetched = co_await std::move(fetching);
  std::optional<ReadOutcome> outcome;
  if (!fetched) {
    outcome = unfinished_read(fetched.error(), operation);
  } else if (!success_status(fetched->status)) {
    outcome = refused_read(fetched->status, operation);
  }
  // Both kinds of failure leave through here, so each is reported at most once. Past this point
  // fetched holds a success answer.
  if (outcome) {
    if (outcome->report) report(*outcome->report);
    co_return std::unexpected(outcome->failure);
  }
  const std::uint16_t status = fetched->status;
  std::optional<ProfileUserWire> user;
  // An answer of another content class or with an empty body is not parsed at all and ends as a
  // decode failure, just like JSON that yields no user.
  if (fetched->content_class == ContentClass::Json && !fetched->body.empty()) user = read_auth_me_user(fetched->body);
  if (!user) {
    report({operation, AuthReadStage::ResponseDecode, status, false});
    co_return std::unexpected(AuthApiFailure::InvalidResponse);
  }
  co_return std::move(*user);
}

boost::asio::awaitable<std::expected<domain::AuthUser, AuthApiFailure>> VelmoraAuthApi::profile(
    core::SecretText access_token, const InstallationFingerprint& fingerprint) const {
  auto reading = auth_me(access_token, fingerprint, AuthReadOperation::Profile);
  auto wire = co_await std::move(reading);
  // auth_me has already reported its own failures where they are reportable, so the error passes
  // on without a second report.
  if (!wire) co_return std::unexpected(wire.error());
  auto user = wire->into_auth_user();
  // Only a user that breaks a validation rule is reported; any other error from into_auth_user
  // goes to the caller unreported.
  if (!user && user.error() == AuthApiFailure::InvalidResponse) {
    report({AuthReadOperation::Profile, AuthReadStage::ResponseValidation, std::nullopt, false});
  }
  co_return user;
}

// Unlike profile, a user that cannot be converted does not fail this call: the error travels
// inside the answer. Callers must check both the outer result and answer.user.
boost::asio::awaitable<std::expected<AccountAnswer, AuthApiFailure>> VelmoraAuthApi::account(
    core::SecretText access_token, const InstallationFingerprint& fingerprint) const {
  auto reading = auth_me(access_token, fingerprint, AuthReadOperation::Account);
  auto wire = co_await std::move(reading);
  if (!wire) co_return std::unexpected(wire.error());
  AccountAnswer answer{wire->into_auth_user()};
  // A user that breaks a rule is labelled as the profile read it is.
  if (!answer.user && answer.user.error() == AuthApiFailure::InvalidResponse) {
    report({AuthReadOperation::Profile, AuthReadStage::ResponseValidation, std::nullopt, false});
  }
  co_return answer;
}

boost::asio::awaitable<std::expected<persistence::TerminalHostSwitches, AuthApiFailure>> VelmoraAuthApi::runtime_config(
    core::SecretText access_token) const {
  if (!valid_secret_text(access_token.reveal(), SessionTokens::kMaxAccessBytes)) {
    co_return std::unexpected(AuthApiFailure::InvalidResponse);
  }
  auto fetching = client_.fetch(client_.request(platform::HttpMethod::Get, api_origin_, kRuntimeConfigPath,
                                                {bearer_header(access_token.reveal())}));
  auto fetched = co_await std::move(fetching);
  // This also covers a fetch that gave no answer, which is why fetched may be dereferenced below.
  if (auto failure = bearer_failure(fetched)) co_return std::unexpected(*failure);
  std::optional<WipedJson> object = answer_object(*fetched);
  std::optional<persistence::TerminalHostSwitches> switches;
  if (object) switches = switches_of(object->value);
  if (!switches) co_return std::unexpected(AuthApiFailure::InvalidResponse);
  co_return *switches;
}

}  // namespace vz::account
