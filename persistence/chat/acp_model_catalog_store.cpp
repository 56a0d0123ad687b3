/*
 * Turns an engine's model list into one cleaned JSON settings document and back. A save builds the
 * key, cleans the list, serializes it and measures the text before it takes the writer lock. A
 * load builds the key, reads under a reader lock, decodes the text and cleans it again, so a
 * document stored by other means meets the same limits. Unusable stored content gives an empty
 * list, while a bad engine id or a failed database call is returned as an error. The awaitable
 * overloads pass the blocking ones to the persistence service.
 */
#include "persistence/chat/acp_model_catalog_store.hpp"

#include <unordered_set>
#include <utility>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/raw_json_member.hpp"
#include "persistence/settings_document.hpp"

namespace vz::persistence {

namespace {

namespace codec = core::codec;

constexpr std::string_view kKeyPrefix = "acp-models:";
constexpr std::uint16_t kVersion = 1;
constexpr std::size_t kMaxEngineIdChars = 32;
constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMaxNameChars = 128;
constexpr std::size_t kMaxDescriptionChars = 512;

// Copies `text` without its control characters, stopping once `max_chars`
// characters have been copied.
std::string without_controls(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t copied = 0;
  // The limit counts kept characters, not bytes: 200 two-byte letters cut at 128 leave 256 bytes,
  // with no letter split. Dropped control characters do not use it up.
  for (std::size_t offset = 0; offset < text.size() && copied < max_chars;) {
    const core::Utf8Step step = core::decode_utf8(text, offset);
    if (!core::is_control(step.scalar)) {
      core::append_utf8(out, step.scalar);
      ++copied;
    }
    // Dropped characters advance the offset too, or the loop would decode the same one for ever.
    offset += step.length;
  }
  return out;
}

bool is_blank(std::string_view text) { return core::trim_white_space(text).empty(); }

struct StoredAcpModelCatalogV1 {
  std::vector<StoredAcpModel> models;
};

constexpr codec::Policy kPositional{.positional = codec::Positional::Allowed};

// The field order is also the layout of the array form, so moving a field would change how stored
// arrays read: ["a","A",null,[]] is id, name, description and options. The minimum of two covers
// id and name.
constexpr auto kModel = codec::record<StoredAcpModel>(
    "StoredAcpModel", {.positional = codec::Positional::Allowed, .positional_minimum = 2},
    codec::field("id", &StoredAcpModel::id), codec::field("name", &StoredAcpModel::name),
    codec::field("description", &StoredAcpModel::description),
    codec::field("configOptions", &StoredAcpModel::config_options, codec::array_of(RawJson{})).defaulted_or_null());

constexpr auto kCatalog = codec::record<StoredAcpModelCatalogV1>(
    "StoredAcpModelCatalogV1", kPositional,
    codec::field("models", &StoredAcpModelCatalogV1::models, codec::array_of(codec::nested(kModel))));

}  // namespace

core::Json to_json(const StoredAcpModel& model) { return kModel.write(model); }

std::optional<std::vector<StoredAcpModel>> read_stored_acp_models(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed) return std::nullopt;
  auto catalog = kCatalog.read(*parsed, "$");
  if (!catalog) return std::nullopt;
  return std::move(catalog->models);
}

DbResult<std::string> acp_model_catalog_key(std::string_view engine_id) {
  std::size_t count = 0;
  bool allowed = true;
  core::for_each_scalar(engine_id, [&](char32_t scalar) {
    ++count;
    if (scalar != U'-' && (scalar < U'a' || scalar > U'z')) allowed = false;
  });
  // An empty id never runs the callback and leaves `allowed` true, so only the count refuses it.
  if (!allowed || count == 0 || count > kMaxEngineIdChars) {
    return std::unexpected(AppError::invalid_request("Unknown chat provider."));
  }
  return std::string(kKeyPrefix) + std::string(engine_id);
}

std::vector<StoredAcpModel> sanitize_acp_models(const std::vector<StoredAcpModel>& models) {
  std::vector<StoredAcpModel> kept;
  std::unordered_set<std::string> ids;
  for (const StoredAcpModel& model : models) {
    // The cap counts kept models, so skipped entries do not use it up.
    if (kept.size() == kMaxAcpModels) break;
    const std::string_view id = core::trim_white_space(model.id);
    if (id.empty() || id.size() > kMaxIdBytes || core::has_control(id)) continue;
    // An id is recorded only once it is known to be valid and trimmed, so "  fast  " followed by
    // "fast" keeps the first entry alone.
    if (!ids.emplace(id).second) continue;
    StoredAcpModel clean;
    clean.id = std::string(id);
    clean.name = without_controls(model.name, kMaxNameChars);
    // Tested after the control characters are gone, since a name of only tabs becomes empty here.
    // The id fits as a name: at most 128 bytes is at most 128 characters.
    if (is_blank(clean.name)) clean.name = clean.id;
    if (model.description) {
      std::string description = without_controls(*model.description, kMaxDescriptionChars);
      if (!is_blank(description)) clean.description = std::move(description);
    }
    clean.config_options = model.config_options;
    kept.push_back(std::move(clean));
  }
  return kept;
}

DbResult<std::vector<StoredAcpModel>> load_acp_model_catalog(const Database& database, std::string_view engine_id) {
  auto key = VZ_TRY(acp_model_catalog_key(engine_id));
  auto reader = VZ_TRY(database.read_lock());
  auto row = VZ_TRY(read_document_within(*reader, key, kMaxAcpModelCatalogBytes));
  if (!row || row->version != kVersion) return std::vector<StoredAcpModel>{};
  auto models = read_stored_acp_models(row->text);
  if (!models) return std::vector<StoredAcpModel>{};
  return sanitize_acp_models(*models);
}

DbResult<void> save_acp_model_catalog(const Database& database, std::string_view engine_id,
                                      const std::vector<StoredAcpModel>& models) {
  auto key = VZ_TRY(acp_model_catalog_key(engine_id));
  // The limit applies to the cleaned JSON, which is the text that gets stored, so a list with long
  // names may still fit once they are cut.
  const std::string text = core::write_json(kCatalog.write(StoredAcpModelCatalogV1{sanitize_acp_models(models)}));
  if (text.size() > kMaxAcpModelCatalogBytes) {
    return std::unexpected(AppError::invalid_request("The model catalog is too large to remember."));
  }
  auto writer = VZ_TRY(database.lock());
  // A cache: whatever is stored, a newer build's catalog included, is
  // replaced by the list just reported.
  return upsert_document(*writer, key, kVersion, text);
}

boost::asio::awaitable<DbResult<std::vector<StoredAcpModel>>> load_acp_model_catalog(PersistenceService service,
                                                                                     std::string engine_id) {
  // The closure owns the id, so the view taken by the blocking overload stays valid while the body
  // runs.
  auto body = [engine_id = std::move(engine_id)](const Database& database) {
    return load_acp_model_catalog(database, engine_id);
  };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<void>> save_acp_model_catalog(PersistenceService service, std::string engine_id,
                                                              std::vector<StoredAcpModel> models) {
  auto body = [engine_id = std::move(engine_id), models = std::move(models)](const Database& database) {
    return save_acp_model_catalog(database, engine_id, models);
  };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
