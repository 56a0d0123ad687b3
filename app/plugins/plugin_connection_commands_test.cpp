// The plugin commands as the window calls them, through the program's
// dispatcher over the real plugin service: records in a gnome-keyring of
// the test's own, the official MCP SDK's server over TLS as GitHub's hosted
// server, the SDK's authorization server for Linear, a scripted browser
// that fills the local pages over real loopback sockets and a scripted
// confirmation dialog.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "account/session/local_session.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/command_calls.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/log.hpp"
#include "platform/desktop/dialogs.hpp"
#include "plugins/gateway/control.hpp"
#include "plugins/http/plugin_http.hpp"
#include "plugins/oauth/token_request.hpp"
#include "plugins/service/plugin_service.hpp"
#include "plugins/upstream/upstream.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/loopback_browser.hpp"
#include "tests/support/public_names.hpp"
#include "tests/support/reporting_server.hpp"
#include "tests/support/sdk_authorization_server.hpp"
#include "tests/support/secret_store_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_authority.hpp"

namespace vz::app {
namespace {

namespace fs = std::filesystem;
namespace support = vz::testing;
using core::Json;
using plugins::PluginError;
using plugins::PluginId;

// The test authority issues its certificate material for these names and the test resolver is
// built from the same list. A test that reaches a plugin under another host name has to add it
// here, so that both know it.
const std::vector<std::string> kHosts = {"api.githubcopilot.com", "mcp.linear.app", "auth.example.com"};
constexpr std::string_view kGitHubToken = "ghp_connect_test_token";

std::string sentence(PluginError error) { return std::string(plugins::message(error)); }
// A command's answer as text: the value, or "refused " and the failure.
std::string shown(const shell::CommandReply& reply) { return reply ? reply->dump() : "refused " + reply.error().dump(); }
// Builds the text that `shown` gives for a failure whose value is the plain sentence as a JSON
// string. Tests can therefore compare a whole answer, refusal or value, with one string.
std::string refused(PluginError error) { return "refused " + Json(sentence(error)).dump(); }
const std::string kNull = "null";

// Joins the JSON by hand without escaping, so `plugin` and `action` must not contain quotes or
// backslashes. The version is a parameter so that a test can send one the service does not accept.
std::string request(std::string_view plugin, std::string_view action, int version = 1) {
  return R"({"request":{"schemaVersion":)" + std::to_string(version) + R"(,"id":")" + std::string(plugin) +
         R"(","action":")" + std::string(action) + R"("}})";
}

// A hosted sign-in that a test ends, or that nobody has begun. A token
// refresh raises the generation, which ends the leases taken before it.
class HostedLeases final : public account::SessionLeases {
 public:
  std::atomic<bool> signed_in{true};
  std::atomic<std::uint64_t> generation{1};
  std::expected<account::SessionLease, domain::AuthServiceError> issue_lease() const override {
    if (!signed_in) return std::unexpected(domain::AuthServiceError::AuthenticationRequired);
    account::SessionLease lease;
    lease.user_id = "user-7";
    // The lease keeps the generation of this moment. A lease taken at generation 1 stops being
    // valid once a test raises the counter to 2, even though the same user is still signed in.
    lease.session_generation = generation;
    return lease;
  }
  bool revalidate_lease(const account::SessionLease& lease) const override {
    // Both conditions are read again at each check. A sign-out therefore ends a lease whose
    // generation still matches, and a refresh ends one whose user is still there.
    return signed_in && lease.session_generation == generation;
  }
  void revoke_lease(std::uint64_t) const override {}
};

// The disconnect confirmation as a test answers it: at once with `answer`,
// or with nothing when `answer` is empty (the dialog could not be shown).
class ScriptedConfirm final : public platform::Dialogs {
 public:
  // No lock guards this, so a test sets it before the call that opens the dialog. The three values
  // are yes, no and no answer at all.
  std::optional<bool> answer;
  void confirm_action(platform::ConfirmRequest request, std::function<void(bool)> on_answer) override {
    {
      // The request is recorded before the answer is given, so it is in `shown()` by the time a
      // command that waited for the answer returns. The lock ends before `on_answer` runs, because
      // the code called from there may do anything, including another dialog.
      std::lock_guard lock(mutex_);
      shown_.push_back(request);
    }
    if (answer) on_answer(*answer);
  }
  std::vector<platform::ConfirmRequest> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  void message(platform::MessageKind, std::string, std::string, std::function<void()>) override {}
  void confirm(std::string, std::string, std::function<void(bool)>) override {}
  void pick_files(platform::FileDialogOptions, std::function<void(std::vector<fs::path>)>) override {}
  void pick_folder(platform::FileDialogOptions, std::function<void(std::optional<fs::path>)>) override {}
  void save_file(platform::FileDialogOptions, std::function<void(std::optional<fs::path>)>) override {}

 private:
  mutable std::mutex mutex_;
  std::vector<platform::ConfirmRequest> shown_;
};

// The keyring's vault, refusing its stores once armed: `refuse_after`
// more stores go through, the next ones fail.
class RefusingVault final : public platform::CredentialVault {
 public:
  explicit RefusingVault(std::shared_ptr<platform::CredentialVault> inner) : inner_(std::move(inner)) {}
  // A negative value lets every store through, 0 refuses every store, and a positive value is the
  // number of stores still allowed.
  std::atomic<int> refuse_after{-1};
  boost::asio::awaitable<platform::VaultResult> store(platform::CredentialItem item,
                                                      platform::SecretBytes bytes) override {
    if (refuse_after.load() == 0) co_return std::unexpected(core::PlatformError::OperationFailed);
    // With 1, the first store passes and leaves 0, and the second is refused. The count then stays
    // at 0, so the refusals go on until a test sets another value.
    if (refuse_after.load() > 0) --refuse_after;
    co_return co_await inner_->store(item, std::move(bytes));
  }
  // Reading and removing are passed on whatever the counter says, so a test can still look at what
  // the vault holds while its stores are being refused.
  boost::asio::awaitable<std::expected<std::optional<platform::SecretBytes>, core::PlatformError>> retrieve(platform::CredentialItem item) override {
    co_return co_await inner_->retrieve(item);
  }
  boost::asio::awaitable<platform::VaultResult> remove(platform::CredentialItem item) override {
    co_return co_await inner_->remove(item);
  }

