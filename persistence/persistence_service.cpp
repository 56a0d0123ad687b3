#include "persistence/persistence_service.hpp"

#include "libs/core/try.hpp"

namespace vz::persistence {

DbResult<PersistenceService> PersistenceService::open(const std::filesystem::path& path, core::BlockingPool& pool,
                                                      DatabaseOpenOptions options) {
  auto database = VZ_TRY(Database::open(path, std::move(options)));
  return PersistenceService(std::move(database), pool);
}

boost::asio::awaitable<DbResult<BootstrapState>> PersistenceService::load_bootstrap() const {
  auto body = [](const Database& database) { return persistence::load_bootstrap(database); };
  auto pending = run(std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
