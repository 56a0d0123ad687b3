/*
 * Tests the setting from its form to the replies of both commands. `validate` is tested alone; the
 * other tests use a fixture with a real database in a temporary folder, a blocking pool and a
 * captured log. Rows are stored through the save function, through the save command, or raw with
 * `put`, which gets past the checks and so can plant damaged, newer or older data. `open` then
 * plays the part of a program start, and its result, its notice and the log lines show how the row
 * was judged.
 */
#include "account/hosted_service/hosted_service_settings.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "account/hosted_service/hosted_service.hpp"
#include "account/hosted_service/hosted_service_commands.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/log.hpp"
#include "persistence/persistence_service.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_authority.hpp"

namespace vz::account {
namespace {

using vz::testing::error_of;

// Fixes the schema version at 1; a test of another version builds the struct itself.
HostedServiceSettings settings_of(std::string api, std::string web, std::optional<std::string> ca = std::nullopt) {
  return HostedServiceSettings{1, std::move(api), std::move(web), std::move(ca)};
}

// The accepted cases show that a port and a single trailing slash are allowed. A path, a query or
// a user name makes the API origin invalid, and plain http the web origin. Apart from its one
// fault each refused case is valid, so the error names the rule under test.
TEST(HostedServiceSettings, BothOriginsMustBeBareHttpsOrigins) {
  struct Case {
    HostedServiceSettings settings;
    std::optional<HostedServiceSettingsError> refusal;
  } cases[] = {
      {settings_of("https://api.example.com", "https://example.com"), std::nullopt},
      {settings_of("https://api.example.com:8443/", "https://example.com/", "/etc/velmora/ca.pem"), std::nullopt},
      {settings_of("https://api.example.com/v1", "https://example.com"), HostedServiceSettingsError::ApiOriginInvalid},
      {settings_of("https://api.example.com/?q", "https://example.com"), HostedServiceSettingsError::ApiOriginInvalid},
      {settings_of("https://me@api.example.com", "https://example.com"), HostedServiceSettingsError::ApiOriginInvalid},
      {settings_of("https://api.example.com", "http://example.com"), HostedServiceSettingsError::WebOriginInvalid},
      {settings_of("https://api.example.com", "https://example.com", "ca.pem"), HostedServiceSettingsError::CaFileInvalid},
      {HostedServiceSettings{2, "https://api.example.com", "https://example.com", std::nullopt},
       HostedServiceSettingsError::UnsupportedSchema},
  };
  for (const Case& c : cases) {
    auto valid = validate(c.settings);
    // An empty `refusal` means the setting must pass, so both sides are true for a valid case and
    // false for a refused one.
    EXPECT_EQ(valid.has_value(), !c.refusal) << c.settings.api_origin << " " << c.settings.web_origin;
    if (c.refusal) {
      EXPECT_EQ(error_of(valid), *c.refusal);
    }
  }
}

// Each test gets its own folder and database, so no row or log line carries over from one test to
// the next.
class HostedServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_);
    // A fatal failure in `SetUp` keeps the test body from running, so the tests can use `service_`
    // without checking it.
    ASSERT_TRUE(opened.has_value());
    service_ = std::make_shared<persistence::PersistenceService>(std::move(*opened));
    core::set_log_sink([this](std::string_view line) { log_.emplace_back(line); });
  }
  // The sink captures `this`, and the log's sink is global, so it must be cleared before the
  // fixture is destroyed.
  void TearDown() override { core::set_log_sink({}); }

  // Writes a row as given, with no check of version or text, replacing the one under the same key.
  // A failed assertion in here ends this helper but not the test that called it. The lock is
  // released on return, before the test goes on to load the row.
  void put(std::int64_t version, std::string_view text) {
    auto guard = service_->database().lock();
    ASSERT_TRUE(guard.has_value());
    auto insert = (*guard)->prepare("INSERT OR REPLACE INTO documents VALUES (?1, ?2, ?3, 1)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind_all(kHostedServiceKey, version, text).has_value());
    ASSERT_TRUE(insert->run().has_value());
  }
  // Looks for a part of a line, so a test can name an event or a `reason=` pair without knowing
  // the whole line.
  bool logged(std::string_view text) const {
    for (const auto& line : log_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Null means that the program would run on the local session. `last_notice_` is overwritten by
  // each call, so it belongs to the latest start.
  std::shared_ptr<const HostedService> open() {
    HostedServiceStart start = open_hosted_service(service_->database(), pool_, "0.3.4");
    last_notice_ = start.notice;
    return start.service;
  }
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    // Drives `io_` until the command is done and returns its reply, which lets a test call a
    // coroutine like a plain function.
    return vz::testing::run_to_completion(io_, std::move(operation));
  }

  // Members are destroyed in reverse order, so the fixture lets go of the service before the pool
  // it was opened with and the folder that holds its database.
  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  boost::asio::io_context io_;
  std::shared_ptr<persistence::PersistenceService> service_;
  std::vector<std::string> log_;
  std::optional<persistence::RecoveryNotice> last_notice_;
};

TEST_F(HostedServiceStoreTest, AbsentMeansTheLocalSession) {
  auto loaded = load_hosted_service_settings(service_->database());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->value);
  EXPECT_EQ(open(), nullptr);
  // An absent setting is the normal state and must not be logged as a refusal, although both end
  // in a null service.
  EXPECT_FALSE(logged("auth.hosted_service_refused"));
}