 private:
  std::shared_ptr<platform::CredentialVault> inner_;
};

// The browser on a setup page: reads the page and submits `key`.
void submit_key(const std::string& address, const std::string& key) {
  const std::uint16_t port = support::port_of(address);
  const std::string path = support::path_of(address);
  const support::LoopbackAnswer answer = support::loopback_exchange(port, support::browser_get(port, path));
  const std::string& page = answer.body;
  constexpr std::string_view kField = "name='state' value='";
  const std::size_t at = page.find(kField);
  // A page without the field ends the visit with nothing submitted. The attempt behind the page
  // then gets no key, and the test sees that in the attempt's state, not here.
  if (at == std::string::npos) return;
  // Takes exactly 43 characters after the marker. If the page ever used a state of another length,
  // this would cut it short or run into the markup that follows.
  const std::string state = page.substr(at + kField.size(), 43);
  support::loopback_exchange(port, support::with_cookie(support::browser_post(port, path, "state=" + state + "&key=" + key),
                                                        support::cookie_of(answer)));
}

class PluginCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = keyring_.start(dir_.path() / "keyring");
    // The skip returns from this function before the vault is opened, so `vault_` stays null. A
    // derived fixture that goes on after calling this SetUp must look at IsSkipped() first.
    if (!why.empty()) GTEST_SKIP() << why;
    open_vault(keyring_.address());
  }
  // The vault of the data folder on the bus at `address`.
  void open_vault(const std::string& address) {
    fs::create_directories(data_);
    // The wrapper goes around the real vault from the beginning, with its counter at -1, so a test
    // can start refusing stores later without building the service again.
    vault_ = std::make_shared<RefusingVault>(
        plugins::open_connection_vault(data_, clock_, state_.blocking_pool(), {.bus_address = address}));
  }

  // The browser fills each setup page with the key of the moment.
  void answer_pages() {
    browser_ = std::make_unique<support::ScriptedBrowser>([this](const std::string& address) {
      std::string key;
      {
        // The key is copied under the lock and submitted after the lock is released. The page
        // visit goes over sockets and can take a while, and both the test and its log callbacks
        // need the same mutex.
        std::lock_guard lock(mutex_);
        key = key_;
      }
      submit_key(address, key);
    });
  }
  // The service, its sessions routed to `tls_port` on this machine.
  void start(std::uint16_t tls_port, std::shared_ptr<const account::SessionLeases> leases = account::LocalSession::create()) {
    if (!browser_) answer_pages();
    auto database = persistence::PersistenceService::open(dir_.path() / "main.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database);
    service_ = plugins::PluginService::create({.sign_in = std::move(leases),
                                               .persistence = std::move(*database),
                                               .dialogs = [this] { return &dialogs_; },
                                               .vault = vault_,
                                               .home = dir_.path() / "home",
                                               .executor = state_.runtime().executor()});
    // The resolver, the port and the extra trust work together: the client keeps using the
    // plugin's real host name, while the connection ends at a test server whose certificate comes
    // from the test authority.
    auto made = plugins::PluginHttp::create_for_tests(
        state_.blocking_pool(), *clock_,
        {.resolver = std::make_shared<support::PublicNames>(kHosts), .tls_port = tls_port,
         .extra_trust_pem = tls_.authority_pem});
    ASSERT_TRUE(made);
    http_ = std::move(*made);
    upstream_.emplace(plugins::UpstreamContext{.http = *http_, .clock = *clock_, .rest = {.http = *http_, .clock = *clock_}});
    // The service gets plain pointers here. The browser, the client, the clock and the upstream
    // context belong to the fixture and must stay in place for as long as an attempt may use them.
    service_->install_connection_ports(
        {.http = http_.get(), .browser = browser_.get(), .clock = clock_.get(), .upstream = &*upstream_});
    // The dispatcher is built over `state_`, so the commands find the service only after it has
    // been registered there.
    state_.register_state(service_);
  }

  // `label` names the window that the call comes from. Tests pass another one than "main" to see
  // the commands turn that window away.
  shell::CommandReply reply(std::string command, std::string arguments = "{}", std::string label = "main") {
    return testing::call_command(dispatcher_, std::move(command), std::move(arguments), std::move(label));
  }
  std::string call(std::string command, std::string arguments = "{}", std::string label = "main") {
    return shown(reply(std::move(command), std::move(arguments), std::move(label)));
  }
  Json entry(PluginId plugin) {
    const auto list = reply("plugin_connections");
    EXPECT_TRUE(list) << list.error().dump();
    // Relies on the list holding a row for each plugin at the position of its index. If the list
    // is refused, the test is marked as failed and the caller gets a null value instead of a row.
    return list ? list->at(plugin.index()) : Json();
  }
  // The plugin's entry once no attempt runs for it (at most a minute).
  Json settled(PluginId plugin) {
    // The connect command answers when the attempt has begun, not when it is over, so tests have
    // to poll: 600 rounds of 100 ms. A row without a state counts as settled and fails in the
    // caller's comparison.
    for (int i = 0; i < 600; ++i) {
      Json seen = entry(plugin);
      if (seen.value("state", "") != "connecting") return seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << plugin.as_str() << " never settled";
    return entry(plugin);
  }
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_on(state_.runtime().executor(), std::move(operation));
  }
  // A record of the local account for the plugin, as a finished attempt
  // leaves it.
  void seed(PluginId plugin, bool disabled = false, std::string account = "octo@example.com") {
    // `replace` takes the revision that the caller believes is stored, so the current one is read
    // first. With no record the expectation stays empty. This lets a test seed the same plugin
    // twice.
    auto current = run(service_->store().records("local"));
    ASSERT_TRUE(current);
    std::optional<core::Uuid> expected;
    if (current->contains(plugin)) expected = current->at(plugin).revision;
    ASSERT_TRUE(run(service_->store().replace(
        "local", plugin,
        plugins::Record{.revision = core::Uuid::v4(),
                        .account = std::move(account),
                        .disabled = disabled,
                        .credential = plugins::Credential{plugins::Credential::Key{plugins::VaultSecret("ghp_seeded")}}},
        expected)));
  }
  void set_status(PluginId plugin, plugins::Status status) {
    // The lambda captures nothing and gets its values as parameters. A coroutine keeps its
    // parameters in its own frame, while captures stay in the lambda object, which may be gone
    // when the coroutine resumes.
    run([](std::shared_ptr<plugins::PluginService> service, PluginId plugin,
           plugins::Status status) -> boost::asio::awaitable<int> {
      auto held = co_await service->statuses_lock().lock();
      // "local" is the owner under which the records of the default sign-in are kept. A status
      // under another owner would not belong to the account whose list the tests read.
      service->statuses()[{"local", plugin}] = std::move(status);
      co_return 0;
    }(service_, plugin, std::move(status)));
  }
  std::optional<plugins::Record> stored(PluginId plugin, const std::string& owner = "local") {
    // A new store over the same vault reads what was really saved. Asking the service's own store
    // could show a change that exists only in its memory.
    plugins::ConnectionStore fresh(vault_);
    auto records = run(fresh.records(owner));
    EXPECT_TRUE(records);
    if (!records || !records->contains(plugin)) return std::nullopt;
    return records->at(plugin);
  }
  // Builds a full row with its four members, where an absent account or message is null. Comparing
  // against it therefore also proves that no message or account was left behind.
  static Json state_entry(PluginId plugin, std::string_view state, Json account = nullptr, Json message = nullptr) {
    return Json{{"id", plugin.as_str()}, {"state", state}, {"account", std::move(account)}, {"message", std::move(message)}};
  }

  // Declared first, gone last: what the attempts' tasks point at outlives
  // the runtime that runs them.
  vz::testing::TempDir dir_;
  vz::testing::TestKeyring keyring_;
  // Members are initialised in the order of their declaration, so this must stay below `dir_`,
  // whose path it uses. In the same way `dispatcher_` must stay below `state_`.
  fs::path data_ = dir_.path() / "data";
  std::shared_ptr<core::SystemClock> clock_ = std::make_shared<core::SystemClock>();
  support::TestAuthority tls_ = support::TestAuthority::create(kHosts);
  ScriptedConfirm dialogs_;
  std::mutex mutex_;
  std::string key_ = std::string(kGitHubToken);  // guarded by mutex_
  std::unique_ptr<support::ScriptedBrowser> browser_;
  std::unique_ptr<plugins::PluginHttp> http_;
  std::optional<plugins::UpstreamContext> upstream_;
  AppState state_;
  commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<RefusingVault> vault_;
  std::shared_ptr<plugins::PluginService> service_;
};

