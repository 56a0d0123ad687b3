// The browser sign-in end to end: the real hosted sign-in client against
// the fake hosted service over TLS, the real loopback listener, a browser
// that plays the web site (it loads the sign-in page, whose answer sends it
// on to the loopback callback with the code and the state) and the session
// kept in a real gnome-keyring on a bus of its own, which a second sign-in
// service then restores.

#include <curl/curl.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/browser_sign_in/auth_loopback.hpp"
#include "account/browser_sign_in/native_sign_in_adapters.hpp"
#include "account/hosted_service/velmora_auth_api.hpp"
#include "account/sign_in/auth_service.hpp"
#include "account/test_support/sign_in_fixture.hpp"
#include "account/vault/session_vault.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/percent_encoding.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/secret_store_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::account {
namespace {

using domain::AuthPhase;
using vz::testing::FakeHostedService;

constexpr std::string_view kDesktopCode = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kUserJson = R"({"id":"user-7","email":"grace@example.com","name":"Grace","emailVerified":true})";

std::string query_value(std::string_view target, std::string_view name) {
  const std::size_t at = target.find(std::string(name) + "=");
  if (at == std::string_view::npos) return {};
  const std::size_t start = at + name.size() + 1;
  std::string value;
  core::append_percent_decoded(value, target.substr(start, target.find('&', start) - start), core::PlusSign::Space);
  return value;
}

FakeHostedService::Answer json(std::string body, unsigned status = 200) {
  return FakeHostedService::Answer{.status = status, .body = std::move(body)};
}

// A browser that does what the user's would: it loads the page and follows
// the site's redirect to the loopback callback. Each page load runs on a
// thread of its own, joined when the browser goes. A held browser loads
// nothing until `release`.
class PlayingBrowser final : public SystemBrowser {
 public:
  // `site` ("host:port:address") is where the web site's name leads.
  PlayingBrowser(std::string authority_pem, std::string site, bool held = false)
      : authority_pem_(std::move(authority_pem)), site_(std::move(site)), held_(held) {}
  ~PlayingBrowser() override {
    for (std::thread& load : loads_) load.join();
  }

  boost::asio::awaitable<std::expected<void, SystemBrowserFailure>> open(
      const AuthBrowserDestination& destination) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(destination.text());
    if (!held_) loads_.emplace_back([this, url = destination.text()] { load(url); });
    co_return std::expected<void, SystemBrowserFailure>{};
  }
  // Loads the page opened last.
  void release() {
    std::lock_guard lock(mutex_);
    loads_.emplace_back([this, url = opened_.back()] { load(url); });
  }
  boost::asio::awaitable<std::expected<void, SystemBrowserFailure>> open_account_page(AccountPage) override {
    co_return std::unexpected(SystemBrowserFailure::Unavailable);
  }

  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // The status and address of the last page the browser ended on.
  std::pair<long, std::string> landed() const {
    std::lock_guard lock(mutex_);
    return landed_;
  }

 private:
  void load(const std::string& url) {
    CURL* curl = curl_easy_init();
    curl_blob trust{const_cast<char*>(authority_pem_.data()), authority_pem_.size(), CURL_BLOB_COPY};
    curl_slist* resolve = curl_slist_append(nullptr, site_.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &trust);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    const CURLcode done = curl_easy_perform(curl);
    long status = 0;
    char* last = nullptr;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &last);
    std::lock_guard lock(mutex_);
    landed_ = {done == CURLE_OK ? status : -1, last ? last : ""};
    curl_easy_cleanup(curl);
    curl_slist_free_all(resolve);
  }

  std::string authority_pem_;
  std::string site_;
  bool held_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;      // guarded by mutex_
  std::pair<long, std::string> landed_;  // guarded by mutex_
  std::vector<std::thread> loads_;       // guarded by mutex_
};

class NoWork final : public AuthTeardown {
 public:
  boost::asio::awaitable<TeardownResult> teardown(TeardownScope) override { co_return TeardownResult::Complete; }
};

class BrowserSignInTest : public ::testing::Test {
 protected:
  BrowserSignInTest() { script_site(); }

