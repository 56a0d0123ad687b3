#pragma once

// The last model list each Agent Client Protocol engine reported, kept as
// the settings document "acp-models:<engine id>" (version 1 only). A
// cache: a catalog that is absent, of another version, over 65,536 bytes or
// not readable as the stored form reads as the empty list, without a
// notice, and is never set aside. Every list is cleaned by
// `sanitize_acp_models` before it is stored and after it is read.
//
// Loads use a reader and never block writers; saves replace the whole
// document on the writer, so the last writer wins. The `Database`
// functions take their connection themselves and block.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/json/json.hpp"
#include "persistence/database.hpp"

namespace vz::persistence {

class PersistenceService;

inline constexpr std::size_t kMaxAcpModelCatalogBytes = 65'536;
inline constexpr std::size_t kMaxAcpModels = 256;

struct StoredAcpModel {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  // Configuration options as the engine reported them, kept unchanged.
  std::vector<core::Json> config_options;

  friend bool operator==(const StoredAcpModel&, const StoredAcpModel&) = default;
};

// {"id", "name", "description" (null when absent), "configOptions"}.
core::Json to_json(const StoredAcpModel& model);
// The stored text {"models": [...]}, each model an object or the array of
// its fields; "description" and "configOptions" may be absent; unknown
// members anywhere make the text unreadable.
std::optional<std::vector<StoredAcpModel>> read_stored_acp_models(std::string_view text);

// "acp-models:" and the engine id, which must be 1 to 32 characters, each
// "a" to "z" or "-"; anything else is InvalidRequest "Unknown chat
// provider.".
DbResult<std::string> acp_model_catalog_key(std::string_view engine_id);

// The first 256 models whose id, trimmed of white space, is 1 to 128 bytes
// without control characters and not an earlier kept model's id. Names keep
// at most 128 characters and descriptions 512, control characters left
// out; a blank name becomes the id, a blank description none. Options are
// kept as they are. Never fails.
std::vector<StoredAcpModel> sanitize_acp_models(const std::vector<StoredAcpModel>& models);

DbResult<std::vector<StoredAcpModel>> load_acp_model_catalog(const Database& database, std::string_view engine_id);
// Cleans a copy, refuses a cleaned catalog over 65,536 bytes of JSON
// (InvalidRequest "The model catalog is too large to remember.") before
// anything is locked, then replaces whatever is stored.
DbResult<void> save_acp_model_catalog(const Database& database, std::string_view engine_id,
                                      const std::vector<StoredAcpModel>& models);

boost::asio::awaitable<DbResult<std::vector<StoredAcpModel>>> load_acp_model_catalog(PersistenceService service,
                                                                                     std::string engine_id);
boost::asio::awaitable<DbResult<void>> save_acp_model_catalog(PersistenceService service, std::string engine_id,
                                                              std::vector<StoredAcpModel> models);

}  // namespace vz::persistence
