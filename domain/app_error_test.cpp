/*
 * Checks both results of an AppError, the reply to the window and the report to telemetry, against
 * one table that has at least one row for every kind. Reports are sent to a recording reporter,
 * which turns them into short lines that can be compared. The remaining tests pin the log texts,
 * the accessors, the stage and step names and the JSON payloads, which have to match to the
 * letter.
 */
#include "domain/app_error.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/failure_reporter_test_support.hpp"

namespace vz::domain {
namespace {

using RecordingReporter = testing::RecordingFailureReporter;

// The test framework builds a new fixture object for each test, so each one starts with an empty
// reporter.
class AppErrorConversion : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
};

// Written out again here and not shared with the code under test, so a change to the wording shows
// up as a failure.
constexpr std::string_view kGeneric = "Velmora could not complete that operation.";

// One row: the error, the reply expected for it and the lines the reporter should hold after
// sending. An empty `reports` means that the failure must carry no report at all, not an empty
// one.
struct ConversionCase {
  AppError error;
  std::string_view code;
  std::string_view message;
  std::vector<std::string> reports;
};

// The filesystem lines read category, colon, number, so 13 for EACCES and 28 for ENOSPC tie these
// rows to platforms with those values. No space on the device appears in both the generic and the
// system category: either must give the disk-full reply, while the report keeps the category it
// was given.
std::vector<ConversionCase> conversion_table() {
  return {
      {AppError::database("SQLITE_BUSY: database is locked"), "internal_error", kGeneric, {"failure database_failed"}},
      {AppError::serialization("expected ',' at line 1"), "internal_error", kGeneric, {"failure serialization_failed"}},
      {AppError::filesystem(std::error_code(EACCES, std::system_category())),
       "internal_error",
       kGeneric,
       {"filesystem system:13"}},
      {AppError::workspace_missing(),
       "workspace_missing",
       "This workspace folder is unavailable. Reconnect it or check folder access and try again.",
       {}},
      {AppError::persisted_data_invalid(), "internal_error", kGeneric, {"failure persisted_data_invalid"}},
      {AppError::invalid_request("The Agent message wake time is invalid."),
       "invalid_request",
       "The Agent message wake time is invalid.",
       {}},
      {AppError::unsupported_schema(), "unsupported_schema", "This state was written by a newer Velmora build.", {}},
      {AppError::background_task(), "internal_error", kGeneric, {"failure background_task_failed"}},
      {AppError::startup(StartupStage::PathHardening, StartupStep::HardenDatabaseFile),
       "internal_error",
       kGeneric,
       {"startup path_hardening/harden_database_file"}},
      {AppError::startup(StartupStage::MainWebviewResize), "internal_error", kGeneric, {"startup main_webview_resize"}},
      {AppError::persistence_lock(), "internal_error", kGeneric, {"failure persistence_lock_failed"}},
      {AppError::internal(), "internal_error", kGeneric, {}},
      // A full disk, whether the database or a file met it.
      {AppError::database_disk_full("step: sqlite error 13: database or disk is full"), "disk_full",
       kDiskFull.message, {"failure database_failed"}},
      {AppError::filesystem(std::make_error_code(std::errc::no_space_on_device)), "disk_full", kDiskFull.message,
       {"filesystem generic:28"}},
      {AppError::filesystem(std::error_code(ENOSPC, std::system_category())), "disk_full", kDiskFull.message,
       {"filesystem system:28"}},
  };
}

TEST_F(AppErrorConversion, MatchesTheTableAndSaysWhatToReportWithoutReporting) {
  for (ConversionCase& c : conversion_table()) {
    const std::string text = c.error.to_string();
    const CommandError reply = to_command_error(c.error);
    EXPECT_EQ(reply.code, c.code) << text;
    EXPECT_EQ(reply.message, c.message) << text;
    // Has to stand before send_to below, which fills the reporter for this row.
    EXPECT_TRUE(reporter_->reports().empty()) << "the conversion itself reports nothing: " << text;

    // The implicit conversion runs to_command_error and failure_report on the same error, so this
    // one object is checked for its reply, its form and its report.
    const CommandFailure failure = c.error;
    EXPECT_EQ(failure.error, reply) << text;
    EXPECT_EQ(failure.form, FailureForm::Record);
    EXPECT_EQ(failure.report.has_value(), !c.reports.empty()) << text;
    if (failure.report) failure.report->send_to(*reporter_);
    EXPECT_EQ(reporter_->reports(), c.reports) << text;
    // A new reporter for the next row; otherwise lines from earlier rows would pile up and the
    // exact comparison above would fail from the second reporting row on.
    reporter_ = std::make_shared<RecordingReporter>();
  }
}

// Both details are seeded with text that is easy to search for, one with a table name and one with
// a path. Neither may turn up in what the reporter received.
TEST_F(AppErrorConversion, ReportsCarryNoDetailOrMessageText) {
  for (const AppError& error :
       {AppError::database("no such table: secret_tokens"), AppError::serialization("/home/me/private.json: bad")}) {
    // Dereferences without a check, which holds only because both kinds used here have a report.
    // Adding a kind that has none, such as InvalidRequest, would need a check first.
    failure_report(error)->send_to(*reporter_);
  }
  // Stops the test if nothing was recorded, since the loop below would pass on an empty list
  // without checking anything.
  ASSERT_EQ(reporter_->reports().size(), 2u);
  for (const std::string& report : reporter_->reports()) {
    EXPECT_EQ(report.find("secret"), std::string::npos);
    EXPECT_EQ(report.find("/home"), std::string::npos);
  }
}

TEST(CommandFailureJson, ARecordOrTheMessageAlone) {
  const CommandError error{"busy", "Create with AI is already active."};
  EXPECT_EQ(to_json(CommandFailure(error)).dump(), R"({"code":"busy","message":"Create with AI is already active."})");
  // The expected text includes the quotation marks: the payload is a JSON string, not bare text.
  EXPECT_EQ(to_json(CommandFailure(error, FailureForm::MessageOnly)).dump(), R"("Create with AI is already active.")");
}

TEST(AppErrorDisplay, FixedTextPerKind) {
  struct Case {
    AppError error;
    std::string text;
  };
  // Rows with a detail or an I/O error expect the plain sentence of their kind. The two Startup
  // rows differ only in the step and expect the same text, which shows that the step is left out
  // while the stage is named.
  const Case cases[] = {
      {AppError::database("detail stays out"), "database operation failed"},
      {AppError::serialization("detail stays out"), "serialization operation failed"},
      {AppError::filesystem(std::make_error_code(std::errc::permission_denied)), "filesystem operation failed"},
      {AppError::workspace_missing(), "workspace folder is unavailable"},
      {AppError::persisted_data_invalid(), "persisted data is invalid"},
      {AppError::invalid_request("The name is empty."), "input is invalid: The name is empty."},
      {AppError::unsupported_schema(), "a newer schema version is present"},
      {AppError::background_task(), "background operation failed"},
      {AppError::startup(StartupStage::MainWebviewResize), "startup failed during main_webview_resize"},
      {AppError::startup(StartupStage::MainWebviewResize, StartupStep::Canonicalize),
       "startup failed during main_webview_resize"},
      {AppError::persistence_lock(), "persistence lock is unavailable"},
      {AppError::internal(), "internal operation failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

// The counterpart of the test above: what to_string leaves out can still be read through the
// accessors.
TEST(AppErrorDisplay, PayloadsStayAvailableForLocalUse) {
  auto io = std::make_error_code(std::errc::no_space_on_device);
  EXPECT_EQ(AppError::filesystem(io).io_error(), io);
  EXPECT_EQ(AppError::filesystem(io).kind(), AppErrorKind::Filesystem);
  // detail() returns a reference into the temporary AppError, valid only until this full
  // expression ends. The comparison therefore happens within it; a reference kept for later would
  // dangle.
  EXPECT_EQ(AppError::database("SQLITE_FULL").detail(), "SQLITE_FULL");
  auto startup = AppError::startup(StartupStage::CredentialVault, StartupStep::Containment);
  EXPECT_EQ(startup.stage(), StartupStage::CredentialVault);
  EXPECT_EQ(startup.step(), StartupStep::Containment);
  EXPECT_FALSE(AppError::startup(StartupStage::AuthClient).step());
}

// The index is cast straight to the enumerator, so the lists must follow the declared order,
// counting from 0: index 4 has to be ChatRuntime. An enumerator inserted in the middle shifts
// those after it. The loops run over the lists, so a new name is checked once it is added here.
TEST(AppErrorNames, StagesAndStepsInDeclarationOrder) {
  const std::vector<std::string_view> stages = {
      "path_resolution",     "path_hardening",    "agent_persistence", "persistence", "chat_runtime", "browser_runtime",
      "main_webview_resize", "microphone_policy", "credential_vault",  "auth_client", "hosted_client"};
  for (std::size_t i = 0; i < stages.size(); ++i) {
    EXPECT_EQ(name(static_cast<StartupStage>(i)), stages[i]);
  }
  const std::vector<std::string_view> steps = {"create_directory", "canonicalize",       "harden_directory",
                                               "containment",      "provider_directory", "harden_database_file"};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(name(static_cast<StartupStep>(i)), steps[i]);
  }
}

TEST(AppErrorCommandJson, CodeThenMessageAndNothingElse) {
  CommandError reply = to_command_error(AppError::workspace_missing());
  // Goes through the two-argument to_json, which the library calls for this conversion; the last
  // check below uses the one-argument form.
  nlohmann::ordered_json json = reply;
  EXPECT_EQ(json.dump(), R"({"code":"workspace_missing","message":"This workspace folder is unavailable. )"
                         R"(Reconnect it or check folder access and try again."})");
  // The values are in reverse alphabetical order, so the output follows the fields and not the
  // contents.
  EXPECT_EQ(to_json(CommandError{"b", "a"}).dump(), R"({"code":"b","message":"a"})");
}

}  // namespace
}  // namespace vz::domain
