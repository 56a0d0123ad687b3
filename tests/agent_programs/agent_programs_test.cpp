// unity-build: excluded (a test program of its own)
// The real Claude Code, Codex and OpenCode, installed from the npm registry
// at the versions package.json pins, run as the chats run them: Claude Code
// and Codex through the chat service's own turn launch and driver, with the
// arguments the chat launch builds, and OpenCode as a protocol session with
// the chats' arguments. Each talks to a loopback stand-in of its model
// service (model_services.mjs), reached the way each program is pointed at
// another endpoint: Claude Code's settings file, Codex's proxy and
// certificate authority, OpenCode's configuration file. A marker in each
// prompt tells the stand-in what to play; the tests check that what the
// programs print about it comes out as the transcript it stands for.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agents/process/provider_spawn.hpp"
#include "agents/provider_accounts/account_attachments.hpp"
#include "agents/provider_accounts/sign_in/claude_sign_in.hpp"
#include "chat/acp/acp_session.hpp"
#include "chat/acp/acp_session_test_support.hpp"
#include "chat/runs/launch/agent_turn_start.hpp"
#include "chat/runs/launch/provider_turn_launch.hpp"
#include "chat/runs/launch/turn_launch.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/provider_failure.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/json.hpp"
#include "libs/process/child_reaper.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/persistence_service.hpp"
#include "plugins/provider/provider_test_support.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/scripted_dialogs.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::chat {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using domain::AgentEngine;
using domain::ChatItem;
using domain::ChatItemKind;
using domain::ChatThread;
using domain::ProviderDiagnostic;

const fs::path kPackages = fs::path(VZ_AGENT_PROGRAMS_DIR) / "node_modules";

// --- The installed programs --------------------------------------------------

struct Programs {
  fs::path claude;
  fs::path codex;
  fs::path opencode;
};

// The programs' native builds for this machine, or why there are none.
std::variant<Programs, std::string> installed_programs() {
  if (std::ifstream note(VZ_AGENT_PROGRAMS_INSTALL_NOTE); note) {
    std::string reason((std::istreambuf_iterator<char>(note)), std::istreambuf_iterator<char>());
    return "The agent programs could not be installed from the npm registry: " + reason;
  }
  utsname machine{};
  ::uname(&machine);
  const std::string arch = machine.machine;
  const std::string npm_arch = arch == "x86_64" ? "x64" : arch == "aarch64" ? "arm64" : "";
  const std::string rust_arch = arch == "x86_64" ? "x86_64" : "aarch64";
  if (npm_arch.empty()) return "The agent programs publish no Linux build for " + arch + ".";
  Programs programs{
      .claude = kPackages / "@anthropic-ai" / ("claude-code-linux-" + npm_arch) / "claude",
      .codex = kPackages / "@openai" / ("codex-linux-" + npm_arch) / "vendor" / (rust_arch + "-unknown-linux-musl") /
               "bin" / "codex",
      // The baseline build runs on every processor of the architecture.
      .opencode =
          kPackages / (npm_arch == "x64" ? "opencode-linux-x64-baseline" : "opencode-linux-arm64") / "bin" / "opencode",
  };
  for (const fs::path& program : {programs.claude, programs.codex, programs.opencode}) {
    if (::access(program.c_str(), X_OK) != 0) return "The agent programs are not installed: " + program.string();
  }
  return programs;
}

// --- The stand-in model services ---------------------------------------------

// node model_services.mjs, fed nothing: it ends when its input closes.
class ModelServices {
 public:
  explicit ModelServices(const fs::path& folder) : folder_(made(folder)) {
    // The first line says where the services listen.
    const std::string line = services_.read_line().value_or("");
    if (auto ports = core::parse_json(line); ports && ports->is_object()) {
      anthropic_port_ = ports->value("anthropic", 0);
      proxy_port_ = ports->value("proxy", 0);
    }
  }
  ModelServices(const ModelServices&) = delete;
  ModelServices& operator=(const ModelServices&) = delete;
  ~ModelServices() {
    services_.close_input();
    services_.wait();
  }

  bool ready() const { return anthropic_port_ > 0 && proxy_port_ > 0; }
  int anthropic_port() const { return anthropic_port_; }
  int proxy_port() const { return proxy_port_; }
  fs::path authority() const { return folder_ / "ca.pem"; }

 private:
  static fs::path made(const fs::path& folder) {
    fs::create_directories(folder);
    return folder;
  }