TEST_F(HostedServiceStoreTest, AStoredSettingIsReadBackAndBuildsTheClient) {
  const auto settings = settings_of("https://api.example.com:8443", "https://example.com");
  ASSERT_TRUE(save_hosted_service_settings(service_->database(), settings));
  auto loaded = load_hosted_service_settings(service_->database());
  ASSERT_TRUE(loaded && loaded->value);
  // The stored text comes back as it was given, without a trailing slash; the parsed origin of the
  // client, checked below, is the one that gains it.
  EXPECT_EQ(*loaded->value, settings);
  auto hosted = open();
  ASSERT_NE(hosted, nullptr);
  EXPECT_EQ(hosted->api_origin.serialized, "https://api.example.com:8443/");
  EXPECT_EQ(hosted->web_site().host, "example.com");
  // No port was written in the web origin, so none is reported, not even the https default.
  EXPECT_FALSE(hosted->web_site().port);
  // Saving none removes the row, and the next load finds nothing.
  ASSERT_TRUE(save_hosted_service_settings(service_->database(), std::nullopt));
  EXPECT_FALSE(load_hosted_service_settings(service_->database())->value);
}

TEST_F(HostedServiceStoreTest, MalformedSettingsAreSetAsideAndTheProgramStaysLocal) {
  // Each text fails at a different point: an http origin in `validate`, a missing `webOrigin` and
  // an unknown key in the codec, and the last one in the JSON parser. All must end in the same
  // way.
  const std::string cases[] = {
      R"({"schemaVersion":1,"apiOrigin":"http://api.example.com","webOrigin":"https://example.com"})",
      R"({"schemaVersion":1,"apiOrigin":"https://api.example.com"})",
      R"({"schemaVersion":1,"apiOrigin":"https://api.example.com","webOrigin":"https://example.com","x":1})",
      "not json",
  };
  for (const std::string& text : cases) {
    // Cleared for each case, otherwise the line logged for the first text would satisfy the check
    // for the later ones.
    log_.clear();
    put(1, text);
    EXPECT_EQ(open(), nullptr) << text;
    EXPECT_TRUE(logged("hosted_service_recovered")) << text;
    ASSERT_TRUE(last_notice_) << text;
    EXPECT_EQ(last_notice_->code, "hosted_service_recovered");
    // `open` has already moved the row away, so this load finds none.
    EXPECT_FALSE(load_hosted_service_settings(service_->database())->value) << "set aside: " << text;
  }
  // A newer build's setting is left as it is, not used, and not replaced.
  put(2, R"({"schemaVersion":2})");
  EXPECT_EQ(open(), nullptr);
  EXPECT_TRUE(logged("future_hosted_service"));
  // Row version 2 is above the current version 1, so the save is refused although the new setting
  // itself is valid.
  EXPECT_FALSE(save_hosted_service_settings(service_->database(), settings_of("https://a.example", "https://b.example")));
}