// The SDK's MCP server under GitHub's host name.
class SdkPluginServer : public support::ReportingServer {
 public:
  // The child receives the certificate and its key as PEM text in its environment. They come from
  // the same authority whose certificate `start` adds to the client's trust, which is why the
  // handshake succeeds.
  explicit SdkPluginServer(const support::TestAuthority& tls)
      : ReportingServer(support::ChildCommand{
            .program = VZ_NODE_PROGRAM,
            .arguments = {VZ_MCP_SERVER_SCRIPT, "--json"},
            .environment = {{"VZ_TLS_CERT", tls.certificate_pem}, {"VZ_TLS_KEY", tls.key_pem}}}) {}
};

TEST_F(PluginCommands, GitHubConnectsWithATokenAndDisconnectsOnlyOnceConfirmed) {
  SdkPluginServer server(tls_);
  // A port of 0 means that the server did not come up; without this check the test would only fail
  // later, with a connection error.
  ASSERT_NE(server.port(), 0);
  start(server.port());
  auto running = std::make_shared<plugins::gateway::Control>();
  service_->register_session(running);

  // The null answer says only that the attempt was accepted. The result, with the number of tools
  // that the server listed, shows in the plugin's row after the attempt has ended.
  EXPECT_EQ(call("plugin_connection_action", request("github", "connect")), kNull);
  EXPECT_EQ(settled(PluginId::GitHub), state_entry(PluginId::GitHub, "connected", "GitHub · 3 tools"));
  browser_->finish();
  EXPECT_TRUE(running->is_cancelled()) << "a connect ends the live gateway sessions";
  const auto record = stored(PluginId::GitHub);
  ASSERT_TRUE(record);
  EXPECT_EQ(std::get<plugins::Credential::Key>(record->credential.kind).secret, kGitHubToken);
  EXPECT_FALSE(record->disabled);

  dialogs_.answer = false;  // "Keep connected"
  // Declining and a dialog that never answers give the same refusal, and both leave the record in
  // place. Only an explicit yes may remove it.
  EXPECT_EQ(call("plugin_connection_action", request("github", "disconnect")), refused(PluginError::Cancelled));
  EXPECT_EQ(entry(PluginId::GitHub).at("state"), "connected");
  ASSERT_EQ(dialogs_.shown().size(), 1u);
  const platform::ConfirmRequest shown = dialogs_.shown()[0];
  EXPECT_EQ(shown.title, "Disconnect plugin");
  EXPECT_EQ(shown.text,
            "Disconnect GitHub from Velmora? This removes access for every agent on this account and stops active "
            "plugin sessions.");
  EXPECT_EQ(shown.confirm_label, "Disconnect");
  EXPECT_EQ(shown.cancel_label, "Keep connected");

  dialogs_.answer.reset();  // the dialog cannot be shown
  EXPECT_EQ(call("plugin_connection_action", request("github", "disconnect")), refused(PluginError::Cancelled));
  EXPECT_TRUE(stored(PluginId::GitHub));

  // The first session is already cancelled, so it could not show whether the disconnect cancels
  // anything. This needs a session of its own.
  auto later = std::make_shared<plugins::gateway::Control>();
  service_->register_session(later);
  dialogs_.answer = true;  // "Disconnect"
  EXPECT_EQ(call("plugin_connection_action", request("github", "disconnect")), kNull);
  EXPECT_EQ(entry(PluginId::GitHub), state_entry(PluginId::GitHub, "disconnected"));
  EXPECT_FALSE(stored(PluginId::GitHub));
  EXPECT_TRUE(later->is_cancelled());
}

