#include "app/telemetry/auth_read_reports.hpp"

namespace vz::app::telemetry {
namespace {

AuthRequestOperation operation_of(account::AuthReadOperation operation) {
  switch (operation) {
    case account::AuthReadOperation::Profile:
      return AuthRequestOperation::Profile;
    case account::AuthReadOperation::Account:
      return AuthRequestOperation::Account;
  }
  return AuthRequestOperation::Profile;
}

AuthRequestFailure stage_of(account::AuthReadStage stage) {
  switch (stage) {
    case account::AuthReadStage::Transport:
      return AuthRequestFailure::Transport;
    case account::AuthReadStage::ResponseRead:
      return AuthRequestFailure::ResponseRead;
    case account::AuthReadStage::HttpStatus:
      return AuthRequestFailure::HttpStatus;
    case account::AuthReadStage::ResponseDecode:
      return AuthRequestFailure::ResponseDecode;
    case account::AuthReadStage::ResponseValidation:
      return AuthRequestFailure::ResponseValidation;
  }
  return AuthRequestFailure::ResponseDecode;
}

}  // namespace

account::AuthReadReporter auth_read_reporter(FailureCapture& engine) {
  return [engine = &engine](const account::AuthReadFailure& failure) {
    capture_auth_request_failure(*engine, operation_of(failure.operation), stage_of(failure.stage),
                                 failure.http_status,
                                 failure.transient ? ServiceUnavailable::Yes : ServiceUnavailable::No);
  };
}

}  // namespace vz::app::telemetry
