/*
 * Checks how telemetry is switched on, off and saved, from process start to the user's own
 * choices. The fixture starts telemetry in a temporary folder with a manual clock and an in-memory
 * transport, so a test can write a preferences file, call start, run the commands and then look at
 * what reached the transport. Three things must agree along that path: the stored preferences, the
 * shared delivery flag that gates reports, and the client bound to the hub. The plain tests cover
 * the pure helpers: the environment switches, the SDK options, endpoint parsing and the error
 * sentences.
 */
#include "app/telemetry/telemetry_state.hpp"

#include <filesystem>
#include <memory>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "app/telemetry/release.hpp"
#include "app/telemetry/telemetry_commands.hpp"
#include "app/telemetry/transport/memory_transport.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::telemetry {
namespace {

using vz::testing::error_of;

// Has the shape parse_endpoint accepts: https, a key of 32 lowercase hex digits as the user part,
// and a numeric project id as the last path segment.
constexpr const char* kStateEndpoint = "https://0123456789abcdef0123456789abcdef@ingest.example.com/42";

// dir_ is declared first and so destroyed last, which keeps the folder in place while the other
// members go away.
class TelemetryStartupTest : public ::testing::Test {
 protected:
  // A preferences file must be written before this call, since the tests expect the returned state
  // to reflect it already. Passing std::nullopt as the endpoint starts without one.
  std::shared_ptr<TelemetryState> start(bool environment_disabled,
                                        std::optional<std::string> endpoint = std::string(kStateEndpoint)) {
    TelemetryStartup startup;
    startup.app_data_dir = dir_.path();
    startup.environment_disabled = environment_disabled;
    startup.endpoint = std::move(endpoint);
    startup.hub = hub_;
    startup.clock = clock_;
    // The factory ignores the endpoint and hands out the fixture's own transport, so events sent
    // through hub_ can be read back from transport_ without any network.
    startup.transport_factory = [transport = transport_](const Endpoint&) { return transport; };
    return start_telemetry(std::move(startup));
  }

  std::filesystem::path file() const { return dir_ / "telemetry-preferences.json"; }

