/*
 * Runs chat turns against a real engine process and times its spawns and the stores of its
 * threads. ChatRunsApp puts a timed provider backend and a timed thread writer into the app's chat
 * service; store_chat then gives a chat and the revision that start_request needs. Commands go
 * through call, which blocks until the reply is there, and read_to_finish follows a run by handing
 * each reply's next sequence to the following read. The spawn and store times are kept in atomics,
 * so a benchmark can read them while turns run.
 */
#pragma once

// What the chat run benchmarks share: the program's services whose chat
// turns start one fixed engine program (a real process) through the native
// provider backend, with every spawn timed; stored chats to run turns in;
// and calls through the dispatcher as the window makes them, the reply
// written as the bridge sends it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "account/account_module.hpp"
#include "account/session/authenticated_resources.hpp"
#include "agents/process/provider_spawn.hpp"
#include "agents/runtime/agent_runtime_module.hpp"
#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/shell/command_bridge.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/test_services.hpp"
#include "bench/chat_commands_bench_support.hpp"
#include "chat/commands/chat_module.hpp"
#include "chat/commands/chat_turn_commands.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "persistence/chat/chat_thread_store.hpp"

namespace chat_runs_bench {

namespace fs = std::filesystem;
using vz::core::Json;

// The native backend, noting how long each spawn took (the fork and exec of
// the program, which is not ours to speed up).
class TimedSpawns final : public vz::agents::ProviderProcessBackend {
 public:
  explicit TimedSpawns(std::shared_ptr<vz::agents::ProviderProcessBackend> inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<std::expected<std::shared_ptr<vz::agents::ProviderProcess>, vz::agents::ProviderProcessError>>
  spawn(vz::agents::ProviderProcessLaunch launch) override {
    const auto start = std::chrono::steady_clock::now();
    auto spawned = co_await inner_->spawn(std::move(launch));
    // Covers the whole wait for the inner backend, and is noted for a failed spawn too. Each spawn
    // overwrites the one before; the value is 0.0 until the first.
    last_ms_.store(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    co_return spawned;
  }
  double last_spawn_ms() const { return last_ms_.load(); }

 private:
  std::shared_ptr<vz::agents::ProviderProcessBackend> inner_;
  std::atomic<double> last_ms_{0.0};
};

// A shell script, executable.
inline fs::path write_program(const fs::path& path, const std::string& script) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes the file at the end of this statement. Linux refuses to execute a
  // file that is still open for writing, so it must not stay open.
  std::ofstream(path) << script;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// How many times the runs stored their threads, and for how long.
struct StoreTimes {
  std::atomic<std::uint64_t> count{0};
  std::atomic<double> seconds{0.0};
  // The end time is kept as a plain tick count, from which last_end rebuilds the time point.
  // Before the first store it is 0, the clock's epoch.
  std::atomic<std::chrono::steady_clock::rep> last_end_ticks{0};

  void add(std::chrono::steady_clock::time_point start) {
    const auto end = std::chrono::steady_clock::now();
    count.fetch_add(1);
    seconds.store(seconds.load() + std::chrono::duration<double>(end - start).count());
    last_end_ticks.store(end.time_since_epoch().count());
  }
  // When the last store ended.
  std::chrono::steady_clock::time_point last_end() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_end_ticks.load()));
  }
};

// The folder is declared first and so removed last, after the services and the app state that work
// in it.
struct ChatRunsApp {
  chat_commands_bench::ChatCommandsBenchDir dir;
  vz::app::AppState app;
  std::shared_ptr<TimedSpawns> spawns;
  std::shared_ptr<vz::app::AppModules> modules;
  std::optional<chat_commands_bench::ChatBenchServices> services;
  // Set before the constructor body runs, so the thread writer can take its own copy of the
  // pointer there.
  std::shared_ptr<StoreTimes> stores = std::make_shared<StoreTimes>();