  fs::path folder_;
  vz::testing::ChildProcess services_{vz::testing::ChildCommand{
      .program = VZ_NODE_PROGRAM,
      .arguments = {(fs::path(VZ_AGENT_PROGRAMS_DIR) / "model_services.mjs").string(), folder_.string()}}};
  int anthropic_port_ = 0;
  int proxy_port_ = 0;
};

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Where each program reads its endpoint: the chats pass the programs a
// filtered environment, which keeps the program homes, the XDG folders, a
// proxy and certificate settings, and drops every endpoint variable.
void point_programs_at(const ModelServices& services, const fs::path& home) {
  const std::string anthropic = "http://127.0.0.1:" + std::to_string(services.anthropic_port());
  write_file(home / "claude" / "settings.json",
             core::Json{{"env", core::Json{{"ANTHROPIC_BASE_URL", anthropic},
                                           {"ANTHROPIC_API_KEY", "sk-ant-api03-standin-key"},
                                           {"CLAUDE_CODE_MAX_RETRIES", "2"},
                                           {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                           {"DISABLE_AUTOUPDATER", "1"}}}}
                 .dump());
  write_file(home / "codex" / "auth.json", core::Json{{"OPENAI_API_KEY", "sk-standin-key"}}.dump());
  write_file(home / "config" / "opencode" / "opencode.json",
             core::Json{{"model", "anthropic/claude-sonnet-4-5"},
                        {"autoupdate", false},
                        {"share", "disabled"},
                        {"provider", core::Json{{"anthropic", core::Json{{"options",
                                                                          core::Json{
                                                                              {"baseURL", anthropic + "/v1"},
                                                                              {"apiKey", "sk-ant-api03-standin-key"},
                                                                          }}}}}}}
                 .dump());
  ::setenv("HOME", (home / "home").c_str(), 1);
  fs::create_directories(home / "home");
  ::setenv("CLAUDE_CONFIG_DIR", (home / "claude").c_str(), 1);
  ::setenv("CODEX_HOME", (home / "codex").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(services.proxy_port())).c_str(), 1);
  ::setenv("CODEX_CA_CERTIFICATE", services.authority().c_str(), 1);
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
    ::unsetenv(name);
  }
}

// --- What a transcript holds -------------------------------------------------

std::vector<const ChatItem*> items_of(const ChatThread& thread, ChatItemKind kind) {
  std::vector<const ChatItem*> found;
  for (const ChatItem& item : thread.items) {
    if (item.kind == kind) found.push_back(&item);
  }
  return found;
}

std::string texts_of(const ChatThread& thread, ChatItemKind kind) {
  std::string joined;
  for (const ChatItem* item : items_of(thread, kind)) joined += item->text + "\n";
  return joined;
}

std::string transcript(const ChatThread& thread) {
  std::string text;
  for (const ChatItem& item : thread.items) {
    text += std::string(domain::chat_item_kind_name(item.kind)) + " " + item.title.value_or("") + ": " +
            item.text.substr(0, 200) + "\n";
  }
  return text;
}

// --- Claude Code and Codex through the chat service --------------------------

