/*
 * Runs the capture operations through a real Hub and Client and checks the events that come out
 * the other end. An operation hands its failure to the FailureCapture engine, the engine reports
 * through the hub's client, and the client sends to a transport that keeps events in memory. Time
 * stands still until a test advances the manual clock, so each test decides whether two failures
 * fall in the same window. The clock, the transport and the delivery switch are shared pointers,
 * which lets a test change or read them after the client was built.
 */
#include "app/telemetry/capture.hpp"

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "app/telemetry/auth_read_reports.hpp"
#include "app/telemetry/session_store_capture.hpp"
#include "app/telemetry/telemetry_state.hpp"
#include "app/telemetry/transport/memory_transport.hpp"
#include "domain/app_error.hpp"
#include "libs/core/clock.hpp"

namespace vz::app::telemetry {
namespace {

using namespace std::chrono_literals;

// The client needs an endpoint to count as enabled, but the transport factory in SetUp ignores its
// value, so nothing goes to this host.
constexpr const char* kEndpoint = "https://0123456789abcdef0123456789abcdef@ingest.example.com/42";

// A hub whose client keeps its events in memory, and a manual clock behind
// the 60-second window, in the engine the operations are given.
class CaptureTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the engine already holds the hub when the client is bound
  // to it.
  void SetUp() override {
    ClientOptions options = sdk_options(delivery_, kEndpoint, clock_);
    // Otherwise Client::prepare would collect system contexts and loaded images for each captured
    // event.
    options.default_integrations = false;
    // The lambda shares ownership of transport_, so the client sends into the same object that
    // events() reads.
    options.transport_factory = [transport = transport_](const Endpoint&) { return transport; };
    hub_.bind_client(std::make_shared<Client>(std::move(options)));
  }

  // Returns the events by value, oldest first; a later capture does not show up in a vector taken
  // earlier.
  std::vector<Event> events() const { return transport_->events(); }

  // Members are initialized in the order declared: hub_ and clock_ must stay above engine_, whose
  // initializer uses both.
  Hub hub_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<MemoryTransport> transport_ = std::make_shared<MemoryTransport>();
  // The options share this switch, so storing false takes effect on a client that is already
  // running.
  std::shared_ptr<std::atomic<bool>> delivery_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<FailureCapture> engine_ = std::make_shared<FailureCapture>(hub_, clock_);
};

TEST_F(CaptureTest, OneReportPerFailureAMinute) {
  capture_failure(*engine_, "database_failed");
  clock_->advance(10s);
  capture_failure(*engine_, "database_failed");
  EXPECT_EQ(events().size(), 1u);
  // This is 61 s after the first report but 51 s after the silenced one. The second event
  // therefore shows that the window runs from the reported failure and that a silenced repeat does
  // not restart it.
  clock_->advance(51s);
  capture_failure(*engine_, "database_failed");
  ASSERT_EQ(events().size(), 2u);

  // A named copy is needed because the reference below points into the vector; a reference into
  // the temporary from events() would dangle after its statement.
  const std::vector<Event> all = events();
  const Event& event = all[0];
  EXPECT_EQ(event.level, Level::Error);
  EXPECT_EQ(event.message, "Native application failure: database_failed");
  EXPECT_EQ(event.tags.at("failure_code"), "database_failed");
  EXPECT_FALSE(event.tags.contains("failure_stage"));
  EXPECT_EQ(event.fingerprint, (std::vector<std::string>{"{{ default }}", "database_failed"}));
}

TEST_F(CaptureTest, StagesAndDetailsAreReportedIndependently) {
  capture_auth_persistence_failure(*engine_, StoredSessionOperation::RecordRead);
  clock_->advance(1s);
  capture_auth_persistence_failure(*engine_, StoredSessionOperation::RecordWrite);
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0].tags.at("failure_stage"), "record_read");
  EXPECT_EQ(events()[1].tags.at("failure_stage"), "record_write");

  // A staged failure silences the bare code...
  capture_failure(*engine_, "auth_persistence_unavailable");
  // Still the two staged events: the bare code met a window opened by its own staged failures.
  EXPECT_EQ(events().size(), 2u);
  // ...but a bare code never silences a staged one.
  capture_failure(*engine_, "database_failed");
  capture_startup_failure(*engine_, domain::StartupStage::Persistence, std::nullopt);
  capture_startup_failure(*engine_, std::nullopt, std::nullopt);
  // Two more events, database_failed and the staged startup failure. The bare startup failure that
  // follows is silenced by the staged one, so 2 + 2 = 4.
  EXPECT_EQ(events().size(), 4u);

  // The clock has not moved, yet both are reported: recovery and session-only have failure codes
  // of their own.
  capture_auth_persistence_recovered(*engine_, StoredSessionOperation::FingerprintRead);
  capture_auth_persistence_session_only(*engine_, StoredSessionOperation::FingerprintWrite);
  ASSERT_EQ(events().size(), 6u);
  EXPECT_EQ(events()[4].level, Level::Warning);
  EXPECT_EQ(events()[4].message, "Native application failure: auth_persistence_recovered (fingerprint_read)");
  EXPECT_EQ(events()[5].tags.at("failure_code"), "auth_persistence_session_only");
}