// The list in every state is the golden reply that the Plugins screen's
// tests render (web/app/src/plugins/PluginsScreen.test.tsx).
TEST_F(PluginCommands, TheListGivesEveryPluginTheFirstStateThatApplies) {
  start(0);
  // The seeds combine records and statuses so that several states could apply to one plugin: a
  // plain record, a disabled one, records with a message, and below for Fal a message without any
  // record. No server is needed, since nothing here connects.
  seed(PluginId::GitHub, false, "GitHub · 3 tools");
  seed(PluginId::Linear);
  seed(PluginId::Stripe, true);
  seed(PluginId::Notion);
  seed(PluginId::Sentry);
  set_status(PluginId::Stripe,
             {.message = "Credential removal could not be saved. Retry Disconnect before closing Velmora.",
              .needs_sign_in = false});
  set_status(PluginId::Notion, {.message = "Connection failed. " + sentence(PluginError::AccountRejected),
                                .needs_sign_in = true});
  set_status(PluginId::Sentry, {.message = "Connection failed. Try later.", .needs_sign_in = false});
  set_status(PluginId::Fal, {.message = "Connection failed. " + sentence(PluginError::Unreachable),
                             .needs_sign_in = false});
  run([](std::shared_ptr<plugins::PluginService> service) -> boost::asio::awaitable<int> {
    auto held = co_await service->attempts_lock().lock();
    for (const PluginId plugin : {PluginId::Vercel, PluginId::Blender}) {
      // These attempts exist only as entries in the map. No task runs behind them, so they neither
      // finish nor open a page, and they stay in place while the list is read.
      service->attempts().emplace(plugins::ConnectionKey{"local", plugin},
                                  plugins::Attempt{.id = core::Uuid::v4(), .abort = {}});
    }
    // This attempt belongs to another account. It shows whether the list looks attempts up by
    // account and plugin together or by plugin alone.
    service->attempts().emplace(plugins::ConnectionKey{"someone-else", PluginId::Slack},
                                plugins::Attempt{.id = core::Uuid::v4(), .abort = {}});
    co_return 0;
  }(service_));

  std::ifstream golden(support::fixture_path("plugins/plugin_connections.json"), std::ios::binary);
  const auto rows = core::parse_json(std::string{std::istreambuf_iterator<char>(golden), {}});
  ASSERT_TRUE(rows);
  // The golden file is parsed and written out again before the comparison, so its spacing and line
  // breaks do not matter, while the order of its rows does.
  EXPECT_EQ(call("plugin_connections"), rows->dump());

  // Once the relay program is installed Unity can be connected.
  const fs::path relay = dir_.path() / "home" / ".local" / "bin" / "unity";
  fs::create_directories(relay.parent_path());
  std::ofstream(relay) << "#!/bin/sh\n";
  // The service was started before this program existed, so the changed row also shows that the
  // list looks for it at each call and does not keep an earlier finding.
  fs::permissions(relay, fs::perms::owner_all);
  EXPECT_EQ(entry(PluginId::Unity), state_entry(PluginId::Unity, "disconnected"));
}

TEST_F(PluginCommands, RefusedRequestsChangeNothing) {
  start(0);
  const std::string extra = R"({"request":{"schemaVersion":1,"id":"github","action":"connect","extra":1}})";
  // Each row names the refusal it expects, and an empty `error` expects a null answer. Cancelling
  // a plugin with no attempt is such a case: it succeeds and does nothing. The row with an array
  // shows that a request may also be given as its values in the order version, id, action.
  const struct {
    std::string command;
    std::string arguments;
    std::string label;
    std::optional<PluginError> error;
  } cases[] = {
      {"plugin_connection_action", request("github", "connect", 2), "main", PluginError::InvalidRequest},
      {"plugin_connection_action", request("github", "connect"), "secondary", PluginError::InvalidRequest},
      {"plugin_connections", "{}", "secondary", PluginError::PolicyBlocked},
      {"plugin_connection_action", request("x", "connect"), "main", PluginError::SetupUnavailable},
      {"plugin_connection_action", request("posthog", "connect"), "main", PluginError::SetupUnavailable},
      {"plugin_connection_action", request("youtube", "connect"), "main", PluginError::SetupUnavailable},
      {"plugin_connection_action", R"({"request":[1,"paddle","connect"]})", "main", PluginError::SetupUnavailable},
      {"plugin_connection_action", request("github", "cancel"), "main", std::nullopt},
  };
  for (const auto& one : cases) {
    EXPECT_EQ(call(one.command, one.arguments, one.label), one.error ? refused(*one.error) : kNull)
        << one.command << " " << one.arguments << " from " << one.label;
  }
  // Requests that do not decode never reach the plugin service.
  for (const std::string& undecodable :
       {extra, request("myspace", "connect"), request("GitHub", "connect"), request("github", "reconnect"),
        std::string(R"({"request":[1,"github"]})"), std::string(R"({"request":{"schemaVersion":1,"id":"github"}})"),
        std::string(R"({"request":{"schemaVersion":"1","id":"github","action":"connect"}})"),
        std::string(R"({"request":{"schemaVersion":65536,"id":"github","action":"connect"}})"),
        std::string(R"({"request":{"schemaVersion":1,"id":"github","action":{"connect":null}}})"),
        std::string(R"({"request":{"schemaVersion":1,"id":"github","action":"connect","action":"cancel"}})")}) {
    const auto answer = reply("plugin_connection_action", undecodable);
    ASSERT_FALSE(answer) << undecodable;
    EXPECT_TRUE(answer.error().is_object()) << undecodable << " " << answer.error().dump();
  }
  // A disconnect while another plugin dialog is up shows no second one.
  auto approval = service_->dialog_lock()->try_lock();
  ASSERT_TRUE(approval);
  dialogs_.answer = true;
  EXPECT_EQ(call("plugin_connection_action", request("github", "disconnect")), refused(PluginError::PolicyBlocked));
  EXPECT_TRUE(dialogs_.shown().empty());
  approval.reset();
  // None of the requests above may have opened a page, including those that were refused for
  // reasons other than their form.
  EXPECT_EQ(browser_->addresses().size(), 0u);
  EXPECT_EQ(entry(PluginId::GitHub), state_entry(PluginId::GitHub, "disconnected"));
}

