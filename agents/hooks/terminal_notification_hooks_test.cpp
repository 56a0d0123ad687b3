/*
 * Drives the hook service from outside, the way an agent, its shell commands and the terminal host
 * would. A test registers a session through the fixture, reads the per-launch secret back from the
 * header file on disk, and posts raw HTTP to the loopback listener or hands the bytes to `handle`
 * as a relay. The effects are then read from the collecting sink, the session snapshot, the usage
 * hub and the files in the temporary folder. A session has to be prepared or readopted before its
 * calls are accepted. Replies can go out before their effects are visible, so several tests poll
 * with a time limit.
 */
#include "agents/hooks/terminal_notification_hooks.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/hooks/hook_call.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/async/set_once.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/inherited_sockets.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using domain::AgentEngine;
using domain::AgentRunEvent;

// Keeps the run events for the test to look at. The service calls `ingest` on the runtime's worker
// threads while the test thread reads, so both sides take the mutex.
class CollectingSink final : public AgentRunEventSink {
 public:
  asio::awaitable<bool> ingest(AgentRunEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    // True means the event was taken. The lock is never held across a suspension, because this
    // coroutine awaits nothing.
    co_return true;
  }
  std::vector<AgentRunEvent> events() const {
    // Returns a copy, so the caller can index and compare it while later events still arrive.
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<AgentRunEvent> events_;
};

// A connection to `port` on the loopback address; -1 when refused.
int connect_loopback(std::uint16_t port) {
  // SOCK_CLOEXEC keeps the test's own end out of the child processes some tests start. A child
  // holding a copy would keep the connection open after the test closed its descriptor.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  // The descriptor is closed before returning, so a refused attempt leaves nothing for the caller
  // to release.
  return -1;
}

// One HTTP exchange as an agent's client would make it: the request in the
// given pieces, then everything the listener answers until it closes.
std::string exchange(std::uint16_t port, const std::vector<std::string>& pieces) {
  // A failed connection is recorded but does not end the function, since the fatal assertions of
  // GoogleTest need a void return type. The sends below then fail on -1 and the answer stays
  // empty.
  const int fd = connect_loopback(port);
  EXPECT_GE(fd, 0);
  // One send per piece, so a request can reach the listener in several parts. MSG_NOSIGNAL turns a
  // connection the peer has closed into a failed send instead of a SIGPIPE that would end the test
  // program.
  for (const auto& piece : pieces)
    EXPECT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
  std::string answer;
  char buffer[4096];
  // Relies on the service closing the connection after each reply: `recv` returns 0 then and ends
  // the loop. An error (-1) ends it too, so an empty result does not tell an orderly close from a
  // reset.
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return answer;
}

// Adds no headers of its own, not even Content-Length, so a case can leave one out, repeat it or
// state a false value. The blank line after the headers is written even when the list is empty.
std::string request(const std::string& path, const std::string& body, const std::vector<std::string>& headers) {
  std::string text = "POST " + path + " HTTP/1.1\r\n";
  for (const auto& header : headers) text += header + "\r\n";
  return text + "\r\n" + body;
}

// Takes the 64 characters after the first ": " of the header file, which leaves out the header's
// name and whatever follows the secret. Read it again after another preparation, because the file
// then holds a new secret.
std::string read_secret(const fs::path& header_file) {
  std::string line = testing::read_file(header_file);
  return line.substr(line.find(": ") + 2, 64);
}

// Gives each test its own folder, runtime, usage hub and hook service. The listener is not started
// here; the first call that needs `port()` starts it.
class HookServiceTest : public ::testing::Test {
 protected:
  HookServiceTest() {
    fs::create_directories(dir_ / "claude");
    fs::create_directories(dir_ / "codex");
    // The Claude folder is given to the usage hub, while the hook service's context has a field
    // for the Codex home and none for Claude. Both use the same runtime, so their work can run in
    // parallel on its two workers.
    usage_ = meter::UsageMeterHub::create({.executor = runtime_.executor(),
                                           .clock = meter_clock_,
                                           .blocking = runtime_.blocking(),
                                           .persistence = std::nullopt,
                                           .claude_home = dir_ / "claude",
                                           .codex_home = dir_ / "codex",
                                           .codex_pull = {},
                                           .claude_accounts = nullptr,
                                           .display = nullptr});
    // The 300 ms deadline keeps the test of an unfinished request short. Tests that need idle
    // connections to stay open use `patient_hooks` instead.
    hooks_ = TerminalNotificationHooks::create(HookServiceContext{.executor = runtime_.executor(),
                                                                  .clock = clock_,
                                                                  .blocking = runtime_.blocking(),
                                                                  .hooks_folder = dir_ / "agent-terminal-hooks",
                                                                  .default_codex_home = dir_ / "codex",
                                                                  .usage = usage_,
                                                                  .request_deadline = std::chrono::milliseconds(300)});
    hooks_->set_event_sink(sink_);
  }
  // Stops the listener and cancels the connection tasks while the sink, clock and runtime they use
  // still exist; members are destroyed only after this body has run.
  ~HookServiceTest() override { hooks_->shutdown(); }

