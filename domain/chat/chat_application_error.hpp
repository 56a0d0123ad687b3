#pragma once

// The failure of the chat thread and chat run services. Commands convert it
// with chat_command_error.

#include <cstdint>
#include <optional>

#include "domain/app_error.hpp"
#include "domain/provider_failure.hpp"

namespace vz::domain {

enum class ChatApplicationErrorKind : std::uint8_t {
  InvalidRequest,  // carries its sentence
  Conflict,        // the thread changed since the caller read it
  NotFound,
  ReadOnly,  // chat history is read-only in this build
  ProviderUnavailable,
  ProviderFailed,  // carries the provider's diagnostic
  AlreadyRunning,
  RunNotFound,
  App,  // carries an AppError
};

class ChatApplicationError {
 public:
  static ChatApplicationError invalid_request(StaticSentence sentence) {
    ChatApplicationError error(ChatApplicationErrorKind::InvalidRequest);
    error.sentence_ = sentence.text();
    return error;
  }
  // Conflict, NotFound, ReadOnly, ProviderUnavailable, AlreadyRunning or RunNotFound.
  static ChatApplicationError plain(ChatApplicationErrorKind kind) { return ChatApplicationError(kind); }
  static ChatApplicationError provider_failed(ProviderDiagnostic diagnostic) {
    ChatApplicationError error(ChatApplicationErrorKind::ProviderFailed);
    error.diagnostic_ = diagnostic;
    return error;
  }
  static ChatApplicationError app(AppError failure) {
    ChatApplicationError error(ChatApplicationErrorKind::App);
    error.app_ = std::move(failure);
    return error;
  }

  ChatApplicationErrorKind kind() const { return kind_; }
  // InvalidRequest only.
  std::string_view sentence() const { return sentence_; }
  // ProviderFailed only.
  ProviderDiagnostic diagnostic() const { return diagnostic_; }
  // App only.
  const std::optional<AppError>& app_error() const { return app_; }

 private:
  explicit ChatApplicationError(ChatApplicationErrorKind kind) : kind_(kind) {}

  ChatApplicationErrorKind kind_;
  std::string_view sentence_;
  ProviderDiagnostic diagnostic_ = ProviderDiagnostic::AgentLaunchFailed;
  std::optional<AppError> app_;
};

}  // namespace vz::domain