TEST_F(PluginCommands, WithNobodySignedInBothCommandsAnswerCancelled) {
  auto leases = std::make_shared<HostedLeases>();
  // The sign-in ends before the service is created, so it never sees a signed-in user at first.
  // Further down the same service gives its list as soon as the flag is set, which shows that the
  // sign-in is read for each call.
  leases->signed_in = false;
  start(0, leases);
  dialogs_.answer = true;
  EXPECT_EQ(call("plugin_connections"), refused(PluginError::Cancelled));
  for (const char* action : {"connect", "cancel", "disconnect"}) {
    EXPECT_EQ(call("plugin_connection_action", request("github", action)), refused(PluginError::Cancelled)) << action;
  }
  EXPECT_TRUE(dialogs_.shown().empty());
  leases->signed_in = true;
  EXPECT_EQ(entry(PluginId::GitHub), state_entry(PluginId::GitHub, "disconnected"));
}

// Setup pages that nobody fills: attempts stay until cancelled or stopped.
TEST_F(PluginCommands, FourAttemptsRunAtOnceAndCancellingOneFreesItsPlugin) {
  // Set before `start`, which would otherwise install the browser that submits a key and lets the
  // attempts finish.
  browser_ = std::make_unique<support::ScriptedBrowser>([](const std::string&) {});
  start(0);
  for (const char* plugin : {"github", "stripe", "resend", "vidiq"}) {
    EXPECT_EQ(call("plugin_connection_action", request(plugin, "connect")), kNull) << plugin;
  }
  // All four places are taken at this point, yet GitHub is not refused: its running attempt is
  // found before the limit applies. Cloudflare has none, so it meets the limit and stays
  // disconnected.
  EXPECT_EQ(call("plugin_connection_action", request("github", "connect")), kNull) << "a second press starts nothing";
  EXPECT_EQ(call("plugin_connection_action", request("cloudflare", "connect")), refused(PluginError::PolicyBlocked));
  for (const PluginId plugin : {PluginId::GitHub, PluginId::Stripe, PluginId::Resend, PluginId::VidIq}) {
    EXPECT_EQ(entry(plugin).at("state"), "connecting") << plugin.as_str();
  }
  EXPECT_EQ(entry(PluginId::Cloudflare), state_entry(PluginId::Cloudflare, "disconnected"));

  EXPECT_EQ(call("plugin_connection_action", request("github", "cancel")), kNull);
  EXPECT_EQ(entry(PluginId::GitHub), state_entry(PluginId::GitHub, "disconnected"));
  // The cancelled attempt has given its place back at once. Cloudflare takes it beside Stripe,
  // Resend and vidIQ, which makes four again, so now GitHub is the one refused.
  EXPECT_EQ(call("plugin_connection_action", request("cloudflare", "connect")), kNull);
  EXPECT_EQ(call("plugin_connection_action", request("github", "connect")), refused(PluginError::PolicyBlocked));

  // Signing out stops the service: every attempt ends and records nothing.
  run(service_->stop());
  const auto list = reply("plugin_connections");
  ASSERT_TRUE(list);
  for (const Json& row : *list) EXPECT_NE(row.at("state"), "connecting") << row.dump();
  EXPECT_EQ(entry(PluginId::Stripe), state_entry(PluginId::Stripe, "disconnected"));
  // Stopping ends the attempts but does not close the service for good: the next connect is
  // accepted, with all places free again.
  EXPECT_EQ(call("plugin_connection_action", request("github", "connect")), kNull);
}

TEST_F(PluginCommands, AFailedAttemptLeavesItsSentenceAndKeepsTheSignInFlagUntilOneSucceeds) {
  SdkPluginServer server(tls_);
  ASSERT_NE(server.port(), 0);
  start(server.port());
  seed(PluginId::GitHub);
  // The revision identifies this very record. Comparing it later shows whether an attempt wrote a
  // new record, even one with the same content.
  const std::string seeded = stored(PluginId::GitHub)->revision.to_string();
  set_status(PluginId::GitHub, {.message = "Sign in again.", .needs_sign_in = true});
  {
    std::lock_guard lock(mutex_);
    key_ = "not-a-github-token";
  }
  std::vector<std::string> lines;  // guarded by mutex_
  // The callback takes `mutex_`, so the test must not hold that mutex while it calls something
  // that may log. It also refers to `lines`, which is why it is removed before the function ends.
  core::set_log_sink([&](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines.emplace_back(line);
  });
  EXPECT_EQ(call("plugin_connection_action", request("github", "connect")), kNull);
  // The failed attempt replaces the old message but leaves the flag that asks for a sign-in, so
  // the state stays "needsReauth". The account name still comes from the seeded record.
  EXPECT_EQ(settled(PluginId::GitHub), state_entry(PluginId::GitHub, "needsReauth", "octo@example.com",
                                                   "Connection failed. " + sentence(PluginError::InvalidRequest)));
  core::set_log_sink({});
  {
    std::lock_guard lock(mutex_);
    const auto failed = std::ranges::count_if(lines, [](const std::string& line) {
      return line.find("event=plugins.connection_failed plugin=github step=credential cause=invalid_request") !=
             std::string::npos;
    });
    EXPECT_EQ(failed, 1) << "one line names the plugin, the step and the cause";
  }
  EXPECT_EQ(stored(PluginId::GitHub)->revision.to_string(), seeded) << "a failed attempt changes no record";
  {
    std::lock_guard lock(mutex_);
    key_ = std::string(kGitHubToken);
  }
  EXPECT_EQ(call("plugin_connection_action", request("github", "connect")), kNull);
  // The success clears both the flag and the message, as the expected row has a null message, and
  // the new account text replaces the seeded one.
  EXPECT_EQ(settled(PluginId::GitHub), state_entry(PluginId::GitHub, "connected", "GitHub · 3 tools"));
  EXPECT_NE(stored(PluginId::GitHub)->revision.to_string(), seeded);
}