  // A second listener whose connections wait a minute for their request.
  std::shared_ptr<TerminalNotificationHooks> patient_hooks() {
    // Has its own hooks folder, so its files do not mix with those of `hooks_`, and no event sink.
    // The fixture's destructor does not know this instance, so the test that asks for it shuts it
    // down.
    return TerminalNotificationHooks::create(HookServiceContext{.executor = runtime_.executor(),
                                                                .clock = clock_,
                                                                .blocking = runtime_.blocking(),
                                                                .hooks_folder = dir_ / "patient-hooks",
                                                                .default_codex_home = dir_ / "codex",
                                                                .usage = usage_,
                                                                .request_deadline = std::chrono::seconds(60)});
  }

  template <typename T>
  T run(asio::awaitable<T> operation) {
    // Blocks the test thread until the operation has its result. Arguments passed to the coroutine
    // by reference therefore stay valid while it runs.
    return testing::run_to_completion(io_, std::move(operation));
  }

  // Registers the session under a new random pane on each call, also when the session id is the
  // same. A failure is recorded and gives an empty result, so tests that expect a failure call
  // `prepare_provider` themselves.
  PreparedHooks prepare(core::Uuid session, AgentEngine engine, std::optional<std::uint16_t> relay = std::nullopt) {
    HookPreparation preparation;
    preparation.session = session;
    preparation.pane = core::Uuid::v4();
    // Kept so that a test can check which pane an event names as its target. Only the latest
    // preparation's pane is remembered.
    last_pane_ = preparation.pane;
    preparation.engine = engine;
    preparation.relay_port = relay;
    // The temporary folder is also the project folder, so a `.claude/settings.json` directly under
    // it counts as the project's own settings.
    preparation.launch_folder = dir_.path();
    auto prepared = run(hooks_->prepare_provider(preparation));
    EXPECT_TRUE(prepared.has_value());
    return prepared ? *prepared : PreparedHooks{};
  }
  fs::path header_of(core::Uuid session) {
    // Must match the name the service gives the file: the session id followed by `.hook-header`,
    // inside the configured hooks folder.
    return dir_ / "agent-terminal-hooks" / (session.to_string() + ".hook-header");
  }
  std::uint16_t port() { return *run(hooks_->listener_port()); }

  // The headers of a call the listener accepts, provided that the secret belongs to the session in
  // the path and `length` is the exact size of the body. The Host names the port of `hooks_`, so
  // the list does not fit another service instance.
  std::vector<std::string> good_headers(const std::string& secret, std::size_t length) {
    return {"Host: 127.0.0.1:" + std::to_string(port()), "Content-Type: application/json",
            "Content-Length: " + std::to_string(length), "X-Velmora-Hook: " + secret};
  }

  // The order of these members matters. Destruction runs backwards, so the service and the hub go
  // before the runtime that executes their work, before `clock_`, which the service holds by
  // reference, and before the folder with their files.
  testing::TempDir dir_;
  asio::io_context io_;
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  core::SystemClock clock_;
  std::shared_ptr<const core::Clock> meter_clock_ = std::make_shared<core::SystemClock>();
  std::shared_ptr<meter::UsageMeterHub> usage_;
  std::shared_ptr<CollectingSink> sink_ = std::make_shared<CollectingSink>();
  std::shared_ptr<TerminalNotificationHooks> hooks_;
  core::Uuid last_pane_;
};

// Starts from one well-formed request and changes one thing per case, so a refusal can be put down
// to that change. The cases share one session, which also shows that refused calls do not use up
// the secret or end the registration.
TEST_F(HookServiceTest, RawRequestsTable) {
  const auto session = core::Uuid::v4();
  prepare(session, AgentEngine::ClaudeCode);
  const std::string secret = read_secret(header_of(session));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port());
  const std::string path = "/t/" + session.to_string();
  const std::string body = R"({"hook_event_name":"SessionStart"})";
  const std::string length = "Content-Length: " + std::to_string(body.size());
  const std::string type = "Content-Type: application/json";
  const std::string auth = "X-Velmora-Hook: " + secret;
  std::string wrong_byte = secret;
  // Changes one character while keeping the length, and picks a letter that differs from the
  // present one. If the character is 'a' it becomes 'b'; anything else becomes 'a'.
  wrong_byte[10] = wrong_byte[10] == 'a' ? 'b' : 'a';
  const std::string accepted(kHookAccepted);
  const std::string refused(kHookNotFound);
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::string answer;
  };
  // The accepted cases mark how far the parser bends: header names in any case, spaces around the
  // secret, a plus sign before the length, a charset after the type and a request split inside its
  // body. A body that is not JSON is accepted as well, so a 202 says that the call was
  // authenticated and well framed, not that its payload was understood.
  const std::vector<Case> cases = {
      {"well formed", {request(path, body, {host, type, length, auth})}, accepted},
      {"header names in any case, JSON type with a charset",
       {request(path, body,
                {"hOsT: 127.0.0.1:" + std::to_string(port()), "content-type: Application/JSON; charset=utf-8",
                 "content-length: +" + std::to_string(body.size()), "x-velmora-hook:  " + secret + " "})},
       accepted},
      {"Host names localhost",
       {request(path, body, {"Host: localhost:" + std::to_string(port()), type, length, auth})},
       refused},
      {"Host names another port", {request(path, body, {"Host: 127.0.0.1:1", type, length, auth})}, refused},
      {"no Host", {request(path, body, {type, length, auth})}, refused},
      {"plain text", {request(path, body, {host, "Content-Type: text/plain", length, auth})}, refused},
      {"no Content-Type", {request(path, body, {host, length, auth})}, refused},
      {"two lengths", {request(path, body, {host, type, length, length, auth})}, refused},
      {"no length", {request(path, body, {host, type, auth})}, refused},
      {"chunked", {request(path, body, {host, type, length, "Transfer-Encoding: chunked", auth})}, refused},
      {"bytes after the body", {request(path, body + "x", {host, type, length, auth})}, refused},
      {"split over packets",
       {"POST " + path + " HTTP/1.1\r\n" + host + "\r\n", type + "\r\n" + length + "\r\n",
        auth + "\r\n\r\n" + body.substr(0, 5), body.substr(5)},
       accepted},
      {"secret one short", {request(path, body, {host, type, length, "X-Velmora-Hook: " + secret.substr(1)})}, refused},
      {"secret one byte off", {request(path, body, {host, type, length, "X-Velmora-Hook: " + wrong_byte})}, refused},
      {"no secret", {request(path, body, {host, type, length})}, refused},
      {"two secrets", {request(path, body, {host, type, length, auth, auth})}, refused},
      {"unknown session", {request("/t/" + core::Uuid::v4().to_string(), body, {host, type, length, auth})}, refused},
      {"another path", {request("/x/" + session.to_string(), body, {host, type, length, auth})}, refused},
      {"a GET",
       {"GET " + path + " HTTP/1.1\r\n" + host + "\r\n" + type + "\r\n" + length + "\r\n" + auth + "\r\n\r\n" + body},
       refused},
      {"a body that is not JSON", {request(path, "{not json", {host, type, "Content-Length: 9", auth})}, accepted},
      {"65,537 bytes in all",
       {request(path, std::string(65'537 - request(path, "", {host, type, "Content-Length: 65392", auth}).size(), ' '),
                {host, type, "Content-Length: 65392", auth})},
       refused},
      {"incomplete: no answer at the deadline", {"POST " + path + " HTTP/1.1\r\n" + host + "\r\n"}, ""},
  };
  for (const Case& c : cases) {
    // An empty expected answer marks the unfinished request. It is read here by hand because
    // `exchange` would also return an empty string after an error, while this case needs `recv` to
    // return exactly 0, an orderly close without a reply.
    if (c.answer.empty()) {
      // The client keeps the connection open and sends nothing more.
      const int fd = connect_loopback(port());
      ASSERT_GE(fd, 0);
      ::send(fd, c.pieces[0].data(), c.pieces[0].size(), MSG_NOSIGNAL);
      char buffer[16];
      EXPECT_EQ(::recv(fd, buffer, sizeof buffer, 0), 0) << c.what;
      ::close(fd);
      continue;
    }
    EXPECT_EQ(exchange(port(), c.pieces), c.answer) << c.what;
  }
  EXPECT_TRUE(sink_->events().empty());  // SessionStart and the refused ones give no event
}