  vz::testing::TempDir dir_;
  std::shared_ptr<Hub> hub_ = std::make_shared<Hub>();
  std::shared_ptr<MemoryTransport> transport_ = std::make_shared<MemoryTransport>();
  // Milliseconds since the Unix epoch. The odd last digits make a timestamp taken from this clock
  // easy to tell from one taken from the system clock.
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(1'700'000'123'456);
  std::shared_ptr<core::BlockingPool> pool_ = std::make_shared<core::BlockingPool>(1);
};

// The two variables have different magic values: "1" for the first and "true" for the second.
// Swapping them, changing case or adding a space leaves telemetry on, as does an empty string. A
// null pointer stands for an unset variable.
TEST(TelemetryEnvironment, SwitchesOffOnlyForExactValues) {
  struct Case {
    const char* disabled;
    const char* github;
    bool off;
  };
  const Case cases[] = {
      {nullptr, nullptr, false}, {"1", nullptr, true},   {nullptr, "true", true},
      {"true", nullptr, false},  {"0", nullptr, false},  {nullptr, "TRUE", false},
      {nullptr, "1", false},     {"1 ", nullptr, false}, {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(environment_disables_telemetry(c.disabled, c.github), c.off)
        << (c.disabled ? c.disabled : "(unset)") << " " << (c.github ? c.github : "(unset)");
  }
}

TEST(SdkOptions, EndpointReleaseAndFixedSettings) {
  auto delivery = std::make_shared<std::atomic<bool>>(true);
  ClientOptions options = sdk_options(delivery, kStateEndpoint, nullptr);
  ASSERT_TRUE(options.endpoint.has_value());
  // The project id moves from the end of the path into the store URL: "/42" becomes
  // "/api/42/envelope/".
  EXPECT_EQ(options.endpoint->store_url, "https://ingest.example.com/api/42/envelope/");
  EXPECT_EQ(options.release, "velmora-zenth-desktop@0.3.4+" + std::string(source_revision()));
  EXPECT_EQ(source_revision().size(), 40u);
  EXPECT_EQ(options.environment, "production");
  EXPECT_EQ(options.sample_rate, 1.0);
  EXPECT_TRUE(options.attach_stacktrace);
  EXPECT_FALSE(options.debug);
  EXPECT_EQ(options.shutdown_timeout, std::chrono::milliseconds(2000));
  // An endpoint that does not parse gives the same result as none at all: options without an
  // endpoint, not an error.
  EXPECT_FALSE(sdk_options(delivery, "not a url", nullptr).endpoint.has_value());
  EXPECT_FALSE(sdk_options(delivery, std::nullopt, nullptr).endpoint.has_value());
}

// Port and path prefix must survive parsing, so "/prefix/42" turns into
// "/prefix/api/42/envelope/". The rejected list varies mostly one part at a time: a missing key,
// an uppercase key, a key of 31 digits, a password, a missing or non-numeric project, a query, and
// the wrong or no scheme. "localhost.example.com" and "[::2]" guard against matching a loopback
// host too loosely.
TEST(Endpoint, ParsesOnlyTheExpectedShape) {
  auto parsed = parse_endpoint("https://0123456789abcdef0123456789abcdef@o1.ingest.example.com:8443/prefix/42");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->public_key, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(parsed->project_id, "42");
  EXPECT_EQ(parsed->store_url, "https://o1.ingest.example.com:8443/prefix/api/42/envelope/");
  for (const char* bad :
       {"", "https://ingest.example.com/42", "https://0123456789ABCDEF0123456789abcdef@ingest.example.com/42",
        "https://0123456789abcdef0123456789abcde@ingest.example.com/42",
        "https://0123456789abcdef0123456789abcdef:pw@ingest.example.com/42",
        "https://0123456789abcdef0123456789abcdef@ingest.example.com/",
        "https://0123456789abcdef0123456789abcdef@ingest.example.com/project",
        "https://0123456789abcdef0123456789abcdef@ingest.example.com/42?x=1",
        "ftp://0123456789abcdef0123456789abcdef@ingest.example.com/42",
        "http://0123456789abcdef0123456789abcdef@ingest.example.com/42",  // in the clear over a network
        "http://0123456789abcdef0123456789abcdef@10.0.0.1/42",
        "http://0123456789abcdef0123456789abcdef@localhost.example.com/42",
        "http://0123456789abcdef0123456789abcdef@[::2]/42", "0123456789abcdef0123456789abcdef@ingest.example.com/42"}) {
    EXPECT_FALSE(parse_endpoint(bad).has_value()) << bad;
  }
  // A service on this machine may be spoken to in plain HTTP.
  for (const char* local :
       {"http://0123456789abcdef0123456789abcdef@127.0.0.1:8000/42",
        "http://0123456789abcdef0123456789abcdef@127.1.2.3/42", "http://0123456789abcdef0123456789abcdef@[::1]:9/42",
        "http://0123456789abcdef0123456789abcdef@localhost/42"}) {
    EXPECT_TRUE(parse_endpoint(local).has_value()) << local;
  }
}

TEST_F(TelemetryStartupTest, NoFileMeansReportingOn) {
  auto state = start(false);
  ASSERT_TRUE(state);
  auto current = telemetry_preferences({"main"}, state);
  ASSERT_TRUE(current.has_value());
  // The first field is diagnostics and the second analytics, the same order as in the stored file.
  EXPECT_EQ(*current, (TelemetryPreferences{true, true}));
  EXPECT_TRUE(state->delivery()->load());
  EXPECT_TRUE(hub_->is_usable());
  EXPECT_FALSE(std::filesystem::exists(file()));  // not created until the user saves

  // Even an empty event comes out with a fixed message and the clock's time, which shows that both
  // are set on the way to the transport.
  hub_->capture_event(Event{});
  ASSERT_EQ(transport_->events().size(), 1u);
  EXPECT_EQ(transport_->events()[0].message, "Native application failure");  // scrubbed
  EXPECT_EQ(transport_->events()[0].timestamp_ms, 1'700'000'123'456);        // on the program's clock
}

TEST_F(TelemetryStartupTest, StoredChoicesAndInvalidFiles) {
  // The array form is read by position: diagnostics false, analytics true. Saving writes an object
  // with named keys instead, so the reader has to accept both forms.
  dir_.write("telemetry-preferences.json", "[false,true]");
  auto state = start(false);
  EXPECT_EQ(state->store().current(), (TelemetryPreferences{false, true}));
  // Delivery follows diagnostics alone; analytics being on does not let reports through.
  EXPECT_FALSE(state->delivery()->load());
  hub_->capture_event(Event{});
  EXPECT_TRUE(transport_->events().empty());
}

// One unknown key makes the whole file invalid, although both known keys say true. The fallback is
// off, not the default of on that applies when there is no file, so a damaged choice never turns
// reporting on. The text must stay byte for byte as it was.
TEST_F(TelemetryStartupTest, InvalidFileTurnsBothOffAndStaysUntouched) {
  const std::string text = R"({"diagnostics":true,"analytics":true,"third":true})";
  dir_.write("telemetry-preferences.json", text);
  auto state = start(false);
  EXPECT_EQ(state->store().current(), (TelemetryPreferences{false, false}));
  EXPECT_EQ(vz::testing::read_file(file()), text);
}

TEST_F(TelemetryStartupTest, EnvironmentDisabledSession) {
  // Both choices are stored as on, so the values read below can be off only because of the
  // environment.
  dir_.write("telemetry-preferences.json", "[true,true]");
  auto state = start(true);
  EXPECT_TRUE(state->environment_disabled());
  EXPECT_EQ(*telemetry_preferences({"main"}, state), (TelemetryPreferences{false, false}));
  EXPECT_FALSE(state->delivery()->load());
  EXPECT_FALSE(hub_->is_usable());  // built without an endpoint

  // The save is refused before it touches the file, so the user's stored choices come back in a
  // session without the switch.
  auto reply = vz::testing::run_to_completion(telemetry_set_preferences({"main"}, state, pool_, {true, true}));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), (domain::CommandError{"invalid_request", "Telemetry is disabled for this session."}));
  EXPECT_EQ(vz::testing::read_file(file()), "[true,true]");
}