// Reports seven stages in three kinds without moving the clock. All 21 events must arrive, which
// shows that code and stage together make the key.
TEST_F(CaptureTest, TheSessionStoresReportsNameTheirStage) {
  using account::PersistenceStage;
  SessionStoreCapture capture(engine_);
  // The index arithmetic in the checking loop relies on this order and on the order of the three
  // calls per stage.
  const PersistenceStage stages[] = {PersistenceStage::RecordRead,      PersistenceStage::RecordDecode,
                                     PersistenceStage::RecordValidate,  PersistenceStage::RecordEncode,
                                     PersistenceStage::RecordWrite,     PersistenceStage::FingerprintRead,
                                     PersistenceStage::FingerprintWrite};
  for (const PersistenceStage stage : stages) {
    capture.persistence_failure(stage);
    capture.persistence_recovered(stage);
    capture.persistence_session_only(stage);
  }
  const std::vector<Event> all = events();
  ASSERT_EQ(all.size(), 3 * std::size(stages));
  const std::pair<std::string_view, Level> kinds[] = {{"auth_persistence_unavailable", Level::Error},
                                                      {"auth_persistence_recovered", Level::Warning},
                                                      {"auth_persistence_session_only", Level::Warning}};
  // Events come in groups of three per stage: i % 3 gives the kind and i / 3 the stage. Event 7 is
  // kind 1, a recovery, of stage 2, RecordValidate.
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].tags.at("failure_code"), kinds[i % 3].first);
    EXPECT_EQ(all[i].level, kinds[i % 3].second);
    EXPECT_EQ(all[i].tags.at("failure_stage"), account::name(stages[i / 3]));
  }
}

TEST_F(CaptureTest, TagsAroundACallAreNotPartOfTheKey) {
  capture_filesystem_failure(*engine_, std::error_code(ENOENT, std::generic_category()));
  clock_->advance(10s);
  // A different error kind under the same failure code, 10 s later: io_kind is a tag and not part
  // of the key, so this one is silenced.
  capture_filesystem_failure(*engine_, std::error_code(EACCES, std::generic_category()));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].tags.at("io_kind"), "not_found");

  for (const char* operation : {"resize", "write"}) {
    // The guard must be a named variable: it keeps the scope pushed until the end of the pass, so
    // the tag is present during the capture and gone before the next pass.
    Hub::ScopeGuard guard = hub_.push_scope();
    guard.scope().set_tag("terminal_operation", operation);
    capture_failure(*engine_, "terminal_operation_failed");
  }
  ASSERT_EQ(events().size(), 2u);
  // The "resize" pass was reported and the "write" pass silenced. The tag from the surrounding
  // scope also ends up in the message.
  EXPECT_EQ(events()[1].message, "Native application failure: terminal_operation_failed (resize)");
}