// The caller's account counts besides the secret: the same bytes are sent first from another
// account, then from the test's own.
TEST_F(HookServiceTest, AnotherLocalUsersCallWithTheRightSecretIsClosedUnanswered) {
  const auto session = core::Uuid::v4();
  prepare(session, AgentEngine::ClaudeCode);
  const std::string body = R"({"hook_event_name":"SessionStart"})";
  const std::string call =
      request("/t/" + session.to_string(), body, good_headers(read_secret(header_of(session)), body.size()));
  const auto other = testing::exchange_as_unprivileged(port(), call);
  // Without root the test ends here as skipped, so the expectations below are not checked in such
  // a run.
  if (!other) GTEST_SKIP() << "another account can be taken only as root";
  // The connection ends without even the 404 that other refusals get.
  EXPECT_TRUE(other->closed);
  EXPECT_EQ(other->answer, "");
  // The identical call from the test's own account is accepted, which proves that the silence
  // above was not caused by a wrong secret or a malformed request.
  EXPECT_EQ(exchange(port(), {call}), std::string(kHookAccepted));
}

// Idle connections cannot make the listener hold descriptors without bound:
// past the table's size a connection is closed at once, while those within
// it wait out their request deadline.
TEST_F(HookServiceTest, ConnectionsPastTheTableAreClosedAtOnce) {
  // The long deadline is what makes the count meaningful. Reading 64 held connections at 50 ms
  // each takes about 3.2 seconds; with the fixture's 300 ms they would start to time out after
  // about six reads and be counted as closed.
  auto patient = patient_hooks();
  const std::uint16_t at = *run(patient->listener_port());
  constexpr std::size_t kOpened = 96;
  std::vector<int> idle;
  for (std::size_t i = 0; i < kOpened; ++i) {
    const int fd = connect_loopback(at);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // The held ones come first and time out their short read; by then every
  // one past them has been closed.
  std::size_t closed = 0;
  // Reads in the order of connecting, which is what gives the later connections time to be closed.
  for (const int fd : idle) {
    const timeval wait{.tv_sec = 0, .tv_usec = 50'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte = 0;
    // Adds 1 for an orderly close, where `recv` returns 0. A connection that is still held runs
    // into the receive timeout, returns -1 and adds nothing.
    closed += ::recv(fd, &byte, 1, 0) == 0;
  }
  // 96 opened less the 64 places in the table leaves 32 closed. A change of the table's size has
  // to be followed here.
  EXPECT_EQ(closed, kOpened - 64);
  for (const int fd : idle) ::close(fd);
  patient->shutdown();
}

// A program the desktop starts while the listener serves (the browser
// pane's web process among them) holds neither the listener nor a
// connection it accepted, so it cannot take the agents' hook calls.
TEST_F(HookServiceTest, AChildStartedMeanwhileHoldsNeitherTheListenerNorAConnection) {
  // The caller below sends nothing, so it needs the long deadline: otherwise its connection could
  // be closed before the sockets are inspected.
  auto patient = patient_hooks();
  const std::uint16_t at = *run(patient->listener_port());
  // Checked once for the listener alone, before any connection exists, and again below with an
  // accepted one. The two sockets are created at different moments, so each needs its own
  // close-on-exec setting.
  EXPECT_THAT(testing::inherited_among(testing::tcp_sockets_on_port(at)), ::testing::IsEmpty());
  const core::UniqueFd caller(connect_loopback(at));
  ASSERT_TRUE(caller.valid());
  // A finished `connect` does not mean that the service has accepted yet, so this waits until two
  // sockets are there. Without it the check could pass having seen the listener alone.
  const testing::SocketInodes served = testing::tcp_sockets_once_accepted(at, 2);
  ASSERT_EQ(served.size(), 2u) << "the listener and the connection it accepted";
  EXPECT_THAT(testing::inherited_among(served), ::testing::IsEmpty());
  patient->shutdown();
}

// Follows one turn from prompt to interrupt. The prompt starts the turn and gives it its title
// without an event; a permission request that names a sub-agent is accepted but changes nothing
// the user would be told.
TEST_F(HookServiceTest, TurnHooksBecomeRunEventsAndTurnState) {
  const auto session = core::Uuid::v4();
  prepare(session, AgentEngine::ClaudeCode);
  const std::string secret = read_secret(header_of(session));
  const std::string path = "/t/" + session.to_string();
  auto post = [&](const std::string& body) {
    return exchange(port(), {request(path, body, good_headers(secret, body.size()))});
  };
  EXPECT_EQ(post(R"({"hook_event_name":"UserPromptSubmit","prompt":"Fix the login bug"})"), kHookAccepted);
  EXPECT_EQ(post(R"({"hook_event_name":"PermissionRequest","agent_id":"sub-agent"})"), kHookAccepted);
  EXPECT_TRUE(sink_->events().empty());
  EXPECT_EQ(post(R"({"hook_event_name":"PermissionRequest"})"), kHookAccepted);
  auto snapshot = run(hooks_->snapshot(session));
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->waiting_for_input);
  EXPECT_EQ(snapshot->work_title, "Fix the login bug");
  EXPECT_TRUE(snapshot->turn_started_at_unix_ms.has_value());

  // Resolving the input gives InputAnswered and the interrupt then gives Settled with the outcome
  // Cancelled. The order matters, since the expectations below read the events by index.
  run(hooks_->input_resolved(session));
  run(hooks_->interrupted(session));
  const auto events = sink_->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<AgentRunEvent::NeedsInput>(events[0].kind));
  EXPECT_TRUE(std::holds_alternative<AgentRunEvent::InputAnswered>(events[1].kind));
  EXPECT_EQ(std::get<AgentRunEvent::Settled>(events[2].kind).outcome, domain::AgentRunOutcome::Cancelled);
  // The request for input and the end of the turn carry the same run id, which is what lets a
  // receiver tie them together.
  EXPECT_EQ(events[0].run_id, events[2].run_id);
  EXPECT_EQ(events[0].agent_name, "Claude Code");
  EXPECT_EQ(events[0].target, (domain::NotificationTarget{domain::AgentRunSource::CodeTerminal, last_pane_}));
}