TEST_F(HostedServiceStoreTest, AnUnusableCertificateFileKeepsTheLocalSession) {
  const auto authority = vz::testing::TestAuthority::create();
  const auto good = dir_.write("ca.pem", authority.authority_pem);
  // The link points at the good bundle, so a refusal can come from nothing but the link itself.
  std::filesystem::create_symlink(good, dir_ / "link.pem");
  // The files are written while the table is built. The large one is a good certificate followed
  // by 1,048,576 newlines, which puts it over the limit by the length of the certificate; the
  // damaged one keeps the first 200 characters and gets a new end line.
  struct Case {
    std::string name;
    std::filesystem::path file;
  } cases[] = {
      {"a symbolic link", dir_ / "link.pem"},
      {"too large", dir_.write("large.pem", authority.authority_pem + std::string(kMaxCaFileBytes, '\n'))},
      {"not PEM", dir_.write("text.pem", "hello")},
      {"a damaged certificate", dir_.write("bad.pem", authority.authority_pem.substr(0, 200) + "\n-----END CERTIFICATE-----\n")},
      {"missing", dir_ / "none.pem"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(read_ca_file(c.file)), HostedServiceSettingsError::CaFileUnusable) << c.name;
    log_.clear();
    // The save function doesn't look at the file, so a bad path can be stored here and start-up
    // has to find the fault. The save command would have refused it.
    ASSERT_TRUE(save_hosted_service_settings(service_->database(),
                                             settings_of("https://api.example.com", "https://example.com", c.file)));
    EXPECT_EQ(open(), nullptr) << c.name;
    EXPECT_TRUE(logged("auth.hosted_service_refused")) << c.name;
    EXPECT_TRUE(logged("hosted_service_ca_unusable")) << c.name;
  }
  // The same bundle by its own name is accepted and builds a service, which shows that the
  // refusals above come from the files and not from the test authority.
  ASSERT_TRUE(read_ca_file(good));
  ASSERT_TRUE(save_hosted_service_settings(service_->database(),
                                           settings_of("https://api.example.com", "https://example.com", good)));
  EXPECT_NE(open(), nullptr);
}

TEST_F(HostedServiceStoreTest, TheCommandsStoreTheSettingForTheNextStart) {
  // Default values: this run started with no setting and has no start-up notice.
  auto in_use = std::make_shared<const HostedServiceInUse>();
  auto read = run(hosted_service_settings_body({"main"}, service_, in_use, {}));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->settings);
  EXPECT_FALSE(read->in_use);
  EXPECT_FALSE(read->restart_required);

  SaveHostedServiceSettingsRequest save{1, settings_of("https://api.example.com", "https://example.com")};
  auto saved = run(save_hosted_service_settings_body({"main"}, service_, in_use, save));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->settings, save.settings);
  // The stored setting now differs from the empty one in use, which sets the flag and, with no
  // other notice waiting, brings the restart sentence.
  EXPECT_TRUE(saved->restart_required);
  EXPECT_EQ(saved->notice, "Restart Velmora to apply the hosted service setting.");

  // What this run started with needs no restart.
  auto started_with = std::make_shared<const HostedServiceInUse>(HostedServiceInUse{save.settings, std::nullopt});
  // The same row is read as if the program had been started again with it: stored and in use are
  // equal, so the flag goes back to false.
  auto again = run(hosted_service_settings_body({"main"}, service_, started_with, {}));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->in_use);
  EXPECT_FALSE(again->restart_required);

  auto cleared = run(save_hosted_service_settings_body({"main"}, service_, started_with, {1, std::nullopt}));
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->settings);
  // Nothing is stored, but this run still uses the old setting, so removing it needs a restart
  // too.
  EXPECT_TRUE(cleared->restart_required);
}