// A hosted server on this machine for GitHub and Linear whose answers a
// test scripts: GitHub's handshake and listing, and a Linear that asks for a
// sign-in and whose every metadata document is a web page.
class PluginCommandsAgainstAServer : public PluginCommands {
 protected:
  using Answer = support::FakeHostedService::Answer;
  using Initialize = std::function<Answer(const Json& id)>;

  void SetUp() override {
    PluginCommands::SetUp();
    // A skip in the base class returns only from the base function. Without this check the server
    // would be started and the service built over a vault that was never opened.
    if (IsSkipped()) return;
    server_.emplace(tls_);
    start(server_->port());
    // The two plugins are told apart by the path: Linear uses "/mcp" and GitHub "/mcp/" with a
    // slash at the end. The 401 makes Linear start a sign-in, whose metadata requests then all get
    // the web page set below.
    server_->answer("POST", "/mcp", {.status = 401, .body = ""});
    server_->answer_everything(
        {.headers = {{"content-type", "text/html"}}, .body = "<html><body>Sign in</body></html>"});
  }
  // GitHub's `initialize` answered by `initialize`, its listing with `tools` tools.
  void github(Initialize initialize, std::size_t tools) {
    server_->on("POST", "/mcp/", [initialize, tools](const support::FakeHostedService::Request& request) {
      const Json message = Json::parse(request.body);
      // In JSON-RPC a message without an id is a notification and gets no result, so it is only
      // acknowledged with 202. Any request other than `initialize` gets the tool listing, whatever
      // its method.
      if (!message.contains("id")) return Answer{.status = 202, .body = ""};
      if (message.at("method") == "initialize") return initialize(message.at("id"));
      Json listed = Json::array();
      for (std::size_t i = 0; i < tools; ++i) {
        listed.push_back({{"name", "t" + std::to_string(i)}, {"inputSchema", Json::object()}});
      }
      return Answer{.body = Json{{"jsonrpc", "2.0"}, {"id", message.at("id")}, {"result", {{"tools", listed}}}}.dump()};
    });
  }
  // `member` decides the kind of answer: "result" for a success, "error" for a refusal. The
  // request's id is copied into it, since a client matches an answer to its request by that id.
  static Initialize answering(std::string member, Json value) {
    return [member, value](const Json& id) {
      return Answer{.body = Json{{"jsonrpc", "2.0"}, {"id", id}, {member, value}}.dump()};
    };
  }
  // Sends `text` as it is, without looking at the request's id. With `declare_length` false the
  // size is not announced, so the client can find out that a body is too large only while reading
  // it.
  static Initialize body(std::string text, bool declare_length = true) {
    return [text, declare_length](const Json&) { return Answer{.body = text, .declare_length = declare_length}; };
  }
  // Connects `plugin`; the sentence after "Connection failed. " that the
  // attempt leaves, and the one log line it writes.
  std::pair<std::string, std::string> failure_of(PluginId plugin) {
    std::vector<std::string> lines;  // guarded by mutex_
    core::set_log_sink([&](std::string_view line) {
      std::lock_guard lock(mutex_);
      if (line.find("event=plugins.connection_failed") != std::string_view::npos) lines.emplace_back(line);
    });
    EXPECT_EQ(call("plugin_connection_action", request(plugin.as_str(), "connect")), kNull);
    const Json seen = settled(plugin);
    core::set_log_sink({});
    // The plugin has no record here, so a failed attempt falls back to "disconnected" and its
    // message alone tells that something went wrong.
    EXPECT_EQ(seen.at("state"), "disconnected");
    std::string sentence = seen.at("message").is_string() ? seen.at("message").get<std::string>() : "";
    if (sentence.starts_with("Connection failed. ")) sentence.erase(0, std::string_view("Connection failed. ").size());
    std::lock_guard lock(mutex_);
    EXPECT_EQ(lines.size(), 1u);
    // If no line was captured, the check above has already failed; the empty string only keeps
    // `front()` from being called on an empty list.
    return {sentence, lines.empty() ? "" : lines.front()};
  }

  // Optional because it needs `tls_` and should start only when the test is not skipped.
  std::optional<support::FakeHostedService> server_;
};

