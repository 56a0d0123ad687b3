// One provider account registry transaction on a real registry file: a
// document of 64 accounts and 4,096 bindings is read, decoded, changed,
// encoded and written in one deferred transaction.
//
// ChangeBinding: the transaction changes one binding's account (aim: under
// 5 ms). SameBinding: the transaction changes nothing, so it commits
// without a write.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "agents/provider_accounts/registry_store.hpp"

namespace {

namespace provider_accounts = vz::agents::provider_accounts;
using vz::core::Uuid;

constexpr int kAccounts = 64;
constexpr int kBindings = 4'096;

// Owns a temporary registry folder, the open store on it and the account ids. The constructor does
// all the filling, so a benchmark that builds one before its loop keeps that cost out of the
// measured time.
class BenchRegistry {
 public:
  BenchRegistry() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vz-account-bench-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why pattern is a mutable string;
    // afterwards it names the new folder.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(pattern);
    auto store = provider_accounts::RegistryStore::open(provider_accounts::AccountProvider::ClaudeCode, path_);
    if (!store) throw std::runtime_error("the registry does not open");
    store_ = *store;
    // All accounts and bindings go in through a single edit, so filling costs one transaction
    // instead of thousands.
    auto filled = store_->edit(
        [this](provider_accounts::Document& document) -> std::expected<void, provider_accounts::AccountError> {
          for (int i = 0; i < kAccounts; ++i) {
            ids_.push_back(Uuid::v4());
            document.accounts.push_back(provider_accounts::Account{.id = ids_.back(),
                                                                   .name = "Account " + std::to_string(i),
                                                                   .email = "user" + std::to_string(i) + "@example.com",
                                                                   .plan = "pro",
                                                                   .connected = true});
          }
          for (int i = 0; i < kBindings; ++i) {
            // Accounts are dealt out in turn, 4,096 / 64 = 64 bindings each. Binding 100, the one
            // rebind() changes, starts at ids_[100 % 64] = ids_[36].
            document.bindings.emplace_back("terminal:" + Uuid::v4().to_string(), ids_[i % kAccounts]);
          }
          return {};
        });
    if (!filled) throw std::runtime_error("the registry is not filled");
  }
  ~BenchRegistry() {
    // The store is let go before its folder is deleted. The error code overload keeps remove_all
    // from reporting a failure by throwing inside a destructor.
    store_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  provider_accounts::RegistryStore& store() { return *store_; }
  // Wraps around, so a round counter of any size is a valid index: 64 gives account 0 again.
  const Uuid& account(std::size_t i) const { return ids_[i % ids_.size()]; }

 private:
  std::filesystem::path path_;
  std::shared_ptr<provider_accounts::RegistryStore> store_;
  std::vector<Uuid> ids_;
};

void rebind(benchmark::State& state, bool change) {
  BenchRegistry registry;
  std::size_t round = 0;
  for (auto _ : state) {
    // The counter rises before use, so the targets are accounts 1, 2, 3 and so on. Neighbouring
    // rounds differ and the first target is not the initial account 36, so each changing
    // transaction really alters the document.
    const Uuid target = registry.account(change ? ++round : 0);
    auto edited = registry.store().edit(
        [&](provider_accounts::Document& document) -> std::expected<void, provider_accounts::AccountError> {
          // Without change the binding is assigned to itself, which leaves the document equal to
          // what was read.
          document.bindings[100].second = change ? target : document.bindings[100].second;
          return {};
        });
    if (!edited) state.SkipWithError("the transaction failed");
  }
}

void ChangeBinding(benchmark::State& state) { rebind(state, true); }
void SameBinding(benchmark::State& state) { rebind(state, false); }

BENCHMARK(ChangeBinding)->Unit(benchmark::kMillisecond);
BENCHMARK(SameBinding)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