// With app_data_dir left unset there is nowhere to keep a choice, so the result is null and no
// client may be bound to the hub.
TEST_F(TelemetryStartupTest, NoDataFolderStartsNothing) {
  TelemetryStartup startup;
  startup.hub = hub_;
  EXPECT_EQ(start_telemetry(std::move(startup)), nullptr);
  EXPECT_EQ(hub_->client(), nullptr);
}

TEST_F(TelemetryStartupTest, CommandsAnswerOnlyTheMainWebView) {
  auto state = start(false);
  const domain::CommandError refused{"invalid_request", "This request is not allowed from this surface."};
  // The caller's name is compared exactly: a different case or a trailing space is refused like
  // any other name.
  for (const char* caller : {"browser", "", "Main", "main "}) {
    EXPECT_EQ(error_of(telemetry_preferences({caller}, state)), refused);
    auto reply = vz::testing::run_to_completion(telemetry_set_preferences({caller}, state, pool_, {false, false}));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), refused);
  }
  // The refused calls asked for both choices to be off. A missing file shows that none of them got
  // as far as saving.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(TelemetryStartupTest, SavedChoicesTakeEffectAtOnce) {
  auto state = start(false);
  // Diagnostics goes off while analytics stays on, so the flag checked below can only have
  // followed diagnostics.
  auto reply = vz::testing::run_to_completion(telemetry_set_preferences({"main"}, state, pool_, {false, true}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, (TelemetryPreferences{false, true}));
  EXPECT_EQ(vz::testing::read_file(file()), R"({"diagnostics":false,"analytics":true})");
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(state->delivery()->load());
  hub_->capture_event(Event{});
  EXPECT_TRUE(transport_->events().empty());

  // Switching back on works in the same session, on the same client. The count of one afterwards
  // shows that the event captured while off was dropped, not held back for later.
  reply = vz::testing::run_to_completion(telemetry_set_preferences({"main"}, state, pool_, {true, false}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*telemetry_preferences({"main"}, state), (TelemetryPreferences{true, false}));
  hub_->capture_event(Event{});
  EXPECT_EQ(transport_->events().size(), 1u);
}

// A failed save has two results that differ on purpose. The preferences still read as {true,
// true}, because that is what remains stored, while the delivery flag goes off, because a user who
// asked for no reports must not go on sending them.
TEST_F(TelemetryStartupTest, FailedSaveKeepsOldChoicesButStopsReportsOfASwitchOff) {
  auto state = start(false);
  // The preferences file's folder is replaced by a plain file: no save can
  // succeed (permission bits would not stop the root user CI runs as).
  TelemetryState blocked(dir_.write("blocked", "x") / "telemetry-preferences.json", state->delivery(),
                         state->store().current(), false, hub_, nullptr);
  // The commands take a shared_ptr, but blocked lives on the stack, so the deleter does nothing.
  // shared is declared after blocked and is therefore gone before it.
  auto shared = std::shared_ptr<TelemetryState>(&blocked, [](TelemetryState*) {});
  auto reply = vz::testing::run_to_completion(telemetry_set_preferences({"main"}, shared, pool_, {false, false}));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), (domain::CommandError{"invalid_request", "Telemetry settings could not be saved."}));
  EXPECT_EQ(*telemetry_preferences({"main"}, shared), (TelemetryPreferences{true, true}));
  // Both states share one delivery flag, so the switch-off made through blocked also silences the
  // client that start bound to hub_.
  EXPECT_FALSE(state->delivery()->load());
  hub_->capture_event(Event{});
  EXPECT_TRUE(transport_->events().empty());
}

TEST_F(TelemetryStartupTest, DroppingTheStateClosesAndUnbindsTheClient) {
  auto state = start(false);
  // This is the test's only reference, so the state is destroyed here and the effects can be
  // checked on the next lines.
  state.reset();
  EXPECT_TRUE(transport_->closed());
  EXPECT_EQ(hub_->client(), nullptr);
}

// All four errors share one code, so a caller can tell them apart only by the sentence. The JSON
// is compared as text, which also fixes the order of its keys.
TEST(TelemetryCommandErrors, EveryValueHasItsSentence) {
  const std::pair<TelemetryCommandError, std::string_view> table[] = {
      {TelemetryCommandError::SurfaceNotAllowed, "This request is not allowed from this surface."},
      {TelemetryCommandError::DisabledForSession, "Telemetry is disabled for this session."},
      {TelemetryCommandError::SaveFailed, "Telemetry settings could not be saved."},
      {TelemetryCommandError::Unavailable, "Telemetry settings are unavailable."},
  };
  for (const auto& [error, sentence] : table) {
    EXPECT_EQ(code(error), "invalid_request");
    EXPECT_EQ(message(error), sentence);
    EXPECT_EQ(core::write_json(domain::to_json(to_command_error(error))),
              R"({"code":"invalid_request","message":")" + std::string(sentence) + "\"}");
  }
}

}  // namespace
}  // namespace vz::app::telemetry