class AgentProgramChats : public ::testing::Test {
 protected:
  void SetUp() override {
    auto programs = installed_programs();
    if (auto* reason = std::get_if<std::string>(&programs)) GTEST_SKIP() << *reason;
    programs_ = std::get<Programs>(programs);
    services_.emplace(dir_ / "services");
    ASSERT_TRUE(services_->ready()) << "the model service stand-ins did not start";
    point_programs_at(*services_, dir_.path());
    write_file(dir_ / "work" / "notes.txt", "Ship the release on Friday.\n");
    auto opened = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_);
    ASSERT_TRUE(opened.has_value());
    persistence_.emplace(std::move(*opened));
    service_ = std::make_shared<ChatService>(ChatService::Options{.persistence = *persistence_, .clock = clock_});
  }
  void TearDown() override {
    if (service_) testing::run_to_completion(io_, service_->stop_tasks());
  }

  std::shared_ptr<agents::ProviderProcessBackend> backend() {
    const Programs programs = programs_;
    return std::make_shared<agents::NativeProviderProcessBackend>(
        [programs](AgentEngine engine)
            -> asio::awaitable<std::expected<agents::ProviderExecutable, agents::ProviderProcessError>> {
          co_return agents::ProviderExecutable{
              .engine = engine,
              .canonical_path = engine == AgentEngine::Codex ? programs.codex : programs.claude,
              .launch_path = std::nullopt,
              .search_path = std::nullopt};
        },
        agents::ProviderProcessContext{reaper_.handle()}, runtime_.blocking());
  }

  // One turn of `thread` with `prompt`, as a chat runs it, to its end; the
  // stored thread afterwards.
  std::optional<ChatThread> turn(const ChatThread& thread, const std::string& prompt) {
    auto built = build_provider_launch_with_briefing(
        thread, prompt, *agents::ProviderWorkingDirectory::try_from_backend_path(dir_ / "work"), "BRIEF", {});
    EXPECT_TRUE(built);
    if (!built) return std::nullopt;
    TurnPlan resolved{.thread = thread,
                      .from_general_draft = true,
                      .prompt_text = prompt,
                      .claim = std::nullopt,
                      .launch = std::move(built->launch),
                      .provider_input = std::move(built->stdin_text),
                      .backend = backend(),
                      .run_id = core::Uuid::v4(),
                      .thread_lock = {}};
    const core::Uuid run_id = resolved.run_id;
    auto started = testing::run_to_completion(io_, launch_chat_turn(service_, std::move(resolved)));
    EXPECT_TRUE(started.has_value());
    if (!started) return std::nullopt;
    auto found = testing::run_to_completion(io_, service_->run_for_pair(thread.id, run_id));
    std::shared_ptr<ActiveChatRun> active = found ? *found : nullptr;
    EXPECT_NE(active, nullptr);
    if (!active) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (!finished(*active) && std::chrono::steady_clock::now() < deadline) {
      if (io_.stopped()) io_.restart();
      io_.run_one_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(finished(*active)) << "the turn did not finish";
    auto loaded = testing::run_to_completion(io_, persistence::load_chat_thread(*persistence_, thread.id));
    return loaded ? *loaded : std::nullopt;
  }

  bool finished(ActiveChatRun& active) {
    bool done = false;
    testing::run_to_completion(io_, [&]() -> asio::awaitable<void> {
      auto state = co_await active.state.lock();
      done = state->finished;
    }());
    return done;
  }

  static ChatThread chat(AgentEngine engine, domain::ChatRunMode mode = domain::ChatRunMode::AcceptEdits,
                         bool plan = false) {
    ChatThread thread = ChatThread::new_general(engine, std::nullopt, 1'000);
    thread.mode = mode;
    thread.plan = plan;
    return thread;
  }

  testing::TempDir dir_;
  Programs programs_;
  std::optional<ModelServices> services_;
  core::BlockingPool pool_{2};
  asio::io_context io_;
  std::shared_ptr<core::SystemClock> clock_ = std::make_shared<core::SystemClock>();
  core::SystemClock reaper_clock_;
  pty::ChildReaper reaper_{reaper_clock_};
  core::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 2}};
  std::optional<persistence::PersistenceService> persistence_;
  std::shared_ptr<ChatService> service_;
};

TEST_F(AgentProgramChats, ClaudeCodeStreamsThinkingTextAToolCallItsResultAndUsage) {
  auto thread = turn(chat(AgentEngine::ClaudeCode),
                     "[scenario:tools " + (dir_ / "work" / "notes.txt").string() + "] What do the notes say?");
  ASSERT_TRUE(thread);
  SCOPED_TRACE(transcript(*thread));
  EXPECT_EQ(thread->status, domain::ChatThreadStatus::Idle);
  EXPECT_NE(texts_of(*thread, ChatItemKind::Reasoning).find("The notes should be in a text file."), std::string::npos);
  const std::string replies = texts_of(*thread, ChatItemKind::Assistant);
  EXPECT_NE(replies.find("Looking for the notes."), std::string::npos);
  EXPECT_NE(replies.find("The notes say: Ship the release on Friday."), std::string::npos);
  const auto tools = items_of(*thread, ChatItemKind::Tool);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]->title, "Read");
  EXPECT_EQ(tools[0]->detail, (dir_ / "work" / "notes.txt").string());
  EXPECT_EQ(tools[0]->status, domain::ChatItemStatus::Completed);
  EXPECT_NE(tools[0]->text.find("Ship the release on Friday."), std::string::npos);
  EXPECT_TRUE(thread->resume_cursor.has_value());
  EXPECT_GT(thread->usage.input_tokens, 0u);
  EXPECT_GT(thread->usage.output_tokens, 0u);
  for (const ChatItem& item : thread->items) EXPECT_FALSE(item.streaming) << item.id;
}

TEST_F(AgentProgramChats, ClaudeCodeRetriesShowAsANoteAndTheAnswerStands) {
  auto thread = turn(chat(AgentEngine::ClaudeCode), "[scenario:retry] Say hello.");
  ASSERT_TRUE(thread);
  SCOPED_TRACE(transcript(*thread));
  EXPECT_EQ(thread->status, domain::ChatThreadStatus::Idle);
  const auto notes = items_of(*thread, ChatItemKind::Note);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0]->text.starts_with("Claude Code is retrying (attempt 1 of 2)")) << notes[0]->text;
  EXPECT_NE(texts_of(*thread, ChatItemKind::Assistant).find("Hello from the stand-in."), std::string::npos);
}

