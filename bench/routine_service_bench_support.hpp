#pragma once

// The routine service as the routine benchmarks run it: a real main
// database file in a fresh folder, the program's data and home folders, the
// real chat service with the receipt follow-ups the chat module gives it,
// and the routine service over both in UTC.
//
// Built in two steps, so that a benchmark can make the engine backend its
// chat service needs on this runtime's blocking pool in between: construct
// it, then `start` it.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "agents/process/provider_process.hpp"
#include "bench/routine_bench_support.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/routine/cadence_schedule.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/routines/agent_routine_store.hpp"
#include "routines/routine_service.hpp"
#include "routines/turns/routine_receipts.hpp"
#include "tests/support/async_test.hpp"

namespace vz::bench {

struct RoutineServiceBench {
  explicit RoutineServiceBench(std::shared_ptr<const vz::core::Clock> clock) : clock(std::move(clock)) {
    for (const std::filesystem::path& folder : {data(), data() / "agents", home()}) {
      std::filesystem::create_directories(folder);
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    }
    auto opened = vz::persistence::PersistenceService::open(dir.path() / "velmora-zenth.sqlite3", runtime.blocking());
    if (!opened) throw std::runtime_error("open failed");
    persistence.emplace(std::move(*opened));
  }
  ~RoutineServiceBench() {
    if (chat) vz::testing::run_to_completion(io, chat->stop_tasks());
  }
  RoutineServiceBench(const RoutineServiceBench&) = delete;
  RoutineServiceBench& operator=(const RoutineServiceBench&) = delete;

  // Writes `routines` as the Agent's whole book, which must be empty.
  void store_book(const vz::core::Uuid& agent, std::vector<vz::domain::Routine> routines) {
    auto book = vz::domain::RoutineBook::from_routines(1, std::move(routines));
    if (!book) throw std::runtime_error("book invalid");
    auto stored = vz::persistence::replace_agent_routine_book_with_intent(
        database(), agent, vz::domain::RoutineBook{}, *book, vz::persistence::legacy_routine_waits::NoWaitChange{});
    if (!stored || !*stored) throw std::runtime_error("book failed");
  }

  // The chat service, with `engines` to start its engines (none: every
  // start is refused before it spawns), and the routine service over it.
  void start(std::shared_ptr<vz::agents::ProviderProcessBackend> engines = {}) {
    chat = std::make_shared<vz::chat::ChatService>(
        vz::chat::ChatService::Options{.persistence = *persistence,
                                       .clock = clock,
                                       .provider_backend = std::move(engines),
                                       .follow_ups = std::make_shared<vz::routines::RoutineReceipts>(*persistence)});
    routines = std::make_shared<vz::routines::RoutineService>(vz::routines::RoutineServiceParts{
        .persistence = *persistence,
        .calendar =
            std::make_shared<vz::domain::ZonedRoutineCalendar>(vz::domain::ZonedRoutineCalendar::for_zone("UTC")),
        .clock = std::make_shared<vz::domain::CoreRoutineClock>(*clock),
        .home_folder = home(),
        .chat_runtime = chat,
        .app_data = data(),
    });
  }

  const vz::persistence::Database& database() const { return persistence->database(); }
  std::filesystem::path data() const { return dir.path() / "data"; }
  std::filesystem::path home() const { return dir.path() / "home"; }

  RoutineBenchDir dir;
  std::shared_ptr<const vz::core::Clock> clock;
  boost::asio::io_context io;
  vz::core::Runtime runtime{{.worker_threads = 1, .blocking_threads = 2}};
  std::optional<vz::persistence::PersistenceService> persistence;
  std::shared_ptr<vz::chat::ChatService> chat;
  std::shared_ptr<vz::routines::RoutineService> routines;
};

}  // namespace vz::bench