// Runs `command` under sh with `payload` on its standard input, as an agent
// runs its hook commands. While curl waits for the end of its input, its
// command line is read from /proc: the secret is not there.
std::string run_as_agent(const std::string& command, const std::string& payload, const std::string& secret,
                         std::string* curl_command_line = nullptr) {
  vz::testing::ChildProcess shell(vz::testing::ChildCommand{.program = "/bin/sh", .arguments = {"-c", command}});
  EXPECT_TRUE(shell.started());
  // The payload is held back until this check is done. curl reads its input to the end before it
  // sends, so it stays alive and visible in /proc for as long as nothing has been written and
  // closed.
  if (curl_command_line != nullptr) {
    // curl is the shell's child, reading its standard input.
    for (int tries = 0; curl_command_line->empty() && tries < 100'000; ++tries) {
      // Looks for the process by parent instead of by name alone, so another curl running on the
      // machine is not taken for this one.
      for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string stat = testing::read_file(entry.path() / "stat");
        // The process name in `stat` stands in parentheses and may itself contain spaces or a
        // parenthesis, so the last one is searched for. In `4711 (curl) S 4700 ...` the text from
        // two characters after it is `S 4700 ...`, which gives the state S and the parent 4700.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int parent = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &parent) != 2 || parent != shell.pid()) continue;
        // The arguments in `cmdline` are separated by zero bytes. Until the child has executed
        // curl it still shows the shell's command line, which the prefix test passes over so that
        // a later try can find curl.
        std::string line = testing::read_file(entry.path() / "cmdline");
        if (line.starts_with("curl")) *curl_command_line = line;
      }
    }
    // Also holds when curl was never found, because the string is empty then. The calling test
    // closes that gap by requiring the header file's path in the same command line.
    EXPECT_EQ(curl_command_line->find(secret), std::string::npos);
  }
  EXPECT_TRUE(shell.write(payload));
  // Gives curl the end of input it waits for; without it the read below would never finish.
  shell.close_input();
  // Read to the end before waiting. A child that fills its output pipe while nobody reads would
  // block and never exit.
  std::string printed = shell.read_to_end();
  shell.wait();
  return printed;
}