  // The service's sign-in endpoints and its web site, on one origin.
  void script_site() {
    service_.on("POST", "/auth/desktop/login-init", [this](const FakeHostedService::Request& request) {
      std::lock_guard lock(mutex_);
      challenge_ = nlohmann::json::parse(request.body).value("codeChallenge", "");
      return json(R"({"success":true,"loginSession":")" + std::string(64, 'e') + R"(","expiresIn":600})");
    });
    service_.on("GET", "/login/velmora-zenth", [](const FakeHostedService::Request& request) {
      const std::string back = query_value(request.target, "redirect_uri") +
                               "&state=" + query_value(request.target, "state") +
                               "&desktopCode=" + std::string(kDesktopCode);
      return FakeHostedService::Answer{.status = 302, .headers = {{"location", back}}, .body = ""};
    });
    service_.on("POST", "/auth/desktop/exchange", [this](const FakeHostedService::Request& request) {
      const auto body = nlohmann::json::parse(request.body);
      std::lock_guard lock(mutex_);
      // Only the holder of the verifier whose challenge began the sign-in
      // may trade the code.
      if (body.value("code", "") != kDesktopCode || pkce_challenge(body.value("codeVerifier", "")) != challenge_) {
        return json(R"({"success":false})", 400);
      }
      return json(R"({"success":true,"user":)" + kUserJson +
                  R"(,"tokens":{"accessToken":"access-7","encryptedRefreshToken":"refresh-7","expiresIn":3600}})");
    });
    service_.answer("GET", "/auth/me", json(R"({"user":)" + kUserJson + "}"));
    service_.answer("GET", "/zenth/runtime-config",
                    json(R"({"success":true,"data":{"schemaVersion":1,"terminalHost":)"
                         R"({"macos":false,"windows":false,"linux":true}}})"));
  }

  // `trusted`: the client trusts the authority that signed the service's
  // certificate.
  std::shared_ptr<AuthService> make_service(std::shared_ptr<SystemBrowser> browser,
                                            std::shared_ptr<AuthSessionStore> store = nullptr, bool trusted = true) {
    auto client = build_client({.app_version = "0.3.4", .extra_trust_pem = trusted ? authority_.authority_pem : ""},
                               runtime_.blocking());
    EXPECT_TRUE(client);
    auto api = std::make_shared<const VelmoraAuthApi>(std::move(*client), *parse_origin(service_.origin()),
                                                      *parse_origin(web_origin()), AuthReadReporter{});
    if (!store)
      store = open_session_store(data_, clock_, runtime_.blocking(), nullptr, {.bus_address = keyring_.address()});
    return AuthService::create({.api = auth_api_port(api),
                                .store = std::move(store),
                                .attempts = std::make_shared<LoopbackSignInAttemptFactory>(),
                                .browser = std::move(browser),
                                .clock = std::make_shared<NativeClock>(*clock_),
                                .teardown = std::make_shared<NoWork>()},
                               *clock_, runtime_.executor());
  }

  // The web site runs on the service's port under a name of its own, as
  // the sign-in page must be on a named host.
  std::string web_origin() const { return "https://velmora.test:" + std::to_string(service_.port()) + "/"; }
  std::shared_ptr<PlayingBrowser> browser(bool held = false) const {
    return std::make_shared<PlayingBrowser>(authority_.authority_pem,
                                            "velmora.test:" + std::to_string(service_.port()) + ":127.0.0.1", held);
  }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    auto future = vz::testing::start_future(runtime_.executor(), std::move(operation));
    return testing::wait_for(future);
  }
  void run(boost::asio::awaitable<void> operation) {
    auto wrapped = [](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    };
    run(wrapped(std::move(operation)));
  }

  vz::testing::TempDir dir_;
  vz::testing::TestAuthority authority_ = vz::testing::TestAuthority::create({"velmora.test"});
  FakeHostedService service_{authority_};
  vz::testing::TestKeyring keyring_;
  std::filesystem::path data_ = dir_.path() / "data" / "com.velmora.zenth";
  std::shared_ptr<const core::Clock> clock_ = std::make_shared<core::SystemClock>();
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  std::mutex mutex_;
  std::string challenge_;  // guarded by mutex_
};

TEST_F(BrowserSignInTest, TheBrowserRoundTripSignsInAndASecondServiceRestoresTheSession) {
  if (const std::string why = keyring_.start(dir_.path() / "keyring"); !why.empty()) GTEST_SKIP() << why;
  std::filesystem::create_directories(data_);
  auto playing = browser();
  auto first = make_service(playing);
  ASSERT_TRUE(run(first->restore()).has_value());
  ASSERT_TRUE(run(first->start_sign_in()).has_value());
  ASSERT_TRUE(testing::eventually([&] { return run(first->snapshot()).phase == AuthPhase{AuthPhase::SignedIn{}}; }));
  const domain::AuthSnapshot signed_in = run(first->snapshot());
  EXPECT_EQ(signed_in.user->email, "grace@example.com");
  EXPECT_FALSE(signed_in.problem.has_value());
  ASSERT_EQ(playing->opened().size(), 1u);
  EXPECT_TRUE(
      playing->opened()[0].starts_with(web_origin() + "login/velmora-zenth?redirect_uri=http%3A%2F%2F127.0.0.1%3A"));
  // The browser ended on the listener's own page.
  EXPECT_EQ(playing->landed().first, 200);
  EXPECT_TRUE(playing->landed().second.starts_with("http://127.0.0.1:"));
  EXPECT_EQ(run(first->token())->reveal(), "access-7");
  // The account sync's read and its store (under the write lock) end before
  // the service stops.
  ASSERT_TRUE(service_.wait_for_requests(5, std::chrono::seconds(20)));
  run(first->stop());

  auto second = make_service(browser());
  const auto restored = run(second->restore());
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->phase, AuthPhase{AuthPhase::SignedIn{}});
  EXPECT_EQ(restored->user->email, "grace@example.com");
  EXPECT_EQ(run(second->token())->reveal(), "access-7");
  run(second->stop());
}

