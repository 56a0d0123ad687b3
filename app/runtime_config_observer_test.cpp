/*
 * Checks the two halves of the observer: the gate and the log line, which are done before it
 * returns, and the store, which runs later as a task on the runtime. The fixture opens the service
 * on a real database file and reads results back over a separate raw connection, so the tests see
 * what reached the file. One test calls the observer and polls for its task; the storing coroutine
 * is also run directly and waited for.
 */
#include "app/runtime_config_observer.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "app/test_support/fake_app_handle.hpp"
#include "libs/core/async/runtime.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app {
namespace {

using namespace std::chrono_literals;

class RemoteSwitchCache : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = persistence::PersistenceService::open(path_, runtime_.blocking());
    ASSERT_TRUE(opened.has_value());
    persistence_.emplace(std::move(*opened));
  }
  // Blocks until the coroutine has ended. The completion handler ignores the exception argument,
  // so callers judge the outcome by the stored document or the log.
  void cache(persistence::TerminalHostSwitches switches) {
    std::promise<void> done;
    boost::asio::co_spawn(runtime_.executor(), cache_remote_switches(*persistence_, switches),
                          [&](std::exception_ptr) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  }
  // Gives an empty string while no row exists or when the step fails, which the polling loop reads
  // as "not written yet".
  std::string stored() {
    auto raw = persistence::testing::open_raw(path_);
    auto query = raw.prepare("SELECT document_json FROM documents WHERE key = 'zenth-runtime-config'");
    EXPECT_TRUE(query.has_value());
    auto row = query->step();
    if (!row || !*row) return {};
    return query->column_text(0).value_or("");
  }

  // The order of these members matters: the path is built from the folder, and destruction runs in
  // reverse, so the service goes before the runtime whose blocking pool it uses, and the folder
  // goes last.
  vz::testing::TempDir dir_;
  std::filesystem::path path_ = dir_ / "velmora-zenth.sqlite3";
  core::Runtime runtime_{core::Runtime::Options{.worker_threads = 1, .blocking_threads = 1}};
  std::optional<persistence::PersistenceService> persistence_;
};

TEST_F(RemoteSwitchCache, TheGateHearsAtOnceAndTheSwitchesAreKeptForTheNextStart) {
  std::vector<bool> applied;
  testing::LogCapture log;
  auto observer = runtime_config_observer(
      [&](const persistence::TerminalHostSwitches& switches) { applied.push_back(switches.linux); }, *persistence_,
      runtime_);
  // Only the Linux switch is false, so passing on either of the other two would show up as true.
  observer({.macos = true, .windows = true, .linux = false});
  EXPECT_EQ(applied, std::vector<bool>{false}) << "before the observer returns";
  EXPECT_TRUE(log.contains("event=terminal_host.remote_switch allowed=false"));

  // The store is the observer's own task: wait for what it wrote.
  std::string document;
  // Ends at the first non-empty document, or after 30 seconds, when the check below fails with an
  // empty text.
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       document.empty() && std::chrono::steady_clock::now() < until;) {
    document = stored();
    if (document.empty()) std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(document.find(R"("terminalHost":{"macos":true,"windows":true,"linux":false})"), std::string::npos)
      << document;

  // The document stored above ends in "linux":false, so the text sought next can only match once
  // this save has replaced it.
  cache({.macos = false, .windows = true, .linux = true});
  EXPECT_NE(stored().find(R"("linux":true})"), std::string::npos) << "the latest fetch replaces the stored switches";
}

TEST_F(RemoteSwitchCache, AStoreThatFailsIsLoggedAndNothingElse) {
  auto raw = persistence::testing::open_raw(path_);
  // Without its table the save must fail, while the service itself stays open.
  persistence::testing::exec(raw, "DROP TABLE documents");
  testing::LogCapture log;
  cache({.macos = false, .windows = false, .linux = true});
  EXPECT_EQ(log.count("event=terminal_host.remote_switch_not_cached"), 1u);
}

}  // namespace
}  // namespace vz::app
