// The Claude Code account side of a chat launch, without the process: the
// account the chat would use, the shared lease on it, the resolution that
// records the chat's binding, and the second look-up of the home's owner,
// on a real registry of 64 connected accounts and 4,096 bindings (aim: p99
// under 10 ms).
//
// NewChat: every launch is a chat's first, so its binding is written.
// BoundChat: the same chat again; its binding stands, nothing is written.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/provider_accounts/account_attachments.hpp"
#include "libs/core/async/runtime.hpp"

namespace {

namespace provider_accounts = vz::agents::provider_accounts;
namespace agents = vz::agents;
using vz::core::Uuid;

constexpr int kAccounts = 64;
constexpr int kBindings = 4'096;

// A filled account registry in a temporary folder, with the runtime and attachments needed to
// place launches on it. runtime_ is declared before claude_ and attachments_, so it is built first
// and destroyed after them; claude_ is handed its blocking pool.
class BenchAccounts {
 public:
  BenchAccounts() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vz-account-spawn-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(pattern);
    // Each launch in place() names this folder as its working directory.
    std::filesystem::create_directories(path_ / "work");
    claude_ = std::make_shared<provider_accounts::ClaudeAccounts>(path_, runtime_.blocking());
    auto& store = *claude_->store();
    std::vector<Uuid> ids;
    for (int i = 0; i < kAccounts; ++i) {
      ids.push_back(Uuid::v4());
      // The || chain runs the three steps in order for one account and stops at the first that
      // fails: the account is added, then its home, then its connected state.
      if (!store.import_legacy({ids.back(), "Account " + std::to_string(i), std::nullopt}) ||
          !store.home(ids.back(), true) ||
          !store.connected(ids.back(), "user" + std::to_string(i) + "@example.com", "pro")) {
        throw std::runtime_error("the registry is not filled");
      }
    }
    auto bound =
        store.edit([&](provider_accounts::Document& document) -> std::expected<void, provider_accounts::AccountError> {
          // These chat ids are random and not kept, so they only give the registry its size; the
          // measured chats draw ids of their own.
          for (int i = 0; i < kBindings; ++i)
            document.bindings.emplace_back("chat:" + Uuid::v4().to_string(), ids[i % kAccounts]);
          return {};
        });
    if (!bound || !store.set_default(ids[7])) throw std::runtime_error("the registry is not filled");
    attachments_ = std::make_shared<provider_accounts::ProviderAccountAttachments>(claude_, nullptr);
  }
  ~BenchAccounts() {
    // The attachments hold claude_ too, so both references are dropped before the folder is
    // removed.
    attachments_.reset();
    claude_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  // One launch placed and its life ended; false when it failed.
  bool place(const Uuid& thread) {
    auto launch = *agents::ProviderProcessLaunch::try_new_with_additional_directories(
        vz::domain::AgentEngine::ClaudeCode, {"--print"},
        *agents::ProviderWorkingDirectory::try_from_backend_path(path_ / "work"), agents::ProviderInputMode::None);
    launch.set_account_selection({.chat_thread = thread});
    // The coroutine takes its inputs as parameters, not captures, so its frame owns them across
    // each suspension.
    auto placing = [](std::shared_ptr<provider_accounts::ProviderAccountAttachments> attachments,
                      agents::ProviderProcessLaunch launch) -> boost::asio::awaitable<bool> {
      auto placed = co_await attachments->attach_launch(std::move(launch), {});
      if (!placed) co_return false;
      // No process exists to finish this life, so it is ended by hand, within the timed span.
      placed->life.ended(0);
      // A launch placed without an account counts as failed, so the benchmark cannot time that
      // path unnoticed.
      co_return placed->account.has_value();
    };
    // Blocks the calling thread until the coroutine is done. Never call this from the runtime's
    // own worker: there is just one, and it would wait for itself.
    return boost::asio::co_spawn(runtime_.executor(), placing(attachments_, std::move(launch)), boost::asio::use_future)
        .get();
  }

 private:
  std::filesystem::path path_;
  vz::core::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 2}};
  std::shared_ptr<provider_accounts::ClaudeAccounts> claude_;
  std::shared_ptr<provider_accounts::ProviderAccountAttachments> attachments_;
};

// Times each place() call by hand, so drawing the chat id and storing the sample stay outside the
// measurement.
void launches(benchmark::State& state, bool new_chat) {
  BenchAccounts accounts;
  const Uuid bound = Uuid::v4();
  std::vector<double> samples;
  for (auto _ : state) {
    const Uuid thread = new_chat ? Uuid::v4() : bound;
    const auto start = std::chrono::steady_clock::now();
    const bool placed = accounts.place(thread);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    // The library takes seconds; the samples are kept in milliseconds to match the counter names.
    samples.push_back(elapsed * 1000.0);
    if (!placed) state.SkipWithError("the launch was not placed");
  }
  std::sort(samples.begin(), samples.end());
  // Needs sorted, non-empty samples: with none, size() - 1 would wrap around, hence the check
  // below. The position is cut to a whole number: for 10 samples, 0.50 gives index 5 and 0.99
  // gives 9.9, so index 9, the slowest.
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * samples.size()))]; };
  if (!samples.empty()) {
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
  }
}

void NewChat(benchmark::State& state) { launches(state, true); }
void BoundChat(benchmark::State& state) { launches(state, false); }

// UseManualTime makes the library report the times given to SetIterationTime.
BENCHMARK(NewChat)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BoundChat)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