TEST_F(HookServiceTest, CurlSendsTheHooksWithoutTheSecretOnItsCommandLine) {
  const auto session = core::Uuid::v4();
  const PreparedHooks prepared = prepare(session, AgentEngine::ClaudeCode);
  ASSERT_TRUE(prepared.settings_file);
  // The agent is pointed to the settings file by an argument, so the user's own settings file
  // needs no change.
  EXPECT_EQ(prepared.arguments, (std::vector<std::string>{"--settings", prepared.settings_file->native()}));
  const std::string secret = read_secret(header_of(session));
  const std::string settings = testing::read_file(*prepared.settings_file);
  // The settings file holds the commands but not the secret itself; the commands refer to the
  // header file that has it.
  EXPECT_EQ(settings.find(secret), std::string::npos);
  auto document = core::parse_json(settings);
  ASSERT_TRUE(document);
  // Claude Code's settings list matchers per event, and each matcher has its own list of hooks.
  // The first command of the first matcher is the one the service wrote.
  const std::string command = (*document)["hooks"]["PermissionRequest"][0]["hooks"][0]["command"].get<std::string>();

  std::string command_line;
  run_as_agent(command, R"({"hook_event_name":"PermissionRequest"})", secret, &command_line);
  // Shows that curl was really caught, and that it is given the name of the header file in place
  // of the secret.
  EXPECT_NE(command_line.find(header_of(session).native()), std::string::npos);
  // The request went out after the check: the agent's hook arrived. The
  // service answers curl before it hands the event on, so it may come a
  // moment after curl has ended.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sink_->events().empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto events = sink_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<AgentRunEvent::NeedsInput>(events[0].kind));
}

TEST_F(HookServiceTest, StatusLinesChainTheUsersOwnAndFeedTheUsageReading) {
  // Written before the preparation, which reads the user's status line and builds the chained
  // command from it. The temporary stream closes at the end of the statement, so the file is
  // complete by then.
  std::ofstream(dir_ / "claude" / "settings.json")
      << R"({"statusLine":{"type":"command","command":"cat; echo ' <- mine'","padding":2}})";
  const auto session = core::Uuid::v4();
  // From here on the chain runs as the agent would run it: its command posts the status to the
  // service and the user's command gets the same JSON on its input.
  const PreparedHooks prepared = prepare(session, AgentEngine::ClaudeCode);
  auto document = core::parse_json(testing::read_file(*prepared.settings_file));
  ASSERT_TRUE(document);
  const auto& line = (*document)["statusLine"];
  EXPECT_EQ(line["padding"], 2);
  const std::string status = R"({"rate_limits":{"five_hour":{"used_percentage":140,"resets_at":1700000000}}})";
  const std::string printed = run_as_agent(line["command"].get<std::string>(), status, read_secret(header_of(session)));
  // `cat` repeats the status, which has no line end, and `echo` adds its text and one. The exact
  // match shows that the service's own reply does not leak into what the user sees.
  EXPECT_EQ(printed, status + " <- mine\n");
  auto snapshot = run(hooks_->snapshot(session));
  ASSERT_TRUE(snapshot && snapshot->usage);
  ASSERT_TRUE(snapshot->usage->reading);
  // The posted 140 percent is capped to 100 in the reading.
  EXPECT_EQ(snapshot->usage->reading->limits.windows.at(0).used_percent, 100.0);

  // A project with its own status line keeps it: no status line of ours.
  std::filesystem::create_directories(dir_ / ".claude");
  // The user's status line from above is still configured, so this shows that the project's one
  // takes precedence over it. `prepare` gives the temporary folder as launch folder, which is why
  // the file is found here.
  std::ofstream(dir_ / ".claude" / "settings.json") << R"({"statusLine":{"type":"command","command":"x"}})";
  const auto other = core::Uuid::v4();
  auto plain = core::parse_json(testing::read_file(*prepare(other, AgentEngine::ClaudeCode).settings_file));
  EXPECT_FALSE(plain->contains("statusLine"));
}

