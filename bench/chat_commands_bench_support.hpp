/*
 * Opens a database in a temporary folder, lets the caller fill it, builds the app's modules over
 * it and then times commands from call to encoded reply. ChatCommandsApp holds the folder, the app
 * state and the modules for one benchmark, and its fill callback receives the database that
 * insert_chats and insert_agent take. call_repeatedly needs only the app state and reports its own
 * clock readings, so its benchmarks have to use manual time. Setup failures and refused commands
 * end in a std::runtime_error.
 */
#pragma once

// What the chat command benchmarks share: a temporary folder, stored chats
// written straight into the live table, the program's services over them,
// and a loop that calls one command through the dispatcher as the window
// does and reports p50 and p99.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/shell/command_bridge.hpp"
#include "app/state/app_state.hpp"
#include "chat/commands/chat_module.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/chat/chat_thread.hpp"
#include "libs/core/clock.hpp"
#include "persistence/connection.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/transaction.hpp"

namespace chat_commands_bench {

using vz::domain::ChatThread;

class ChatCommandsBenchDir {
 public:
  ChatCommandsBenchDir() {
    // mkdtemp replaces the six X characters in place, so the template must be a writable string.
    // Afterwards the same string holds the name of the folder that was made.
    std::string pattern = (std::filesystem::temp_directory_path() / "vz-chat-commands-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ChatCommandsBenchDir() {
    // The error_code overload keeps remove_all from throwing out of a destructor; a folder that
    // can't be removed is left behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A fixed id made from a number: 7 gives 00000000-0000-4000-8000-000000000007. The buffer holds
// its 36 characters and the ending zero. The number must not be negative, as a minus sign would
// take one of the twelve digit places.
inline vz::core::Uuid chat_bench_uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return *vz::core::Uuid::parse(text);
}

// The same arguments give the same chat. Items take turns starting with the user, so three items
// are user, assistant, user.
inline ChatThread bench_chat(int n, std::optional<vz::core::Uuid> agent, int items) {
  ChatThread thread;
  thread.id = chat_bench_uuid(n);
  thread.provider = vz::domain::AgentEngine::Codex;
  thread.title = "Release checklist for the spring build " + std::to_string(n);
  for (int i = 0; i < items; ++i) {
    vz::domain::ChatItem item;
    item.id = "item-" + std::to_string(i);
    item.kind = i % 2 == 0 ? vz::domain::ChatItemKind::User : vz::domain::ChatItemKind::Assistant;
    item.text =
        "Looked at the failing step again and the cache key still misses the lock file, item " + std::to_string(i);
    item.created_at_unix_ms = 1'000;
    thread.items.push_back(std::move(item));
  }
  // The profile and the places are set together; a chat without an agent keeps the defaults of
  // both.
  if (agent) {
    thread.profile_id = agent;
    thread.places = {"/home/ada/projects/shop"};
  }
  thread.created_at_unix_ms = 1'000;
  // Each number gets an update time of its own, growing with it: chat 3 is updated at 10,003.
  thread.updated_at_unix_ms = 10'000 + n;
  return thread;
}

// Rows straight into the live table; its triggers keep the summaries.
inline void insert_chats(const vz::persistence::Database& database, const std::vector<ChatThread>& threads) {
  auto writer = database.lock();
  if (!writer) throw std::runtime_error("lock failed");
  // One transaction spans all rows, and a throw on the way leaves before the commit.
  auto transaction = vz::persistence::Transaction::begin(**writer, vz::persistence::TransactionKind::Immediate);
  if (!transaction) throw std::runtime_error("begin failed");
  auto insert = (*writer)->prepare("INSERT INTO chat_threads VALUES (?1, ?2, ?3, ?4)");
  if (!insert) throw std::runtime_error("prepare failed");
  for (const ChatThread& thread : threads) {
    std::optional<std::string> profile;
    if (thread.profile_id) profile = thread.profile_id->to_string();
    // The INSERT names no columns, so these four values must follow the table's column order: id,
    // profile, update time, thread JSON as a blob.
    if (!insert->bind_all(thread.id, profile, thread.updated_at_unix_ms,
                          vz::persistence::Blob{vz::domain::write_chat_thread_json(thread)}) ||
        !insert->run()) {
      throw std::runtime_error("insert failed");
    }
    // The prepared statement is used again for the next thread, which needs a reset after each
    // run.
    insert->reset();
  }
  if (!transaction->commit()) throw std::runtime_error("commit failed");
}

inline void insert_agent(const vz::persistence::Database& database, const vz::core::Uuid& agent) {
  auto writer = database.lock();
  if (!writer) throw std::runtime_error("lock failed");
  // The engine column holds JSON text, so the double quotes around codex belong to the value
  // inside the SQL quotes.
  if (!(*writer)->execute("INSERT INTO agents (id, name, engine_json, purpose, created_at_unix_ms) VALUES ('" +
                          agent.to_string() + "', 'Scout', '\"codex\"', '', 1)")) {
    throw std::runtime_error("agent insert failed");
  }
}

// What the benchmarks reach of the program's modules.
struct ChatBenchServices {
  std::shared_ptr<vz::chat::ChatService> chat;
};

// Members are destroyed in reverse order, so the folder, declared first, goes last, after the
// services, the modules and the app state that use files in it.
struct ChatCommandsApp {
  ChatCommandsBenchDir dir;
  vz::app::AppState app;
  std::shared_ptr<vz::app::AppModules> modules;
  std::optional<ChatBenchServices> services;

  explicit ChatCommandsApp(const std::function<void(const vz::persistence::Database&)>& fill) {
    // These must exist before the canonical calls below, which throw for a missing path.
    for (const char* name : {"home", "data", "data/chat"}) std::filesystem::create_directories(dir.path() / name);
    auto persistence =
        vz::persistence::PersistenceService::open(dir.path() / "velmora-zenth.sqlite3", app.blocking_pool());
    if (!persistence) throw std::runtime_error("open failed");
    // Filling comes before the modules are built, so they start over a database that already holds
    // the rows.
    fill(persistence->database());
    auto built = vz::app::build_app_modules(app, *persistence,
                                            {.home = std::filesystem::canonical(dir.path() / "home"),
                                             .app_data = std::filesystem::canonical(dir.path() / "data"),
                                             .chat = std::filesystem::canonical(dir.path() / "data" / "chat"),
                                             .browser_profile = {},
                                             .agent_drafts = {}},
                                            {});
    if (!built) throw std::runtime_error("services failed");
    modules = *built;
    publish_modules(app, modules);
    services = ChatBenchServices{modules->chat->chat};
  }
  // The destructor body runs before any member is destroyed, so the runtime stops while the
  // modules and the database folder still exist.
  ~ChatCommandsApp() { app.stop_runtime(); }

  // Runs one chat service step to its end on a loop of its own.
  template <typename T>
  T settle(boost::asio::awaitable<T> step) {
    boost::asio::io_context io;
    // An optional lets T be a type without a default constructor and shows whether the step
    // reached its end.
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(step)); },
        [&failure](std::exception_ptr error) { failure = error; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    // run() returns once the loop has no work left, which can happen while the step still waits
    // for something outside this loop.
    if (!out) throw std::runtime_error("step did not finish");
    return std::move(*out);
  }
  // There is no value to keep here, so a flag set by the completion handler takes the place of the
  // optional in settle.
  void settle_void(boost::asio::awaitable<void> step) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(io, std::move(step), [&](std::exception_ptr error) {
      failure = error;
      done = true;
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    if (!done) throw std::runtime_error("step did not finish");
  }
};

// Calls the command once per iteration (the arguments of the iteration's
// number) and writes the reply as the bridge sends it; the first reply is
// read back and checked, untimed.
template <typename Arguments, typename Check>
void call_repeatedly(benchmark::State& state, vz::app::AppState& app, const std::string& command,
                     Arguments arguments_of, Check check) {
  vz::app::commands::Dispatcher dispatcher(app);
  std::vector<double> samples;
  for (auto _ : state) {
    // One sample is added per iteration, so the sample count is the iteration's number, starting
    // at 0. The arguments are built before the clock starts.
    const std::string arguments = arguments_of(samples.size());
    const auto start = std::chrono::steady_clock::now();
    std::promise<std::string> answer;
    auto future = answer.get_future();
    dispatcher.handle({command, arguments, "main", nullptr}, [&answer](vz::app::shell::CommandReply reply) {
      // Encoding happens inside the timed span. An empty string stands for a refusal, which is
      // turned into a throw after the clock has been read.
      answer.set_value(reply ? vz::app::shell::encode_bridge_reply(reply) : std::string());
    });
    const std::string written = future.get();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (written.empty()) throw std::runtime_error(command + " failed");
    if (samples.empty() && !check(vz::core::Json::parse(written)["ok"])) throw std::runtime_error(command + " wrong");
    // The benchmark library takes seconds while the samples are in milliseconds: 0.002 s is kept
    // as 2.0.
    state.SetIterationTime(elapsed);
    samples.push_back(elapsed * 1000.0);
  }
  std::sort(samples.begin(), samples.end());
  // Picks a sorted sample by rank without interpolation: of 1,000 samples, p99 is index 990. The
  // min keeps the index inside the vector.
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * samples.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

}  // namespace chat_commands_bench
