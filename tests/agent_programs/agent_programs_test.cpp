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
#include <boost/asio/io_context.hpp>

#include "agents/process/provider_spawn.hpp"
#include "chat/acp/acp_session.hpp"
#include "chat/acp/acp_session_test_support.hpp"
#include "chat/runs/provider_turn_launch.hpp"
#include "chat/runs/turn_launch.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/provider_failure.hpp"
#include "libs/core/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json.hpp"
#include "libs/core/runtime.hpp"
#include "libs/pty_host/child_reaper.hpp"
#include "persistence/chat_thread_store.hpp"
#include "persistence/persistence_service.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/child_process.hpp"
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