TEST_F(HookServiceTest, AnUnusableUserStatusLineFallsBackToOursWithTheUsersPadding) {
  struct Case {
    std::string name;
    std::string command;
  };
  // Each command is just past a limit: one has nothing left after trimming, the other is a single
  // byte over 8,192. Both settings also carry a padding, which is kept although the command is
  // dropped.
  const std::vector<Case> cases = {
      {"blank after trimming", " \t "},
      {"longer than 8,192 bytes", std::string(8193, 'x')},
  };
  for (const Case& c : cases) {
    std::ofstream(dir_ / "claude" / "settings.json")
        << core::Json{{"statusLine", {{"type", "command"}, {"command", c.command}, {"padding", 3}}}}.dump();
    const auto session = core::Uuid::v4();
    const PreparedHooks prepared = prepare(session, AgentEngine::ClaudeCode);
    ASSERT_TRUE(prepared.settings_file) << c.name;
    auto document = core::parse_json(testing::read_file(*prepared.settings_file));
    ASSERT_TRUE(document) << c.name;
    const auto& line = (*document)["statusLine"];
    ASSERT_TRUE(line.contains("padding")) << c.name;
    EXPECT_EQ(line["padding"], 3) << c.name;
    // Searching for the first 64 characters is enough to find a shortened copy of the long command
    // too. The blank command has three characters and is searched for whole.
    EXPECT_EQ(line["command"].get<std::string>().find(c.command.substr(0, 64)), std::string::npos)
        << c.name << ": the user's command is not run";
  }
  // No status line of the user's: ours, without padding.
  std::ofstream(dir_ / "claude" / "settings.json") << "{}";
  auto plain = core::parse_json(testing::read_file(*prepare(core::Uuid::v4(), AgentEngine::ClaudeCode).settings_file));
  ASSERT_TRUE(plain);
  EXPECT_TRUE((*plain)["statusLine"].contains("command"));
  EXPECT_FALSE((*plain)["statusLine"].contains("padding"));
}

TEST_F(HookServiceTest, UsageCallsAreOnlyForRegisteredClaudePanes) {
  const auto claude = core::Uuid::v4();
  const auto codex = core::Uuid::v4();
  prepare(claude, AgentEngine::ClaudeCode);
  const PreparedHooks codex_hooks = prepare(codex, AgentEngine::Codex);
  // Codex takes its hooks through arguments and gets no settings file.
  EXPECT_FALSE(codex_hooks.settings_file);
  ASSERT_EQ(codex_hooks.arguments.size(), 2u);
  // Arguments can be read in the process list, so the override must not contain the secret.
  EXPECT_EQ(codex_hooks.arguments[1].find(read_secret(header_of(codex))), std::string::npos);
  const std::string body = "{}";
  // Both sessions send their own correct secret, so the engine alone decides: the Claude pane is
  // accepted and the Codex pane gets the same 404 as an unknown session.
  for (const auto& [id, answer] :
       {std::pair{claude, std::string(kHookAccepted)}, std::pair{codex, std::string(kHookNotFound)}}) {
    const std::string secret = read_secret(header_of(id));
    EXPECT_EQ(exchange(port(), {request("/u/" + id.to_string(), body, good_headers(secret, body.size()))}), answer);
  }
  // Dropping one character leaves 63. The usage path checks the secret just as the turn path does.
  const std::string short_secret = read_secret(header_of(claude)).substr(1);
  EXPECT_EQ(exchange(port(), {request("/u/" + claude.to_string(), body, good_headers(short_secret, body.size()))}),
            kHookNotFound);
}

// Plays the terminal host: passes raw request bytes and the host's hook port to `handle`, then
// reads the reply that was set. An unset reply comes back as an empty string, which matches
// neither the accepted nor the refused answer and so fails the comparison.
asio::awaitable<std::string> relay(TerminalNotificationHooks& hooks, std::string bytes, std::uint16_t port) {
  auto reply = std::make_shared<core::SetOnce<core::Bytes>>();
  core::Bytes raw = core::to_bytes(bytes);
  co_await hooks.handle(std::move(raw), port, reply);
  auto answer = reply->get();
  co_return answer ? core::to_string(*answer) : std::string();
}