// At 0 s the failure is held back by the switch but still opens the window, so at 30 s it is
// silent even with delivery on. At 61 s the window is over and the failure is sent.
TEST_F(CaptureTest, SwitchedOffSendsNothingButStartsTheWindow) {
  delivery_->store(false);
  capture_failure(*engine_, "serialization_failed");
  EXPECT_TRUE(events().empty());
  delivery_->store(true);
  clock_->advance(30s);
  capture_failure(*engine_, "serialization_failed");
  EXPECT_TRUE(events().empty());
  clock_->advance(31s);
  capture_failure(*engine_, "serialization_failed");
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(CaptureTest, StartupFailureStageAndStep) {
  capture_startup_failure(*engine_, std::nullopt, std::nullopt);
  // The order of the two calls matters: the bare code comes first and does not silence the staged
  // one. Swapped, the bare call would be silenced and one event would arrive.
  capture_startup_failure(*engine_, domain::StartupStage::PathHardening, domain::StartupStep::HardenDirectory);
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0].tags.at("failure_code"), "startup_failed");
  EXPECT_FALSE(events()[0].tags.contains("failure_stage"));
  EXPECT_EQ(events()[1].tags.at("failure_stage"), "path_hardening");
  EXPECT_EQ(events()[1].tags.at("failure_step"), "harden_directory");
  EXPECT_EQ(events()[1].message, "Native application failure: startup_failed (path_hardening)");
}

TEST_F(CaptureTest, AuthRequestFailures) {
  // The ServiceUnavailable argument picks the failure code here: Yes gives
  // auth_service_unavailable, No gives auth_response_invalid.
  capture_auth_request_failure(*engine_, AuthRequestOperation::Profile, AuthRequestFailure::HttpStatus, 503,
                               ServiceUnavailable::Yes);
  capture_auth_request_failure(*engine_, AuthRequestOperation::Profile, AuthRequestFailure::ResponseDecode,
                               std::nullopt, ServiceUnavailable::No);
  // Same code, other failure kind: its own key.
  capture_auth_request_failure(*engine_, AuthRequestOperation::Profile, AuthRequestFailure::Transport, std::nullopt,
                               ServiceUnavailable::Yes);
  ASSERT_EQ(events().size(), 3u);
  EXPECT_EQ(events()[0].tags.at("failure_code"), "auth_service_unavailable");
  EXPECT_EQ(events()[0].tags.at("http_status"), "503");
  EXPECT_EQ(events()[0].tags.at("auth_failure_kind"), "http_status");
  EXPECT_EQ(events()[0].tags.at("auth_operation"), "profile");
  EXPECT_EQ(events()[1].tags.at("failure_code"), "auth_response_invalid");
  // A failure without a status leaves the tag out rather than sending an empty one.
  EXPECT_FALSE(events()[1].tags.contains("http_status"));
}

TEST_F(CaptureTest, TheHostedClientsFailedReadsArriveAsAuthRequestFailures) {
  const account::AuthReadReporter report = auth_read_reporter(*engine_);
  // The last field plays the part of ServiceUnavailable: with true, status 429 is reported as
  // auth_service_unavailable, and the false below gives auth_response_invalid.
  report({account::AuthReadOperation::Account, account::AuthReadStage::HttpStatus, 429, true});
  report({account::AuthReadOperation::Profile, account::AuthReadStage::ResponseValidation, std::nullopt, false});
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0].tags.at("failure_code"), "auth_service_unavailable");
  EXPECT_EQ(events()[0].tags.at("auth_operation"), "account");
  EXPECT_EQ(events()[0].tags.at("auth_failure_kind"), "http_status");
  EXPECT_EQ(events()[0].tags.at("http_status"), "429");
  EXPECT_EQ(events()[1].tags.at("failure_code"), "auth_response_invalid");
  EXPECT_EQ(events()[1].tags.at("auth_operation"), "profile");
  EXPECT_EQ(events()[1].tags.at("auth_failure_kind"), "response_validation");
  EXPECT_FALSE(events()[1].tags.contains("http_status"));
}