  // Every chat turn, of any engine, starts `program` as `engine`'s program.
  ChatRunsApp(const fs::path& program, vz::domain::AgentEngine engine) {
    auto persistence =
        vz::persistence::PersistenceService::open(dir.path() / "velmora-zenth.sqlite3", app.blocking_pool());
    if (!persistence) throw std::runtime_error("open failed");
    // canonical resolves links and throws if the program doesn't exist, so the script must be
    // written before the app is made.
    const vz::agents::ProviderExecutable executable{.engine = engine,
                                                    .canonical_path = fs::canonical(program),
                                                    .launch_path = std::nullopt,
                                                    .search_path = std::nullopt};
    modules = vz::app::testing::publish_test_services(
        app, std::move(*persistence), dir.path(), [&](vz::app::AppModules& built) {
          spawns = std::make_shared<TimedSpawns>(std::make_shared<vz::agents::NativeProviderProcessBackend>(
              [executable](vz::domain::AgentEngine)
                  -> boost::asio::awaitable<
                      std::expected<vz::agents::ProviderExecutable, vz::agents::ProviderProcessError>> {
                // The engine asked for is ignored: the same program is given for each of them.
                co_return executable;
              },
              vz::agents::ProviderProcessContext{app.child_reaper().handle()}, app.blocking_pool()));
          // Must come before the chat service is built, whose options read the backend from here.
          // In the other order the service would get the earlier backend and its spawns would go
          // untimed.
          built.agent_runtime->provider_backend = spawns;
          // Replaces the chat service of the built modules. It keeps their persistence and
          // attachments, while spawns and thread stores go through the timing wrappers.
          built.chat->chat = std::make_shared<vz::chat::ChatService>(vz::chat::ChatService::Options{
              .persistence = built.persistence,
              .clock = app.shared_clock(),
              .attachments = built.chat->chat_attachments,
              .provider_backend = built.agent_runtime->provider_backend,
              .default_working_directory = std::make_shared<const vz::agents::ProviderWorkingDirectory>(
                  *vz::agents::ProviderWorkingDirectory::try_from_backend_path(dir.path() / "data" / "chat")),
              .workspace_folder_base = dir.path() / "home",
              // The store the runs make without a writer of their own, timed.
              .thread_writer = [persistence = built.persistence, times = stores](
                                   vz::core::Uuid thread_id, vz::persistence::RunningChatBase expected,
                                   std::shared_ptr<const vz::domain::ChatThread> next)
                  -> boost::asio::awaitable<
                      std::expected<std::optional<vz::persistence::RunningChatBase>, vz::domain::AppError>> {
                const auto start = std::chrono::steady_clock::now();
                auto written = co_await vz::persistence::replace_running_chat_thread(
                    persistence, thread_id, std::move(expected), std::move(next));
                // Added whether the store succeeded or not, and measured across the await, so time
                // spent waiting counts as well.
                times->add(start);
                co_return written;
              },
              .follow_ups = std::make_shared<vz::chat_commands::FinishedRunAccounting>(
                  [this]() -> std::shared_ptr<vz::account::AuthenticatedResources> {
                    // Looked up at each call, because modules is assigned only after
                    // publish_test_services has returned; until then the answer is null. The
                    // lambda holds this, so the app must stay at its address.
                    return modules ? modules->account->authenticated_resources : nullptr;
                  })});
        });
    if (!modules) throw std::runtime_error("services failed");
    services = chat_commands_bench::ChatBenchServices{modules->chat->chat};
  }
  // Stops the runtime while the services, the writer's counters and the folder are still alive, as
  // members go only after this body.
  ~ChatRunsApp() { app.stop_runtime(); }

