// libFuzzer target for the fold of engine events into a live run's thread
// (cmake --preset fuzz; scripts/fuzz runs it): the engine's output lines go
// through its stream parser (Claude Code's, or Codex's when the input's
// first line is "codex"), the batcher, and apply_engine_events
// (staging, the fold, validation, the store decision), with a writer that
// stores nothing and a clock that walks 300 ms a line; the turn's end is
// applied forced. Besides not crashing, the fold promises: after every
// batch it applied, the working copy passes the whole-thread validation and
// the run's item index places exactly the transcript's items; a batch it
// refused leaves the run's thread, index and update log as they were; the
// turn ends finished with no item still streaming. A broken promise traps.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "chat/runs/chat_event_application.hpp"
#include "chat/runs/provider_event_parser.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/chat/runs/chat_event_batcher.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "persistence/persistence_service.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;
namespace chat = vz::chat;
namespace domain = vz::domain;

namespace {

struct Fixture {
  vz::core::BlockingPool pool{1};
  std::shared_ptr<vz::core::ManualClock> clock = std::make_shared<vz::core::ManualClock>();
  std::optional<chat::ChatService> service;

  Fixture() {
    const auto folder = std::filesystem::temp_directory_path() / ("vz-chat-fold-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto persistence = vz::persistence::PersistenceService::open(folder / "velmora-zenth.sqlite3", pool);
    fuzz_check(persistence.has_value());
    service.emplace(chat::ChatService::Options{
        .persistence = *persistence,
        .clock = clock,
        .thread_writer = [](vz::core::Uuid, vz::persistence::RunningChatBase,
                            std::shared_ptr<const domain::ChatThread> next)
            -> boost::asio::awaitable<
                std::expected<std::optional<vz::persistence::RunningChatBase>, domain::AppError>> {
          co_return vz::persistence::RunningChatBase{vz::persistence::ChatStoreMark{
              .updated_at_unix_ms = next->updated_at_unix_ms, .created_at_unix_ms = next->created_at_unix_ms}};
        }});
  }
};

Fixture& fixture() {
  static Fixture shared;
  return shared;
}

// The run's item index places exactly the transcript's items.
bool index_in_step(const chat::ActiveChatRunState& state) {
  if (!state.item_index || state.item_index->size() != state.thread.items.size()) return false;
  for (std::size_t at = 0; at < state.thread.items.size(); ++at) {
    const auto found = state.item_index->find(state.thread.items[at].id);
    if (found == state.item_index->end() || found->second != at) return false;
  }
  return true;
}

// Applies one batch and checks what the fold promises.
boost::asio::awaitable<void> apply_checked(chat::ChatService& service, std::shared_ptr<chat::ActiveChatRun> run,
                                           domain::ChatEngineEvents events, bool final) {
  std::optional<chat::ActiveChatRunState> before;
  {
    auto state = co_await run->state.lock();
    before.emplace(*state);
  }
  auto applied = co_await apply_engine_events(service, run, std::move(events), final);
  auto state = co_await run->state.lock();
  if (applied) {
    fuzz_check(state->thread.validate_scoped().has_value());
    fuzz_check(index_in_step(*state));
  } else {
    fuzz_check(state->thread == before->thread);
    fuzz_check(*state->item_index == *before->item_index);
    fuzz_check(state->updates.next_sequence() == before->updates.next_sequence());
    fuzz_check(state->updates.size() == before->updates.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& shared = fixture();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  if (input.starts_with("codex\n")) {
    engine = domain::AgentEngine::Codex;
    input.remove_prefix(6);
  }
  domain::ChatThread thread = domain::ChatThread::new_general(engine, std::nullopt, shared.clock->now_unix_ms());
  fuzz_check(thread.append_user_prompt_with_attachments("prompt", "Fuzz the fold.", shared.clock->now_unix_ms(), {})
                 .has_value());
  auto revision = chat::thread_revision(thread);
  fuzz_check(revision.has_value());
  auto run = std::make_shared<chat::ActiveChatRun>(vz::core::Uuid::v4(), thread.id,
                                                   chat::ActiveChatRunState::create(thread, *revision, *shared.clock));
  auto parser = chat::ProviderEventParser::create(engine, run->run_id);
  fuzz_check(parser.has_value());

  boost::asio::io_context io;
  auto apply = [&](domain::ChatEngineEvents events, bool final) {
    boost::asio::co_spawn(io, apply_checked(*shared.service, run, std::move(events), final), boost::asio::detached);
    io.restart();
    io.run();
  };
  domain::ChatEventBatcher batcher;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
    shared.clock->advance(std::chrono::milliseconds(300));
    for (auto& event : parser->parse_line(line, shared.clock->now_unix_ms())) {
      if (auto batch = batcher.push(std::move(event))) apply(std::move(*batch), false);
    }
  }
  domain::ChatEngineEvents rest = batcher.take_pending();
  for (auto& event : parser->finish(size > 0 ? std::optional<std::int64_t>(data[0] % 3) : 0, "")) {
    rest.push_back(std::move(event));
  }
  apply(std::move(rest), true);

  bool finished = false;
  bool streaming = false;
  auto look = [&]() -> boost::asio::awaitable<void> {
    auto state = co_await run->state.lock();
    finished = state->finished;
    for (const auto& item : state->thread.items) streaming = streaming || item.streaming;
  };
  boost::asio::co_spawn(io, look(), boost::asio::detached);
  io.restart();
  io.run();
  // A last batch the fold refused (a reply past the caps) leaves the run
  // to the driver, which ends it; otherwise the turn ended here.
  if (finished) fuzz_check(!streaming);
  return 0;
}