// A refused key: the retries show, the message Claude Code makes up to carry
// the refusal is no reply, and the failure names the key problem.
TEST_F(AgentProgramChats, ClaudeCodeWithARefusedKeyFailsWithTheKeySentence) {
  auto thread = turn(chat(AgentEngine::ClaudeCode), "[scenario:refused-key] Say hello.");
  ASSERT_TRUE(thread);
  SCOPED_TRACE(transcript(*thread));
  EXPECT_EQ(thread->status, domain::ChatThreadStatus::Error);
  EXPECT_TRUE(items_of(*thread, ChatItemKind::Assistant).empty());
  const auto notes = items_of(*thread, ChatItemKind::Note);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]->text, "Claude Code is retrying (attempt 2 of 2): authentication failed.");
  const auto errors = items_of(*thread, ChatItemKind::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(domain::is_curated_provider_diagnostic(errors[0]->text)) << errors[0]->text;
  EXPECT_TRUE(errors[0]->text == domain::provider_diagnostic_sentence(ProviderDiagnostic::ClaudeProviderKeyRejected) ||
              errors[0]->text == domain::provider_diagnostic_sentence(ProviderDiagnostic::ClaudeNotSignedIn))
      << errors[0]->text;
}

// Plan mode refuses the model's edit; the plan it answered with stands.
TEST_F(AgentProgramChats, ClaudeCodeInPlanModeKeepsItsAnswerWhenAnEditIsRefused) {
  const fs::path target = dir_ / "work" / "plan.md";
  auto thread = turn(chat(AgentEngine::ClaudeCode, domain::ChatRunMode::AcceptEdits, true),
                     "[scenario:plan-edit " + target.string() + "] Plan the release.");
  ASSERT_TRUE(thread);
  SCOPED_TRACE(transcript(*thread));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(thread->status, domain::ChatThreadStatus::Idle);
  EXPECT_TRUE(items_of(*thread, ChatItemKind::Error).empty());
  EXPECT_NE(texts_of(*thread, ChatItemKind::Assistant).find("The plan stands without the file."), std::string::npos);
  EXPECT_NE(texts_of(*thread, ChatItemKind::Note).find("Plan mode kept Claude Code from changing files (Write)."),
            std::string::npos);
}

TEST_F(AgentProgramChats, CodexShowsReasoningTextACommandWithItsOutputAndUsage) {
  auto thread = turn(chat(AgentEngine::Codex), "[scenario:tools] What is in the folder?");
  ASSERT_TRUE(thread);
  SCOPED_TRACE(transcript(*thread));
  // Every run mode runs Codex's commands in its own bubblewrap sandbox. A host
  // that cannot build the sandbox's mounts (a root without user namespaces)
  // fails the command inside Codex, which says nothing about this program.
  if (transcript(*thread).find("error building bubblewrap command") != std::string::npos)
    GTEST_SKIP() << "Codex's own sandbox cannot start on this host";
  EXPECT_EQ(thread->status, domain::ChatThreadStatus::Idle);
  EXPECT_NE(texts_of(*thread, ChatItemKind::Reasoning).find("Listing the folder first."), std::string::npos);
  const std::string replies = texts_of(*thread, ChatItemKind::Assistant);
  EXPECT_NE(replies.find("Looking at the folder."), std::string::npos);
  EXPECT_NE(replies.find("The listing came back"), std::string::npos);
  const auto commands = items_of(*thread, ChatItemKind::Command);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_NE(commands[0]->text.find("notes.txt"), std::string::npos);
  EXPECT_EQ(commands[0]->exit_code, 0);
  EXPECT_EQ(commands[0]->status, domain::ChatItemStatus::Completed);
  EXPECT_TRUE(thread->resume_cursor.has_value());
  EXPECT_GT(thread->usage.input_tokens, 0u);
  EXPECT_GT(thread->usage.output_tokens, 0u);
}

TEST_F(AgentProgramChats, CodexRetriesABrokenStreamAndTheAnswerStands) {
  auto thread = turn(chat(AgentEngine::Codex), "[scenario:retry] Say hello.");
  ASSERT_TRUE(thread);
  SCOPED_TRACE(transcript(*thread));
  EXPECT_EQ(thread->status, domain::ChatThreadStatus::Idle);
  EXPECT_NE(texts_of(*thread, ChatItemKind::Assistant).find("Hello from the stand-in."), std::string::npos);
}

TEST_F(AgentProgramChats, CodexWithARefusedKeySaysItIsNotSignedIn) {
  auto thread = turn(chat(AgentEngine::Codex), "[scenario:refused-key] Say hello.");
  ASSERT_TRUE(thread);
  SCOPED_TRACE(transcript(*thread));
  EXPECT_EQ(thread->status, domain::ChatThreadStatus::Error);
  const auto errors = items_of(*thread, ChatItemKind::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]->text, domain::provider_diagnostic_sentence(ProviderDiagnostic::CodexNotSignedIn));
}

// --- Claude Code's sign-in, opening the browser ------------------------------