// Hostile answers: each attempt ends with a sentence that names the kind of
// answer that ended it, and one log line naming the plugin, the step, the
// failure's code and that kind.
TEST_F(PluginCommandsAgainstAServer, AFailedConnectionNamesTheKindOfAnswerThatEndedIt) {
  // A valid handshake, so that the case with 251 tools gets past `initialize` and fails at the
  // listing.
  const Json handshake{{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}};
  struct Case {
    const char* what;
    std::optional<Initialize> initialize;  // none: Linear's sign-in
    std::size_t tools;
    std::string sentence;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"an answer past the body limit", body(std::string(plugins::kPluginBodyLimit + 1, ' '), false), 1,
       "The plugin's answer was larger than Velmora accepts.", "step=session cause=invalid_response detail=too_large"},
      {"malformed JSON", body(R"({"jsonrpc":"2.0","id":1,"result":{)"), 1, "The plugin's answer could not be read.",
       "step=session cause=invalid_response detail=unreadable"},
      {"251 tools", answering("result", handshake), 251,
       "The plugin offers more than 250 tools, more than Velmora can use.",
       "step=session cause=invalid_response detail=too_many_tools"},
      {"a refused answer", answering("error", {{"code", -32600}, {"message", "no"}}), 1,
       "The plugin refused the request.", "step=session cause=unreachable detail=refused"},
      {"authorization server metadata that is not JSON", std::nullopt, 0,
       "The plugin's server did not describe a sign-in that Velmora can use.",
       "step=credential cause=setup_unavailable detail=discovery"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PluginId plugin = c.initialize ? PluginId::GitHub : PluginId::Linear;
    // Linear's case needs no script of its own, because SetUp has already arranged its answers.
    // For GitHub the handler is set again in each case, and the newest one has to be in force.
    if (c.initialize) github(*c.initialize, c.tools);
    const auto [sentence, line] = failure_of(plugin);
    EXPECT_EQ(sentence, c.sentence);
    EXPECT_NE(line.find("plugin=" + std::string(plugin.as_str()) + " " + c.line), std::string::npos) << line;
  }
  browser_->finish();
  EXPECT_FALSE(stored(PluginId::GitHub));
}

TEST_F(PluginCommands, ADisconnectWhoseSecondWriteFailsStaysPendingUntilRetried) {
  start(0);
  seed(PluginId::GitHub);
  dialogs_.answer = true;
  // The disconnect saves twice. The first store marks the record as disabled and uses up the 1;
  // the second, which would drop it, is refused. Because the mark comes first, a failure in
  // between leaves a record that is disabled and not one that still works.
  vault_->refuse_after = 1;  // the record is marked, then cannot be dropped
  EXPECT_EQ(call("plugin_connection_action", request("github", "disconnect")), refused(PluginError::VaultFailed));
  const Json pending = state_entry(PluginId::GitHub, "disconnectPending", nullptr,
                                   "Credential removal could not be saved. Retry Disconnect before closing Velmora.");
  // The record still holds its account name, but the row shows null for it while the removal is
  // pending.
  EXPECT_EQ(entry(PluginId::GitHub), pending);
  EXPECT_TRUE(stored(PluginId::GitHub)->disabled);

  vault_->refuse_after = -1;
  EXPECT_EQ(call("plugin_connection_action", request("github", "disconnect")), kNull);
  EXPECT_EQ(entry(PluginId::GitHub), state_entry(PluginId::GitHub, "disconnected"));
  EXPECT_FALSE(stored(PluginId::GitHub));
  // A plugin that was never connected disconnects too, ending live sessions.
  auto running = std::make_shared<plugins::gateway::Control>();
  service_->register_session(running);
  // There is no record for Notion, so nothing has to be removed, but the sessions are ended all
  // the same and the command reports success.
  EXPECT_EQ(call("plugin_connection_action", request("notion", "disconnect")), kNull);
  EXPECT_TRUE(running->is_cancelled());
}

// No Secret Service at all: the vault on a bus that has none and starts
// none (the session bus of this machine would start gnome-keyring on
// demand).
class PluginCommandsWithoutAStore : public PluginCommands {
 protected:
  // Does not call the base SetUp, so the test keyring never starts. Only the bus differs from the
  // other tests: everything built on the vault stays the same.
  void SetUp() override {
    const std::string why = bus_.start(dir_.path() / "bus");
    if (!why.empty()) GTEST_SKIP() << why;
    open_vault(bus_.address());
  }
  support::PrivateTestBus bus_;
};

// The list is a read: it names the credential store rather than a change
// that could not be saved, and still does once the sign-in that could only
// be kept in memory is gone (as after a restart) rather than answering
// that the operation was cancelled. One log line names the store.
TEST_F(PluginCommandsWithoutAStore, ThePluginsListSaysTheCredentialStoreIsUnavailable) {
  std::vector<std::string> lines;  // guarded by mutex_
  core::set_log_sink([&](std::string_view line) {
    std::lock_guard lock(mutex_);
    if (line.find("credential_store_unavailable") != std::string_view::npos) lines.emplace_back(line);
  });
  auto leases = std::make_shared<HostedLeases>();
  start(0, leases);
  // The failure the Plugins screen's tests show (web/app/src/plugins/PluginsScreen.test.tsx).
  std::ifstream golden(support::fixture_path("plugins/plugin_connections_without_store.json"), std::ios::binary);
  const auto failure = core::parse_json(std::string{std::istreambuf_iterator<char>(golden), {}});
  ASSERT_TRUE(failure);
  const std::string unavailable = "refused " + failure->dump();
  // Ties the golden file to the sentence in the program: if one of them changes alone, this fails,
  // and not only the tests of the screen.
  EXPECT_EQ(unavailable, refused(PluginError::StoreUnavailable));
  EXPECT_EQ(call("plugin_connections"), unavailable);
  EXPECT_EQ(call("plugin_connections"), unavailable);
  // Reading the list keeps naming the store even with nobody signed in, while a connect answers
  // that it was cancelled. The order matters: the earlier calls are made with the sign-in still
  // present, and all the calls together may write just one line.
  leases->signed_in = false;
  EXPECT_EQ(call("plugin_connections"), unavailable);
  EXPECT_EQ(call("plugin_connection_action", request("github", "connect")), refused(PluginError::Cancelled));
  core::set_log_sink({});
  std::lock_guard lock(mutex_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("event=plugins.credential_store_unavailable store=org.freedesktop.secrets"),
            std::string::npos)
      << lines[0];
}