// The status of a plain GET of `url` on this machine.
long status_of_get(const std::string& url) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status;
}

TEST_F(BrowserSignInTest, AForgedCallbackWhoseCodeTheServiceRefusesLeavesTheSignInWaiting) {
  auto playing = browser(/*held=*/true);
  auto signing_in = make_service(playing, std::make_shared<EphemeralAuthSessionStore>());
  ASSERT_TRUE(run(signing_in->restore()).has_value());
  ASSERT_TRUE(run(signing_in->start_sign_in()).has_value());
  ASSERT_TRUE(testing::eventually([&] { return playing->opened().size() == 1; }));
  // Someone who read the login address answers the listener first, with the
  // right nonce and state and a code of its own.
  const std::string login = playing->opened()[0];
  const std::string forged = query_value(login, "redirect_uri") + "&state=" + query_value(login, "state") +
                             "&desktopCode=" + std::string(64, 'd');
  EXPECT_EQ(status_of_get(forged), 400);
  const domain::AuthSnapshot waiting = run(signing_in->snapshot());
  EXPECT_EQ(waiting.phase, AuthPhase{AuthPhase::SigningIn{domain::SignInStep::WaitingForBrowser}});
  EXPECT_EQ(waiting.problem, domain::AuthProblem::UnexpectedResponse);
  // The user's own browser still signs in.
  playing->release();
  ASSERT_TRUE(
      testing::eventually([&] { return run(signing_in->snapshot()).phase == AuthPhase{AuthPhase::SignedIn{}}; }));
  EXPECT_EQ(playing->landed().first, 200);
  EXPECT_EQ(run(signing_in->token())->reveal(), "access-7");
  run(signing_in->stop());
}

TEST_F(BrowserSignInTest, AServiceWhoseCertificateIsNotTrustedIsNamedSoAndNotAnOutage) {
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  core::set_log_sink([&](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  auto playing = browser();
  auto signing_in = make_service(playing, std::make_shared<EphemeralAuthSessionStore>(), /*trusted=*/false);
  ASSERT_TRUE(run(signing_in->restore()).has_value());
  (void)run(signing_in->start_sign_in());
  const bool ended = testing::eventually([&] { return run(signing_in->snapshot()).problem.has_value(); });
  core::set_log_sink({});
  ASSERT_TRUE(ended);
  const domain::AuthSnapshot snapshot = run(signing_in->snapshot());
  EXPECT_EQ(snapshot.phase, AuthPhase{AuthPhase::SignedOut{}});
  ASSERT_EQ(snapshot.problem, domain::AuthProblem::CertificateUntrusted);
  EXPECT_EQ(domain::message(*snapshot.problem),
            "The Velmora service's certificate was not trusted, so Velmora did not connect to it.");
  EXPECT_TRUE(playing->opened().empty());
  EXPECT_TRUE(service_.requests().empty());
  std::lock_guard lock(lines_mutex);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("http.certificate_refused") != l.npos && l.find("certificate_not_trusted") != l.npos;
  }));
  run(signing_in->stop());
}

TEST_F(BrowserSignInTest, ARuntimeConfigurationOfAnotherSchemaIsLoggedAndDropped) {
  service_.answer("GET", "/zenth/runtime-config",
                  json(R"({"success":true,"data":{"schemaVersion":2,"terminalHost":)"
                       R"({"macos":false,"windows":false,"linux":false}}})"));
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  core::set_log_sink([&](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  std::atomic<int> observed{0};
  auto signing_in = make_service(browser(), std::make_shared<EphemeralAuthSessionStore>());
  signing_in->observe_runtime_config([&](const persistence::TerminalHostSwitches&) { ++observed; });
  ASSERT_TRUE(run(signing_in->restore()).has_value());
  ASSERT_TRUE(run(signing_in->start_sign_in()).has_value());
  const bool logged = testing::eventually([&] {
    std::lock_guard lock(lines_mutex);
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& l) { return l.find("auth.runtime_config_unavailable") != l.npos; });
  });
  core::set_log_sink({});
  EXPECT_TRUE(logged);
  EXPECT_EQ(observed.load(), 0);
  // Memory only: signed in, and the window is told it will not last.
  EXPECT_EQ(run(signing_in->snapshot()).problem, domain::AuthProblem::CredentialStoreUnavailable);
  run(signing_in->stop());
}

}  // namespace
}  // namespace vz::account