// "auth login" as the account settings run it, in the desktop session of a
// display: Claude Code opens its sign-in page through xdg-open, here a
// recorder on the program's search path that writes down what it was asked
// to open. The sign-in then waits for the browser, which never answers, and
// is cancelled.
class ClaudeCodeSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto programs = installed_programs();
    if (auto* reason = std::get_if<std::string>(&programs)) GTEST_SKIP() << *reason;
    const fs::path claude = std::get<Programs>(programs).claude;
    write_file(dir_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened().string() + "'\n");
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "data");
    for (const char* name : {"HOME", "DISPLAY", "WAYLAND_DISPLAY"}) {
      if (const char* value = std::getenv(name))
        saved_.emplace_back(name, value);
      else
        saved_.emplace_back(name, std::nullopt);
    }
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("DISPLAY", ":97", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    accounts_ = std::make_shared<agents::provider_accounts::ClaudeAccounts>(fs::canonical(dir_ / "data"), pool_);
    ASSERT_FALSE(accounts_->failed());
    const std::string search_path = (dir_ / "bin").string() + ":/usr/bin:/bin";
    auto backend = std::make_shared<agents::NativeProviderProcessBackend>(
        [claude, search_path](AgentEngine engine)
            -> asio::awaitable<std::expected<agents::ProviderExecutable, agents::ProviderProcessError>> {
          co_return agents::ProviderExecutable{
              .engine = engine, .canonical_path = claude, .launch_path = std::nullopt, .search_path = search_path};
        },
        agents::ProviderProcessContext{reaper_.handle()}, pool_,
        std::make_shared<agents::provider_accounts::ProviderAccountAttachments>(accounts_, nullptr));
    sign_in_ =
        std::make_shared<agents::provider_accounts::ClaudeSignIn>(agents::provider_accounts::ClaudeSignIn::Options{
            .accounts = accounts_,
            .backend = [backend]() -> std::shared_ptr<agents::ProviderProcessBackend> { return backend; },
            .clock = clock_,
            .executor = io_.get_executor()});
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  fs::path opened() const { return dir_ / "opened.txt"; }
  std::string opened_text() const {
    std::ifstream in(opened());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  testing::TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  core::BlockingPool pool_{2};
  asio::io_context io_;
  std::shared_ptr<core::SystemClock> clock_ = std::make_shared<core::SystemClock>();
  core::SystemClock reaper_clock_;
  pty::ChildReaper reaper_{reaper_clock_};
  std::shared_ptr<agents::provider_accounts::ClaudeAccounts> accounts_;
  std::shared_ptr<agents::provider_accounts::ClaudeSignIn> sign_in_;
};

TEST_F(ClaudeCodeSignIn, OpensItsPageInTheBrowserOffersTheAddressAndCanBeCancelled) {
  using agents::provider_accounts::AccountErrorKind;
  std::optional<std::expected<agents::provider_accounts::CompletedSignIn, agents::provider_accounts::AccountError>>
      ended;
  asio::co_spawn(io_, sign_in_->login(std::nullopt),
                 [&ended](std::exception_ptr, auto result) { ended.emplace(std::move(result)); });
  const auto pump_until = [&](auto done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (io_.stopped()) io_.restart();
      io_.run_one_for(std::chrono::milliseconds(50));
    }
    return done();
  };
  ASSERT_TRUE(pump_until([&] { return opened_text().find("https://") != std::string::npos; }, std::chrono::seconds(60)))
      << "the browser was never asked to open";
  EXPECT_NE(opened_text().find("oauth/authorize"), std::string::npos) << opened_text();
  EXPECT_NE(opened_text().find("redirect_uri=http%3A%2F%2Flocalhost"), std::string::npos) << opened_text();
  ASSERT_TRUE(pump_until([&] { return sign_in_->sign_in_page().address.has_value(); }, std::chrono::seconds(30)));
  const std::string address = *sign_in_->sign_in_page().address;
  EXPECT_TRUE(address.starts_with("https://") && address.find("oauth/authorize") != std::string::npos) << address;
  EXPECT_FALSE(ended) << "the sign-in waits for the browser";

  ASSERT_TRUE(sign_in_->cancel_sign_in());
  ASSERT_TRUE(pump_until([&] { return ended.has_value(); }, std::chrono::seconds(30)));
  ASSERT_FALSE(ended->has_value());
  EXPECT_EQ(ended->error().kind, AccountErrorKind::SignInCancelled);
  EXPECT_FALSE(sign_in_->sign_in_page().signing_in);
  EXPECT_TRUE(pump_until([&] { return sign_in_->ending_runs() == 0; }, std::chrono::seconds(30)));
  auto snapshot = testing::run_to_completion(io_, accounts_->snapshot());
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_TRUE(snapshot->accounts.empty()) << "the account it was adding is gone";
}

// --- A Codex Agent's tools through the plugin gateway -------------------------