// Linear through the SDK's authorization server started with `flags`, the
// browser following its redirect back to the loopback callback; the
// server's events of the sign-in.
class LinearCommands : public PluginCommands {
 protected:
  // Plays a whole sign-in with a server that lives only as long as this call, so its events must
  // be collected before the return. `flags` goes to the server, and `events` is the number of
  // events that the test asks for.
  std::vector<Json> connect_linear(std::vector<std::string> flags, std::size_t events) {
    support::SdkAuthorizationServer server(tls_, VZ_NODE_PROGRAM, VZ_OAUTH_SERVER_SCRIPT, std::move(flags));
    EXPECT_NE(server.port(), 0);
    const std::uint16_t port = server.port();
    // The port is captured by value because `browser_` belongs to the fixture and outlives the
    // local `server`.
    browser_ = std::make_unique<support::ScriptedBrowser>([this, port](const std::string& address) {
      const std::string redirect = support::authorization_redirect(address, port, tls_.authority_pem);
      const std::uint16_t back = support::port_of(redirect);
      support::loopback_exchange(back, support::browser_get(back, support::path_of(redirect)));
    });
    start(port);
    EXPECT_EQ(call("plugin_connection_action", request("linear", "connect")), kNull);
    EXPECT_EQ(settled(PluginId::Linear), state_entry(PluginId::Linear, "connected", "Linear · 1 tools"));
    browser_->finish();
    return server.events(events);
  }
  void expect_stored_grant() {
    const auto record = stored(PluginId::Linear);
    ASSERT_TRUE(record);
    const auto* grant = std::get_if<plugins::Credential::OAuth>(&record->credential.kind);
    ASSERT_NE(grant, nullptr);
    EXPECT_EQ(grant->grant.resource, "https://mcp.linear.app/mcp");
    EXPECT_FALSE(grant->grant.access.empty());
    // A grant that is not due needs no refresh yet. For the server started with "--expired" this
    // proves that the refreshed grant was saved, not the expired one it was given first.
    EXPECT_FALSE(plugins::oauth::due(grant->grant));
  }
};

TEST_F(LinearCommands, LinearConnectsThroughOAuthInTheBrowser) {
  const auto events = connect_linear({}, 3);
  // The exchange is the last of the three events, so a grant that is still valid is used without a
  // refresh.
  EXPECT_TRUE(events.back().contains("exchange")) << events.back().dump();
  expect_stored_grant();
}

TEST_F(LinearCommands, AGrantThatIsAlreadyExpiredIsRefreshedBeforeItsFirstUse) {
  // One event more than in a plain sign-in: after the exchange comes the refresh.
  const auto events = connect_linear({"--expired"}, 4);
  EXPECT_TRUE(events.back().contains("refresh")) << events.back().dump();
  expect_stored_grant();
}

// The sign-in changes while the setup page is open: the attempt cannot
// finish, and says so while the account it was for is still the one signed
// in; for an account that is gone it records nothing.
class PluginCommandsAcrossSignIns : public PluginCommands {
 protected:
  // The connection status GitHub's attempt for "user-7" leaves once the
  // browser, on the setup page, has seen `change` happen and submitted a key.
  std::optional<std::string> status_after(std::function<void(HostedLeases&)> change) {
    auto leases = std::make_shared<HostedLeases>();
    browser_ = std::make_unique<support::ScriptedBrowser>([leases, change](const std::string& address) {
      // The change happens after the connect took its lease and before the key is sent, so the key
      // arrives for a lease that is no longer valid. `leases` is shared with the test and uses
      // atomics, as it is changed here while the service reads it.
      change(*leases);
      submit_key(address, std::string(kGitHubToken));
    });
    start(0, leases);
    EXPECT_EQ(call("plugin_connection_action", request("github", "connect")), kNull);
    const plugins::ConnectionKey key{"user-7", PluginId::GitHub};
    // Polls the service's own maps and not the list command, because the list answers for whoever
    // is signed in now, and after a sign-out that is nobody.
    for (int i = 0; i < 600; ++i) {
      // The two optionals mean different things. An empty outer one says that the attempt is still
      // running; an empty inner one says that it has ended without leaving a message.
      auto settled = run([](std::shared_ptr<plugins::PluginService> service,
                            plugins::ConnectionKey key) -> boost::asio::awaitable<std::optional<std::optional<std::string>>> {
        auto attempts = co_await service->attempts_lock().lock();
        if (service->attempts().contains(key)) co_return std::nullopt;
        // The lock on the attempts is still held here, so no attempt for this key can enter the
        // map between the two looks.
        auto statuses = co_await service->statuses_lock().lock();
        const auto status = service->statuses().find(key);
        // The inner optional is written out on purpose. A plain `std::nullopt` would make the
        // outer one empty, and the loop would go on waiting for an attempt that has already ended.
        co_return status == service->statuses().end() ? std::optional<std::string>() : status->second.message;
      }(service_, key));
      if (settled) {
        browser_->finish();
        EXPECT_FALSE(stored(PluginId::GitHub, "user-7"));
        return *settled;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // An empty result is also what the sign-out test expects, so running out of time has to be
    // reported as a failure of its own.
    ADD_FAILURE() << "the attempt never settled";
    return std::nullopt;
  }
};

TEST_F(PluginCommandsAcrossSignIns, ATokenRefreshOnTheSetupPageEndsTheAttemptWithItsSentence) {
  // The counter goes from 1 to 2, so the attempt's lease fails its check although user-7 is still
  // signed in. That account is still there to read the message, so one is left.
  EXPECT_EQ(status_after([](HostedLeases& leases) { ++leases.generation; }),
            "Connection failed. " + sentence(PluginError::Cancelled));
}

TEST_F(PluginCommandsAcrossSignIns, ASignOutOnTheSetupPageLeavesNothingForTheAccountThatLeft) {
  EXPECT_EQ(status_after([](HostedLeases& leases) { leases.signed_in = false; }), std::nullopt);
}

}  // namespace
}  // namespace vz::app