  // A stored general chat of `engine` with a title of its own (no title run
  // follows its first turn); its revision.
  // A chat of `items` items (questions and answers by turns) whose
  // revision is returned.
  std::string store_chat(const vz::core::Uuid& id, vz::domain::AgentEngine engine, std::size_t items = 1) {
    vz::domain::ChatThread thread = vz::domain::ChatThread::new_general(engine, std::nullopt, 1'000);
    thread.id = id;
    thread.title = "Release checklist";
    thread.title_origin = vz::domain::ChatTitleOrigin::Manual;
    // Starts with a question, so the default of one item is a lone question and three items end on
    // one. The times rise by 1 ms an item: 1,000, 1,001, 1,002.
    for (std::size_t i = 0; i < items; ++i) {
      vz::domain::ChatItem item;
      item.id = "item-" + std::to_string(i + 1);
      const bool question = i % 2 == 0;
      item.kind = question ? vz::domain::ChatItemKind::User : vz::domain::ChatItemKind::Assistant;
      item.text = question ? "Where do the release notes live?"
                           : "In docs/releases, one file a version, newest first; the checklist links them.";
      item.created_at_unix_ms = 1'000 + static_cast<std::int64_t>(i);
      thread.items.push_back(std::move(item));
    }
    auto stored = vz::persistence::replace_chat_thread_checked(modules->persistence.database(), thread.id, std::nullopt,
                                                               thread, vz::persistence::ArchivedThreads::Ignore);
    if (!stored || !*stored) throw std::runtime_error("store failed");
    // Computed from the same thread that was just stored, so it can be sent as the expected
    // revision when a turn is started.
    auto revision = vz::chat::thread_revision(thread);
    if (!revision) throw std::runtime_error("revision failed");
    return *revision;
  }
};

// One command through the dispatcher; its reply as the bridge writes it
// for the page. A refusal throws.
inline std::string call_written(vz::app::commands::Dispatcher& dispatcher, const std::string& command,
                                const Json& request) {
  std::promise<std::string> answer;
  auto future = answer.get_future();
  dispatcher.handle(
      {command, Json{{"request", request}}.dump(), "main", nullptr}, [&answer](vz::app::shell::CommandReply reply) {
        // A reply written by the bridge is a JSON object and starts with a brace, so a leading "!"
        // can mark a refusal without being mistaken for one. The mark is cut off again for the
        // error text.
        answer.set_value(reply ? vz::app::shell::encode_bridge_reply(reply) : std::string("!") + reply.error().dump());
      });
  // Blocks the calling thread, so this must not run on a thread that the command needs to produce
  // its reply.
  std::string written = future.get();
  if (written.starts_with("!")) throw std::runtime_error(command + " refused: " + written.substr(1));
  return written;
}

// A written reply read back.
inline Json reply_of(const std::string& written) { return Json::parse(written)["ok"]; }

inline Json call(vz::app::commands::Dispatcher& dispatcher, const std::string& command, const Json& request) {
  return reply_of(call_written(dispatcher, command, request));
}

// A reader begins with 0 and then passes the nextSequence of the last reply, so events it has seen
// are not sent to it again.
inline Json read_request(const std::string& thread_id, const std::string& run_id, std::uint64_t after) {
  return Json{{"supportedSchemaVersion", 1},
              {"threadId", thread_id},
              {"runId", run_id},
              {"afterSequence", after},
              {"waitMs", 1'000}};
}

inline Json start_request(const std::string& thread_id, const std::string& revision) {
  return Json{{"supportedSchemaVersion", 1},
              {"threadId", thread_id},
              {"expectedRevision", revision},
              {"prompt", "Check the release notes."},
              {"confirmedByBuilder", true}};
}

// Reads the run until its "finished" event.
inline void read_to_finish(vz::app::commands::Dispatcher& dispatcher, const std::string& thread_id,
                           const std::string& run_id, std::uint64_t after) {
  // Bounds the wait: if each read took the full 1,000 ms it asks for, 600 of them would be ten
  // minutes.
  for (int poll = 0; poll < 600; ++poll) {
    const Json read = call(dispatcher, "read_chat_turn_updates", read_request(thread_id, run_id, after));
    for (const Json& event : read["events"]) {
      // Leaves at once; events behind this one in the same reply are not looked at.
      if (event["kind"] == "finished") return;
    }
    after = read["nextSequence"].get<std::uint64_t>();
  }
  throw std::runtime_error("the turn did not finish");
}

// Runs one step to its end on a loop of its own.
inline void settle_on_own_loop(boost::asio::awaitable<void> step) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, std::move(step), [&](std::exception_ptr error) {
    failure = error;
    done = true;
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  // The loop also ends when the step waits for something outside it, and the flag tells that apart
  // from a finished step. A failure sets the flag too, which is why it is thrown first.
  if (!done) throw std::runtime_error("step did not finish");
}

// Takes milliseconds. The samples come by value, so sorting leaves the caller's order alone.
inline void report_percentiles(benchmark::State& state, std::vector<double> samples) {
  // Without samples no counters are written; size() - 1 below would wrap around.
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  // For 100 samples p50 is index 50 and p99 index 99, which is the slowest one.
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * samples.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

}  // namespace chat_runs_bench