// An Agent on Codex takes a chat turn through the real launch path, the
// gateway wired in as the chats wire it: Codex lists the gateway's tools,
// the model calls the Agent list, and Codex runs the call under the chats'
// approval policy "never" and hands back the real list.
class CodexAgentGateway : public plugins::testing::GatewayProgramFixture {
 protected:
  void SetUp() override {
    GatewayProgramFixture::SetUp();
    auto programs = installed_programs();
    if (auto* reason = std::get_if<std::string>(&programs)) GTEST_SKIP() << *reason;
    services_.emplace(dir_ / "services");
    ASSERT_TRUE(services_->ready()) << "the model service stand-ins did not start";
    point_programs_at(*services_, dir_.path());
    auto profile = domain::AgentProfile::create(kCodexAgent, "Bea", AgentEngine::Codex, "Plans releases.", 2'000);
    ASSERT_TRUE(profile.has_value());
    ASSERT_TRUE(persistence::create_agent_profile(persistence_->database(), *profile).has_value());
    const fs::path codex = std::get<Programs>(programs).codex;
    auto native = std::make_shared<agents::NativeProviderProcessBackend>(
        [codex](AgentEngine engine)
            -> asio::awaitable<std::expected<agents::ProviderExecutable, agents::ProviderProcessError>> {
          co_return agents::ProviderExecutable{
              .engine = engine, .canonical_path = codex, .launch_path = std::nullopt, .search_path = std::nullopt};
        },
        agents::ProviderProcessContext{reaper_.handle()}, runtime_.blocking());
    // Plugins are reached as the application reaches them; Blender's add-on
    // is not running, and the approval dialog is the test's.
    dialogs_ = &scripted_;
    backend_ = plugins::PluginProviderBackend::create(std::move(native), *clock_, plugin_upstream(9));
    chat_ = std::make_shared<ChatService>(ChatService::Options{.persistence = *persistence_,
                                                               .clock = clock_,
                                                               .provider_backend = backend_,
                                                               .workspace_folder_base = dir_.path()});
    chat_->with_agent_minds(minds_);
    plugins_->install_agent_tools(chat_, nullptr, executor_);
    chat_->install_tool_server(plugins_);
    backend_->install(plugins_);
  }
  void TearDown() override {
    if (chat_) testing::run_to_completion(io_, chat_->stop_tasks());
    GatewayProgramFixture::TearDown();
  }

  // A turn of the Codex Agent begun in a new chat: its run.
  std::shared_ptr<ActiveChatRun> begin(const std::string& prompt) {
    auto made = testing::run_to_completion(io_, chat_->create_agent_chat(kCodexAgent));
    EXPECT_TRUE(made.has_value());
    if (!made) return nullptr;
    auto started =
        testing::run_to_completion(io_, start_agent_turn_with_attachments(chat_, kCodexAgent, made->id, made->revision,
                                                                          prompt, std::nullopt, std::nullopt));
    EXPECT_TRUE(started.has_value());
    if (!started) return nullptr;
    auto found = testing::run_to_completion(io_, chat_->run_for_pair(made->id, started->run_id));
    return found ? *found : nullptr;
  }
  // `check` of the run's live state, under its lock.
  template <typename Check>
  auto in_run(ActiveChatRun& run, Check check) {
    using Result = decltype(check(std::declval<ActiveChatRunState&>()));
    return testing::run_to_completion(io_, [&]() -> asio::awaitable<Result> {
      auto state = co_await run.state.lock();
      co_return check(*state);
    }());
  }
  // The run to its end; the stored thread.
  std::optional<ChatThread> settled(const std::shared_ptr<ActiveChatRun>& run) {
    if (!run) return std::nullopt;
    const auto finished = [&] { return in_run(*run, [](ActiveChatRunState& state) { return state.finished; }); };
    EXPECT_TRUE(testing::pump_until(io_, finished, std::chrono::seconds(150))) << "the turn did not finish";
    auto loaded = testing::run_to_completion(io_, persistence::load_chat_thread(*persistence_, run->thread_id));
    return loaded ? *loaded : std::nullopt;
  }
  // One turn of the Codex Agent in a new chat, to its end; the stored thread.
  std::optional<ChatThread> turn(const std::string& prompt) { return settled(begin(prompt)); }

  // The turn made one call of `tool` that ran to its end, with nothing
  // waiting for Codex's own approval; that call.
  static const ChatItem* only_call(const ChatThread& thread, std::string_view tool) {
    EXPECT_EQ(thread.status, domain::ChatThreadStatus::Idle);
    EXPECT_EQ(texts_of(thread, ChatItemKind::Assistant).find("requires approval"), std::string::npos);
    const auto tools = items_of(thread, ChatItemKind::Tool);
    EXPECT_EQ(tools.size(), 1u);
    if (tools.size() != 1) return nullptr;
    EXPECT_EQ(tools[0]->title, tool);
    EXPECT_EQ(tools[0]->status, domain::ChatItemStatus::Completed) << tools[0]->text;
    return tools[0];
  }

  static inline const core::Uuid kCodexAgent = *core::Uuid::parse("a3000000-0000-4000-8000-000000000002");
  vz::testing::ScriptedDialogs scripted_;
  std::optional<ModelServices> services_;
  std::shared_ptr<plugins::PluginProviderBackend> backend_;
  std::shared_ptr<ChatService> chat_;
};

TEST_F(CodexAgentGateway, ACodexAgentListsTheOtherAgentsThroughTheGateway) {
  auto thread = turn("[scenario:gateway-tool agents_list] Who else works here?");
  ASSERT_TRUE(thread);
  SCOPED_TRACE(transcript(*thread));
  const ChatItem* call = only_call(*thread, "agents_list");
  ASSERT_NE(call, nullptr);
  // The chat knows the call for the gateway's: it shows it by its name and
  // keeps none of its output, as for Claude Code's calls.
  EXPECT_EQ(call->tool_name, "mcp__velmora_plugins__agents_list");
  EXPECT_EQ(project_item(*thread, *call).title, "agents_list");
  EXPECT_EQ(call->text, "");
  const std::string replies = texts_of(*thread, ChatItemKind::Assistant);
  EXPECT_NE(replies.find("The tool answered:"), std::string::npos) << replies;
  EXPECT_NE(replies.find("Ada"), std::string::npos) << "the real Agent list came back: " << replies;
}

// A tool that changes something runs too: Codex leaves the approval to the
// gateway, which asks none for an Agent's own memory.
TEST_F(CodexAgentGateway, ACodexAgentWritesItsMemoryThroughTheGateway) {
  auto thread = turn("[scenario:gateway-tool memory_add text=Releases ship on Fridays.] Remember this.");
  ASSERT_TRUE(thread);
  SCOPED_TRACE(transcript(*thread));
  ASSERT_NE(only_call(*thread, "memory_add"), nullptr);
  const fs::path memory = minds_->disk().agents_path() / agents::AgentMindDisk::home_name(kCodexAgent) / "MEMORY.md";
  EXPECT_NE(vz::testing::read_file(memory).find("Releases ship on Fridays."), std::string::npos);
}

// A plugin call that needs the user's consent: Codex leaves it to the
// gateway, whose approval dialog holds it; meanwhile the chat shows the call
// by its name as waiting for the approval, and its end once it is answered.
TEST_F(CodexAgentGateway, ABlenderCallWaitsForTheApprovalDialogAndTheChatSaysSo) {
  connect_blender();
  auto run = begin(
      "[scenario:gateway-tool plugin_call_tool tool=blender__execute_blender_code;arguments.code=print(1)] "
      "Run it in Blender.");
  ASSERT_NE(run, nullptr);
  const auto waiting = [&] {
    return in_run(*run, [](ActiveChatRunState& state) {
      auto view = state.view();
      return view && std::ranges::any_of(view->items, [](const ChatItemView& item) {
               return item.waiting_for_approval && item.title == "Blender · execute_blender_code" &&
                      item.text == "Operation: Blender · execute_blender_code\nStatus: Waiting for your approval";
             });
    });
  };
  ASSERT_TRUE(testing::pump_until(
      io_, [&] { return scripted_.open() == 1 && waiting(); }, std::chrono::seconds(150)))
      << "no approval dialog, or the chat did not say the call waits for it";
  EXPECT_TRUE(scripted_.last().text.starts_with("Allow this one Blender action?\n")) << scripted_.last().text;
  ASSERT_TRUE(scripted_.press("Deny"));
  auto thread = settled(run);
  ASSERT_TRUE(thread);
  SCOPED_TRACE(transcript(*thread));
  const auto tools = items_of(*thread, ChatItemKind::Tool);
  ASSERT_EQ(tools.size(), 1u);
  const ChatItemView shown = project_item(*thread, *tools[0]);
  EXPECT_EQ(shown.title, "Blender · execute_blender_code");
  EXPECT_NE(tools[0]->status, domain::ChatItemStatus::InProgress);
  EXPECT_FALSE(shown.waiting_for_approval);
}

// --- OpenCode as a protocol session ------------------------------------------

struct SessionTurn {
  std::string reply;
  std::string thought;
  std::vector<ChatItem> tools;
  std::vector<std::string> failures;
  bool completed = false;
  bool succeeded = false;
};

class OpenCodeSession : public acp::AcpAgentTest {
 protected:
  void SetUp() override {
    auto programs = installed_programs();
    if (auto* reason = std::get_if<std::string>(&programs)) GTEST_SKIP() << *reason;
    services_.emplace(dir_ / "services");
    ASSERT_TRUE(services_->ready()) << "the model service stand-ins did not start";
    point_programs_at(*services_, dir_.path());
    write_file(work_dir() / "notes.txt", "Ship the release on Friday.\n");
    fs::create_symlink(std::get<Programs>(programs).opencode, program_);
  }

