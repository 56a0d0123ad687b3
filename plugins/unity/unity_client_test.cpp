// The Unity client against relays in a home of the test's own: the
// reference MCP server from npm behind ~/.local/bin/unity, and a scripted
// relay (tests/fixtures/unity/scripted_relay.py) for what that server will
// not do on cue.

#include "plugins/unity/unity_client.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::plugins {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::Json;

// Each test gets its own home folder, runtime folder and two-thread runtime. The client's clock is
// a manual one, so the 90-second limit passes only when a test advances it, while the child reaper
// runs on the system clock. The context refers to the reaper, the runtime and the manual clock, so
// those members must stay declared before it.
class UnityClientTest : public ::testing::Test {
 protected:
  // ~/.local/bin/unity as a script that runs `program`.
  void install_relay(const std::string& program) {
    const fs::path script = home_ / ".local/bin/unity";
    // The script notes its folder and arguments before it runs the program, so a test can see what
    // the relay was given and whether it ran at all. `exec` replaces the shell, so the program
    // keeps the process id the client started.
    home_.write(
        ".local/bin/unity",
        "#!/bin/sh\npwd > \"$HOME/relay-folder\"\necho \"$@\" > \"$HOME/relay-arguments\"\nexec " + program + "\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  void install_scripted(const std::string& version = "2025-06-18") {
    install_relay(std::string(VZ_PYTHON_PROGRAM) + " " + VZ_SCRIPTED_RELAY + " " + version);
  }

  // Blocks the test thread until the operation ends on the runtime. The optional gives the
  // coroutine a result that can be default-constructed, which an expected of UnityClient cannot,
  // as UnityClient has no default constructor.
  template <typename T>
  T run(asio::awaitable<T> operation) {
    // The operation is a parameter rather than a capture, so it lives in the coroutine's own
    // frame.
    auto wrapped = [](asio::awaitable<T> op) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(op); };
    return std::move(*testing::start_future(runtime_.executor(), wrapped(std::move(operation))).get());
  }
  // An optional cannot hold void, so this overload returns a bool that nobody reads.
  void run(asio::awaitable<void> operation) {
    auto wrapped = [](asio::awaitable<void> op) -> asio::awaitable<bool> {
      co_await std::move(op);
      co_return true;
    };
    testing::start_future(runtime_.executor(), wrapped(std::move(operation))).get();
  }
  std::expected<UnityClient, PluginError> connect() { return run(UnityClient::connect(context_, home_.path())); }

  testing::TempDir home_;
  core::SystemClock system_clock_;
  core::ManualClock clock_;
  pty::ChildReaper reaper_{system_clock_};
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  testing::TempDir runtime_dir_;
  // The environment mixes entries that must reach the relay unchanged, a HOME that must give way
  // to the home passed to `connect`, and a private setting that must be held back.
  UnityRelayContext context_{
      .process = {.reaper = reaper_.handle()},
      .blocking = runtime_.blocking(),
      .clock = clock_,
      .environment = {{"PATH", "/usr/bin:/bin"},
                      {"LANG", "C.UTF-8"},
                      {"HOME", "/home/somebody-else"},
                      {"VELMORA_PRIVATE_SETTING", "kept-away"},
                      {"XDG_RUNTIME_DIR", runtime_dir_.path().native()},
                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}},
  };
};