TEST_F(HookServiceTest, RelayOnlySessionsAnswerOnlyThroughTheHost) {
  const auto session = core::Uuid::v4();
  prepare(session, AgentEngine::ClaudeCode, std::uint16_t{45'000});
  // Has to follow the preparation, since it marks a session that is already registered.
  hooks_->set_relay_only(session, true);
  const std::string secret = read_secret(header_of(session));
  const std::string body = R"({"hook_event_name":"Stop"})";
  const std::string path = "/t/" + session.to_string();
  // Even the right secret is refused on the loopback listener once the session is relay-only.
  EXPECT_EQ(exchange(port(), {request(path, body, good_headers(secret, body.size()))}), kHookNotFound);
  // Carries no secret header: for a relay-only session the terminal host has checked it before
  // passing the call on.
  const std::string relayed = request(
      path, body,
      {"Host: 127.0.0.1:45000", "Content-Type: application/json", "Content-Length: " + std::to_string(body.size())});
  EXPECT_EQ(run(relay(*hooks_, relayed, 45'000)), kHookAccepted);
  // The Host header still names 45000 while the relay reports 45001, and the mismatch is refused.
  EXPECT_EQ(run(relay(*hooks_, relayed, 45'001)), kHookNotFound);
  EXPECT_EQ(run(relay(*hooks_, relayed + "x", 45'000)), kHookNotFound);
  // The one event is from the accepted relay. The direct call, the wrong port and the extra byte
  // have left no trace.
  ASSERT_EQ(sink_->events().size(), 1u);
}

TEST_F(HookServiceTest, EveryAcceptedTurnHookTellsTheChangeListenerItsSession) {
  std::mutex mutex;
  std::vector<core::Uuid> told;
  hooks_->set_change_listener([&](core::Uuid session) {
    std::lock_guard lock(mutex);
    told.push_back(session);
  });
  // The reply goes out before the listener hears.
  auto told_count = [&](std::size_t want) {
    // Waits up to 5 seconds, 500 tries of 10 ms. It returns the real count instead of stopping at
    // `want`, so a surplus call makes the comparison fail.
    for (int tries = 0; tries < 500; ++tries) {
      {
        // The inner block releases the lock before the sleep; otherwise the listener could hardly
        // get in to record its call.
        std::lock_guard lock(mutex);
        if (told.size() >= want) return told.size();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mutex);
    return told.size();
  };
  const auto session = core::Uuid::v4();
  prepare(session, AgentEngine::ClaudeCode, std::uint16_t{45'000});
  const std::string secret = read_secret(header_of(session));
  const std::string path = "/t/" + session.to_string();
  const std::string body = R"({"hook_event_name":"Notification","notification_type":"permission_prompt"})";
  // A refused call goes first, so that a wrong notification for it would show up in the counts
  // that follow.
  EXPECT_EQ(exchange(port(), {request(path, body, good_headers("wrong", body.size()))}), kHookNotFound);
  EXPECT_EQ(exchange(port(), {request(path, body, good_headers(secret, body.size()))}), kHookAccepted);
  EXPECT_EQ(told_count(1), 1u);
  EXPECT_TRUE(run(hooks_->snapshot(session))->waiting_for_input);

  // The second half repeats the check over the relay, because the listener has to hear of calls
  // from either way in.
  hooks_->set_relay_only(session, true);
  const std::string relayed = request(
      path, body,
      {"Host: 127.0.0.1:45000", "Content-Type: application/json", "Content-Length: " + std::to_string(body.size())});
  EXPECT_EQ(run(relay(*hooks_, relayed, 45'001)), kHookNotFound);
  EXPECT_EQ(run(relay(*hooks_, relayed, 45'000)), kHookAccepted);
  EXPECT_EQ(told_count(2), 2u);
  // Leaves time for a notification that should not come. Without the pause a late one could arrive
  // after the comparison and go unseen.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(mutex);
  EXPECT_EQ(told, (std::vector<core::Uuid>{session, session})) << "refused calls tell nothing";
}

TEST_F(HookServiceTest, CodexHooksOfOtherFoldersAreIgnored) {
  const auto session = core::Uuid::v4();
  prepare(session, AgentEngine::Codex);
  const auto ours = core::Uuid::v4();
  // Installed after the preparation and before the first call. No Codex account was given, so the
  // root the check receives is the default Codex home.
  hooks_->set_codex_root_check(
      [&](const fs::path& root, core::Uuid conversation) { return root == dir_ / "codex" && conversation == ours; });
  const std::string secret = read_secret(header_of(session));
  auto post = [&](const core::Uuid& conversation) {
    const std::string body =
        R"({"hook_event_name":"PermissionRequest","session_id":")" + conversation.to_string() + "\"}";
    return exchange(port(), {request("/t/" + session.to_string(), body, good_headers(secret, body.size()))});
  };
  // A conversation from elsewhere is still answered with 202, so the agent sees no failure; the
  // call is dropped afterwards and gives no event.
  EXPECT_EQ(post(core::Uuid::v4()), kHookAccepted);
  EXPECT_TRUE(sink_->events().empty());
  EXPECT_EQ(post(ours), kHookAccepted);
  ASSERT_EQ(sink_->events().size(), 1u);
  EXPECT_EQ(sink_->events()[0].agent_name, "Codex");
}

TEST_F(HookServiceTest, ACodexStopHookFeedsTheMeterFromItsSessionLog) {
  const auto session = core::Uuid::v4();
  prepare(session, AgentEngine::Codex);
  const auto conversation = core::Uuid::v4();
  // The conversation id in the file name is the same one the hook sends as `session_id`, which
  // ties the log to the call.
  const fs::path log = dir_ / "codex" / "sessions" / ("rollout-2025-09-20T10-00-00-" + conversation.to_string() + ".jsonl");
  fs::create_directories(log.parent_path());
  // One token-count line with both kinds of figures: 5,000 tokens of a 100,000-token window for
  // the pane's context, and 40 percent of a 300-minute window for the limits.
  std::ofstream(log) << R"({"timestamp":1758362421,"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"total_tokens":5000},"model_context_window":100000},"rate_limits":{"primary":{"used_percent":40,"window_minutes":300}}}})"
                     << "\n";
  // `canonical` needs an existing file, so the body is built after the log has been written. It
  // also gives a path without links in it.
  const std::string body = core::Json{{"hook_event_name", "Stop"},
                                      {"session_id", conversation.to_string()},
                                      {"transcript_path", fs::canonical(log).string()}}
                               .dump();
  EXPECT_EQ(exchange(port(), {request("/t/" + session.to_string(), body,
                                      good_headers(read_secret(header_of(session)), body.size()))}),
            kHookAccepted);
  // The 202 does not wait for the log to be read, so the reading is polled for up to 10 seconds.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (usage_->snapshot().readings.empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto readings = usage_->snapshot().readings;
  ASSERT_EQ(readings.size(), 1u);
  EXPECT_EQ(readings[0].source, domain::UsageSource::Rollout);
  EXPECT_EQ(readings[0].limits.windows.at(0).used_percent, 40.0);
  auto snapshot = run(hooks_->snapshot(session));
  ASSERT_TRUE(snapshot && snapshot->usage);
  ASSERT_TRUE(snapshot->usage->context);
  // The limits came from the hub's readings; the context belongs to the pane and is read through
  // the session's snapshot.
  EXPECT_EQ(snapshot->usage->context->used_tokens, 5000);
}

// Prepares the same session twice, as a relaunch in the same terminal would, and then forgets it.
TEST_F(HookServiceTest, APreparationAgainReplacesTheSessionAndForgetRemovesItsFiles) {
  const auto session = core::Uuid::v4();
  prepare(session, AgentEngine::ClaudeCode);
  const std::string first = read_secret(header_of(session));
  const PreparedHooks again = prepare(session, AgentEngine::ClaudeCode);
  const std::string second = read_secret(header_of(session));
  ASSERT_NE(first, second);
  const std::string body = "{}";
  const std::string path = "/t/" + session.to_string();
  // The old secret stops working as soon as the second preparation is done, so a leftover process
  // of the first launch can no longer report for the session.
  EXPECT_EQ(exchange(port(), {request(path, body, good_headers(first, body.size()))}), kHookNotFound);
  EXPECT_EQ(exchange(port(), {request(path, body, good_headers(second, body.size()))}), kHookAccepted);

  EXPECT_TRUE(hooks_->is_registered(session));
  run(hooks_->forget(session));
  EXPECT_FALSE(hooks_->is_registered(session));
  EXPECT_FALSE(fs::exists(*again.settings_file));
  EXPECT_FALSE(fs::exists(header_of(session)));
  // The secret was valid a moment ago; it is refused now because the session itself has gone.
  EXPECT_EQ(exchange(port(), {request(path, body, good_headers(second, body.size()))}), kHookNotFound);
  // Each preparation used a different pane id, so zero means that neither registration has been
  // left behind in the usage hub.
  EXPECT_EQ(usage_->pane_count(), 0u);
}

TEST_F(HookServiceTest, AHooksFolderThatIsALinkStopsThePreparation) {
  fs::create_directory(dir_ / "elsewhere");
  // Made before the first preparation, while the name is still free; creating the link would fail
  // if the folder were there already.
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "agent-terminal-hooks");
  HookPreparation preparation;
  preparation.session = core::Uuid::v4();
  preparation.engine = AgentEngine::ClaudeCode;
  // The failure has to be complete: no session is registered and nothing has been written through
  // the link into the other folder.
  EXPECT_FALSE(run(hooks_->prepare_provider(preparation)).has_value());
  EXPECT_FALSE(hooks_->is_registered(preparation.session));
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

TEST_F(HookServiceTest, AfterARestartHostSessionsAreReadoptedRelayOnly) {
  const auto session = core::Uuid::v4();
  const PreparedHooks prepared = prepare(session, AgentEngine::ClaudeCode, std::uint16_t{45'000});
  const std::string secret = read_secret(header_of(session));
  // Ends the first service without forgetting the session, so the settings and header files of its
  // launch stay on disk for the next one. The fixture's destructor calls `shutdown` again, which
  // must therefore be harmless.
  hooks_->shutdown();
  // The application starts again; the agent still runs in the terminal host.
  auto restarted = TerminalNotificationHooks::create(HookServiceContext{.executor = runtime_.executor(),
                                                                        .clock = clock_,
                                                                        .blocking = runtime_.blocking(),
                                                                        .hooks_folder = dir_ / "agent-terminal-hooks",
                                                                        .default_codex_home = dir_ / "codex",
                                                                        .usage = usage_,
                                                                        .request_deadline = std::chrono::seconds(2)});
  restarted->set_event_sink(sink_);
  // Differs from the pane of the launch, so the target checked below can only have come from the
  // readoption.
  const auto pane = core::Uuid::v4();
  run(restarted->readopt(session, pane, AgentEngine::ClaudeCode, std::nullopt, std::nullopt, dir_.path()));
  EXPECT_TRUE(restarted->is_registered(session));
  const std::string body = R"({"hook_event_name":"PermissionRequest"})";
  const std::string path = "/t/" + session.to_string();
  const auto port = *run(restarted->listener_port());
  const std::vector<std::string> direct = {"Host: 127.0.0.1:" + std::to_string(port), "Content-Type: application/json",
                                           "Content-Length: " + std::to_string(body.size()),
                                           "X-Velmora-Hook: " + secret};
  // The secret on disk is still the right one, yet the direct call is refused: a readopted session
  // is relay-only without a call to `set_relay_only`.
  EXPECT_EQ(exchange(port, {request(path, body, direct)}), kHookNotFound);
  const std::string relayed = request(
      path, body,
      {"Host: 127.0.0.1:45000", "Content-Type: application/json", "Content-Length: " + std::to_string(body.size())});
  EXPECT_EQ(run(relay(*restarted, relayed, 45'000)), kHookAccepted);
  ASSERT_EQ(sink_->events().size(), 1u);
  EXPECT_EQ(sink_->events()[0].target, (domain::NotificationTarget{domain::AgentRunSource::CodeTerminal, pane}));
  // The files its launch left go with the session.
  run(restarted->forget(session));
  EXPECT_FALSE(fs::exists(*prepared.settings_file));
  EXPECT_FALSE(fs::exists(header_of(session)));
  // The pane id is nil here, which is enough to leave the session unregistered.
  run(restarted->readopt(session, core::Uuid(), AgentEngine::ClaudeCode, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_FALSE(restarted->is_registered(session));
  restarted->shutdown();
}

}  // namespace
}  // namespace vz::agents