  std::optional<SessionTurn> prompt_once(acp::AcpSession& session, const std::string& text);

  std::optional<ModelServices> services_;
};
asio::awaitable<SessionTurn> follow(std::shared_ptr<acp::AcpTurnChannel> channel) {
  SessionTurn turn;
  std::map<std::string, ChatItemKind> kinds;
  while (auto item = co_await channel->recv()) {
    for (const auto& event : item->events) {
      if (const auto* entry = event.get_if<domain::ChatEngineEvent::Item>()) {
        kinds[entry->item.id] = entry->item.kind;
        if (entry->item.kind == ChatItemKind::Tool || entry->item.kind == ChatItemKind::Command) {
          std::erase_if(turn.tools, [&](const ChatItem& tool) { return tool.id == entry->item.id; });
          turn.tools.push_back(entry->item);
        }
      } else if (const auto* delta = event.get_if<domain::ChatEngineEvent::Delta>()) {
        (kinds[delta->item_id] == ChatItemKind::Reasoning ? turn.thought : turn.reply) += delta->delta_text;
      } else if (const auto* failed = event.get_if<domain::ChatEngineEvent::Failed>()) {
        turn.failures.push_back(failed->failure_message);
      } else if (const auto* done = event.get_if<domain::ChatEngineEvent::Completed>()) {
        turn.completed = true;
        turn.succeeded = done->success;
      }
    }
  }
  co_return turn;
}

// The chats' handshake, then one prompt to its end.
std::optional<SessionTurn> OpenCodeSession::prompt_once(acp::AcpSession& session, const std::string& text) {
  auto initialized = run(session.initialize());
  EXPECT_TRUE(initialized.has_value()) << acp::describe_session_error(initialized.error());
  auto created = run(session.request_with_auth_retry(
      "session/new", core::Json{{"cwd", fs::canonical(work_dir()).string()}, {"mcpServers", core::Json::array()}},
      false));
  EXPECT_TRUE(created.has_value()) << acp::describe_session_error(created.error());
  if (!initialized || !created) return std::nullopt;
  session.adopt(created->value("sessionId", ""), *created, false);
  EXPECT_TRUE(session.session_id());
  if (!session.session_id()) return std::nullopt;
  const core::Json prompt{{"sessionId", *session.session_id()},
                          {"prompt", core::Json::array({core::Json{{"type", "text"}, {"text", text}}})}};
  auto channel = run(session.start_prompt(prompt));
  EXPECT_TRUE(channel.has_value()) << acp::describe_session_error(channel.error());
  if (!channel) return std::nullopt;
  return run(follow(*channel));
}

TEST_F(OpenCodeSession, AToolCallItsResultAndTheReplyComeThroughTheProtocol) {
  auto session = spawned(acp::AcpAgentKind::OpenCode);
  ASSERT_TRUE(session);
  const auto answered = prompt_once(
      *session, "[scenario:tools " + (fs::canonical(work_dir()) / "notes.txt").string() + "] What do the notes say?");
  ASSERT_TRUE(answered);
  const SessionTurn& turn = *answered;
  EXPECT_TRUE(turn.completed);
  EXPECT_TRUE(turn.succeeded);
  EXPECT_TRUE(turn.failures.empty()) << turn.failures.front();
  EXPECT_NE(turn.reply.find("Looking for the notes."), std::string::npos) << turn.reply;
  EXPECT_NE(turn.reply.find("The notes say: Ship the release on Friday."), std::string::npos) << turn.reply;
  EXPECT_NE(turn.thought.find("The notes should be in a text file."), std::string::npos) << turn.thought;
  ASSERT_FALSE(turn.tools.empty());
  EXPECT_EQ(turn.tools.back().status, domain::ChatItemStatus::Completed);
  EXPECT_NE(turn.tools.back().text.find("Ship the release on Friday."), std::string::npos) << turn.tools.back().text;
  dispose(std::move(session));
}

// OpenCode answers the prompt with an error of its own for a refused key:
// the turn ends unsuccessfully with one failure.
TEST_F(OpenCodeSession, ARefusedKeyEndsTheTurnUnsuccessfully) {
  auto session = spawned(acp::AcpAgentKind::OpenCode);
  ASSERT_TRUE(session);
  const auto answered = prompt_once(*session, "[scenario:refused-key] Say hello.");
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->completed);
  EXPECT_FALSE(answered->succeeded);
  EXPECT_EQ(answered->failures.size(), 1u);
  EXPECT_TRUE(answered->reply.empty()) << answered->reply;
  dispose(std::move(session));
}

}  // namespace
}  // namespace vz::chat
