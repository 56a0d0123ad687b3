#include "app/telemetry/capture.hpp"

#include <cerrno>
#include <utility>

#include "app/telemetry/crash/stack.hpp"

namespace vz::app::telemetry {
namespace {

constexpr std::string_view kEventMessage = "Native application failure";

template <typename F>
const void* code_address(F* function) {
  return reinterpret_cast<const void*>(function);
}

// Sets `tags` in a temporary scope of the calling thread around `report`,
// when there is a client to see them.
template <typename Report>
void with_tags(FailureCapture& engine, std::initializer_list<std::pair<std::string_view, std::string>> tags,
               Report&& report) {
  if (!engine.hub().is_usable()) {
    report();
    return;
  }
  Hub::ScopeGuard guard = engine.hub().push_scope();
  for (const auto& [key, value] : tags) guard.scope().set_tag(std::string(key), value);
  report();
}

}  // namespace

std::string_view name(AuthRequestOperation operation) {
  switch (operation) {
    case AuthRequestOperation::Profile:
      return "profile";
    case AuthRequestOperation::Account:
      return "account";
  }
  return "profile";
}

std::string_view name(AuthRequestFailure failure) {
  switch (failure) {
    case AuthRequestFailure::Transport:
      return "transport";
    case AuthRequestFailure::ResponseRead:
      return "response_read";
    case AuthRequestFailure::HttpStatus:
      return "http_status";
    case AuthRequestFailure::ResponseDecode:
      return "response_decode";
    case AuthRequestFailure::ResponseValidation:
      return "response_validation";
  }
  return "transport";
}

std::string_view io_kind(std::error_code error) {
  if (error.category() != std::generic_category() && error.category() != std::system_category()) return "other";
  switch (error.value()) {
    case ENOENT:
      return "not_found";
    case EACCES:
    case EPERM:
      return "permission_denied";
    case EROFS:
      return "read_only";
    case ENOSPC:
      return "storage_full";
    default:
      return "other";
  }
}

FailureCapture::FailureCapture(Hub& hub, std::shared_ptr<const core::Clock> clock)
    : hub_(hub), clock_(std::move(clock)) {}

bool FailureCapture::admit(const Key& key) {
  core::SteadyTime now = clock_->now_monotonic();
  std::lock_guard lock(mutex_);
  if (auto it = recent_.find(key); it != recent_.end() && now - it->second < kReportWindow) return false;
  recent_[key] = now;
  const auto& [code, stage, detail1, detail2] = key;
  // A staged or detailed failure also silences the bare code, not the reverse.
  if (stage || detail1 || detail2) recent_[Key{code, std::nullopt, std::nullopt, std::nullopt}] = now;
  return true;
}

void FailureCapture::capture_with_level(Site site, std::string_view code, std::optional<std::string_view> stage,
                                        std::optional<std::string_view> detail1,
                                        std::optional<std::string_view> detail2, Level level) {
  auto text = [](std::optional<std::string_view> value) {
    return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
  };
  if (!admit(Key{std::string(code), text(stage), text(detail1), text(detail2)})) return;
  // The stack is walked only for a report that will be sent.
  if (!hub_.is_usable()) return;
  Event event;
  event.message = std::string(kEventMessage);
  event.level = level;
  event.stacktrace = stack_above(site.entry, site.marker);
  Hub::ScopeGuard guard = hub_.push_scope();
  guard.scope().set_tag("failure_code", std::string(code));
  if (stage) guard.scope().set_tag("failure_stage", std::string(*stage));
  guard.scope().fingerprint = {"{{ default }}", std::string(code)};
  hub_.capture_event(std::move(event));
}

// Each public operation is kept out of line and passes its own entry and a
// local's address, so that the stack trace begins at its caller.

[[gnu::noinline]] void capture_failure(FailureCapture& engine, std::string_view code) {
  char marker = 0;
  engine.capture_with_level({code_address(&capture_failure), &marker}, code, std::nullopt, std::nullopt, std::nullopt,
                            Level::Error);
}

[[gnu::noinline]] void capture_startup_failure(FailureCapture& engine, std::optional<domain::StartupStage> stage,
                                               std::optional<domain::StartupStep> step) {
  char marker = 0;
  std::optional<std::string_view> stage_name;
  if (stage) stage_name = domain::name(*stage);
  auto report = [&] {
    engine.capture_with_level({code_address(&capture_startup_failure), &marker}, "startup_failed", stage_name,
                              std::nullopt, std::nullopt, Level::Error);
  };
  if (step) {
    with_tags(engine, {{"failure_step", std::string(domain::name(*step))}}, report);
  } else {
    report();
  }
}

[[gnu::noinline]] void capture_filesystem_failure(FailureCapture& engine, std::error_code error) {
  char marker = 0;
  with_tags(engine, {{"io_kind", std::string(io_kind(error))}}, [&] {
    engine.capture_with_level({code_address(&capture_filesystem_failure), &marker}, "filesystem_failed", std::nullopt,
                              std::nullopt, std::nullopt, Level::Error);
  });
}

[[gnu::noinline]] void capture_auth_request_failure(FailureCapture& engine, AuthRequestOperation operation,
                                                    AuthRequestFailure failure,
                                                    std::optional<std::uint16_t> http_status,
                                                    ServiceUnavailable unavailable) {
  char marker = 0;
  std::string_view code = unavailable == ServiceUnavailable::Yes ? "auth_service_unavailable" : "auth_response_invalid";
  auto report = [&] {
    engine.capture_with_level({code_address(&capture_auth_request_failure), &marker}, code, std::nullopt,
                              name(operation), name(failure), Level::Error);
  };
  if (http_status) {
    with_tags(engine,
              {{"auth_operation", std::string(name(operation))},
               {"auth_failure_kind", std::string(name(failure))},
               {"http_status", std::to_string(*http_status)}},
              report);
  } else {
    with_tags(engine,
              {{"auth_operation", std::string(name(operation))}, {"auth_failure_kind", std::string(name(failure))}},
              report);
  }
}

[[gnu::noinline]] void capture_auth_persistence_failure(FailureCapture& engine, StoredSessionOperation operation) {
  char marker = 0;
  engine.capture_with_level({code_address(&capture_auth_persistence_failure), &marker}, "auth_persistence_unavailable",
                            name(operation), std::nullopt, std::nullopt, Level::Error);
}

[[gnu::noinline]] void capture_auth_persistence_recovered(FailureCapture& engine, StoredSessionOperation operation) {
  char marker = 0;
  engine.capture_with_level({code_address(&capture_auth_persistence_recovered), &marker}, "auth_persistence_recovered",
                            name(operation), std::nullopt, std::nullopt, Level::Warning);
}

[[gnu::noinline]] void capture_auth_persistence_session_only(FailureCapture& engine, StoredSessionOperation operation) {
  char marker = 0;
  engine.capture_with_level({code_address(&capture_auth_persistence_session_only), &marker},
                            "auth_persistence_session_only", name(operation), std::nullopt, std::nullopt,
                            Level::Warning);
}

void TelemetryFailureReporter::capture_failure(std::string_view code) { telemetry::capture_failure(*engine_, code); }

void TelemetryFailureReporter::capture_filesystem_failure(std::error_code io) {
  telemetry::capture_filesystem_failure(*engine_, io);
}

void TelemetryFailureReporter::capture_startup_failure(domain::StartupStage stage,
                                                       std::optional<domain::StartupStep> step) {
  telemetry::capture_startup_failure(*engine_, stage, step);
}

}  // namespace vz::app::telemetry