TEST_F(HostedServiceStoreTest, TheWindowIsToldOfASettingStartUpSetAside) {
  put(1, "not json");
  ASSERT_EQ(open(), nullptr);
  ASSERT_TRUE(last_notice_);
  // Hands the start's notice over as the running program's state. The later read can't find it in
  // the database, because the damaged row is already set aside.
  auto in_use = std::make_shared<const HostedServiceInUse>(
      HostedServiceInUse{std::nullopt, std::string(last_notice_->message)});
  auto read = run(hosted_service_settings_body({"main"}, service_, in_use, {}));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->settings);
  EXPECT_EQ(read->notice, "The hosted service setting was damaged. Velmora set it aside and works on this computer only.");
  auto saved = run(save_hosted_service_settings_body(
      {"main"}, service_, in_use, {1, settings_of("https://api.example.com", "https://example.com")}));
  ASSERT_TRUE(saved);
  // The damage notice is still in `in_use`, but a save's reply passes over it and shows the
  // restart sentence.
  EXPECT_EQ(saved->notice, "Restart Velmora to apply the hosted service setting.");
}

TEST_F(HostedServiceStoreTest, TheCommandsRefuseOtherSurfacesAndBadSettings) {
  auto in_use = std::make_shared<const HostedServiceInUse>();
  // The default request has a valid version, so the refusal comes from the caller's label.
  auto elsewhere = run(hosted_service_settings_body({"browser-pane"}, service_, in_use, {}));
  EXPECT_EQ(error_of(elsewhere).error.code, "invalid_request");
  SaveHostedServiceSettingsRequest bad{1, settings_of("http://api.example.com", "https://example.com")};
  auto refused = run(save_hosted_service_settings_body({"main"}, service_, in_use, bad));
  EXPECT_EQ(error_of(refused).error.message, message(HostedServiceSettingsError::ApiOriginInvalid));
  // The path is absolute and well formed, so it passes the first checks; the missing file is found
  // in `store`, before anything is written.
  SaveHostedServiceSettingsRequest no_file{
      1, settings_of("https://api.example.com", "https://example.com", (dir_ / "none.pem").string())};
  auto unusable = run(save_hosted_service_settings_body({"main"}, service_, in_use, no_file));
  EXPECT_EQ(error_of(unusable).error.code, "hosted_service_ca_unusable");
  EXPECT_FALSE(load_hosted_service_settings(service_->database())->value) << "nothing stored";
}

// The browser sign-in opens only a page of a named web site: a web origin
// with an IP address is refused when it is saved, with the reason logged,
// while one stored before still loads.
TEST_F(HostedServiceStoreTest, AWebOriginWithAnIpAddressIsRefusedWhenSaved) {
  auto in_use = std::make_shared<const HostedServiceInUse>();
  for (const std::string web : {"https://127.0.0.1:8443/", "https://[::1]:8443/"}) {
    // The address is used for both origins, yet the message checked below is the web origin's, so
    // the API origin has passed.
    auto refused = run(save_hosted_service_settings_body({"main"}, service_, in_use, {1, settings_of(web, web)}));
    EXPECT_EQ(error_of(refused).error.code, "invalid_request") << web;
    EXPECT_EQ(error_of(refused).error.message, message(HostedServiceSettingsError::WebOriginNotHostName)) << web;
  }
  EXPECT_TRUE(logged("reason=web_origin_ip_address"));
  EXPECT_FALSE(load_hosted_service_settings(service_->database())->value) << "nothing stored";
  // `localhost` counts as a host name, so this setting is stored, and the raw row below then takes
  // its place.
  auto named = run(save_hosted_service_settings_body(
      {"main"}, service_, in_use, {1, settings_of("https://127.0.0.1:8443", "https://localhost:8443")}));
  EXPECT_TRUE(named) << "an API origin may be an address";

  put(1, R"({"schemaVersion":1,"apiOrigin":"https://127.0.0.1:8443/","webOrigin":"https://127.0.0.1:8443/"})");
  // Loading applies `validate` alone, so a row that the save command would refuse today still
  // gives a setting.
  auto stored = load_hosted_service_settings(service_->database());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->value) << "a setting stored before is kept";
}

}  // namespace
}  // namespace vz::account