TEST_F(UnityClientTest, ShakesHandsListsAndCallsTheReferenceServer) {
  install_relay(std::string(VZ_NODE_PROGRAM) + " " + VZ_EVERYTHING_SERVER + " stdio");
  auto client = connect();
  ASSERT_TRUE(client.has_value()) << code(client.error());
  // The counter holds the last id used: "initialize" took 1, and the notification after it carries
  // none.
  EXPECT_EQ(client->next_id(), 1u);

  std::vector<std::string> names;
  Json params = Json::object();
  std::size_t pages = 0;
  for (;; ++pages) {
    auto listed = run(client->rpc("tools/list", params));
    ASSERT_TRUE(listed.has_value()) << code(listed.error());
    for (const Json& tool : listed->at("tools")) names.push_back(tool.at("name").get<std::string>());
    const auto cursor = listed->find("nextCursor");
    if (cursor == listed->end() || !cursor->is_string()) break;
    params = Json{{"cursor", *cursor}};
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());

  auto echoed = run(client->call("echo", Json{{"message", "from Velmora"}}));
  ASSERT_TRUE(echoed.has_value()) << code(echoed.error());
  EXPECT_NE(echoed->at("content").at(0).at("text").get<std::string>().find("from Velmora"), std::string::npos);
  // One id for "initialize", one for the first page, one for each further page and one for the
  // call. `pages` counts only the further pages, since the break skips the increment, so a single
  // page gives 3.
  EXPECT_EQ(client->next_id(), 3u + pages);
  EXPECT_EQ(pages, 0u);  // the reference server lists every tool on one page

  EXPECT_EQ(testing::read_file(home_ / "relay-arguments"), "mcp\n");
  std::string folder = testing::read_file(home_ / "relay-folder");
  // `pwd` ends its line with a newline, which would make the path a different one.
  folder.erase(folder.find_last_not_of('\n') + 1);
  // Both sides are resolved, so a temporary folder reached through a symbolic link still compares
  // equal.
  EXPECT_EQ(fs::canonical(folder), fs::canonical(home_.path()));
  // The server's own view of the environment it was started with.
  auto printed = run(client->call("get-env", Json::object()));
  ASSERT_TRUE(printed.has_value()) << code(printed.error());
  const Json environment = Json::parse(printed->at("content").at(0).at("text").get<std::string>());
  EXPECT_EQ(environment.at("HOME"), home_.path().native());
  EXPECT_EQ(environment.at("PATH"), "/usr/bin:/bin");
  EXPECT_EQ(environment.at("XDG_RUNTIME_DIR"), runtime_dir_.path().native());
  EXPECT_EQ(environment.at("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/run/user/1000/bus");
  EXPECT_FALSE(environment.contains("VELMORA_PRIVATE_SETTING"));
  run(client->terminate());
}

TEST_F(UnityClientTest, NoProgramIsUnavailableBeforeAnythingStarts) {
  EXPECT_EQ(testing::error_of(connect()), PluginError::SetupUnavailable);
  install_scripted();
  // The file is there but may not be executed, which must give the same error as no file at all.
  fs::permissions(home_ / ".local/bin/unity", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(testing::error_of(connect()), PluginError::SetupUnavailable);
  // The script writes this file before anything else it runs after `pwd`, so its absence shows
  // that no relay started.
  EXPECT_FALSE(fs::exists(home_ / "relay-arguments"));
}

TEST_F(UnityClientTest, TheHandshakeAcceptsAnyVersionTextAndNeedsOne) {
  install_scripted("1999-99-99");
  // No list of known versions applies here, unlike the hosted handshake: a date that cannot exist
  // passes because it is text.
  EXPECT_TRUE(connect().has_value());
  install_scripted("-");
  EXPECT_EQ(testing::error_of(connect()), PluginError::InvalidResponse);
}

TEST_F(UnityClientTest, AnswersTheRelaysQuestionsAndNothingElse) {
  install_scripted();
  auto client = connect();
  ASSERT_TRUE(client.has_value()) << code(client.error());
  // The refusal must carry the relay's own id back unchanged, here a string although the client's
  // ids are numbers.
  const auto refusal = [](Json id) {
    return Json{
        {"error", {{"code", -32601}, {"message", "Client method unavailable"}}}, {"id", id}, {"jsonrpc", "2.0"}};
  };
  auto asked = run(client->call("ask", Json::object()));
  ASSERT_TRUE(asked.has_value()) << code(asked.error());
  EXPECT_EQ(asked->at("structuredContent").at("reply"), refusal("x"));
  // A late answer with an old id is no question: the first line the relay
  // reads back is the refusal of its real request.
  auto late = run(client->call("late", Json::object()));
  ASSERT_TRUE(late.has_value()) << code(late.error());
  EXPECT_EQ(late->at("structuredContent").at("reply"), refusal("probe"));
  auto logged = run(client->call("stderr", Json::object()));
  EXPECT_TRUE(logged.has_value());

  // `rpc` hands back a bare string as it is, while `call` refuses the same answer below because
  // validate_result looks at it.
  auto text = run(client->rpc("tools/call", Json{{"name", "string"}, {"arguments", Json::object()}}));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "just text");
  EXPECT_EQ(testing::error_of(run(client->call("string", Json::object()))), PluginError::InvalidResponse);
  // InvalidResponse also shows that the relay outlived the failed call before it, as a relay that
  // is gone gives Unreachable.
  EXPECT_EQ(testing::error_of(run(client->call("error", Json::object()))), PluginError::InvalidResponse);
  EXPECT_EQ(testing::error_of(run(client->call("big", Json::object()))), PluginError::InvalidResponse);
  // The padding alone fills the limit, and the ten bytes of braces, key, quotes and colon around
  // it take the line to 2,097,162.
  EXPECT_EQ(testing::error_of(run(client->send(Json{{"pad", std::string(kUnityMessageLimit, 'p')}}))),
            PluginError::InvalidRequest);
}

TEST_F(UnityClientTest, ARelayThatBreaksOffEndsTheCallTable) {
  struct Case {
    const char* tool;
    PluginError error;
  };
  // Every row needs a fresh relay, since the call it makes breaks the session for good.
  for (const Case& c : std::vector<Case>{{"plain", PluginError::InvalidResponse}, {"exit", PluginError::Unreachable}}) {
    SCOPED_TRACE(c.tool);
    install_scripted();
    auto client = connect();
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(testing::error_of(run(client->call(c.tool, Json::object()))), c.error);
    // The session stays broken: the client never restarts the relay.
    EXPECT_EQ(testing::error_of(run(client->call("stderr", Json::object()))), PluginError::Unreachable);
  }
}

TEST_F(UnityClientTest, SilencePastNinetySecondsIsUnreachable) {
  install_scripted();
  auto client = connect();
  ASSERT_TRUE(client.has_value());
  // The call is started without waiting for it, so the test can move the clock meanwhile. The
  // lambda is a named local because its coroutine reaches `client` through the captures.
  auto calling = [&]() -> asio::awaitable<std::optional<std::expected<Json, PluginError>>> {
    co_return co_await client->call("silent", Json::object());
  };
  auto future = testing::start_future(runtime_.executor(), calling());
  // The clock may move only once the client's wait is registered. Advanced earlier, it would shift
  // the start of the 90 seconds as well, and the call would not end below. The loop gives up after
  // about five seconds.
  for (int i = 0; i < 5000 && clock_.pending_waits() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(clock_.pending_waits(), 1u);
  // At 89,999 ms the call must still be waiting, and 50 ms of real time lets a wrong ending show
  // itself. One more millisecond reaches 90,000 exactly, which must end it.
  clock_.advance(kUnityAnswerTimeout - std::chrono::milliseconds(1));
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(testing::error_of(std::move(*future.get())), PluginError::Unreachable);
}

}  // namespace
}  // namespace vz::plugins