TEST_F(CaptureTest, AppErrorReportsGoThroughTheOperations) {
  TelemetryFailureReporter reporter(engine_);
  for (const domain::AppError& error :
       {domain::AppError::database("disk I/O error at /home/alice/db"),
        domain::AppError::filesystem(std::error_code(ENOSPC, std::generic_category())), domain::AppError::internal()}) {
    if (auto report = domain::failure_report(error)) report->send_to(reporter);
  }
  // Three errors but two events: the internal error produces none.
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0].tags.at("failure_code"), "database_failed");
  EXPECT_EQ(events()[1].tags.at("io_kind"), "storage_full");
}

TEST(IoKind, ClassifiesByErrorKind) {
  struct Case {
    std::error_code error;
    std::string kind;
  };
  // EACCES carries the system category and is still recognized, while an error from the future
  // category falls to "other". EACCES and EPERM share one kind.
  const std::vector<Case> cases = {
      {std::error_code(ENOENT, std::generic_category()), "not_found"},
      {std::error_code(EACCES, std::system_category()), "permission_denied"},
      {std::error_code(EPERM, std::generic_category()), "permission_denied"},
      {std::error_code(EROFS, std::generic_category()), "read_only"},
      {std::error_code(ENOSPC, std::generic_category()), "storage_full"},
      {std::error_code(EEXIST, std::generic_category()), "other"},
      {std::make_error_code(std::future_errc::broken_promise), "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(io_kind(c.error), c.kind) << c.error.message();
}

// Must keep a stack frame of its own for the test below, so it may be neither inlined nor left
// through a tail call.
[[gnu::noinline]] void report_from_command_body(FailureCapture& engine) {
  capture_failure(engine, "background_task_failed");
  asm volatile("");  // keeps the call from becoming a tail call
}

TEST_F(CaptureTest, StackTraceStartsAtTheCaller) {
  report_from_command_body(*engine_);
  const std::vector<Event> all = events();
  ASSERT_EQ(all.size(), 1u);
  ASSERT_TRUE(all[0].stacktrace.has_value());
  const auto& frames = all[0].stacktrace->frames;
  ASSERT_FALSE(frames.empty());
  // The last frame is the innermost one. It has to be the function that called the operation, with
  // the telemetry frames above it already removed.
  EXPECT_NE(frames.back().function.find("report_from_command_body"), std::string::npos) << frames.back().function;
  for (const Frame& frame : frames) {
    EXPECT_EQ(frame.function.find("vz::app::telemetry::capture"), std::string::npos) << frame.function;
    EXPECT_EQ(frame.abs_path, "");  // scrubbed on the way out
    EXPECT_EQ(frame.filename.find('/'), std::string::npos);
  }
}

// Covers two ways of having nowhere to send: a hub with no client, then a client with no endpoint.
TEST(FailureCaptureWithoutClient, DoesNothing) {
  Hub hub;
  auto clock = std::make_shared<core::ManualClock>();
  FailureCapture engine(hub, clock);
  capture_failure(engine, "database_failed");  // no client bound
  auto transport = std::make_shared<MemoryTransport>();
  // With no endpoint, make_transport returns null before it looks at the factory, so the transport
  // below never gets an event.
  ClientOptions options = sdk_options(std::make_shared<std::atomic<bool>>(true), std::nullopt, clock);
  options.transport_factory = [transport](const Endpoint&) { return transport; };
  hub.bind_client(std::make_shared<Client>(std::move(options)));
  // Moves past the window, so a silenced repeat cannot be the reason that the second capture sends
  // nothing.
  clock->advance(61s);
  capture_failure(engine, "database_failed");  // a client without an endpoint
  EXPECT_TRUE(transport->events().empty());
}

}  // namespace
}  // namespace vz::app::telemetry
