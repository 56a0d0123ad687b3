#include "persistence/persistence_service.hpp"

namespace vz::persistence {

DbResult<PersistenceService> PersistenceService::open(const std::filesystem::path& path, core::BlockingPool& pool,
                                                      DatabaseOpenOptions options) {
  auto database = Database::open(path, std::move(options));
  if (!database) return std::unexpected(database.error());
  return PersistenceService(std::move(*database), pool);
}

boost::asio::awaitable<DbResult<BootstrapState>> PersistenceService::load_bootstrap() const {
  auto body = [](const Database& database) { return persistence::load_bootstrap(database); };
  auto pending = run(std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
