#include "persistence/persistence_service.hpp"

#include "libs/core/try.hpp"

namespace vz::persistence {

DbResult<PersistenceService> PersistenceService::open(const std::filesystem::path& path, core::BlockingPool& pool,
                                                      DatabaseOpenOptions options) {
  auto database = VZ_TRY(Database::open(path, std::move(options)));
  return PersistenceService(std::move(database), pool);
}

}  // namespace vz::persistence
