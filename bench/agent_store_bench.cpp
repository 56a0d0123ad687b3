// The Agent store under load.
//
// ListAgentProfilesThroughTheDispatcher/N: `list_agent_profiles` as the page
// calls it (the dispatcher, the session effect, the reader, 2,000 rows of
// full profiles whose briefs have N lines of about 90 characters, each read
// and compared with what the store decoded before, the views and the reply
// written as the bridge sends it), with p50 and p99 in milliseconds
// (aim: p99 under 20 ms). Only the first listing decodes every profile and
// writes every view: the rows do not change between listings.
// ListReadableProfilesInTheStore/N: the store's part of that listing alone.
// UpdateAgentWithOwnedChats: `update_agent_profile_and_owned_chats` of an
// Agent owning 200 chats of 256 KiB that all follow its engine change (read,
// checked, changed, written back in one transaction), in bytes of chat per
// second.
// ReplaceEachChat: the chat store's compare-and-swap alone, carrying the
// same change into the same 200 chats one at a time, in bytes per second:
// the rate the update is held against (aim: at least half of it).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/shell/command_bridge.hpp"
#include "app/state/app_state.hpp"
#include "domain/agent/agent_profile.hpp"
#include "domain/chat/chat_thread.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/database.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/transaction.hpp"

namespace {

using vz::domain::AgentEngine;
using vz::domain::AgentProfile;
using vz::domain::ChatThread;
using vz::persistence::Database;

constexpr std::size_t kKiB = 1024;

class AgentBenchDir {
 public:
  AgentBenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vz-agent-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~AgentBenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

vz::core::Uuid bench_uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return *vz::core::Uuid::parse(text);
}

// A profile with every member in use: a face, a long brief, chat defaults,
// places, a memory budget and plugin opt-outs.
AgentProfile full_profile(int n, int brief_lines = 20) {
  AgentProfile profile;
  profile.id = bench_uuid(n);
  profile.name = "Agent number " + std::to_string(n);
  profile.engine = n % 2 == 0 ? AgentEngine::Codex : AgentEngine::ClaudeCode;
  for (int line = 0; line < brief_lines; ++line) {
    profile.brief += "Keeps the books for the shop, reconciles the bank feed every morning and flags oddities.\n";
  }
  profile.avatar = vz::domain::AgentAvatarChoice{vz::domain::AgentAvatarForm::Hex, static_cast<std::uint8_t>(n % 12),
                                                 vz::domain::AgentAvatarEyes::Dot};
  profile.created_at_unix_ms = 1'700'000'000'000 + n;
  profile.default_mode = vz::domain::ChatRunMode::ReadOnly;
  profile.default_plan = true;
  for (int place = 0; place < 4; ++place) {
    profile.places.push_back("/home/ada/projects/client-" + std::to_string(n) + "/part-" + std::to_string(place));
  }
  profile.memory_budget = 4'000;
  profile.disabled_plugin_ids = {"github", "linear", "slack", "stripe", "x"};
  profile.reflection_mode = vz::domain::AgentReflectionMode::Auto;
  auto normalized = AgentProfile::normalize_and_validate(std::move(profile), std::nullopt);
  if (!normalized) throw std::runtime_error("the bench profile does not validate");
  vz::domain::normalize_agent_profile_provider_defaults(*normalized);
  return std::move(*normalized);
}

void insert_profiles(const Database& database, int count, int brief_lines) {
  auto writer = database.lock();
  if (!writer) throw std::runtime_error("lock failed");
  auto transaction = vz::persistence::Transaction::begin(**writer, vz::persistence::TransactionKind::Immediate);
  if (!transaction) throw std::runtime_error("begin failed");
  for (int n = 1; n <= count; ++n) {
    const AgentProfile profile = full_profile(n, brief_lines);
    auto encoded = vz::persistence::encode_agent_profile(profile);
    auto insert = (*writer)->prepare(
        "INSERT INTO agents (id, name, engine_json, purpose, created_at_unix_ms, profile_schema_version, "
        "profile_json) VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6)");
    if (!encoded || !insert ||
        !insert->bind_all(profile.id, profile.name, encoded->engine_json, profile.brief, profile.created_at_unix_ms,
                          encoded->profile_json) ||
        !insert->run()) {
      throw std::runtime_error("insert failed");
    }
  }
  if (!transaction->commit()) throw std::runtime_error("commit failed");
}

Database open_database_at(const AgentBenchDir& dir) {
  auto database = Database::open(dir.path() / "velmora-zenth.sqlite3");
  if (!database) throw std::runtime_error("open failed");
  return std::move(*database);
}

void ListAgentProfilesThroughTheDispatcher(benchmark::State& state) {
  AgentBenchDir dir;
  vz::app::AppState app;
  for (const char* name : {"home", "data/chat"}) std::filesystem::create_directories(dir.path() / name);
  auto persistence =
      vz::persistence::PersistenceService::open(dir.path() / "velmora-zenth.sqlite3", app.blocking_pool());
  if (!persistence) throw std::runtime_error("open failed");
  insert_profiles(persistence->database(), 2'000, static_cast<int>(state.range(0)));
  auto services = vz::app::build_app_modules(app, *persistence,
                                             {.home = std::filesystem::canonical(dir.path() / "home"),
                                              .app_data = std::filesystem::canonical(dir.path() / "data"),
                                              .chat = std::filesystem::canonical(dir.path() / "data" / "chat"),
                                              .browser_profile = {},
                                              .agent_drafts = {}},
                                             {});
  if (!services) throw std::runtime_error("services failed");
  publish_modules(app, *services);
  vz::app::commands::Dispatcher dispatcher(app);
  const std::string arguments = R"({"request":{"supportedSchemaVersion":1}})";
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::promise<vz::app::shell::CommandReply> answer;
    auto future = answer.get_future();
    dispatcher.handle({"list_agent_profiles", arguments, "main", nullptr},
                      [&answer](vz::app::shell::CommandReply reply) { answer.set_value(std::move(reply)); });
    const vz::app::shell::CommandReply reply = future.get();
    const std::string written = reply ? vz::app::shell::encode_bridge_reply(reply) : std::string();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (written.empty()) throw std::runtime_error("listing failed");
    if (samples.empty() && vz::core::Json::parse(written)["ok"].size() != 2'000) {
      throw std::runtime_error("listing incomplete");
    }
    state.SetIterationTime(elapsed);
    samples.push_back(elapsed * 1000.0);
  }
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * samples.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  app.stop_runtime();
}

// The store's part of the listing alone, as the command asks for it: the
// reader, the rows, decoding and checking every profile whose row changed
// (none after the first listing); no views, no reply.
void ListReadableProfilesInTheStore(benchmark::State& state) {
  AgentBenchDir dir;
  Database database = open_database_at(dir);
  insert_profiles(database, 2'000, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto listed = vz::persistence::list_shared_agent_profiles(database);
    if (!listed || listed->size() != 2'000) throw std::runtime_error("listing failed");
    benchmark::DoNotOptimize(listed);
  }
}

// An Agent's chat of about `kib` KiB of transcript.
ChatThread owned_chat(int n, const vz::core::Uuid& agent, std::size_t kib, char fill) {
  ChatThread thread;
  thread.id = bench_uuid(100'000 + n);
  thread.profile_id = agent;
  thread.provider = AgentEngine::Codex;
  thread.title = "A long session";
  for (std::size_t i = 0; i < kib / 16; ++i) {
    vz::domain::ChatItem item;
    item.id = "item-" + std::to_string(i);
    item.kind = i % 2 == 0 ? vz::domain::ChatItemKind::User : vz::domain::ChatItemKind::Assistant;
    item.text.assign(16 * kKiB - 128, fill);
    item.created_at_unix_ms = 1'000;
    thread.items.push_back(std::move(item));
  }
  thread.created_at_unix_ms = 1'000;
  thread.updated_at_unix_ms = 2'000 + n;
  return thread;
}

Database open_database(const AgentBenchDir& dir) {
  auto database = Database::open(dir.path() / "velmora-zenth.sqlite3");
  if (!database) throw std::runtime_error("open failed");
  return std::move(*database);
}

void UpdateAgentWithOwnedChats(benchmark::State& state) {
  AgentBenchDir dir;
  Database database = open_database(dir);
  const AgentProfile profile = full_profile(2);  // on codex
  if (!vz::persistence::create_agent_profile(database, profile)) throw std::runtime_error("create failed");
  std::int64_t bytes = 0;
  {
    auto writer = database.lock();
    auto transaction = vz::persistence::Transaction::begin(**writer, vz::persistence::TransactionKind::Immediate);
    if (!writer || !transaction) throw std::runtime_error("seed failed");
    for (int n = 0; n < 200; ++n) {
      const ChatThread thread = owned_chat(n, profile.id, 256, static_cast<char>('a' + n % 26));
      const std::string payload = vz::domain::write_chat_thread_json(thread);
      bytes += static_cast<std::int64_t>(payload.size());
      auto insert = (*writer)->prepare("INSERT INTO chat_threads VALUES (?1, ?2, ?3, ?4)");
      if (!insert ||
          !insert->bind_all(thread.id, profile.id, thread.updated_at_unix_ms, vz::persistence::Blob{payload}) ||
          !insert->run()) {
        throw std::runtime_error("seed insert failed");
      }
    }
    if (!transaction->commit()) throw std::runtime_error("seed commit failed");
  }
  // Back and forth between two chat engines, so that every chat follows.
  AgentProfile engines[2] = {profile, profile};
  engines[0].engine = AgentEngine::ClaudeCode;
  vz::domain::normalize_agent_profile_provider_defaults(engines[0]);
  if (!AgentProfile::validate(engines[0])) throw std::runtime_error("the engine change does not validate");
  std::size_t turn = 0;
  for (auto _ : state) {
    auto updated = vz::persistence::update_agent_profile_and_owned_chats(database, engines[turn]);
    if (!updated || !*updated) throw std::runtime_error("update failed");
    turn = 1 - turn;
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

// The same 200 chats of 256 KiB, each replaced in turn by the chat store's
// compare-and-swap with the change the engine switch makes of it.
void ReplaceEachChat(benchmark::State& state) {
  AgentBenchDir dir;
  Database database = open_database(dir);
  const AgentProfile profile = full_profile(2);  // on codex
  if (!vz::persistence::create_agent_profile(database, profile)) throw std::runtime_error("create failed");
  std::vector<ChatThread> versions[2];
  for (int n = 0; n < 200; ++n) {
    ChatThread chat = owned_chat(n, profile.id, 256, static_cast<char>('a' + n % 26));
    if (!vz::persistence::replace_chat_thread_checked(database, chat.id, std::nullopt, chat,
                                                      vz::persistence::ArchivedThreads::Ignore)
             .value_or(false)) {
      throw std::runtime_error("seed failed");
    }
    ChatThread switched = chat;
    switched.provider = AgentEngine::ClaudeCode;
    switched.refit_configuration_for_provider();
    switched.needs_provider_handoff = true;
    versions[0].push_back(std::move(chat));
    versions[1].push_back(std::move(switched));
  }
  const auto bytes = static_cast<std::int64_t>(vz::domain::write_chat_thread_json(versions[0][0]).size());
  std::size_t turn = 0;
  std::size_t index = 0;
  for (auto _ : state) {
    const ChatThread& current = versions[turn][index];
    const ChatThread& next = versions[1 - turn][index];
    auto replaced = vz::persistence::replace_chat_thread_checked(database, current.id, current, next,
                                                                 vz::persistence::ArchivedThreads::Ignore);
    if (!replaced || !*replaced) throw std::runtime_error("replace failed");
    if (++index == versions[0].size()) {
      index = 0;
      turn = 1 - turn;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

}  // namespace

BENCHMARK(ListAgentProfilesThroughTheDispatcher)
    ->Arg(20)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300);
BENCHMARK(ListReadableProfilesInTheStore)->Arg(20)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(UpdateAgentWithOwnedChats)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(ReplaceEachChat)->Unit(benchmark::kMillisecond)->MinTime(3.0);

BENCHMARK_MAIN();
